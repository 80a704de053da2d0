#pragma once
// Pictures of one monitor of a Wayland desktop: the frames the compositor puts into the
// PipeWire node of a screen-cast stream (shared-memory buffers, 32-bit BGRx or BGRA),
// taken on PipeWire's own thread and handed out by grab(). A picture counts as changed
// only when a new frame came since the last grab (the compositor sends frames only when
// something changed), and only where the compositor's damage reports say; where it gives
// none, where the frame differs from the picture handed out before. The pointer is drawn
// into the frames by the compositor when asked, as the X11 capture draws it in.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"

// A screen-cast stream's node: `owner` (the session that keeps the stream going) is held
// while the grabber lives; `fd`, when not -1, is a connection to the PipeWire that holds
// the node (the desktop portal's), which the grabber takes over; otherwise the user's
// PipeWire is reached.
struct PipeWireNodeSource {
  std::shared_ptr<void> owner;
  uint32_t node = 0;
  int fd = -1;
};

class PipeWireScreenGrabber final : public ScreenGrabber {
 public:
  // Connects to the node and waits (a few seconds at most) for the first frame.
  // `fixSize`: the frames must have the display's size (a virtual monitor takes it);
  // otherwise the display's size is only preferred.
  static std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> open(PipeWireNodeSource source,
                                                                                 const CaptureDisplay& display,
                                                                                 bool fixSize = false);
  // Connects to another PipeWire video node with 32-bit BGRx or BGRA frames.
  static std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> openNode(uint32_t node,
                                                                                     const CaptureDisplay& display);
  ~PipeWireScreenGrabber() override;

  std::expected<Frame, std::string> grab() override;
  bool changedSinceLastGrab() override;
  void refreshAll() override;
  int changeDescriptor() override;
  bool changeNewsWaiting() override;
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override;

 private:
  struct Impl;
  explicit PipeWireScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
