#include "platform/wayland/mutter/MutterInput.hpp"

#include <brolvane/common/log.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/wayland/SessionOpening.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"

namespace {
// How long the input that comes while a monitor's session is being opened waits for it.
constexpr auto kFirstInputWait = std::chrono::milliseconds(1500);
// After a session could not be opened, input waits this long before the next try.
constexpr auto kReopenAfter = std::chrono::seconds(5);

// The input of one monitor through mutter's session of it. While that session is being
// opened (on a thread of its own: mutter may be slow to answer, and input comes on the
// agent's event thread, which must not wait), what comes is kept in its order and handed
// to the session once it is there, when that is within kFirstInputWait of the opening's
// start, so that a viewer's first click lands; what comes later while mutter is slower
// than that, and what waited for a session that came too late or never, goes nowhere.
class MonitorInput final : public RemoteInputSession {
 public:
  static std::shared_ptr<MonitorInput> of(std::shared_ptr<MutterSession> session) {
    auto input = std::make_shared<MonitorInput>(std::chrono::steady_clock::time_point{});
    input->settle(std::move(session));
    return input;
  }
  explicit MonitorInput(std::chrono::steady_clock::time_point waitUntil) : waitUntil_(waitUntil) {}

  // The session opened (none: it could not be): what waited for it goes to it now.
  void settle(std::shared_ptr<MutterSession> session) {
    std::lock_guard lock(mutex_);
    settled_ = true;
    session_ = std::move(session);
    if (session_ && std::chrono::steady_clock::now() <= waitUntil_)
      for (auto& call : waiting_) call(*session_);
    waiting_.clear();
  }
  // Whether it is no more of use: no session came, or mutter ended it.
  bool gone() {
    std::lock_guard lock(mutex_);
    return settled_ && (!session_ || session_->gone());
  }

  bool keycode(uint32_t evdev, bool down) override {
    return pass([=](RemoteInputSession& s) { return s.keycode(evdev, down); });
  }
  bool keysym(uint32_t keysym, bool down) override {
    return pass([=](RemoteInputSession& s) { return s.keysym(keysym, down); });
  }
  bool pointerAbsolute(double x, double y) override {
    return pass([=](RemoteInputSession& s) { return s.pointerAbsolute(x, y); });
  }
  bool pointerButton(int32_t button, bool down) override {
    return pass([=](RemoteInputSession& s) { return s.pointerButton(button, down); });
  }
  bool pointerAxisDiscrete(uint32_t axis, int32_t steps) override {
    return pass([=](RemoteInputSession& s) { return s.pointerAxisDiscrete(axis, steps); });
  }

 private:
  // Calls into a session queue their message and return: nothing waits under the lock.
  bool pass(std::function<bool(RemoteInputSession&)> call) {
    std::lock_guard lock(mutex_);
    if (settled_) return session_ && call(*session_);
    if (std::chrono::steady_clock::now() > waitUntil_) {
      waiting_.clear();
      return false;
    }
    waiting_.push_back(std::move(call));
    return true;
  }
  std::mutex mutex_;
  const std::chrono::steady_clock::time_point waitUntil_;
  bool settled_ = false;
  std::shared_ptr<MutterSession> session_;
  std::vector<std::function<bool(RemoteInputSession&)>> waiting_;
};

// The input of each monitor, by its connector, and the opening of its session.
class MonitorInputs {
 public:
  explicit MonitorInputs(std::shared_ptr<MutterSessionSource> hostSessions) : hostSessions_(std::move(hostSessions)) {}

  std::shared_ptr<RemoteInputSession> of(const std::string& connector) {
    std::lock_guard lock(mutex_);
    auto& s = byConnector_[connector];
    // A session mutter ended is replaced at the next use, as the host's sessions give one
    // (none once the sharing was stopped on the desktop).
    if (s && s->gone()) s.reset();
    if (s) return s;
    auto& opening = openings_.try_emplace(connector, kReopenAfter).first->second;
    // The stream a capture of this monitor has recorded serves at once; else the session
    // is opened on a thread of its own, the input meanwhile kept for it a moment.
    if (auto recorded = MutterSession::inputIfRecorded(connector, hostSessions_)) {
      s = MonitorInput::of(std::move(recorded));
      opening.forget();
      return s;
    }
    auto input = std::make_shared<MonitorInput>(std::chrono::steady_clock::now() + kFirstInputWait);
    // The display's stream whichever pointer setting it has: a capture's, when there is one.
    auto open = [connector, hostSessions = hostSessions_] {
      auto opened = MutterSession::openInput(connector, hostSessions);
      if (!opened)
        brolvane::common::log::warn("input", "no remote-desktop session for {}: {}", connector, opened.error());
      return opened;
    };
    auto settle = [input](std::expected<std::shared_ptr<MutterSession>, std::string>& opened) {
      input->settle(opened ? *opened : nullptr);
    };
    auto started = opening.start(std::move(open), std::move(settle));
    if (!started || *started != SessionOpening<std::shared_ptr<MutterSession>>::Start::started) return nullptr;
    s = std::move(input);
    return s;
  }

 private:
  std::shared_ptr<MutterSessionSource> hostSessions_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MonitorInput>> byConnector_;
  std::map<std::string, SessionOpening<std::shared_ptr<MutterSession>>> openings_;
};
}  // namespace

std::shared_ptr<RemoteDesktopInputBackend> mutterInputBackend(std::shared_ptr<MutterSessionSource> sessions) {
  if (!sessions) sessions = std::make_shared<MutterSessionSource>();
  auto inputs = std::make_shared<MonitorInputs>(std::move(sessions));
  auto watch = MutterDisplayWatch::start();
  RemoteDesktopInputBackend::Sources sources;
  sources.displays = [watch] { return watch->displays(); };
  sources.sessionFor = [inputs](const std::string& connector) { return inputs->of(connector); };
  return std::make_shared<RemoteDesktopInputBackend>(std::move(sources));
}
