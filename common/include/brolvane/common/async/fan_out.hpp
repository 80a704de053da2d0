#pragma once
// Bounded broadcast: one sender, any number of independent receivers, each of which sees every
// value sent after it subscribed. The channel holds the last `capacity` values; sending never
// waits and overwrites the oldest value when the channel is full. A receiver that falls more than
// `capacity` values behind is told once how many it skipped (Lagged) and then goes on with the
// oldest value still held. Once the sender is gone (destroyed or closed) a receiver that has read
// everything gets Closed.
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

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace brolvane::common::async {

// The receiver fell behind: `skipped` values were overwritten before it read them.
struct Lagged {
  std::uint64_t skipped = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// The sender is gone and the receiver has read everything.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
using RecvError = std::variant<Closed, Lagged>;

// try_recv found nothing to read yet.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
using TryRecvError = std::variant<Empty, Closed, Lagged>;

template <class T>
class FanOutReceiver;

namespace detail {

template <class T>
struct FanOutState final : WaiterOwner, std::enable_shared_from_this<FanOutState<T>> {
  using Result = std::expected<T, RecvError>;
  // Data: the receiver's position, touched under `mutex` only.
  using Waiters = WaitList<Result, std::uint64_t*>;

  explicit FanOutState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;  // sequence number of the oldest value held
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
  Waiters waiters;

  // What a receiver at `cursor` gets now; nullopt when it has to wait. Lock held.
  std::optional<std::expected<T, TryRecvError>> poll_locked(std::uint64_t& cursor) {
    if (cursor < head) {
      const std::uint64_t skipped = head - cursor;
      cursor = head;
      return std::unexpected(TryRecvError{Lagged{skipped}});
    }
    if (cursor < tail) return *ring[cursor++ % ring.size()];
    if (closed) return std::unexpected(TryRecvError{Closed{}});
    return std::nullopt;
  }

  // Launches every waiting receiver that has something to read. Lock held.
  void pump_locked(std::vector<WaiterBase*>& launched) {
    for (auto it = waiters.pending.begin(); it != waiters.pending.end();) {
      auto next = std::next(it);
      if (closed || *it->data < tail) launched.push_back(waiters.launch(it));
      it = next;
    }
  }

  std::size_t send(T value) {
    std::vector<WaiterBase*> launched;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      if (closed || receivers == 0) return 0;
      count = receivers;
      ring[tail % ring.size()].emplace(std::move(value));
      ++tail;
      if (tail - head > ring.size()) head = tail - ring.size();
      pump_locked(launched);
    }
    schedule_all(launched);
    return count;
  }

  void close() {
    std::vector<WaiterBase*> launched;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      pump_locked(launched);
    }
    schedule_all(launched);
  }

  template <class Handler>
  void start_recv(Handler handler, std::uint64_t* cursor) {
    std::vector<WaiterBase*> launched;
    {
      std::lock_guard lock(mutex);
      auto* w = make_waiter<Result>(std::move(handler), this->shared_from_this());
      if (!w) return;
      waiters.pending.push_back(typename Waiters::Entry{w, cursor});
      pump_locked(launched);
    }
    schedule_all(launched);
  }

  static Result to_result(std::expected<T, TryRecvError>&& r) {
    if (r) return Result(std::move(*r));
    if (auto* lagged = std::get_if<Lagged>(&r.error())) return Result(std::unexpect, *lagged);
    return Result(std::unexpect, Closed{});
  }

  void resume(WaiterBase* w) noexcept override {
    std::list<typename Waiters::Entry> taken;
    std::optional<Result> result;
    error_code ec;
    {
      std::lock_guard lock(mutex);
      if (!waiters.take_in_flight(w, taken)) return;
      if (taken.front().cancelled) {
        ec = asio::error::operation_aborted;
        result.emplace(aborted_result<Result>());
      } else if (auto now = poll_locked(*taken.front().data)) {
        result.emplace(to_result(std::move(*now)));
      } else {
        waiters.requeue(taken);
      }
    }
    if (result) taken.front().waiter->invoke(ec, std::move(*result));
  }

  void drop_in_flight(WaiterBase* w) noexcept override {
    {
      std::lock_guard lock(mutex);
      std::list<typename Waiters::Entry> taken;
      waiters.take_in_flight(w, taken);
    }
    w->destroy();
  }

  void cancel(std::uint64_t serial) noexcept override {
    WaiterBase* aborted = nullptr;
    {
      std::lock_guard lock(mutex);
      aborted = waiters.remove_pending(serial);
      if (!aborted) waiters.mark_cancelled(serial);
    }
    if (aborted) aborted->abort();
  }

  WaiterBase* detach(std::uint64_t serial) noexcept override {
    std::lock_guard lock(mutex);
    return waiters.remove_pending(serial);
  }

  // A receiver going away aborts its own pending receive.
  void drop_receiver(std::uint64_t* cursor) {
    std::vector<WaiterBase*> aborted;
    {
      std::lock_guard lock(mutex);
      --receivers;
      for (auto it = waiters.pending.begin(); it != waiters.pending.end();) {
        auto next = std::next(it);
        if (it->data == cursor) {
          aborted.push_back(it->waiter);
          waiters.pending.erase(it);
        }
        it = next;
      }
      for (auto& e : waiters.in_flight)
        if (e.data == cursor) e.cancelled = true;
    }
    for (auto* w : aborted) w->abort();
  }
};

}  // namespace detail

// The sending side; destroying it closes the channel.
template <class T>
class FanOut {
 public:
  // A capacity of 0 is taken as 1.
  explicit FanOut(std::size_t capacity) : state_(std::make_shared<detail::FanOutState<T>>(capacity)) {}
  FanOut(FanOut&&) noexcept = default;
  FanOut& operator=(FanOut&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~FanOut() { close(); }

  // Hands `value` to every receiver, overwriting the oldest value held when the channel is full.
  // Returns the number of receivers it went to; with none (or after close) it is dropped.
  std::size_t send(T value) { return state_ ? state_->send(std::move(value)) : 0; }

  // A receiver of the values sent from now on.
  FanOutReceiver<T> subscribe() const { return FanOutReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const noexcept { return state_->ring.size(); }

  // Receivers get Closed once they have read what was sent before.
  void close() {
    if (state_) state_->close();
  }

 private:
  std::shared_ptr<detail::FanOutState<T>> state_;
};

template <class T>
class FanOutReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  FanOutReceiver(FanOutReceiver&&) noexcept = default;
  FanOutReceiver& operator=(FanOutReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~FanOutReceiver() { release(); }

  // Another receiver at the same position.
  FanOutReceiver clone() const {
    std::lock_guard lock(state_->mutex);
    return FanOutReceiver(state_, *cursor_);
  }

  // Waits for the next value. Signature void(error_code, std::expected<T, RecvError>). One
  // receive at a time per receiver; the receiver must outlive it (destroying it aborts it).
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto recv(CompletionToken&& token = boost::asio::use_awaitable_t<>{}) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Result)>(
        [](auto handler, std::shared_ptr<detail::FanOutState<T>> state, std::uint64_t* cursor) {
          state->start_recv(std::move(handler), cursor);
        },
        token, state_, cursor_.get());
  }

  // The next value if there is one; Empty when the receiver has to wait.
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto now = state_->poll_locked(*cursor_);
    if (!now) return std::unexpected(TryRecvError{Empty{}});
    return std::move(*now);
  }

 private:
  friend class FanOut<T>;

  explicit FanOutReceiver(std::shared_ptr<detail::FanOutState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    cursor_ = std::make_unique<std::uint64_t>(state_->tail);
  }
  // Lock held by the caller.
  FanOutReceiver(std::shared_ptr<detail::FanOutState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(std::make_unique<std::uint64_t>(cursor)) {
    ++state_->receivers;
  }

  void release() {
    if (state_) state_->drop_receiver(cursor_.get());
    state_.reset();
    cursor_.reset();
  }

  std::shared_ptr<detail::FanOutState<T>> state_;
  std::unique_ptr<std::uint64_t> cursor_;
};

template <class T>
using FanOutSender = FanOut<T>;

}  // namespace brolvane::common::async
