#pragma once
// How a capture thread sleeps between pictures: until a deadline (or without one), until
// its grabber's picture may have changed, or until another thread nudges it (a key frame
// asked for, a region moved, the capture stopping). A nudge given while the thread is
// awake makes its next sleep return at once.
#include <chrono>
#include <optional>

#include "media/MediaTypes.hpp"
#include "runtime/EventFd.hpp"

class CaptureWakeup {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether it can wake a sleeper (its eventfd was made).
  bool ok() const { return nudges_.ok(); }
  // From any thread.
  void nudge();

  enum class Wake {
    Time,     // the deadline passed
    News,     // the descriptor is readable
    Nudged,   // nudge() was called (taken off)
    Broken,   // the descriptor failed
  };
  // Sleeps until `until` (none: no deadline), until `descriptor` (when not -1) is readable
  // or until nudged.
  Wake sleep(std::optional<Clock::time_point> until, int descriptor);

 private:
  EventFd nudges_;
};

// Sleeping until a grabber's picture may have changed: on its change descriptor, or, for
// a grabber without one, looking every `lookEvery`. News that showed no change is not
// waited on for the next look (a descriptor that stays readable cannot make a busy loop),
// nor is a descriptor that failed.
class ChangeWatch {
 public:
  ChangeWatch(ScreenGrabber& grabber, CaptureWakeup::Clock::duration lookEvery)
      : grabber_(grabber), lookEvery_(lookEvery), descriptor_(grabber.changeDescriptor()) {}
  // Sleeps on `wakeup` until news of a change (at once when some was read already), a
  // nudge or `until` (none: no deadline).
  CaptureWakeup::Wake sleep(CaptureWakeup& wakeup, std::optional<CaptureWakeup::Clock::time_point> until);
  // After waking from `wake`: whether the picture changed since the last grab.
  bool changed(CaptureWakeup::Wake wake);

 private:
  ScreenGrabber& grabber_;
  CaptureWakeup::Clock::duration lookEvery_;
  int descriptor_;
  bool idleNews_ = false;
};
