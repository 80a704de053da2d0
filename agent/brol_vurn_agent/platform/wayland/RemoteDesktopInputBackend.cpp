#include "platform/wayland/RemoteDesktopInputBackend.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/input/ComposeTyping.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/PointerPlace.hpp"
#include "platform/wayland/GnomeInputSourceWatch.hpp"
#include "platform/wayland/RemoteInputSession.hpp"
#include "platform/wayland/WaylandKeymapWatch.hpp"

namespace {
constexpr int32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
}  // namespace

RemoteDesktopInputBackend::RemoteDesktopInputBackend(Sources sources)
    : sources_(std::move(sources)),
      keymaps_(std::make_shared<WaylandKeymapWatch>()),
      inputSources_(std::make_shared<GnomeInputSourceWatch>()) {}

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
  const CaptureDisplay* on = displayWithBounds(*content, within);
  if (!on) return;
  {
    std::lock_guard lock(mutex_);
    pointerConnector_ = on->name;
  }
  auto session = sources_.sessionFor(on->name);
  if (!session) return;
  // In the stream's pixels.
  const DisplayPixel at = pixelOnDisplay(within, x, y, on->streamScaleX(), on->streamScaleY());
  session->pointerAbsolute(at.x, at.y);
}

void RemoteDesktopInputBackend::postMouseButton(int button, bool down, double, double, int) {
  auto session = anySession();
  if (!session) return;
  const int32_t code = button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft;
  {
    std::lock_guard lock(mutex_);
    if (down) buttons_.press(code, session);
    else buttons_.release(code);
  }
  session->pointerButton(code, down);
}

void RemoteDesktopInputBackend::releaseAll() {
  std::vector<decltype(buttons_)::Held> buttons;
  {
    std::lock_guard lock(mutex_);
    buttons = buttons_.release_all();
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
  // Typed with no modifier in force; the viewer's own modifier keys come back after.
  const auto hold = held_.holdOnly(0, keyOf(session));
  play(session, hold.before);
  // By keysym: the compositor presses the key of the desktop's layout that types it in the
  // layout group it types in now, with the Shift or AltGr its level needs. It types only
  // keysyms that group has: a character no key of it carries goes as the keys of a
  // compose sequence of that group that makes it, and one it has neither for is refused. The
  // compositor tells the group in use only to the client whose surface has the keyboard,
  // never to the keymap's watch, which has none; GNOME's settings say it. Where they do
  // not (or name a group the keymap lacks), only what every group would type right is
  // handed over (ComposeTyping::keysFor).
  const ComposeTyping* keymap = typing();
  std::optional<uint32_t> group = inputSources_->groupInUse();
  if (keymap && group && *group >= keymap->groups()) group.reset();
  std::u32string untyped;
  for (char32_t cp : chunk) {
    const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    std::vector<uint32_t> keys{*keysym};
    if (keymap) {
      auto typed = keymap->keysFor(cp, group);
      if (!typed) {
        untyped.push_back(cp);
        continue;
      }
      keys = std::move(*typed);
    }
    for (uint32_t k : keys) {
      session->keysym(k, true);
      session->keysym(k, false);
    }
  }
  play(session, hold.after);
  return untyped;
}
