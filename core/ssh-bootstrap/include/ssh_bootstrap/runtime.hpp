#pragma once
// Deadlines for blocking SSH work. libssh sessions block their owner thread, so a call is
// bounded from outside: a timer thread cancels the call when its deadline passes, which
// shuts down the sockets the call registered and wakes every wait of the call.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ssh_bootstrap/error.hpp"

namespace ssh_bootstrap {

using Clock = std::chrono::steady_clock;

// Now plus whole seconds; none when the sum cannot be represented.
std::optional<Clock::time_point> deadline_after(uint64_t seconds);

class Cancel {
 public:
  explicit Cancel(std::optional<Clock::time_point> deadline = std::nullopt);
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();
  bool cancelled() const;
  // Readable once cancelled (for poll).
  int wait_fd() const { return event_fd_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Milliseconds left before the deadline (at least 0), or -1 without deadline.
  int remaining_ms() const;
  bool expired() const;

  // Sockets shut down on cancel. A socket must be unwatched before it is closed.
  void watch(int fd);
  void unwatch(int fd);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  int event_fd_ = -1;
  std::set<int> fds_;
  std::optional<Clock::time_point> deadline_;
};

// The timer thread of one session object or one-shot call.
class Runtime {
 public:
  // The thread cannot be created: the system's text.
  static std::expected<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();

  // Runs `work` on the calling thread under a deadline of `seconds` from now. When the
  // deadline passes first, the work is cancelled and the result is Timeout.
  template <typename T, typename F>
  std::expected<T, SshError> block_on(uint64_t seconds, F&& work) {
    auto cancel = std::make_shared<Cancel>(deadline_after(seconds));
    arm(cancel);
    std::expected<T, SshError> r = work(cancel);
    disarm(cancel);
    if (!r && (cancel->cancelled() || cancel->expired())) return std::unexpected(SshError::Timeout{});
    return r;
  }

  void arm(const std::shared_ptr<Cancel>& cancel);
  void disarm(const std::shared_ptr<Cancel>& cancel);

 private:
  Runtime() = default;
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::shared_ptr<Cancel>> armed_;
  std::thread thread_;
};

}  // namespace ssh_bootstrap
