#include "platform/wayland/wlroots/WlrootsPresence.hpp"

#include <chrono>
#include <memory>

#include "platform/wayland/CompositorThreads.hpp"
#include "platform/wayland/WatchedAnswer.hpp"
#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"

namespace {
constexpr auto kLookEvery = std::chrono::seconds(2);

class PresenceWatch {
 public:
  static PresenceWatch& instance() {
    static PresenceWatch watch;
    return watch;
  }

  WlrootsPresence presence() { return answer_->read(); }

 private:
  using Answer = WatchedAnswer<WlrootsPresence>;

  // The answer is shared with the watch's thread, which may outlive the watch; the end
  // of the program stops the thread and waits for it no longer than its time limit (a
  // look at a compositor that stopped answering would hold up the end).
  PresenceWatch() : answer_(std::make_shared<Answer>()) {
    compositor_threads::start([answer = answer_] { run(*answer); }, [answer = answer_] { answer->stop(); });
  }
  // The thread ends at its next look.
  ~PresenceWatch() { answer_->stop(); }

  static void run(Answer& answer) {
    WlrootsPresence p;
    if (auto probed = WlrootsConnection::probe(); probed && probed->screencopy) {
      p.globals = *probed;
      p.reachable = true;
      p.swayIpc = SwayVirtualDisplay::available();
    }
    answer.publish(p);
    // Another compositor than a wlroots one is not looked at again.
    if (!p.globals) return;
    while (answer.sleep(kLookEvery)) {
      const bool reachable = WlrootsConnection::reachable();
      answer.change([&](WlrootsPresence& now) { now.reachable = reachable; });
    }
  }

  std::shared_ptr<Answer> answer_;
};
}  // namespace

WlrootsPresence wlrootsPresence() { return PresenceWatch::instance().presence(); }
