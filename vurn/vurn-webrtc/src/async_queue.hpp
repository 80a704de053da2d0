#pragma once
// A thread-safe queue between GStreamer threads, Asio tasks and callers on any thread.
// Bounded (capacity > 0) or unbounded (capacity 0); closing keeps what is queued, so
// receivers drain it before they see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vurn_webrtc/poll.hpp"

namespace vurn_webrtc::detail {

template <class T>
class AsyncQueue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  AsyncQueue(boost::asio::any_io_executor ex, size_t capacity)
      : cap_(capacity), recv_wake_(ex, 1), send_wake_(ex, 1) {}

  // Non-blocking; false when full or closed.
  bool try_push(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_ || (cap_ && q_.size() >= cap_)) return false;
      q_.push_back(std::move(v));
    }
    items_cv_.notify_one();
    recv_wake_.try_send(boost::system::error_code{});
    return true;
  }

  // Waits for room (for threads outside Asio); false when closed.
  bool push_blocking(T v) {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return closed_ || !cap_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    items_cv_.notify_one();
    recv_wake_.try_send(boost::system::error_code{});
    return true;
  }

  // Waits for room in a task; false when closed.
  boost::asio::awaitable<bool> push(T v) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (closed_) {
          send_wake_.try_send(boost::system::error_code{});
          co_return false;
        }
        if (!cap_ || q_.size() < cap_) {
          q_.push_back(std::move(v));
          break;
        }
      }
      boost::system::error_code ec;
      co_await send_wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) co_return false;  // cancelled
    }
    items_cv_.notify_one();
    recv_wake_.try_send(boost::system::error_code{});
    co_return true;
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    bool more = false;
    {
      std::lock_guard lk(m_);
      if (q_.empty()) return std::nullopt;
      out = std::move(q_.front());
      q_.pop_front();
      more = !q_.empty();
    }
    cv_.notify_one();
    send_wake_.try_send(boost::system::error_code{});
    if (more) {
      items_cv_.notify_one();
      recv_wake_.try_send(boost::system::error_code{});
    }
    return out;
  }

  // The next element; none once closed and drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto v = try_pop()) co_return v;
      if (is_closed_and_empty()) co_return std::nullopt;
      boost::system::error_code ec;
      co_await recv_wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::operation_aborted) co_return std::nullopt;  // cancelled
    }
  }

  enum class PopResult { Value, Timeout, Closed };
  // The next element within `limit`.
  boost::asio::awaitable<std::pair<PopResult, std::optional<T>>> pop_for(std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    for (;;) {
      if (auto v = try_pop()) co_return std::pair{PopResult::Value, std::move(v)};
      if (is_closed_and_empty()) co_return std::pair{PopResult::Closed, std::optional<T>{}};
      if (std::chrono::steady_clock::now() >= deadline) co_return std::pair{PopResult::Timeout, std::optional<T>{}};
      boost::system::error_code ec1, ec2;
      auto r = co_await (recv_wake_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec1)) ||
                         timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec2)));
      if (r.index() == 1) {
        if (auto v = try_pop()) co_return std::pair{PopResult::Value, std::move(v)};
        if (is_closed_and_empty()) co_return std::pair{PopResult::Closed, std::optional<T>{}};
        co_return std::pair{PopResult::Timeout, std::optional<T>{}};
      }
    }
  }

  // The next element, waiting on the calling thread (never an Asio runtime thread) until
  // `deadline`; without one it waits until an element comes or the queue closes.
  std::pair<PopResult, std::optional<T>> pop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::unique_lock lk(m_);
      auto ready = [&] { return closed_ || !q_.empty(); };
      if (deadline)
        items_cv_.wait_until(lk, *deadline, ready);
      else
        items_cv_.wait(lk, ready);
    }
    if (auto v = try_pop()) return {PopResult::Value, std::move(v)};
    if (is_closed_and_empty()) return {PopResult::Closed, std::optional<T>{}};
    return {PopResult::Timeout, std::optional<T>{}};
  }

  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    items_cv_.notify_all();
    cv_.notify_all();
    // Closing the wake channels wakes every waiter for good. (A send could not be used
    // here: while the io_context is being destroyed, Asio's channel service has already
    // dropped the waiters but still reports one, and a send would complete a freed
    // operation.)
    recv_wake_.close();
    send_wake_.close();
  }

  bool is_closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  bool is_closed_and_empty() {
    bool r;
    {
      std::lock_guard lk(m_);
      r = closed_ && q_.empty();
    }
    // Pass the end on to any other waiting receiver.
    if (r) recv_wake_.try_send(boost::system::error_code{});
    return r;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;        // room for a blocked pusher
  std::condition_variable items_cv_;  // an element (or the end) for a blocked popper
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
  Wake recv_wake_;
  Wake send_wake_;
};

// A blocking pop for the viewer ends' polls.
template <class T>
Polled<T> pop_polled(AsyncQueue<T>& q, Deadline deadline) {
  auto [res, v] = q.pop_until(deadline);
  return Polled<T>{std::move(v), res == AsyncQueue<T>::PopResult::Closed};
}

}  // namespace vurn_webrtc::detail
