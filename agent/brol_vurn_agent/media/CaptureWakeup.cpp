/*
 * Puts a thread to sleep in ppoll on two descriptors, one for nudges and one for the grabber's
 * changes. ChangeWatch decides whether the second is watched and shortens the deadline when it is
 * not. Its two calls alternate: changed() notes news that showed nothing, and the next sleep()
 * uses that note up.
 */
#include "media/CaptureWakeup.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

void CaptureWakeup::nudge() { nudges_.tell(); }

CaptureWakeup::Wake CaptureWakeup::sleep(std::optional<Clock::time_point> until, int descriptor) {
  for (;;) {
    // Worked out anew on each pass, so an interrupted wait does not push the deadline back.
    timespec timeout{};
    if (until) {
      const auto left = *until - Clock::now();
      if (left <= Clock::duration::zero()) return Wake::Time;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd fds[2] = {{nudges_.fd(), POLLIN, 0}, {descriptor, POLLIN, 0}};  // poll skips a descriptor of -1
    const int n = ::ppoll(fds, 2, until ? &timeout : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Cannot wait on descriptors: wait out the time (a short while without one).
      std::this_thread::sleep_until(until.value_or(Clock::now() + std::chrono::milliseconds(10)));
      return Wake::Time;
    }
    if (n == 0) continue;  // the deadline is looked at above
    // Nudges go first: when both are ready, the news is not consumed here and stays for a later
    // sleep.
    if ((fds[0].revents & POLLIN) != 0) {
      nudges_.drain();
      return Wake::Nudged;
    }
    if ((fds[1].revents & POLLIN) != 0) return Wake::News;
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wake::Broken;
  }
}

CaptureWakeup::Wake ChangeWatch::sleep(CaptureWakeup& wakeup, std::optional<CaptureWakeup::Clock::time_point> until) {
  const bool watch = descriptor_ >= 0 && !idleNews_;
  idleNews_ = false;
  // News already read may no longer make the descriptor readable, so waiting on it could miss the
  // change.
  if (watch && grabber_.changeNewsWaiting()) return CaptureWakeup::Wake::News;
  if (!watch) {
    const auto look = CaptureWakeup::Clock::now() + lookEvery_;
    until = until ? std::min(*until, look) : look;
  }
  const auto wake = wakeup.sleep(until, watch ? descriptor_ : -1);
  if (wake == CaptureWakeup::Wake::Broken) descriptor_ = -1;
  return wake;
}

bool ChangeWatch::changed(CaptureWakeup::Wake wake) {
  const bool changed = grabber_.changedSinceLastGrab();
  idleNews_ = !changed && wake == CaptureWakeup::Wake::News;
  return changed;
}
