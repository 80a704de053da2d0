#pragma once
// Shared machinery of the async primitives: a pending wait ("waiter") holds the completion
// handler of one asynchronous operation until the primitive's state completes it.
//
// Rules every primitive follows:
//  - A waiter sits in exactly one list of its owner (the primitive's shared state) and is taken
//    out of it under the owner's lock; whoever takes it out completes or destroys it, after
//    releasing that lock.
//  - Completion never runs the handler inline: the result is posted to the handler's associated
//    executor. While pending, the waiter keeps outstanding work on that executor.
//  - Operations that take something (an item, a value, a change) are cancel-safe: a producer only
//    "launches" a waiter (moves it to the owner's in-flight list and posts a resume to the
//    handler's executor); the resume takes what is due under the owner's lock and calls the
//    handler there. A waiter cancelled while in flight takes nothing, so `a || b` with awaitable
//    operators loses no item when both sides become ready together, provided the racing
//    coroutine runs on a strand or a single thread (see the threading requirement below).
//  - Per-operation cancellation: a hook installed in the handler's cancellation slot looks the
//    waiter up by its serial number (never by address: a finished waiter's memory is soon reused
//    by another waiter on the same owner) under the owner's lock, so a cancellation racing with
//    a completion, or arriving after it, is harmless. The slot itself is only touched on the
//    handler's executor: the hook is installed when the operation starts and removed just before
//    the handler runs.
//
// Threading requirement for racing waits (`a || b`, parallel_group): the coroutine doing the
// racing must run on a strand, or on an io_context run by a single thread. The two sides of `||`
// are separate coroutines on that executor; on an io_context run by several threads without a
// strand they run at the same time on different threads. Then (1) both sides may complete, and
// the one `||` discards has already taken its item, value or change, which is lost; and (2) Asio
// delivers the loser's cancellation on the winner's thread while the loser runs or finishes on
// another, which its cancellation slots do not allow: the cancellation handler of whatever the
// loser waits on (one of these primitives, a timer, a socket) then runs against freed memory,
// typically seen as a destroyed coroutine frame being resumed. No primitive can prevent either.
//  - Each execution context has a registry of the waiters bound to it; shutting the context down
//    (destroying an io_context) destroys its pending waiters without running them, so a waiter
//    never outlives its executor.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brolvane::common::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaiterRegistry;
class WaiterOwner;

class WaiterBase {
 public:
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;

  // Completes with operation_aborted (and an unspecified result). Deletes the waiter.
  virtual void abort() noexcept = 0;
  // Discards the handler without running it. Deletes the waiter.
  virtual void destroy() noexcept = 0;
  // Posts WaiterOwner::resume(this) to the handler's executor (see InFlight).
  virtual void schedule() noexcept = 0;

  // Unique for the life of the process; what cancellation hooks and the registry refer to.
  std::uint64_t serial() const noexcept { return serial_; }

 protected:
  explicit WaiterBase(std::shared_ptr<WaiterOwner> owner) : owner_(std::move(owner)), serial_(next_serial()) {}
  virtual ~WaiterBase() = default;

  // Set once the waiter is registered; the registry outlives every waiter it holds.
  WaiterRegistry* registry_ = nullptr;
  // Keeps the owner alive while the waiter is pending (the owner's list holds the waiter, the
  // waiter holds the owner: the cycle ends when the waiter is taken out of the list).
  std::shared_ptr<WaiterOwner> owner_;

 private:
  friend class WaiterRegistry;
  static std::uint64_t next_serial() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const std::uint64_t serial_;
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
};

// The shared state of a primitive.
class WaiterOwner {
 public:
  virtual ~WaiterOwner() = default;
  // Takes the waiter numbered `serial` out of the owner's pending lists if it is still there;
  // the waiter when it was (the caller then finishes it), else nullptr.
  virtual WaiterBase* detach(std::uint64_t serial) noexcept = 0;
  // Cancellation requested for the waiter numbered `serial`: a pending waiter is aborted at once,
  // an in-flight one when it resumes, a finished one is not there any more (nothing happens).
  virtual void cancel(std::uint64_t serial) noexcept = 0;
  // Runs on the handler's executor for a launched waiter: completes it, or puts it back to wait.
  virtual void resume(WaiterBase* w) noexcept = 0;
  // A launched waiter's resume was destroyed without running (its executor shut down).
  virtual void drop_in_flight(WaiterBase* w) noexcept = 0;
};

// The function a launched waiter posts to its executor.
class InFlight {
 public:
  InFlight(std::shared_ptr<WaiterOwner> owner, WaiterBase* w) : owner_(std::move(owner)), w_(w) {}
  InFlight(InFlight&& other) noexcept : owner_(std::move(other.owner_)), w_(other.w_) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (owner_) owner_->drop_in_flight(w_);
  }
  void operator()() {
    auto owner = std::move(owner_);
    owner->resume(w_);
  }

 private:
  std::shared_ptr<WaiterOwner> owner_;
  WaiterBase* w_;
};

class WaiterRegistry final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context is shutting down.
  bool add(WaiterBase* w) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    w->registry_ = this;
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_) head_->prev_ = w;
    head_ = w;
    return true;
  }

  // False once the context is shutting down: the handler must then be dropped, not posted.
  bool remove(WaiterBase* w) noexcept {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    if (w->prev_) w->prev_->next_ = w->next_;
    else head_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::pair<std::shared_ptr<WaiterOwner>, std::uint64_t>> pending;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      for (WaiterBase* w = head_; w != nullptr; w = w->next_) pending.emplace_back(w->owner_, w->serial_);
      head_ = nullptr;
    }
    // A waiter another thread has just taken out of its owner's list is that thread's to finish
    // (and may be gone by now: hence the serial number, not the address).
    for (auto& [owner, serial] : pending)
      if (auto* w = owner->detach(serial)) w->destroy();
  }

  std::mutex mutex_;
  WaiterBase* head_ = nullptr;
  bool shut_down_ = false;
};

// Result handed to an aborted waiter; callers must not look at it when the error code is set.
template <class R>
R aborted_result() {
  if constexpr (std::is_default_constructible_v<R>) return R{};
  else return R(std::unexpect);
}

// Calls `handler(ec, r)` (or `handler(ec)` for std::monostate). Only on the handler's executor:
// first takes the operation's cancellation hook out of the handler's slot, which belongs to the
// operation until its handler runs.
template <class R, class Handler>
void call_handler(Handler& handler, error_code ec, R r) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  if constexpr (std::is_same_v<R, std::monostate>) std::move(handler)(ec);
  else std::move(handler)(ec, std::move(r));
}

// Posts `handler(ec, r)` (or `handler(ec)` for std::monostate) to the handler's executor.
template <class R, class Handler>
void post_result(Handler&& handler, error_code ec, R r) {
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  asio::post(ex, [h = std::forward<Handler>(handler), ec, r = std::move(r)]() mutable {
    call_handler<R>(h, ec, std::move(r));
  });
}

template <class R>
class Waiter : public WaiterBase {
 public:
  // Posts the result to the handler's executor. Deletes the waiter.
  virtual void complete(error_code ec, R r) noexcept = 0;
  // Calls the handler directly; only from code running on the handler's executor (resume).
  // Deletes the waiter.
  virtual void invoke(error_code ec, R r) noexcept = 0;
  void abort() noexcept override { complete(asio::error::operation_aborted, aborted_result<R>()); }

 protected:
  using WaiterBase::WaiterBase;
};

template <class R, class Handler>
class WaiterImpl final : public Waiter<R> {
  using executor_type = asio::associated_executor_t<Handler, asio::system_executor>;
  using work_type = std::decay_t<decltype(asio::prefer(std::declval<const executor_type&>(),
                                                       asio::execution::outstanding_work.tracked))>;

 public:
  WaiterImpl(Handler handler, std::shared_ptr<WaiterOwner> owner)
      : Waiter<R>(std::move(owner)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec, R r) noexcept override {
    if (this->registry_->remove(this)) post_result<R>(std::move(handler_), ec, std::move(r));
    delete this;
  }

  void invoke(error_code ec, R r) noexcept override {
    const bool live = this->registry_->remove(this);
    Handler handler(std::move(handler_));
    work_type work(std::move(work_));  // outstanding work ends after the handler has run
    delete this;
    if (!live) return;
    call_handler<R>(handler, ec, std::move(r));
  }

  void destroy() noexcept override {
    this->registry_->remove(this);
    delete this;
  }

  void schedule() noexcept override {
    auto ex = asio::get_associated_executor(handler_, asio::system_executor());
    asio::post(ex, InFlight(this->owner_, this));
  }

 private:
  Handler handler_;
  work_type work_;
};

// Lives in the handler's cancellation slot; refers to the waiter by serial number only, so it
// is harmless once the waiter has finished (its memory may then hold another waiter).
class CancelHook {
 public:
  CancelHook(std::weak_ptr<WaiterOwner> owner, std::uint64_t serial) : owner_(std::move(owner)), serial_(serial) {}
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto owner = owner_.lock()) owner->cancel(serial_);
  }

 private:
  std::weak_ptr<WaiterOwner> owner_;
  std::uint64_t serial_;
};

// Wraps `handler` in a registered waiter and hooks it to the handler's cancellation slot. Call
// with the owner's lock held and put the result in the owner's list before unlocking. Returns
// nullptr (the handler dropped) when the handler's execution context is shutting down.
template <class R, class Handler>
Waiter<R>* make_waiter(Handler&& handler, const std::shared_ptr<WaiterOwner>& owner) {
  using handler_type = std::decay_t<Handler>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  auto& registry = asio::use_service<WaiterRegistry>(asio::query(ex, asio::execution::context));
  auto* w = new WaiterImpl<R, handler_type>(std::forward<Handler>(handler), owner);
  if (!registry.add(w)) {
    delete w;
    return nullptr;
  }
  if (slot.is_connected()) slot.template emplace<CancelHook>(std::weak_ptr<WaiterOwner>(owner), w->serial());
  return w;
}

// condition_variable::wait_for with a predicate, safe for timeouts too long to add to now()
// (they mean no deadline). A timeout of zero still checks the predicate once.
template <class Rep, class Period, class Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::duration<Rep, Period> timeout, Pred pred) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(clock::time_point::max() - now)) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, now + std::chrono::ceil<clock::duration>(timeout), pred);
}

// The waiters of one kind of operation of a primitive, guarded by the primitive's lock. `pending`
// wait for something to happen; `in_flight` have been launched and will resume on their
// executors. Data is what the operation carries (a cursor, an item).
template <class R, class Data = std::monostate>
struct WaitList {
  struct Entry {
    Waiter<R>* waiter;
    Data data;
    bool cancelled = false;
  };
  using Iter = typename std::list<Entry>::iterator;

  std::list<Entry> pending;
  std::list<Entry> in_flight;

  // Moves the pending entry `it` in flight; the caller schedules the returned waiter after
  // releasing the lock.
  WaiterBase* launch(Iter it) {
    in_flight.splice(in_flight.end(), pending, it);
    return in_flight.back().waiter;
  }

  // Takes the waiter numbered `serial` out of pending; the waiter, or nullptr when it is not
  // pending.
  Waiter<R>* remove_pending(std::uint64_t serial) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->waiter->serial() == serial) {
        auto* typed = it->waiter;
        pending.erase(it);
        return typed;
      }
    }
    return nullptr;
  }

  // Marks the in-flight waiter numbered `serial` cancelled; false when it is not in flight.
  bool mark_cancelled(std::uint64_t serial) {
    for (auto& e : in_flight) {
      if (e.waiter->serial() == serial) {
        e.cancelled = true;
        return true;
      }
    }
    return false;
  }

  // Takes the in-flight entry of `w` out into `out`; false when `w` is not in flight here.
  bool take_in_flight(WaiterBase* w, std::list<Entry>& out) {
    for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
      if (it->waiter == w) {
        out.splice(out.end(), in_flight, it);
        return true;
      }
    }
    return false;
  }

  // Puts a resumed entry that found nothing back at the head of the queue.
  void requeue(std::list<Entry>& taken) { pending.splice(pending.begin(), taken); }
};

// Posts the resume of every launched waiter.
inline void schedule_all(const std::vector<WaiterBase*>& launched) {
  for (auto* w : launched) w->schedule();
}

}  // namespace brolvane::common::async::detail
