#include "platform/wayland/wlroots/WlrootsPresence.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"

namespace {
constexpr auto kLookEvery = std::chrono::seconds(2);
constexpr auto kFirstAnswerWait = std::chrono::seconds(8);

class PresenceWatch {
 public:
  static PresenceWatch& instance() {
    static PresenceWatch watch;
    return watch;
  }

  WlrootsPresence presence() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, kFirstAnswerWait, [&] { return s.known; });
    return s.presence;
  }

 private:
  // Shared with the watch's thread, which may outlive the watch.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool known = false, stopping = false;
    WlrootsPresence presence;
  };

  PresenceWatch() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { run(*state); }).detach();
  }
  // The thread ends at its next look, and nobody waits for it: a look at a compositor
  // that stopped answering would hold up the end of the process.
  ~PresenceWatch() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->changed.notify_all();
  }

  static void publish(State& s, const WlrootsPresence& p) {
    {
      std::lock_guard lock(s.mutex);
      s.presence = p;
      s.known = true;
    }
    s.changed.notify_all();
  }

  static void run(State& s) {
    WlrootsPresence p;
    if (auto probed = WlrootsConnection::probe(); probed && probed->screencopy) {
      p.globals = *probed;
      p.reachable = true;
      p.swayIpc = SwayVirtualDisplay::available();
    }
    publish(s, p);
    // Another compositor than a wlroots one is not looked at again.
    if (!p.globals) return;
    std::unique_lock lock(s.mutex);
    while (!s.changed.wait_for(lock, kLookEvery, [&] { return s.stopping; })) {
      lock.unlock();
      const bool reachable = WlrootsConnection::reachable();
      lock.lock();
      s.presence.reachable = reachable;
    }
  }

  std::shared_ptr<State> state_;
};
}  // namespace

WlrootsPresence wlrootsPresence() { return PresenceWatch::instance().presence(); }
