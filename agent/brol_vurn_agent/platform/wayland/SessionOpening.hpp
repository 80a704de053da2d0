#pragma once
// A compositor's session opened on a thread of its own, so that nobody who must not wait
// waits for the compositor (it may be slow to answer, or its dialog may wait minutes for
// its user): one opening at a time, which a caller may wait for as long as it says; and
// after one failed, its error stands for a while, given to whoever asks instead of a new
// try at every use. The thread may outlive the owner of the opening, never the program
// (CompositorThreads.hpp).
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/wayland/CompositorThreads.hpp"

template <class T>
class SessionOpening {
 public:
  using Clock = std::chrono::steady_clock;
  using Opened = std::expected<T, std::string>;

  // `retryAfter`: how long the error of a failed opening stands.
  explicit SessionOpening(Clock::duration retryAfter) : state_(std::make_shared<State>(retryAfter)) {}

  enum class Start { started, underWay };
  // Starts `open` on a thread of its own, unless an opening is under way (underWay) or
  // the last one failed less than the retry time ago (its error). What it opened, or its
  // error, goes to `settle` on that thread before whoever waits is woken; whatever
  // `settle` leaves in it is let go after that.
  std::expected<Start, std::string> start(std::function<Opened()> open, std::function<void(Opened&)> settle) {
    std::lock_guard lock(state_->mutex);
    if (state_->failure && Clock::now() - state_->failedAt < state_->retryAfter)
      return std::unexpected(*state_->failure);
    if (state_->underWay) return Start::underWay;
    state_->underWay = true;
    compositor_threads::start([state = state_, open = std::move(open), settle = std::move(settle)] {
      Opened opened = open();
      {
        std::lock_guard lock(state->mutex);
        if (opened) {
          state->failure.reset();
        } else {
          state->failure = opened.error();
          state->failedAt = Clock::now();
        }
      }
      settle(opened);
      {
        std::lock_guard lock(state->mutex);
        state->underWay = false;
      }
      state->done.notify_all();
    });
    return Start::started;
  }

  // Waits up to `wait` for the opening under way to end; whether none is under way.
  bool wait(Clock::duration wait) {
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, wait, [this] { return !state_->underWay; });
  }
  // The error of the last opening; none after one that opened.
  std::optional<std::string> failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
  }
  // Lets the last error go: the next start() opens again.
  void forget() {
    std::lock_guard lock(state_->mutex);
    state_->failure.reset();
  }

 private:
  struct State {
    explicit State(Clock::duration r) : retryAfter(r) {}
    const Clock::duration retryAfter;
    mutable std::mutex mutex;
    std::condition_variable done;
    bool underWay = false;
    std::optional<std::string> failure;
    Clock::time_point failedAt;
  };
  std::shared_ptr<State> state_;
};
