#pragma once
// The media platform on a Wayland desktop: the compositor's monitors as displays, frames
// of its screen-cast streams over PipeWire into the capture encoder and the magnifier.
// GNOME's monitors through mutter's own interfaces (MutterMedia.hpp); other compositors'
// shared monitor through the desktop portal (PortalMedia.hpp); a wlroots compositor's
// outputs through its screen copy (WlrootsMedia.hpp). The magnifier reads the frames of
// the capture an encoder runs of its display (with the pointer drawn in alike) rather
// than opening a second one.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/LoupeCapture.hpp"
#include "media/MediaTypes.hpp"

class WaylandMediaPlatform final : public MediaPlatform {
 public:
  // The displays as `displays` lists them, pictures of each from `grabbers`.
  // `pointerOutputWide`: whether the compositor draws the pointer into every capture of an
  // output alike once any capture asks for it (a wlroots compositor's screen copy: the
  // pointer is drawn into the output's frame whenever it has no cursor plane of its own or
  // a capture wants it), so that the magnifier may read an encoder's capture whether or
  // not that one asked for the pointer.
  WaylandMediaPlatform(std::function<std::expected<ShareableContent, std::string>()> displays,
                       ScreenGrabberFactory grabbers, bool pointerOutputWide = false);

  std::expected<ShareableContent, std::string> shareableContent() override;
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback onEncoded) override;
  std::shared_ptr<LoupeSource> makeLoupe(LoupeSource::JPEGCallback onJPEG);

 private:
  struct RunningStreams;
  std::function<std::expected<ShareableContent, std::string>()> displays_;
  ScreenGrabberFactory grabbers_;
  std::shared_ptr<RunningStreams> running_;
  bool pointerOutputWide_ = false;
};
