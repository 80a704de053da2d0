#pragma once
// A thread-safe queue between GStreamer threads, Asio tasks and callers on any thread.
// Bounded (capacity > 0) or unbounded (capacity 0); closing keeps what is queued, so
// receivers drain it before they see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vurn_webrtc/poll.hpp"

namespace vurn_webrtc::detail {

// Whether a queue's io_context is still whole. GStreamer's threads push into queues at
// any time; once the io_context has begun to shut down, Asio's channel service has
// dropped its waiters but a channel may still report one, and a send would complete a
// freed operation. The service below marks every queue of a context before the channel
// service shuts down (it is registered later, so it shuts down earlier).
struct QueueLife {
  std::mutex m;
  bool dead = false;
};

class QueueLives : public boost::asio::detail::execution_context_service_base<QueueLives> {
 public:
  explicit QueueLives(boost::asio::execution_context& ctx)
      : boost::asio::detail::execution_context_service_base<QueueLives>(ctx) {}
  void add(const std::shared_ptr<QueueLife>& life) {
    std::lock_guard lk(m_);
    std::erase_if(lives_, [](const std::weak_ptr<QueueLife>& w) { return w.expired(); });
    lives_.push_back(life);
  }
  void shutdown() override {
    std::vector<std::weak_ptr<QueueLife>> lives;
    {
      std::lock_guard lk(m_);
      lives.swap(lives_);
    }
    for (auto& w : lives) {
      if (auto l = w.lock()) {
        std::lock_guard lk(l->m);
        l->dead = true;
      }
    }
  }

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<QueueLife>> lives_;
};

template <class T>
class AsyncQueue {
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  AsyncQueue(boost::asio::any_io_executor ex, size_t capacity)
      : cap_(capacity), recv_wake_(ex, 1), send_wake_(ex, 1) {
    boost::asio::use_service<QueueLives>(boost::asio::query(ex, boost::asio::execution::context)).add(life_);
  }

  // Non-blocking; false when full or closed.
  bool try_push(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_ || (cap_ && q_.size() >= cap_)) return false;
      q_.push_back(std::move(v));
    }
    items_cv_.notify_one();
    wake(recv_wake_);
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
    wake(recv_wake_);
    return true;
  }

  // Waits for room in a task; false when closed.
  boost::asio::awaitable<bool> push(T v) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (closed_) {
          wake(send_wake_);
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
    wake(recv_wake_);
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
    wake(send_wake_);
    if (more) {
      items_cv_.notify_one();
      wake(recv_wake_);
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
    std::lock_guard lk(life_->m);
    if (life_->dead) return;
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
  void wake(Wake& w) {
    std::lock_guard lk(life_->m);
    if (!life_->dead) w.try_send(boost::system::error_code{});
  }

  bool is_closed_and_empty() {
    bool r;
    {
      std::lock_guard lk(m_);
      r = closed_ && q_.empty();
    }
    // Pass the end on to any other waiting receiver.
    if (r) wake(recv_wake_);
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
  std::shared_ptr<QueueLife> life_ = std::make_shared<QueueLife>();
};

// A blocking pop for the viewer ends' polls.
template <class T>
Polled<T> pop_polled(AsyncQueue<T>& q, Deadline deadline) {
  auto [res, v] = q.pop_until(deadline);
  return Polled<T>{std::move(v), res == AsyncQueue<T>::PopResult::Closed};
}

}  // namespace vurn_webrtc::detail
