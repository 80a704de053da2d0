#pragma once
// The media platform on a GNOME Wayland desktop: mutter's monitors as displays, frames of
// its screen-cast streams over PipeWire into the capture encoder and the magnifier.
#include <expected>
#include <memory>
#include <string>

#include "media/LoupeCapture.hpp"
#include "media/MediaTypes.hpp"

class WaylandMediaPlatform final : public MediaPlatform {
 public:
  // An error when mutter shows no monitor on the session bus.
  static std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> open();

  std::expected<ShareableContent, std::string> shareableContent() override;
  std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback onEncoded) override;
  std::shared_ptr<LoupeSource> makeLoupe(LoupeSource::JPEGCallback onJPEG);
};
