#include "platform/wayland/wlroots/WlrootsInputBackend.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "brolvane/common/held_buttons.hpp"
#include "brolvane/common/log.hpp"
#include "platform/input/HeldKeys.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/PointerPlace.hpp"
#include "platform/wayland/wlroots/SwayKeyboardWatch.hpp"
#include "platform/wayland/wlroots/VirtualKeymap.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "platform/wayland/wlroots/WlrootsReleaseWatcher.hpp"
#include "platform/wayland/wlroots/XwaylandSync.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {
constexpr uint32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
// xkb key codes are evdev key codes plus 8.
constexpr uint32_t kEvdevOffset = 8;

uint32_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// How long sync() waits for text that waits for key codes.
constexpr auto kSyncLimit = std::chrono::seconds(60);
// How long the typist waits for Xwayland to handle a keymap before it goes on without it.
constexpr auto kXwaylandLimit = std::chrono::seconds(5);
}  // namespace

struct WlrootsInputBackend::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<WlrootsConnection> connection;

  // What the keyboard does, in order, on the connection's thread.
  struct Action {
    enum class Kind { keymap, group, key, typed } kind = Kind::key;
    uint32_t key = 0;  // xkb key code
    bool down = false;
    std::string keymap;  // a keymap to send (kind keymap)
    uint32_t mods = 0;   // the level a typed key is typed at (kind typed)
    uint32_t group = 0;  // the layout group typed in from now on (kind group)
  };

  // Under the mutex: what the viewer holds, the keymap the keyboard carries and the
  // layout group it types in.
  std::mutex mutex;
  HeldKeys<uint32_t> held;  // xkb key codes
  long scrollY = 0, scrollX = 0;
  VirtualKeymap keymap;
  uint64_t keymapSent = 0;  // the keymap's version the keyboard has been given
  // The keyboard may carry a keymap other than ours (sway gives its keyboards, virtual
  // ones too, a keymap of its own making at a reload or a change of their settings): it
  // gets ours again before the next keys.
  bool keymapLost = false;
  uint32_t group = 0;                // the desktop's
  std::optional<uint32_t> groupSent;  // the keyboard's
  std::unique_ptr<SwayKeyboardWatch> swayWatch;
  // Sway's keyboard of the machine that the user types on (none: it drives none, or it is
  // no sway), and the last keymap the compositor handed that is none of ours.
  SwayMachineKeyboard machine;
  bool machineTold = false;  // by the watch's thread
  std::string handed;

  // Text that waits for free key codes, and the input that came after it, in order (under
  // the mutex); the typist runs it as key codes come free, and tells the compositor's
  // handling of the keys placed on spare key codes (a round trip after them).
  struct Text {
    std::vector<uint32_t> keysyms;
    std::u32string characters;  // of each keysym
    size_t typed = 0;           // how many of them are typed
    bool started = false;
    // What gives the viewer's own modifier keys back once the text is typed (it is typed
    // with no modifier in force; the input after it waits for it).
    std::vector<HeldKeys<uint32_t>::Step> after;
  };
  struct Step {
    std::optional<Text> text;
    std::function<void()> other;  // input of another kind, sent as it comes
  };
  std::deque<Step> waiting;
  std::condition_variable changed;  // of the waiting input, of keys to tell as typed, or of the end
  bool stopping = false;
  std::thread typist;
  std::unique_ptr<XwaylandSync> xwayland;  // the typist's

  // On the connection's thread only.
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  xkb_state* state = nullptr;
  uint32_t keyboardGroup = 0;
  std::set<uint32_t> down;  // xkb key codes the keyboard holds down
  // One pointer over the compositor's whole layout, unbound to any output: the
  // compositor's mapping of a pointer to an output does not hold (sway drops it at a
  // reload), the outputs' places and sizes do, and are known at every change.
  zwlr_virtual_pointer_v1* pointer = nullptr;
  brolvane::common::HeldButtons<uint32_t, zwlr_virtual_pointer_v1*> buttons;  // each by the pointer that holds it
  // Lets go of the buttons if the host dies (the compositor keeps a dead client's down).
  std::unique_ptr<ReleaseWatcher> watcher;

  ~Impl() {
    if (state) xkb_state_unref(state);
  }

  // Whether a keymap the compositor handed is the desktop's (under the mutex): where sway
  // drives a keyboard of the machine that the user types on, one whose layouts are its own.
  bool isDesktopKeymap(const std::string& text) const {
    if (machine.identifier.empty()) return true;
    return keymapLayoutNames(text) == machine.layouts;
  }

  // Sway's keyboard of the machine typed on as it is now (under the mutex): the keymap it
  // has, else the last one the compositor handed if it is its own.
  void machineKeyboard(const SwayMachineKeyboard& now) {
    machine = now;
    if (machine.identifier.empty()) return;
    if (!machine.keymap.empty()) setDesktopKeymap(machine.keymap);
    else if (!handed.empty() && isDesktopKeymap(handed)) setDesktopKeymap(handed);
  }

  // The desktop's keymap (under the mutex): keys are found in it from now on.
  void setDesktopKeymap(const std::string& text) {
    const uint64_t before = keymap.version();
    if (!keymap.setSession(text) || keymap.version() == before) return;
    brolvane::common::log::info("input", "the virtual keyboard takes the desktop's keymap ({} layouts)",
                                keymap.layouts());
  }

  // Under the mutex: what goes before the next keys, the desktop's layout group where it
  // changed and the keymap where it changed or the keyboard lost it.
  void prepare(std::vector<Action>& actions) {
    if (groupSent != group) {
      groupSent = group;
      actions.push_back({.kind = Action::Kind::group, .group = group});
    }
    if (keymapSent == keymap.version() && !keymapLost) return;
    keymapSent = keymap.version();
    keymapLost = false;
    actions.push_back({.kind = Action::Kind::keymap, .keymap = keymap.text()});
  }

  std::optional<uint32_t> keyOf(uint32_t keysym) const {
    auto typing = keymap.find(keysym, group);
    if (!typing || typing->mods != 0) return std::nullopt;
    return typing->key;
  }

  // On the connection's thread.
  void sendModifiers(uint32_t extra) {
    zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED) | extra,
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED), keyboardGroup);
  }

  bool sendKeymap(const std::string& text) {
    if (!connection->virtualKeyboard() || !connection->seat() || text.empty()) return false;
    if (!keyboard)
      keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->virtualKeyboard(),
                                                                         connection->seat());
    const size_t size = text.size() + 1;
    const int fd = ::memfd_create("bv-keymap", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::pwrite(fd, text.c_str(), size, 0) != static_cast<ssize_t>(size)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    // The keys held stay held in the new keymap (the compositor keeps them too).
    if (state) xkb_state_unref(state);
    state = nullptr;
    auto context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
    xkb_keymap* compiled = context ? xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                 XKB_KEYMAP_COMPILE_NO_FLAGS)
                                   : nullptr;
    if (!compiled) return false;
    state = xkb_state_new(compiled);
    xkb_keymap_unref(compiled);
    for (uint32_t key : down) xkb_state_update_key(state, key, XKB_KEY_DOWN);
    sendModifiers(0);
    return true;
  }

  // The watcher learns of a key's press before the compositor gets it and of its release
  // once it is on its way (a dead host's keys are let go by the compositor, but the
  // modifiers it told stay in force for the client with the keyboard).
  void key(uint32_t xkbKey, bool pressed) {
    if (!keyboard || !state) return;
    if (pressed && watcher) watcher->pressed(true, xkbKey);
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), xkbKey - kEvdevOffset,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (!pressed && watcher) {
      wl_display_flush(connection->display());
      watcher->released(true, xkbKey);
    }
    if (pressed) down.insert(xkbKey);
    else down.erase(xkbKey);
    const auto changed = xkb_state_update_key(state, xkbKey, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & XKB_STATE_MODS_EFFECTIVE) sendModifiers(0);
  }

  // A key typed at a level: the level's modifiers told to the compositor around its press
  // and release, then the keyboard's own state again.
  void typed(uint32_t xkbKey, uint32_t mods) {
    if (!keyboard || !state) return;
    if (mods) sendModifiers(mods);
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), xkbKey - kEvdevOffset, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), xkbKey - kEvdevOffset, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (mods) sendModifiers(0);
  }

  void setGroup(uint32_t g) {
    keyboardGroup = g;
    if (keyboard && state) sendModifiers(0);
  }

  void run(const std::vector<Action>& actions) {
    for (const Action& a : actions) {
      switch (a.kind) {
        case Action::Kind::keymap: sendKeymap(a.keymap); break;
        case Action::Kind::group: setGroup(a.group); break;
        case Action::Kind::key: key(a.key, a.down); break;
        case Action::Kind::typed: typed(a.key, a.mods); break;
      }
    }
  }

  zwlr_virtual_pointer_v1* currentPointer() {
    if (!pointer && connection->virtualPointer())
      pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection->virtualPointer(), connection->seat());
    return pointer;
  }

  // On the connection's thread: every press and release of a button goes through here.
  // The watcher learns of a press before the compositor gets it and of a release once it
  // is on its way.
  void button(zwlr_virtual_pointer_v1* p, uint32_t code, bool down) {
    if (down && watcher) watcher->pressed(false, code);
    zwlr_virtual_pointer_v1_button(p, nowMs(), code,
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(p);
    if (!down && watcher) {
      wl_display_flush(connection->display());
      watcher->released(false, code);
    }
  }

  // On the connection's thread: every button held let go.
  void releaseButtons() {
    for (const auto& [code, p] : buttons.release_all()) button(p, code, false);
  }

  // Every key held let go, in order with the keys sent before, then every button; input
  // that waits is dropped.
  void releaseAll() {
    std::lock_guard lock(mutex);
    waiting.clear();
    changed.notify_all();
    std::vector<Action> release;
    add(held.releaseAll(), release);
    connection->post([self = shared_from_this(), release = std::move(release)] {
      self->run(release);
      self->releaseButtons();
    });
  }

  void destroyAll() {
    if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
    pointer = nullptr;
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    keyboard = nullptr;
  }

  // The key of a macOS key code (under the mutex): modifiers by their keysym in the
  // keymap the keyboard carries, other keys by their place, which that keymap types as
  // the desktop's keyboards do.
  HeldKeys<uint32_t>::KeyOf keyOfCode() const {
    return [this](uint16_t code) -> std::optional<uint32_t> {
      if (KeyCodeTable::modifierOfMacKeyCode(code) == KeyCodeTable::Modifier::Plain) {
        const auto evdev = KeyCodeTable::evdevForMacKeyCode(code);
        if (!evdev) return std::nullopt;
        return *evdev + kEvdevOffset;
      }
      const auto keysym = KeyCodeTable::keysymForMacKeyCode(code);
      return keysym ? keyOf(*keysym) : std::nullopt;
    };
  }

  static void add(const std::vector<HeldKeys<uint32_t>::Step>& steps, std::vector<Action>& actions) {
    for (const auto& step : steps) actions.push_back({.kind = Action::Kind::key, .key = step.key, .down = step.down});
  }

  // Under the mutex, so that what is sent goes to the connection in the order it was made.
  void send(std::vector<Action> actions) {
    if (actions.empty()) return;
    connection->post([self = shared_from_this(), actions = std::move(actions)] { self->run(actions); });
  }

  // Input of a kind other than text: sent at once (under the mutex), or after the text
  // that waits.
  void inOrder(std::function<void()> step) {
    std::lock_guard lock(mutex);
    if (waiting.empty()) step();
    else waiting.push_back({.other = std::move(step)});
  }

  // Under the mutex: as much of a text as the key codes free now carry, typed; the
  // characters no key can type added to `untyped`. Whether it is all typed.
  bool typeText(Text& text, std::u32string& untyped) {
    std::vector<Action> actions;
    if (!text.started) {
      text.started = true;
      prepare(actions);
      auto hold = held.holdOnly(0, keyOfCode());
      add(hold.before, actions);
      text.after = std::move(hold.after);
    }
    // One keymap for as much of the text as it carries, then its keys; the rest likewise,
    // with keys of that keymap, and with a keymap of new keys once the compositor and
    // Xwayland have handled the one before (text that comes meanwhile goes with the next).
    const auto now = VirtualKeymap::Clock::now();
    while (text.typed < text.keysyms.size()) {
      const auto keys =
          keymap.place(std::span(text.keysyms).subspan(text.typed), group, now, !keymap.awaitsTyping());
      if (keys.empty()) break;  // no key code is free yet, or the keymap before is not handled
      prepare(actions);
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i]) actions.push_back({.kind = Action::Kind::typed, .key = keys[i]->key, .mods = keys[i]->mods});
        else untyped.push_back(text.characters[text.typed + i]);  // no key of the keymap can type it
      }
      text.typed += keys.size();
    }
    const bool whole = text.typed == text.keysyms.size();
    if (whole) add(text.after, actions);
    send(std::move(actions));
    if (keymap.awaitsTyping()) changed.notify_all();
    return whole;
  }

  // The typist's thread: tells the keys placed on spare key codes as typed once the
  // compositor and Xwayland have handled them, and runs the waiting input in order as key
  // codes come free. Input waits no more once the compositor is gone.
  void typistRuns() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (keymap.awaitsTyping()) {
        const uint64_t placements = keymap.placements();
        lock.unlock();
        const bool handled = connection->roundtrip();
        if (handled) xwayland->roundtrip(kXwaylandLimit);
        lock.lock();
        if (handled || !connection->alive()) keymap.typed(placements, VirtualKeymap::Clock::now());
        if (!connection->alive()) waiting.clear();
        if (!handled) changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; });
        continue;
      }
      while (!waiting.empty()) {
        Step& step = waiting.front();
        if (step.text) {
          std::u32string untyped;
          const bool whole = typeText(*step.text, untyped);
          if (!untyped.empty())
            brolvane::common::log::warn("input", "{} characters of a text got no key", untyped.size());
          if (!whole) break;
        } else {
          step.other();
        }
        waiting.pop_front();
      }
      changed.notify_all();
      if (waiting.empty()) {
        changed.wait(lock, [&] { return stopping || !waiting.empty() || keymap.awaitsTyping(); });
      } else if (!keymap.awaitsTyping()) {
        // Every key code that keys were placed on free again at once: a keymap for as many
        // characters as there are spare key codes.
        const auto at = keymap.freeAt().value_or(VirtualKeymap::Clock::now());
        changed.wait_until(lock, at, [&] { return stopping; });
      }
    }
  }

  // A keymap the compositor handed (that of the keyboard typed on last, or one it gave a
  // keyboard): the desktop's when it is none a virtual keyboard of ours made, and where
  // sway drives a keyboard of the machine that the user types on, its own; sway's watch is
  // told, as another keyboard of the machine may be the one typed on. Ours may have been
  // the keyboard given it.
  void compositorKeymap(const std::string& text) {
    if (VirtualKeymap::isOwn(text)) return;
    auto layouts = keymapLayoutNames(text);
    std::lock_guard lock(mutex);
    handed = text;
    if (isDesktopKeymap(text)) setDesktopKeymap(text);
    keymapLost = true;
    if (swayWatch) swayWatch->handed(std::move(layouts));
  }
};

WlrootsInputBackend::WlrootsInputBackend(std::shared_ptr<WlrootsConnection> connection)
    : impl_(std::make_shared<Impl>()) {
  impl_->connection = std::move(connection);
  impl_->watcher = startWlrootsReleaseWatcher(impl_->connection->displayName());
  std::weak_ptr<Impl> weak = impl_;
  // Sway's keyboards followed: the keymap sent again after sway gave ours one of its own,
  // and the layout group they type in.
  impl_->swayWatch = std::make_unique<SwayKeyboardWatch>(SwayKeyboardWatch::Callbacks{
      .keymapsChanged =
          [weak] {
            if (auto impl = weak.lock()) {
              std::lock_guard lock(impl->mutex);
              impl->keymapLost = true;
            }
          },
      .group =
          [weak](uint32_t group) {
            if (auto impl = weak.lock()) {
              std::lock_guard lock(impl->mutex);
              impl->group = group;
            }
          },
      .settle =
          [weak] {
            if (auto impl = weak.lock()) impl->connection->roundtrip();
          },
      .machineKeyboard =
          [weak](const SwayMachineKeyboard& now) {
            if (auto impl = weak.lock()) {
              std::lock_guard lock(impl->mutex);
              impl->machineTold = true;
              impl->machineKeyboard(now);
            }
          }});
  {
    // The desktop's keymap before the compositor hands one: that of sway's keyboard of the
    // machine typed on, else sway's configuration for every keyboard, or the session's.
    std::lock_guard lock(impl_->mutex);
    impl_->group = impl_->swayWatch->group();
    const SwayMachineKeyboard machine = impl_->machineTold ? impl_->machine : impl_->swayWatch->machineKeyboard();
    if (machine.keymap.empty()) {
      auto names = swayConfiguredKeyboardNames();
      if (!names) names = environmentKeymapNames();
      impl_->setDesktopKeymap(keymapTextOf(names.value_or(KeymapNames{})));
    }
    impl_->machineKeyboard(machine);
  }
  impl_->connection->onKeyboardKeymap([weak](const std::string& text) {
    if (auto impl = weak.lock()) impl->compositorKeymap(text);
  });
  // The seat gets its keyboard and pointer now: clients take them up asynchronously, and
  // events sent before a client has its keyboard or pointer object would miss it.
  std::vector<Impl::Action> actions;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->prepare(actions);
  }
  impl_->connection->post([impl = impl_, actions = std::move(actions)] {
    impl->run(actions);
    impl->currentPointer();
  });
  const char* display = std::getenv("DISPLAY");
  impl_->xwayland = std::make_unique<XwaylandSync>(display ? display : "");
  impl_->typist = std::thread([impl = impl_.get()] { impl->typistRuns(); });
}

WlrootsInputBackend::~WlrootsInputBackend() {
  auto impl = impl_;
  {
    // Out of the compositor's reach first (it tells the watch of keymaps it hands), then
    // stopped without the mutex, which the watch's thread takes.
    std::unique_ptr<SwayKeyboardWatch> watch;
    {
      std::lock_guard lock(impl->mutex);
      watch = std::move(impl->swayWatch);
    }
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
    impl->waiting.clear();
  }
  impl->changed.notify_all();
  impl->typist.join();
  std::vector<Impl::Action> release;
  {
    std::lock_guard lock(impl->mutex);
    Impl::add(impl->held.releaseAll(), release);
  }
  if (impl->connection->call([impl, release] {
        impl->run(release);
        impl->releaseButtons();
      }))
    impl->connection->roundtrip();
  impl->connection->release([impl] { impl->destroyAll(); });
  impl->watcher.reset();  // it has nothing left to let go
}

std::optional<DisplayBounds> WlrootsInputBackend::displayBounds(uint32_t displayID) {
  auto content = impl_->connection->displays();
  if (!content) return std::nullopt;
  return boundsOf(content->find(displayID));
}

DisplayBounds WlrootsInputBackend::mainDisplayBounds() {
  auto content = impl_->connection->displays();
  if (!content) return {};
  return boundsOf(content->mainDisplay()).value_or(DisplayBounds{});
}

void WlrootsInputBackend::postPointerMove(double x, double y, PointerEventKind, const DisplayBounds& within) {
  impl_->inOrder([impl = impl_, x, y, within] {
    // Placed on the connection's thread, in the layout as the compositor's latest events
    // there tell it.
    impl->connection->post([impl, x, y, within] {
      auto content = impl->connection->displays();
      if (!content) return;
      const CaptureDisplay* on = displayWithBounds(*content, within);
      auto* p = on ? impl->currentPointer() : nullptr;
      if (!p) return;
      // Positions in the layout's bounding box, which the compositor spreads the pointer's
      // extent over.
      int left = on->x, top = on->y, right = on->x + on->width, bottom = on->y + on->height;
      for (const auto& d : content->displays) {
        left = std::min(left, d.x);
        top = std::min(top, d.y);
        right = std::max(right, d.x + d.width);
        bottom = std::max(bottom, d.y + d.height);
      }
      const DisplayPixel at = pixelOnDisplay(within, x, y);
      zwlr_virtual_pointer_v1_motion_absolute(p, nowMs(), static_cast<uint32_t>(at.x + on->x - left),
                                              static_cast<uint32_t>(at.y + on->y - top),
                                              static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top));
      zwlr_virtual_pointer_v1_frame(p);
    });
  });
}

void WlrootsInputBackend::postMouseButton(int button, bool down, double, double, int) {
  const uint32_t code = button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft;
  impl_->inOrder([impl = impl_, code, down] {
    impl->connection->post([impl, code, down] {
      if (auto* p = impl->currentPointer()) {
        if (down) impl->buttons.press(code, p);
        else impl->buttons.release(code);
        impl->button(p, code, down);
      }
    });
  });
}

void WlrootsInputBackend::releaseAll() { impl_->releaseAll(); }

void WlrootsInputBackend::postScroll(int32_t wheel1, int32_t wheel2) {
  impl_->inOrder([impl = impl_, wheel1, wheel2] {
    const long y = wheelClicksFromPixels(impl->scrollY, wheel1), x = wheelClicksFromPixels(impl->scrollX, wheel2);
    if (!y && !x) return;
    impl->connection->post([impl, y, x] {
      auto* p = impl->currentPointer();
      if (!p) return;
      const uint32_t t = nowMs();
      zwlr_virtual_pointer_v1_axis_source(p, WL_POINTER_AXIS_SOURCE_WHEEL);
      // Positive pixels scroll up and left; the compositor's positive steps go down and
      // right, 15 units a click as a mouse wheel gives them.
      if (y)
        zwlr_virtual_pointer_v1_axis_discrete(p, t, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_int(static_cast<int>(-15 * y)), static_cast<int32_t>(-y));
      if (x)
        zwlr_virtual_pointer_v1_axis_discrete(p, t, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                              wl_fixed_from_int(static_cast<int>(-15 * x)), static_cast<int32_t>(-x));
      zwlr_virtual_pointer_v1_frame(p);
    });
  });
}

void WlrootsInputBackend::postKey(uint16_t code, bool down, uint8_t modifiers) {
  Impl& s = *impl_;
  s.inOrder([&s, code, down, modifiers] {
    std::vector<Impl::Action> actions;
    s.prepare(actions);
    Impl::add(s.held.key(code, down, modifiers, s.keyOfCode()), actions);
    s.send(std::move(actions));
  });
}

std::u32string WlrootsInputBackend::postText(std::u32string_view chunk) {
  Impl& s = *impl_;
  Impl::Text text;
  for (char32_t cp : chunk)
    if (const auto keysym = KeyCodeTable::keysymForCodePoint(cp)) {
      text.keysyms.push_back(*keysym);
      text.characters.push_back(cp);
    }
  std::u32string untyped;
  std::lock_guard lock(s.mutex);
  if (!s.waiting.empty()) {
    // After the text that waits, as part of it when it comes right after it.
    if (auto& last = s.waiting.back(); last.text) {
      last.text->keysyms.insert(last.text->keysyms.end(), text.keysyms.begin(), text.keysyms.end());
      last.text->characters += text.characters;
    } else {
      s.waiting.push_back({.text = std::move(text)});
    }
    s.changed.notify_all();
    return untyped;
  }
  if (!s.typeText(text, untyped)) {
    s.waiting.push_back({.text = std::move(text)});
    s.changed.notify_all();
  }
  return untyped;
}

void WlrootsInputBackend::sync() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, kSyncLimit, [&] { return impl_->waiting.empty() || impl_->stopping; });
  }
  impl_->connection->roundtrip();
}
