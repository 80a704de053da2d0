#pragma once
// Pictures of one monitor of a Wayland desktop: the frames the compositor puts into the
// PipeWire node of a screen-cast stream (shared-memory buffers in any order of 32-bit
// RGB; pictures in BGRx), at most the encoder's frame rate,
// taken on PipeWire's own thread and handed out by grab(). A picture counts as changed
// only when a new frame came since the last grab (the compositor sends frames only when
// something changed), and only where the compositor's damage reports say; where it gives
// none, where the frame differs from the picture handed out before. The pointer is drawn
// into the frames by the compositor when asked, as the X11 capture draws it in. Once the
// node is removed, the stream left or PipeWire gone, grab() fails: the last picture is
// never handed out as the screen's.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"

// A screen-cast stream's node: `owner` (the session that keeps the stream going) is held
// while the grabber lives; `fd`, when not -1, is a connection to the PipeWire that holds
// the node (the desktop portal's), which the grabber takes over; otherwise the user's
// PipeWire is reached. `stillShown`, when set, says whether the recorded monitor is still
// on the desktop, asked after the stream ended; unset: the stream was the monitor's
// only way to be shared.
struct PipeWireNodeSource {
  std::shared_ptr<void> owner;
  uint32_t node = 0;
  int fd = -1;
  std::function<bool()> stillShown = {};
};

class PipeWireScreenGrabber final : public ScreenGrabber {
 public:
  // Connects to the node and waits (a few seconds at most) for the first frame.
  // `fixSize`: the frames must have the display's size (a virtual monitor takes it);
  // otherwise the display's size is only preferred.
  static std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> open(PipeWireNodeSource source,
                                                                                 const CaptureDisplay& display,
                                                                                 bool fixSize = false);
  // Connects to another PipeWire video node with 32-bit RGB frames.
  static std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> openNode(uint32_t node,
                                                                                     const CaptureDisplay& display);
  ~PipeWireScreenGrabber() override;

  std::expected<Frame, std::string> grab() override;
  bool changedSinceLastGrab() override;
  bool endedByDesktop() override;
  void refreshAll() override;
  int changeDescriptor() override;
  bool changeNewsWaiting() override;
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override;

  // Opens more readers of this stream's pictures (the magnifier's), each with a region
  // of its own, a copy of that region of the newest frame at each grab, changed
  // everywhere, and a change descriptor of its own; no second stream of the monitor is
  // asked for. A reader keeps the stream
  // going while it lives. The function gives none once this grabber is gone or ended.
  std::function<std::unique_ptr<ScreenGrabber>()> readers() override;

 private:
  struct Impl;
  class Reader;
  explicit PipeWireScreenGrabber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<void> alive_ = std::make_shared<bool>(true);  // while this grabber lives
};
