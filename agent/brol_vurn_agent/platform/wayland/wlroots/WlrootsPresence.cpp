#include "platform/wayland/wlroots/WlrootsPresence.hpp"

#include <chrono>
#include <condition_variable>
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
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFirstAnswerWait, [this] { return known_; });
    return presence_;
  }

 private:
  PresenceWatch() : thread_([this] { run(); }) {}
  ~PresenceWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void publish(const WlrootsPresence& p) {
    {
      std::lock_guard lock(mutex_);
      presence_ = p;
      known_ = true;
    }
    changed_.notify_all();
  }

  void run() {
    WlrootsPresence p;
    if (auto probed = WlrootsConnection::probe(); probed && probed->screencopy) {
      p.globals = *probed;
      p.reachable = true;
      p.swayIpc = SwayVirtualDisplay::available();
    }
    publish(p);
    // Another compositor than a wlroots one is not looked at again.
    if (!p.globals) return;
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, kLookEvery, [this] { return stopping_; })) {
      lock.unlock();
      const bool reachable = WlrootsConnection::reachable();
      lock.lock();
      presence_.reachable = reachable;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool known_ = false, stopping_ = false;
  WlrootsPresence presence_;
  std::thread thread_;
};
}  // namespace

WlrootsPresence wlrootsPresence() { return PresenceWatch::instance().presence(); }
