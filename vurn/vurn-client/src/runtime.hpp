#pragma once
// The runtime every viewer session owns: an io_context run by two worker threads, with
// one strand for the session's own tasks (racing waits need a strand on a two-thread
// context), and the blocking calls of the session's callers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brolvane/common/async/close_signal.hpp"
#include "brolvane/common/http.hpp"
#include "vurn_client/session.hpp"

namespace vurn_client::detail {

namespace asio = boost::asio;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `amount` from now, or none when that cannot be represented.
template <class Duration>
Deadline deadline_after(uint64_t amount) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<Duration>(clock::time_point::max() - now).count();
  if (amount >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + Duration(static_cast<typename Duration::rep>(amount));
}
inline Deadline deadline_after_secs(uint64_t secs) { return deadline_after<std::chrono::seconds>(secs); }
inline Deadline deadline_after_ms(uint64_t ms) { return deadline_after<std::chrono::milliseconds>(ms); }

// The time left until a deadline, as a duration a transport takes (a year at most).
inline std::chrono::milliseconds time_left(Deadline d) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
  if (!d) return kLongest;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), kLongest);
}

// What ends the opens in progress when cancel_opens_in_progress() is called: each open
// takes the current one when it starts and races its steps against it.
struct OpenCancel {
  brolvane::common::async::CloseSignal signal;
  brolvane::common::http::CancelToken token;  // for the blocking HTTP calls
  bool cancelled() const noexcept { return signal.is_closed(); }
};
std::shared_ptr<OpenCancel> current_open_cancel();

// The error of an open whose steps did not finish: cancelled, or out of time.
inline SessionError unfinished(const OpenCancel& cancel) {
  if (cancel.cancelled()) return SessionError::Runtime{kOpenCancelled};
  return SessionError::Timeout{};
}

// Runs `task` until it completes, the deadline passes or the open is cancelled; none when
// the task did not complete (cancel.cancelled() tells which). Cancelling a task must make
// it end promptly.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, Deadline deadline, const OpenCancel& cancel) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  // Copied: the signal outlives a caller that is gone before the race ends.
  brolvane::common::async::CloseSignal ended = cancel.signal;
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ended.wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Counts tasks so that the session can let them finish before it goes.
struct TaskCount {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void ended() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    cv.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return running == 0; });
  }
};

class SessionRuntime {
 public:
  SessionRuntime() = default;
  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime() { shutdown(std::chrono::milliseconds(0)); }

  // Starts the two worker threads; throws std::system_error when they cannot be made.
  void start() {
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Starts a task on the strand; shutdown() gives counted tasks time to end.
  template <class Task>
  void spawn(Task task) {
    tasks_->started();
    asio::co_spawn(strand_, std::move(task), [t = tasks_](std::exception_ptr) { t->ended(); });
  }

  // Runs a task on the strand and blocks the calling thread (never a runtime thread)
  // until it has finished.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(strand_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Waits up to `grace` for the counted tasks, then stops the threads; tasks still
  // running are abandoned (destroyed with the context).
  void shutdown(std::chrono::milliseconds grace) {
    if (threads_.empty()) return;
    if (grace.count() > 0) tasks_->wait_idle(grace);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
};

}  // namespace vurn_client::detail
