#pragma once
// How often a relay listener that keeps failing asks again. A failure (the cloud refusing
// the host, a relay that cannot be reached) is followed by a pause that doubles with each
// failure in a row, up to a longest one, each lengthened by a random part of up to a
// quarter so that many hosts do not ask at the same moment. The first failure of a row
// is logged, the ones after it are not. A viewer that came through the listener ends the
// row; so does an attempt that ended after the cloud or the relay had let the host in,
// or that stood for a long time before it failed (a wait that ended is no refusal, nor
// can a viewer that goes away half-way hold the listener back): the shortest pause
// follows, unsaid. A change of the host's settings starts a new host, and with it new
// listeners.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vurn_agent_ffi {

struct RetryPolicy {
  // The pause after the first failure in a row; each further failure doubles it.
  std::chrono::milliseconds first{std::chrono::seconds(2)};
  // The pauses grow to this and stay there (before the random part).
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
  // An attempt that stood this long before it failed was working.
  std::chrono::milliseconds working{std::chrono::minutes(1)};
};

// The policy of the hosts started from now on (tests shorten it).
RetryPolicy listener_retry_policy();
void set_listener_retry_policy(const RetryPolicy& policy);

class ListenerBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // `name` names the listener in the log; `unit_random` gives numbers in [0, 1) (by
  // default from a generator of this object's own).
  ListenerBackoff(std::string name, RetryPolicy policy, std::function<double()> unit_random = {});

  // When the next attempt may start; none: at once.
  std::optional<Clock::time_point> next_attempt() const { return next_; }
  // An attempt that began at `began` failed with `error` at `now`, after the host had
  // been let in when `admitted`; returns the pause before the next one.
  std::chrono::milliseconds failed(std::string_view error, bool admitted, Clock::time_point began,
                                   Clock::time_point now);
  // A viewer came through the listener.
  void succeeded();
  // Failures in a row so far.
  int failures() const { return failures_; }

 private:
  std::chrono::milliseconds pause_after(int failures);

  std::string name_;
  RetryPolicy policy_;
  std::function<double()> unit_random_;
  int failures_ = 0;
  std::optional<Clock::time_point> next_;
};

}  // namespace vurn_agent_ffi
