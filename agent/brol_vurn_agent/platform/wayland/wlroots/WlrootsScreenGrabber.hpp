#pragma once
// Pictures of one output of a wlroots compositor through its screen copy: frames copied
// into shared memory of our own on the connection's thread. After the first copy each
// next one waits for the output to change (copy_with_damage, where the compositor offers
// it) and brings the compositor's damage rectangles, so a picture counts as changed only
// where the compositor says; without damage-tracked copies every copy counts as changed
// everywhere, and the next one is asked for when a picture is taken. 32-bit BGRx, in the
// output's own pixels turned as the output shows them (OutputTransform.hpp).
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
