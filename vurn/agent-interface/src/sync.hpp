#pragma once
// Cross-thread building blocks of the agent runtime: a coalescing wake-up, a
// latest-value cell, an overwrite-oldest broadcast with lag reports, and the
// application's event queue. Senders may run on any thread and never block;
// receivers await on the runtime.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vurn_agent_ffi {

namespace asio = boost::asio;

// A wake-up that coalesces: any number of notify() calls before a wait() wake it once.
class Notify {
 public:
  explicit Notify(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> wait() {
    co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Newest value wins; every publication wakes every receiver. The cell closes when its
// owner calls close() (the agent is going away).
template <class T>
class LatestValue {
  struct State {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> watchers;
  };

 public:
  explicit LatestValue(T initial) : st_(std::make_shared<State>()) { st_->value = std::move(initial); }

  void publish(T v) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(v);
      ++st_->version;
      collect(wake);
    }
    for (auto& n : wake) n->notify();
  }
  template <class F>
  void modify(F&& f) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      f(st_->value);
      ++st_->version;
      collect(wake);
    }
    for (auto& n : wake) n->notify();
  }
  void close() {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      collect(wake);
    }
    for (auto& n : wake) n->notify();
  }
  T get() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  class Receiver {
   public:
    Receiver(std::shared_ptr<State> st, const asio::any_io_executor& ex)
        : st_(std::move(st)), notify_(std::make_shared<Notify>(ex)) {
      std::lock_guard lk(st_->mu);
      seen_ = st_->version;
      st_->watchers.push_back(notify_);
    }
    // Makes the next changed() return at once with the current value.
    void mark_changed() { force_ = true; }
    // Waits until a value newer than the last one seen exists; false once closed.
    asio::awaitable<bool> changed() {
      for (;;) {
        {
          std::lock_guard lk(st_->mu);
          if (force_ || st_->version != seen_) {
            force_ = false;
            seen_ = st_->version;
            co_return true;
          }
          if (st_->closed) co_return false;
        }
        co_await notify_->wait();
      }
    }
    T get() const {
      std::lock_guard lk(st_->mu);
      return st_->value;
    }

   private:
    std::shared_ptr<State> st_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t seen_ = 0;
    bool force_ = false;
  };

  Receiver subscribe(const asio::any_io_executor& ex) const { return Receiver(st_, ex); }

 private:
  void collect(std::vector<std::shared_ptr<Notify>>& wake) {
    auto& w = st_->watchers;
    for (auto it = w.begin(); it != w.end();) {
      if (auto n = it->lock()) {
        wake.push_back(std::move(n));
        ++it;
      } else {
        it = w.erase(it);
      }
    }
  }
  std::shared_ptr<State> st_;
};

// Bounded broadcast: each receiver sees every entry sent after it subscribed, unless it
// falls more than `capacity` entries behind; then the oldest are lost and its next
// receive reports how many it skipped. Entries are shared, not copied per receiver.
template <class T>
class FanOut {
  struct State {
    std::mutex mu;
    std::size_t capacity;
    std::deque<std::shared_ptr<const T>> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> watchers;
    std::size_t live_receivers = 0;
  };

 public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Closed {};
  using RecvResult = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

  explicit FanOut(std::size_t capacity) : st_(std::make_shared<State>()) { st_->capacity = capacity; }

  // Never blocks. Returns false (entry dropped) when no receiver exists.
  bool send(std::shared_ptr<const T> v) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed || st_->live_receivers == 0) return false;
      st_->ring.push_back(std::move(v));
      while (st_->ring.size() > st_->capacity) {
        st_->ring.pop_front();
        ++st_->first_seq;
      }
      auto& w = st_->watchers;
      for (auto it = w.begin(); it != w.end();) {
        if (auto n = it->lock()) {
          wake.push_back(std::move(n));
          ++it;
        } else {
          it = w.erase(it);
        }
      }
    }
    for (auto& n : wake) n->notify();
    return true;
  }
  bool send(T v) { return send(std::make_shared<const T>(std::move(v))); }

  void close() {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      for (auto& w : st_->watchers)
        if (auto n = w.lock()) wake.push_back(std::move(n));
    }
    for (auto& n : wake) n->notify();
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->live_receivers;
  }

  class Receiver {
   public:
    Receiver(std::shared_ptr<State> st, const asio::any_io_executor& ex)
        : st_(std::move(st)), notify_(std::make_shared<Notify>(ex)) {
      std::lock_guard lk(st_->mu);
      next_ = st_->first_seq + st_->ring.size();
      st_->watchers.push_back(notify_);
      ++st_->live_receivers;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      std::lock_guard lk(st_->mu);
      --st_->live_receivers;
    }

    // Non-blocking: nullopt when nothing is pending.
    std::optional<RecvResult> try_recv() {
      std::lock_guard lk(st_->mu);
      if (next_ < st_->first_seq) {
        Lagged l{st_->first_seq - next_};
        next_ = st_->first_seq;
        return RecvResult{l};
      }
      std::uint64_t end = st_->first_seq + st_->ring.size();
      if (next_ < end) return RecvResult{st_->ring[static_cast<std::size_t>(next_++ - st_->first_seq)]};
      if (st_->closed) return RecvResult{Closed{}};
      return std::nullopt;
    }

    asio::awaitable<RecvResult> recv() {
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await notify_->wait();
      }
    }

   private:
    std::shared_ptr<State> st_;
    std::shared_ptr<Notify> notify_;
    std::uint64_t next_ = 0;
  };

  std::unique_ptr<Receiver> subscribe(const asio::any_io_executor& ex) const {
    return std::make_unique<Receiver>(st_, ex);
  }

 private:
  std::shared_ptr<State> st_;
};

// The application's event queue: many writers that never wait, one reader at a time
// that blocks an application thread with a time limit.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  // Drops the event when the queue is full or closed.
  bool try_send(std::string ev) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(ev));
    }
    cv_.notify_one();
    return true;
  }

  // Waits at most `timeout` (nullopt: no limit) for the next event.
  std::optional<std::string> pop_wait(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard reader(reader_mu_);
    std::unique_lock lk(mu_);
    auto ready = [&] { return !q_.empty() || closed_; };
    if (timeout) {
      cv_.wait_until(lk, std::chrono::steady_clock::now() + *timeout, ready);
    } else {
      cv_.wait(lk, ready);
    }
    if (q_.empty()) return std::nullopt;
    std::string ev = std::move(q_.front());
    q_.pop_front();
    return ev;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::mutex reader_mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

}  // namespace vurn_agent_ffi
