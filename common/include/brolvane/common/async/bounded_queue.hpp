#pragma once
// First-in-first-out queue with a fixed capacity, for any number of producers and consumers.
// A BoundedQueue is a handle: copies refer to the same queue. Producers either drop the newest
// item when the queue is full (try_push) or wait for room (co_await push). Consumers are Asio
// tasks (co_await pop) or plain threads (pop_wait). After close() no item is accepted; the items
// already queued can still be taken, after which pops report the end (nullopt) at once.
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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brolvane::common::async {

template <class T>
class BoundedQueue {
 public:
  // Capacity of a queue that is never full.
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  std::size_t capacity() const noexcept { return state_->capacity; }

  // Queues `item` unless the queue is full or closed (the item is then dropped). Never waits.
  bool try_push(T item) { return state_->try_push(std::move(item)); }

  // Queues `item` even when the queue is full (for the few items that must never be lost;
  // their number bounds how far the queue goes past its capacity, and waiting producers
  // wait until it is back below). False only when the queue is closed. Never waits.
  bool push_past_limit(T item) { return state_->push_past_limit(std::move(item)); }

  // Waits for room, then queues `item`. Signature void(error_code, bool): true when queued,
  // false when the queue is (or gets) closed first. A cancelled push queues nothing.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto push(T item, CompletionToken&& token = boost::asio::use_awaitable_t<>{}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        [](auto handler, std::shared_ptr<State> state, T item) {
          state->start_push(std::move(handler), std::move(item));
        },
        token, state_, std::move(item));
  }

  // The oldest item, or nullopt when none is queued. Never waits.
  std::optional<T> try_pop() { return state_->try_pop(); }

  // Waits for the oldest item. Signature void(error_code, std::optional<T>): nullopt once the
  // queue is closed and drained.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto pop(CompletionToken&& token = boost::asio::use_awaitable_t<>{}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> state) { state->start_pop(std::move(handler)); }, token,
        state_);
  }

  // For plain (non-Asio) threads: blocks until an item is queued, the queue is closed and
  // drained, or `timeout` has passed. An item already queued is returned even with a zero
  // timeout. Timeouts too long to represent mean no time limit.
  template <class Rep, class Period>
  std::optional<T> pop_wait(std::chrono::duration<Rep, Period> timeout) {
    return state_->pop_wait(timeout);
  }

  // Refuses further items and wakes every waiting producer (false) and consumer.
  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  friend bool operator==(const BoundedQueue& a, const BoundedQueue& b) noexcept { return a.state_ == b.state_; }

 private:
  struct State final : detail::WaiterOwner, std::enable_shared_from_this<State> {
    using Pops = detail::WaitList<std::optional<T>>;
    using Pushes = detail::WaitList<bool, T>;

    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;
    Pops pops;
    Pushes pushes;

    // Launches as many waiting consumers as there are items not yet spoken for, and as many
    // waiting producers as there are free places; everyone once closed. Lock held.
    void pump_locked(std::vector<detail::WaiterBase*>& launched) {
      while (!pops.pending.empty() && (closed || items.size() > pops.in_flight.size()))
        launched.push_back(pops.launch(pops.pending.begin()));
      while (!pushes.pending.empty() &&
             (closed || (items.size() < capacity && capacity - items.size() > pushes.in_flight.size())))
        launched.push_back(pushes.launch(pushes.pending.begin()));
    }

    bool try_push(T item) {
      std::vector<detail::WaiterBase*> launched;
      {
        std::lock_guard lock(mutex);
        if (closed || items.size() >= capacity) return false;
        items.push_back(std::move(item));
        pump_locked(launched);
      }
      cv.notify_one();
      detail::schedule_all(launched);
      return true;
    }

    bool push_past_limit(T item) {
      std::vector<detail::WaiterBase*> launched;
      {
        std::lock_guard lock(mutex);
        if (closed) return false;
        items.push_back(std::move(item));
        pump_locked(launched);
      }
      cv.notify_one();
      detail::schedule_all(launched);
      return true;
    }

    template <class Handler>
    void start_push(Handler handler, T item) {
      std::vector<detail::WaiterBase*> launched;
      {
        std::lock_guard lock(mutex);
        auto* w = detail::make_waiter<bool>(std::move(handler), this->shared_from_this());
        if (!w) return;
        pushes.pending.push_back(typename Pushes::Entry{w, std::move(item)});
        pump_locked(launched);
      }
      detail::schedule_all(launched);
    }

    template <class Handler>
    void start_pop(Handler handler) {
      std::vector<detail::WaiterBase*> launched;
      {
        std::lock_guard lock(mutex);
        auto* w = detail::make_waiter<std::optional<T>>(std::move(handler), this->shared_from_this());
        if (!w) return;
        pops.pending.push_back(typename Pops::Entry{w, {}});
        pump_locked(launched);
      }
      detail::schedule_all(launched);
    }

    // Takes the oldest item. Lock held, items non-empty.
    T take_locked(std::vector<detail::WaiterBase*>& launched) {
      T item = std::move(items.front());
      items.pop_front();
      pump_locked(launched);
      return item;
    }

    std::optional<T> try_pop() {
      std::vector<detail::WaiterBase*> launched;
      std::optional<T> item;
      {
        std::lock_guard lock(mutex);
        if (!items.empty()) item.emplace(take_locked(launched));
      }
      detail::schedule_all(launched);
      return item;
    }

    template <class Rep, class Period>
    std::optional<T> pop_wait(std::chrono::duration<Rep, Period> timeout) {
      std::vector<detail::WaiterBase*> launched;
      std::optional<T> item;
      {
        std::unique_lock lock(mutex);
        detail::wait_for(cv, lock, timeout, [&] { return !items.empty() || closed; });
        if (!items.empty()) item.emplace(take_locked(launched));
      }
      detail::schedule_all(launched);
      return item;
    }

    void close() {
      std::vector<detail::WaiterBase*> launched;
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        pump_locked(launched);
      }
      cv.notify_all();
      detail::schedule_all(launched);
    }

    void resume(detail::WaiterBase* w) noexcept override {
      std::vector<detail::WaiterBase*> launched;
      std::list<typename Pops::Entry> pop;
      std::list<typename Pushes::Entry> push;
      std::optional<T> item;
      boost::system::error_code ec;
      bool pushed = false;
      {
        std::lock_guard lock(mutex);
        if (pops.take_in_flight(w, pop)) {
          if (pop.front().cancelled) {
            ec = boost::asio::error::operation_aborted;
          } else if (!items.empty()) {
            item.emplace(std::move(items.front()));
            items.pop_front();
          } else if (!closed) {
            pops.requeue(pop);  // someone else took it: wait again
          }
        } else if (pushes.take_in_flight(w, push)) {
          if (push.front().cancelled) {
            ec = boost::asio::error::operation_aborted;
          } else if (!closed && items.size() < capacity) {
            items.push_back(std::move(push.front().data));
            pushed = true;
          } else if (!closed) {
            pushes.requeue(push);
          }
        }
        pump_locked(launched);
      }
      if (pushed) cv.notify_one();
      detail::schedule_all(launched);
      if (!pop.empty()) pop.front().waiter->invoke(ec, std::move(item));
      if (!push.empty()) push.front().waiter->invoke(ec, pushed);
    }

    void drop_in_flight(detail::WaiterBase* w) noexcept override {
      std::vector<detail::WaiterBase*> launched;
      std::list<typename Pops::Entry> pop;
      std::list<typename Pushes::Entry> push;
      {
        std::lock_guard lock(mutex);
        if (!pops.take_in_flight(w, pop)) pushes.take_in_flight(w, push);
        pump_locked(launched);
      }
      detail::schedule_all(launched);
      w->destroy();
    }

    void cancel(std::uint64_t serial) noexcept override {
      std::list<typename Pushes::Entry> removed;  // a cancelled push's item goes with it
      detail::WaiterBase* aborted = nullptr;
      {
        std::lock_guard lock(mutex);
        if (auto* p = pops.remove_pending(serial)) aborted = p;
        else if (!pops.mark_cancelled(serial) && !pushes.mark_cancelled(serial))
          aborted = take_pending_push_locked(serial, removed);
      }
      if (aborted) aborted->abort();
    }

    detail::WaiterBase* detach(std::uint64_t serial) noexcept override {
      std::list<typename Pushes::Entry> removed;
      detail::WaiterBase* w = nullptr;
      {
        std::lock_guard lock(mutex);
        w = pops.remove_pending(serial);
        if (!w) w = take_pending_push_locked(serial, removed);
      }
      return w;  // `removed` (the push's item) is destroyed after the lock is released
    }

    // Moves the pending push numbered `serial` into `out`; its waiter, or nullptr. Lock held.
    detail::WaiterBase* take_pending_push_locked(std::uint64_t serial, std::list<typename Pushes::Entry>& out) {
      for (auto it = pushes.pending.begin(); it != pushes.pending.end(); ++it) {
        if (it->waiter->serial() == serial) {
          out.splice(out.end(), pushes.pending, it);
          return out.back().waiter;
        }
      }
      return nullptr;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace brolvane::common::async
