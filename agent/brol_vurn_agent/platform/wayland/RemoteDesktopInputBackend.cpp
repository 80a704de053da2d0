#include "platform/wayland/RemoteDesktopInputBackend.hpp"

#include <algorithm>
#include <array>
#include <brolvane/common/log.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "platform/KeyCodeTable.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
constexpr int32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
// After a session could not be opened, input waits this long before the next try.
constexpr auto kReopenAfter = std::chrono::seconds(5);

// The modifier flags of a key event and the left key (its macOS key code) that gives each.
struct ModifierKey {
  uint8_t bit;
  uint16_t macKeyCode;
};
constexpr std::array<ModifierKey, 4> kModifierKeys{{{1, 0x38}, {2, 0x3B}, {4, 0x3A}, {8, 0x37}}};

std::optional<DisplayBounds> boundsOf(const CaptureDisplay* d) {
  if (!d || d->width <= 0 || d->height <= 0) return std::nullopt;
  return DisplayBounds{static_cast<double>(d->x), static_cast<double>(d->y), static_cast<double>(d->width),
                       static_cast<double>(d->height)};
}
}  // namespace

RemoteDesktopInputBackend::RemoteDesktopInputBackend() {
  struct Sessions {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MutterSession>> byConnector;
    std::map<std::string, std::chrono::steady_clock::time_point> failedAt;
    std::set<std::string> opening;
  };
  auto sessions = std::make_shared<Sessions>();
  auto watch = MutterDisplayWatch::start();
  sources_.displays = [watch] { return watch->displays(); };
  sources_.sessionFor = [sessions](const std::string& connector) -> std::shared_ptr<RemoteInputSession> {
    std::lock_guard lock(sessions->mutex);
    auto& s = sessions->byConnector[connector];
    // A session mutter ended (the user stopped the sharing) is replaced at the next use.
    if (s && s->gone()) s.reset();
    if (s) return s;
    const auto now = std::chrono::steady_clock::now();
    auto failed = sessions->failedAt.find(connector);
    if (failed != sessions->failedAt.end() && now - failed->second < kReopenAfter) return nullptr;
    // Opened on a thread of its own (mutter may be slow to answer, and this is the agent's
    // event thread): the input that comes meanwhile goes nowhere.
    if (!sessions->opening.insert(connector).second) return nullptr;
    std::thread([weak = std::weak_ptr<Sessions>(sessions), connector] {
      // The display's stream whichever pointer setting it has: a capture's, when there is one.
      auto opened = MutterSession::openInput(connector);
      auto sessions = weak.lock();
      if (!sessions) return;
      std::lock_guard lock(sessions->mutex);
      sessions->opening.erase(connector);
      if (opened) {
        sessions->byConnector[connector] = *opened;
        sessions->failedAt.erase(connector);
      } else {
        brolvane::common::log::warn("input", "no remote-desktop session for {}: {}", connector, opened.error());
        sessions->failedAt[connector] = std::chrono::steady_clock::now();
      }
    }).detach();
    return nullptr;
  };
}

RemoteDesktopInputBackend::RemoteDesktopInputBackend(std::shared_ptr<PortalSessionHolder> portal) {
  sources_.displays = [portal] { return portal->displays(); };
  sources_.sessionFor = [portal](const std::string&) -> std::shared_ptr<RemoteInputSession> {
    auto session = portal->get();
    return session ? *session : nullptr;
  };
}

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
  session->pointerButton(button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft, down);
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

void RemoteDesktopInputBackend::syncModifiers(const std::shared_ptr<RemoteInputSession>& session, uint8_t mask) {
  // A new session starts with no key held.
  if (modifiersOf_.lock() != session) {
    heldModifiers_ = 0;
    pressedKeys_.clear();
    modifiersOf_ = session;
  }
  for (const auto& m : kModifierKeys) {
    const bool want = (mask & m.bit) != 0, held = (heldModifiers_ & m.bit) != 0;
    if (want == held) continue;
    if (const auto keysym = KeyCodeTable::keysymForMacKeyCode(m.macKeyCode)) session->keysym(*keysym, want);
    heldModifiers_ = static_cast<uint8_t>(want ? heldModifiers_ | m.bit : heldModifiers_ & ~m.bit);
  }
}

void RemoteDesktopInputBackend::postKey(uint16_t keycode, bool down, uint8_t modifiers) {
  const auto evdev = KeyCodeTable::evdevForMacKeyCode(keycode);
  if (!evdev) return;  // unknown key code, or fn: nothing to press
  auto session = anySession();
  if (!session) return;
  std::lock_guard lock(keyMutex_);
  // A modifier key of its own is pressed and released as it comes, and counts as held
  // for the flags of the keys that follow.
  const auto modifier = static_cast<uint8_t>(KeyCodeTable::modifierOfMacKeyCode(keycode));
  if (modifier != 0 && modifier != static_cast<uint8_t>(KeyCodeTable::Modifier::Function)) {
    syncModifiers(session, heldModifiers_);
    if (const auto keysym = KeyCodeTable::keysymForMacKeyCode(keycode)) session->keysym(*keysym, down);
    heldModifiers_ = static_cast<uint8_t>(down ? heldModifiers_ | modifier : heldModifiers_ & ~modifier);
    return;
  }
  // Other keys by their place, with the modifiers of their flags held and no other: the
  // desktop's layout gives what they type, and the client sees the key state the viewer
  // had. The compositor counts presses: a key pressed again (the viewer's key repeat) is
  // let go first, and a key not held is not let go.
  syncModifiers(session, modifiers);
  const bool held = pressedKeys_.contains(*evdev);
  if (!down && !held) return;
  if (down && held) session->keycode(*evdev, false);
  session->keycode(*evdev, down);
  if (down) pressedKeys_.insert(*evdev);
  else pressedKeys_.erase(*evdev);
}

void RemoteDesktopInputBackend::postText(std::u32string_view chunk) {
  auto session = anySession();
  if (!session) return;
  std::lock_guard lock(keyMutex_);
  syncModifiers(session, 0);
  // By keysym: the compositor presses the key of the desktop's layout that types it, with
  // the Shift or AltGr its level needs. (mutter types only keysyms its layout has.)
  for (char32_t cp : chunk) {
    const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    session->keysym(*keysym, true);
    session->keysym(*keysym, false);
  }
}
