#pragma once
// One-shot close signal shared by several tasks. A CloseSignal is a handle: copies refer to the
// same signal. Closing is permanent.
//
// Racing a wait against others (`co_await (a || b)` with awaitable operators, parallel_group)
// requires the racing coroutine to run on a strand (co_spawn(make_strand(ctx), ...)) or on an
// io_context run by a single thread. Without a strand on an io_context run by several threads,
// both sides of `||` run at once on different threads: the discarded side may already have
// taken what it waited for (lost), and Asio delivers its cancellation from another thread, which
// its cancellation slots do not support (use after free; a destroyed coroutine frame resumed).
// See detail/waiter.hpp.

#include "brolvane/common/async/detail/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace brolvane::common::async {

class CloseSignal {
 public:
  CloseSignal() : state_(std::make_shared<State>()) {}

  // Closes the signal and wakes every waiter. Later calls do nothing.
  void close() { state_->close(); }

  bool is_closed() const noexcept { return state_->closed.load(std::memory_order_acquire); }

  // Completes once the signal is closed (at once if it already is). Signature void(error_code);
  // the error is set only when the wait was cancelled.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto wait(CompletionToken&& token = boost::asio::use_awaitable_t<>{}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state) { state->start_wait(std::move(handler)); },
        token, state_);
  }

  // Blocks the calling (non-Asio) thread until the signal is closed or `timeout` has passed.
  // True when closed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return detail::wait_for(state_->cv, lock, timeout, [&] { return state_->closed.load(); });
  }

  // Blocks until the signal is closed.
  void wait_blocking() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->closed.load(); });
  }

  friend bool operator==(const CloseSignal& a, const CloseSignal& b) noexcept { return a.state_ == b.state_; }

 private:
  struct State final : detail::WaiterOwner, std::enable_shared_from_this<State> {
    using WaiterPtr = detail::Waiter<std::monostate>*;

    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    std::list<WaiterPtr> waiters;

    void close() {
      std::list<WaiterPtr> woken;
      {
        std::lock_guard lock(mutex);
        if (closed.load()) return;
        closed.store(true, std::memory_order_release);
        woken.swap(waiters);
      }
      cv.notify_all();
      for (auto* w : woken) w->complete({}, {});
    }

    template <class Handler>
    void start_wait(Handler handler) {
      std::unique_lock lock(mutex);
      if (closed.load()) {
        lock.unlock();
        detail::post_result<std::monostate>(std::move(handler), {}, {});
        return;
      }
      if (auto* w = detail::make_waiter<std::monostate>(std::move(handler), shared_from_this()))
        waiters.push_back(w);
    }

    detail::WaiterBase* detach(std::uint64_t serial) noexcept override {
      std::lock_guard lock(mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if ((*it)->serial() == serial) {
          WaiterPtr w = *it;
          waiters.erase(it);
          return w;
        }
      }
      return nullptr;
    }
    void cancel(std::uint64_t serial) noexcept override {
      if (auto* w = detach(serial)) w->abort();
    }
    // Waiting takes nothing, so waiters are completed directly and never launched.
    void resume(detail::WaiterBase*) noexcept override {}
    void drop_in_flight(detail::WaiterBase*) noexcept override {}
  };

  std::shared_ptr<State> state_;
};

}  // namespace brolvane::common::async
