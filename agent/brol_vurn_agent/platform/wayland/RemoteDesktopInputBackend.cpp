#include "platform/wayland/RemoteDesktopInputBackend.hpp"

#include <algorithm>
#include <array>
#include <brolvane/common/log.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input/ComposeTyping.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/wayland/WaylandKeymapWatch.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
// How long the input that comes while a monitor's session is being opened waits for it.
constexpr auto kFirstInputWait = std::chrono::milliseconds(1500);
constexpr int32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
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
}  // namespace

RemoteDesktopInputBackend::RemoteDesktopInputBackend(std::shared_ptr<MutterSessionSource> hostSessions)
    : keymaps_(std::make_shared<WaylandKeymapWatch>()) {
  struct Sessions {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MonitorInput>> byConnector;
    std::map<std::string, std::chrono::steady_clock::time_point> failedAt;
  };
  auto sessions = std::make_shared<Sessions>();
  if (!hostSessions) hostSessions = std::make_shared<MutterSessionSource>();
  auto watch = MutterDisplayWatch::start();
  sources_.displays = [watch] { return watch->displays(); };
  sources_.sessionFor = [sessions, hostSessions](const std::string& connector) -> std::shared_ptr<RemoteInputSession> {
    std::lock_guard lock(sessions->mutex);
    auto& s = sessions->byConnector[connector];
    // A session mutter ended is replaced at the next use, as the host's sessions give one
    // (none once the sharing was stopped on the desktop).
    if (s && s->gone()) s.reset();
    if (s) return s;
    // The stream a capture of this monitor has recorded serves at once; else the session
    // is opened on a thread of its own, the input meanwhile kept for it a moment.
    if (auto recorded = MutterSession::inputIfRecorded(connector, hostSessions)) {
      s = MonitorInput::of(std::move(recorded));
      sessions->failedAt.erase(connector);
      return s;
    }
    const auto now = std::chrono::steady_clock::now();
    auto failed = sessions->failedAt.find(connector);
    if (failed != sessions->failedAt.end() && now - failed->second < kReopenAfter) return nullptr;
    s = std::make_shared<MonitorInput>(now + kFirstInputWait);
    std::thread([weak = std::weak_ptr<Sessions>(sessions), input = s, connector, hostSessions] {
      // The display's stream whichever pointer setting it has: a capture's, when there is one.
      auto opened = MutterSession::openInput(connector, hostSessions);
      if (!opened) {
        brolvane::common::log::warn("input", "no remote-desktop session for {}: {}", connector, opened.error());
        if (auto sessions = weak.lock()) {
          std::lock_guard lock(sessions->mutex);
          sessions->failedAt[connector] = std::chrono::steady_clock::now();
        }
      }
      input->settle(opened ? std::move(*opened) : nullptr);
    }).detach();
    return s;
  };
}

RemoteDesktopInputBackend::RemoteDesktopInputBackend(std::shared_ptr<PortalSessionHolder> portal)
    : keymaps_(std::make_shared<WaylandKeymapWatch>()) {
  sources_.displays = [portal] { return portal->displays(); };
  sources_.sessionFor = [portal](const std::string&) -> std::shared_ptr<RemoteInputSession> {
    auto session = portal->get();
    return session ? *session : nullptr;
  };
}

RemoteDesktopInputBackend::~RemoteDesktopInputBackend() { releaseAll(); }

std::optional<DisplayBounds> RemoteDesktopInputBackend::displayBounds(uint32_t displayID) {
  auto content = sources_.displays();
  if (!content) return std::nullopt;
  return boundsOf(content->find(displayID));
}

DisplayBounds RemoteDesktopInputBackend::mainDisplayBounds() {
  auto content = sources_.displays();
  if (!content) return {};
  return boundsOf(content->mainDisplay()).value_or(DisplayBounds{});
}

std::shared_ptr<RemoteInputSession> RemoteDesktopInputBackend::anySession() {
  std::string connector;
  {
    std::lock_guard lock(mutex_);
    connector = pointerConnector_;
  }
  // The display the pointer was last on, or the main one when there is none (or no more).
  auto content = sources_.displays();
  if (!content) return nullptr;
  const bool there = std::any_of(content->displays.begin(), content->displays.end(),
                                 [&](const CaptureDisplay& d) { return d.name == connector; });
  if (!there) {
    if (!content->mainDisplay()) return nullptr;
    connector = content->mainDisplay()->name;
  }
  return sources_.sessionFor(connector);
}

void RemoteDesktopInputBackend::postPointerMove(double x, double y, PointerEventKind, const DisplayBounds& within) {
  auto content = sources_.displays();
  if (!content) return;
  const CaptureDisplay* on = nullptr;
  for (const auto& d : content->displays)
    if (boundsOf(&d) == within) on = &d;
  if (!on) return;
  {
    std::lock_guard lock(mutex_);
    pointerConnector_ = on->name;
  }
  auto session = sources_.sessionFor(on->name);
  if (!session) return;
  // In the stream's pixels; the far edge (a position of 1.0) is the stream's last pixel.
  const double sx = on->streamScaleX(), sy = on->streamScaleY();
  const double px = std::clamp((x - on->x) * sx, 0.0, std::max(0.0, on->width * sx - 1.0));
  const double py = std::clamp((y - on->y) * sy, 0.0, std::max(0.0, on->height * sy - 1.0));
  session->pointerAbsolute(std::floor(px), std::floor(py));
}

void RemoteDesktopInputBackend::postMouseButton(int button, bool down, double, double, int) {
  auto session = anySession();
  if (!session) return;
  const int32_t code = button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft;
  {
    std::lock_guard lock(mutex_);
    if (down) buttons_[code] = session;
    else buttons_.erase(code);
  }
  session->pointerButton(code, down);
}

void RemoteDesktopInputBackend::releaseAll() {
  std::map<int32_t, std::weak_ptr<RemoteInputSession>> buttons;
  {
    std::lock_guard lock(mutex_);
    buttons.swap(buttons_);
  }
  for (const auto& [code, held] : buttons)
    if (auto session = held.lock()) session->pointerButton(code, false);
  std::lock_guard lock(keyMutex_);
  const auto steps = held_.releaseAll();
  if (auto session = keysOf_.lock()) play(session, steps);
}

void RemoteDesktopInputBackend::postScroll(int32_t wheel1, int32_t wheel2) {
  auto session = anySession();
  if (!session) return;
  long y = 0, x = 0;
  {
    std::lock_guard lock(mutex_);
    y = wheelClicksFromPixels(scrollY_, wheel1);
    x = wheelClicksFromPixels(scrollX_, wheel2);
  }
  // Positive pixels scroll up and left; the compositor's positive steps go down and right.
  if (y) session->pointerAxisDiscrete(0, static_cast<int32_t>(-y));
  if (x) session->pointerAxisDiscrete(1, static_cast<int32_t>(-x));
}

void RemoteDesktopInputBackend::play(const std::shared_ptr<RemoteInputSession>& session,
                                     const std::vector<HeldKeys<RemoteKey>::Step>& steps) {
  for (const auto& step : steps) {
    if (step.key.keysym) session->keysym(step.key.code, step.down);
    else session->keycode(step.key.code, step.down);
  }
}

HeldKeys<RemoteDesktopInputBackend::RemoteKey>::KeyOf RemoteDesktopInputBackend::keyOf(
    const std::shared_ptr<RemoteInputSession>& session) {
  // A new session starts with no key held.
  if (keysOf_.lock() != session) {
    held_.forget();
    keysOf_ = session;
  }
  // Modifiers by keysym (the compositor presses its key), other keys by their place: the
  // desktop's layout gives what they type.
  return [](uint16_t code) -> std::optional<RemoteKey> {
    if (KeyCodeTable::modifierOfMacKeyCode(code) == KeyCodeTable::Modifier::Plain) {
      const auto evdev = KeyCodeTable::evdevForMacKeyCode(code);
      if (!evdev) return std::nullopt;
      return RemoteKey{*evdev, false};
    }
    const auto keysym = KeyCodeTable::keysymForMacKeyCode(code);
    if (!keysym) return std::nullopt;
    return RemoteKey{*keysym, true};
  };
}

void RemoteDesktopInputBackend::postKey(uint16_t keycode, bool down, uint8_t modifiers) {
  if (!KeyCodeTable::evdevForMacKeyCode(keycode)) return;  // unknown key code, or fn: nothing to press
  auto session = anySession();
  if (!session) return;
  std::lock_guard lock(keyMutex_);
  play(session, held_.key(keycode, down, modifiers, keyOf(session)));
}

const ComposeTyping* RemoteDesktopInputBackend::typing() {
  auto keymap = keymaps_->keymap();
  if (keymap != typingKeymap_) {
    typingKeymap_ = keymap;
    typing_ = keymap ? ComposeTyping::make(*keymap, ComposeTyping::sessionLocale()) : nullptr;
  }
  return typing_.get();
}

std::u32string RemoteDesktopInputBackend::postText(std::u32string_view chunk) {
  auto session = anySession();
  if (!session) return {};
  std::lock_guard lock(keyMutex_);
  play(session, held_.holdOnly(0, keyOf(session)));
  // By keysym: the compositor presses the key of the desktop's layout that types it, with
  // the Shift or AltGr its level needs. It types only keysyms its layout has: a character
  // no key carries goes as the keys of a compose sequence that makes it.
  const ComposeTyping* keymap = typing();
  std::u32string untyped;
  for (char32_t cp : chunk) {
    const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    std::vector<uint32_t> keys{*keysym};
    if (keymap && !keymap->onKeys(*keysym)) {
      auto sequence = keymap->sequenceFor(cp);
      if (!sequence) {
        untyped.push_back(cp);
        continue;
      }
      keys = std::move(*sequence);
    }
    for (uint32_t k : keys) {
      session->keysym(k, true);
      session->keysym(k, false);
    }
  }
  return untyped;
}
