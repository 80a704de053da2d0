#pragma once
// Pictures of one output of a wlroots compositor through its screen copy, into buffers of
// shared memory that take turns (the picture taken last, a newer one ready, the copy under
// way): the compositor copies into one while the pictures of the others are read. Copies
// come at most one picture ahead of those taken (grab()): each is asked for when the one
// before it came, unless that one passed over a picture never taken, and then when the
// grabber takes its picture. After the first, each copy waits for the output to change
// (copy_with_damage, where the compositor offers it) and brings the compositor's damage
// rectangles, so a picture counts as changed only where the compositor says; without
// damage-tracked copies every copy counts as changed everywhere. The connection's thread
// only asks for copies and notes their coming: pictures are handed out from the buffer
// itself (BGRx lines top first) or converted on the grabbing thread (other orders of RGB,
// lines bottom first). The change descriptor is readable while a picture not yet taken
// waits (or once the capture has ended), and grab() drains it. A buffer is made again
// whenever the compositor's width, height, stride or format change; a picture of another
// size than the first ends this grabber's pictures ("the display was reconfigured": the
// stream starts anew at the new size), while readers go on. The pictures are the output's
// own pixels turned as the output shows them (media/OutputTransform.hpp).
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"

class WlrootsConnection;

class WlrootsScreenGrabber final : public ScreenGrabber {
 public:
  // Starts copying the display's output and waits (a few seconds at most) for the first
  // picture.
  static std::expected<std::unique_ptr<WlrootsScreenGrabber>, std::string> open(
      std::shared_ptr<WlrootsConnection> connection, const CaptureDisplay& display, bool showsCursor);
  ~WlrootsScreenGrabber() override;

  std::expected<Frame, std::string> grab() override;
  bool changedSinceLastGrab() override;
  void refreshAll() override;
  int changeDescriptor() override;
  bool changeNewsWaiting() override;
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override;
  // Readers of this capture's pictures, each with a region of its own and a copy of that
  // region of the newest picture at each grab. A reader keeps the copying going while it
  // lives, also after this grabber is gone.
  std::function<std::unique_ptr<ScreenGrabber>()> readers() override;

  struct Impl;

 private:
  class Reader;
  struct Copying;
  WlrootsScreenGrabber(std::shared_ptr<Impl> impl, std::shared_ptr<Copying> copying);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Copying> copying_;  // the copying, while this grabber or a reader holds it
};
