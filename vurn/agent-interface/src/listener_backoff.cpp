/*
 * Works out when a failing listener may try again, and holds the process-wide retry policy. The
 * caller reports each outcome through failed or succeeded, which set or clear the time that
 * next_attempt returns; nothing here sleeps. The shared policy is copied under a mutex, while each
 * ListenerBackoff keeps the copy it was built with and has no lock.
 */
#include "listener_backoff.hpp"

#include <brolvane/common/log.hpp>

#include <algorithm>
#include <mutex>
#include <random>

namespace vurn_agent_ffi {

namespace log = brolvane::common::log;

namespace {

std::mutex policy_mu;
RetryPolicy current_policy;

// "2 s", "5 min", "250 ms": a pause as the log says it.
std::string spoken(std::chrono::milliseconds d) {
  using namespace std::chrono;
  // Only whole units are used: 90 seconds reads "90 s" and 1500 ms stays "1500 ms".
  if (d >= minutes(1) && d % minutes(1) == 0ms) return std::to_string(duration_cast<minutes>(d).count()) + " min";
  if (d >= seconds(1) && d % seconds(1) == 0ms) return std::to_string(duration_cast<seconds>(d).count()) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

RetryPolicy listener_retry_policy() {
  std::lock_guard lk(policy_mu);
  return current_policy;
}

void set_listener_retry_policy(const RetryPolicy& policy) {
  std::lock_guard lk(policy_mu);
  current_policy = policy;
}

ListenerBackoff::ListenerBackoff(std::string name, RetryPolicy policy, std::function<double()> unit_random)
    : name_(std::move(name)), policy_(policy), unit_random_(std::move(unit_random)) {
  if (!unit_random_) {
    unit_random_ = [engine = std::minstd_rand(std::random_device{}()),
                    unit = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable { return unit(engine); };
  }
}

std::chrono::milliseconds ListenerBackoff::pause_after(int failures) {
  auto base = policy_.first;
  // Stopping at the longest pause keeps the doubling from overflowing in a long row. By default
  // the third failure gives 8 s, and the ninth reaches 512 s, cut to 300.
  for (int i = 1; i < failures && base < policy_.longest; ++i) base *= 2;
  base = std::min(base, policy_.longest);
  // Added after the cap, so a 300 s pause can grow to 375 s.
  const double extra = std::clamp(unit_random_(), 0.0, 1.0) * 0.25 * static_cast<double>(base.count());
  return base + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(extra));
}

std::chrono::milliseconds ListenerBackoff::failed(std::string_view error, bool admitted, Clock::time_point began,
                                                  Clock::time_point now) {
  if (admitted || now - began >= policy_.working) {
    // Let in, or working until now: no refusal, and the row starts again.
    failures_ = 0;
    // No random part is added on this path.
    next_ = now + policy_.first;
    return policy_.first;
  }
  ++failures_;
  const auto pause = pause_after(failures_);
  next_ = now + pause;
  if (failures_ == 1)
    log::warn("serve", "{} listener failed; trying again after pauses that double from {} up to {} error={}", name_,
              spoken(policy_.first), spoken(policy_.longest), error);
  return pause;
}

void ListenerBackoff::succeeded() {
  failures_ = 0;
  next_.reset();
}

}  // namespace vurn_agent_ffi
