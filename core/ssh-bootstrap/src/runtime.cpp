/*
 * Puts deadlines on blocking work and lets another thread stop it. Runtime owns one thread that
 * sleeps until the earliest armed deadline and cancels each Cancel that is due. Cancelling signals
 * an eventfd and shuts down the watched sockets. run() calls cancel() with the Runtime mutex held,
 * so the lock order is Runtime first, then Cancel.
 */
#include "ssh_bootstrap/runtime.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace ssh_bootstrap {

std::optional<Clock::time_point> deadline_after(uint64_t seconds) {
  auto now = Clock::now();
  using Rep = Clock::duration::rep;
  auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Adding this many seconds would overflow the clock, so the result is no deadline.
  if (seconds > static_cast<uint64_t>(max_secs)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<Rep>(seconds));
}

Cancel::Cancel(std::optional<Clock::time_point> deadline)
    : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), deadline_(deadline) {}

Cancel::~Cancel() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Cancel::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  if (event_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
  }
  // Shutdown wakes calls blocked on the socket but leaves the descriptor open for its owner to
  // close.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

int Cancel::remaining_ms() const {
  if (!deadline_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  if (left <= 0) return 0;
  // Capped at 2^30 ms, about 12 days, to fit an int.
  return static_cast<int>(std::min<long long>(left, 1LL << 30));
}

bool Cancel::expired() const { return deadline_ && Clock::now() >= *deadline_; }

void Cancel::watch(int fd) {
  std::lock_guard lock(mutex_);
  fds_.insert(fd);
  // Catches a socket registered after cancel() already went through the set.
  if (cancelled_) ::shutdown(fd, SHUT_RDWR);
}

void Cancel::unwatch(int fd) {
  std::lock_guard lock(mutex_);
  fds_.erase(fd);
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->thread_ = std::thread([r = rt.get()] { r->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so run() cannot miss it between its test and its wait.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Runtime::arm(const std::shared_ptr<Cancel>& cancel) {
  // run() dereferences the deadline unchecked, so only those with one may enter armed_.
  if (!cancel->deadline()) return;
  {
    std::lock_guard lock(mutex_);
    armed_.push_back(cancel);
  }
  cv_.notify_all();
}

void Runtime::disarm(const std::shared_ptr<Cancel>& cancel) {
  std::lock_guard lock(mutex_);
  std::erase(armed_, cancel);
}

void Runtime::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (*(*it)->deadline() <= now) {
        (*it)->cancel();
        it = armed_.erase(it);
      } else {
        if (!next || *(*it)->deadline() < *next) next = (*it)->deadline();
        ++it;
      }
    }
    if (next)
      cv_.wait_until(lock, *next);
    else
      cv_.wait(lock);
  }
}

}  // namespace ssh_bootstrap
