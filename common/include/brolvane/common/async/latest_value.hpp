#pragma once
// Latest-value cell: one sender, any number of receivers. The cell always holds a value; each
// publication replaces it (newest wins) and wakes every waiting receiver. A receiver remembers
// the last version it saw, so a publication is never missed, though intermediate values may be.
// Destroying (or closing) the sender ends the receivers' waits; the last value stays readable.
//
//   auto [tx, rx] = make_latest_value<Config>(Config{});
//   while (co_await rx.changed()) use(rx.get());   // until the sender is gone
//
// borrow() holds the cell's read lock until the returned reference is destroyed: keep it short,
// and never across a co_await or a publication on the same thread.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace brolvane::common::async {

template <class T>
class LatestValueReceiver;

namespace detail {

template <class T>
struct LatestValueState final : WaiterOwner, std::enable_shared_from_this<LatestValueState<T>> {
  // Data: the receiver's last seen version.
  using Waiters = WaitList<bool, std::atomic<std::uint64_t>*>;

  explicit LatestValueState(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;  // bumped by every publication
  std::size_t receivers = 0;
  bool closed = false;
  Waiters waiters;

  // Launches every waiting receiver with something to report. Lock held.
  void pump_locked(std::vector<WaiterBase*>& launched) {
    for (auto it = waiters.pending.begin(); it != waiters.pending.end();) {
      auto next = std::next(it);
      if (closed || it->data->load(std::memory_order_relaxed) != version) launched.push_back(waiters.launch(it));
      it = next;
    }
  }

  template <class F>
  void modify(F&& fn) {
    std::vector<WaiterBase*> launched;
    {
      std::unique_lock lock(mutex);
      if constexpr (std::is_same_v<std::invoke_result_t<F&, T&>, bool>) {
        if (!std::invoke(fn, value)) return;
      } else {
        std::invoke(fn, value);
      }
      ++version;
      pump_locked(launched);
    }
    schedule_all(launched);
  }

  void close() {
    std::vector<WaiterBase*> launched;
    {
      std::unique_lock lock(mutex);
      if (closed) return;
      closed = true;
      pump_locked(launched);
    }
    schedule_all(launched);
  }

  template <class Handler>
  void start_changed(Handler handler, std::atomic<std::uint64_t>* seen) {
    std::vector<WaiterBase*> launched;
    {
      std::unique_lock lock(mutex);
      auto* w = make_waiter<bool>(std::move(handler), this->shared_from_this());
      if (!w) return;
      waiters.pending.push_back(typename Waiters::Entry{w, seen});
      pump_locked(launched);
    }
    schedule_all(launched);
  }

  void resume(WaiterBase* w) noexcept override {
    std::list<typename Waiters::Entry> taken;
    error_code ec;
    bool result = false;
    {
      std::unique_lock lock(mutex);
      if (!waiters.take_in_flight(w, taken)) return;
      auto& e = taken.front();
      if (e.cancelled) {
        ec = asio::error::operation_aborted;
      } else if (e.data->load(std::memory_order_relaxed) != version) {
        e.data->store(version, std::memory_order_relaxed);
        result = true;
      } else if (!closed) {
        waiters.requeue(taken);  // already seen through borrow_and_update: wait again
      }
    }
    if (!taken.empty()) taken.front().waiter->invoke(ec, result);
  }

  void drop_in_flight(WaiterBase* w) noexcept override {
    {
      std::unique_lock lock(mutex);
      std::list<typename Waiters::Entry> taken;
      waiters.take_in_flight(w, taken);
    }
    w->destroy();
  }

  void cancel(std::uint64_t serial) noexcept override {
    WaiterBase* aborted = nullptr;
    {
      std::unique_lock lock(mutex);
      aborted = waiters.remove_pending(serial);
      if (!aborted) waiters.mark_cancelled(serial);
    }
    if (aborted) aborted->abort();
  }

  WaiterBase* detach(std::uint64_t serial) noexcept override {
    std::unique_lock lock(mutex);
    return waiters.remove_pending(serial);
  }

  // A receiver going away aborts its own pending wait.
  void drop_receiver(std::atomic<std::uint64_t>* seen) {
    std::vector<WaiterBase*> aborted;
    {
      std::unique_lock lock(mutex);
      --receivers;
      for (auto it = waiters.pending.begin(); it != waiters.pending.end();) {
        auto next = std::next(it);
        if (it->data == seen) {
          aborted.push_back(it->waiter);
          waiters.pending.erase(it);
        }
        it = next;
      }
      for (auto& e : waiters.in_flight)
        if (e.data == seen) e.cancelled = true;
    }
    for (auto* w : aborted) w->abort();
  }
};

}  // namespace detail

// Read access to the cell's value; holds the cell's read lock while it lives.
template <class T>
class LatestValueRef {
 public:
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }
  const T& get() const noexcept { return *value_; }

 private:
  template <class>
  friend class LatestValue;
  template <class>
  friend class LatestValueReceiver;

  LatestValueRef(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

// The sending side of a latest-value cell; destroying it closes the cell.
template <class T>
class LatestValue {
 public:
  using Receiver = LatestValueReceiver<T>;

  explicit LatestValue(T initial) : state_(std::make_shared<detail::LatestValueState<T>>(std::move(initial))) {}
  LatestValue(LatestValue&&) noexcept = default;
  LatestValue& operator=(LatestValue&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~LatestValue() { close(); }

  // Replaces the value and wakes every waiting receiver. The value is kept even when there are
  // no receivers, for the ones that subscribe later.
  void publish(T value) {
    state_->modify([&value](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the write lock, then wakes the receivers. When `fn` returns
  // bool, false means "nothing changed": receivers are then neither woken nor marked changed.
  template <class F>
  void send_modify(F&& fn) {
    state_->modify(std::forward<F>(fn));
  }

  LatestValueRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    return LatestValueRef<T>(std::move(lock), &state_->value);
  }
  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  Receiver subscribe() const { return Receiver(state_); }

  std::size_t receiver_count() const {
    std::shared_lock lock(state_->mutex);
    return state_->receivers;
  }

  // Ends the receivers' waits: changed() reports false once they have seen the last value.
  void close() {
    if (state_) state_->close();
  }

 private:
  std::shared_ptr<detail::LatestValueState<T>> state_;
};

template <class T>
class LatestValueReceiver {
 public:
  LatestValueReceiver(const LatestValueReceiver& other) : state_(other.state_) {
    std::unique_lock lock(state_->mutex);
    ++state_->receivers;
    seen_ = std::make_unique<std::atomic<std::uint64_t>>(other.seen_->load());
  }
  LatestValueReceiver& operator=(const LatestValueReceiver& other) {
    if (this != &other) *this = LatestValueReceiver(other);
    return *this;
  }
  LatestValueReceiver(LatestValueReceiver&&) noexcept = default;
  LatestValueReceiver& operator=(LatestValueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      seen_ = std::move(other.seen_);
    }
    return *this;
  }
  ~LatestValueReceiver() { release(); }

  LatestValueRef<T> borrow() const {
    std::shared_lock lock(state_->mutex);
    return LatestValueRef<T>(std::move(lock), &state_->value);
  }
  // Like borrow(), and marks the value seen.
  LatestValueRef<T> borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    seen_->store(state_->version, std::memory_order_relaxed);
    return LatestValueRef<T>(std::move(lock), &state_->value);
  }
  T get() const { return *borrow(); }

  // True when a value newer than the last one seen has been published.
  bool has_changed() const {
    std::shared_lock lock(state_->mutex);
    return seen_->load(std::memory_order_relaxed) != state_->version;
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::shared_lock lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value newer than the last one seen and marks it seen. Signature
  // void(error_code, bool): true for a new value, false when the sender is gone and there is
  // nothing new. One wait at a time per receiver; destroying the receiver aborts it.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto changed(CompletionToken&& token = boost::asio::use_awaitable_t<>{}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        [](auto handler, std::shared_ptr<detail::LatestValueState<T>> state, std::atomic<std::uint64_t>* seen) {
          state->start_changed(std::move(handler), seen);
        },
        token, state_, seen_.get());
  }

 private:
  friend class LatestValue<T>;

  explicit LatestValueReceiver(std::shared_ptr<detail::LatestValueState<T>> state) : state_(std::move(state)) {
    std::unique_lock lock(state_->mutex);
    ++state_->receivers;
    seen_ = std::make_unique<std::atomic<std::uint64_t>>(state_->version);
  }

  void release() {
    if (state_) state_->drop_receiver(seen_.get());
    state_.reset();
    seen_.reset();
  }

  std::shared_ptr<detail::LatestValueState<T>> state_;
  std::unique_ptr<std::atomic<std::uint64_t>> seen_;
};

template <class T>
using LatestValueSender = LatestValue<T>;

// A cell holding `initial` and its first receiver.
template <class T>
std::pair<LatestValue<T>, LatestValueReceiver<T>> make_latest_value(T initial) {
  LatestValue<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace brolvane::common::async
