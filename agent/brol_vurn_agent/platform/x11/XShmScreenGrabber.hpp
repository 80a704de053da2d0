#pragma once
// Captures one monitor's rectangle of the root window, or a rectangle inside it that can
// move, through MIT-SHM (plain GetImage when shared memory is not available), with the
// cursor composited from XFixes when asked. XDamage tells what changed in the rectangle
// since the last picture; only those rows are fetched again. Its connection's events
// (damage, the cursor's shape, the pointer's moves through XInput 2, the monitors
// through RandR) are its news of changes.
#include <expected>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"

class XShmScreenGrabber final : public ScreenGrabber {
 public:
  static std::expected<std::unique_ptr<XShmScreenGrabber>, std::string> open(const std::string& displayName,
                                                                             const CaptureDisplay& display,
                                                                             bool showsCursor);
  ~XShmScreenGrabber() override;

  std::expected<Frame, std::string> grab() override;
  bool changedSinceLastGrab() override;
  void refreshAll() override;
  int changeDescriptor() override;
  bool changeNewsWaiting() override;
  std::expected<void, std::string> setRegion(int x, int y, int width, int height) override;

 private:
  struct Impl;
  explicit XShmScreenGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

ScreenGrabberFactory xshmGrabberFactory(std::string displayName);
