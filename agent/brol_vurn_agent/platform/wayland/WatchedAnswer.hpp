#pragma once
// What a watch on a thread of its own finds out about the desktop and keeps up to date,
// for callers that must not wait on what it watches: the first read waits for the
// watch's first answer (a few seconds at most, then takes an empty one), every later one
// takes what the watch saw last at once. A watch that looks again now and then sleeps
// between its looks here, and is woken for good by stop().
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

template <class T>
class WatchedAnswer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstAnswerWait = std::chrono::seconds(8);

  explicit WatchedAnswer(Clock::duration firstWait = kFirstAnswerWait) : firstWait_(firstWait) {}
  WatchedAnswer(const WatchedAnswer&) = delete;
  WatchedAnswer& operator=(const WatchedAnswer&) = delete;

  // What the watch saw last; before its first answer, that answer once it comes (an
  // empty one when it does not come within the first wait).
  T read() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, firstWait_, [this] { return known_; });
    return value_;
  }

  // The watch's: its first answer, or a new one.
  void publish(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      known_ = true;
    }
    changed_.notify_all();
  }
  // The watch's: `change(T&)` changes part of what it answered.
  template <class Change>
  void change(Change&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

  // Ends the watch's sleep, now and from now on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  // The watch's pause between two looks: false once stop() was called.
  bool sleep(Clock::duration pause) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, pause, [this] { return stopping_; });
  }

 private:
  const Clock::duration firstWait_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool known_ = false, stopping_ = false;
  T value_{};
};
