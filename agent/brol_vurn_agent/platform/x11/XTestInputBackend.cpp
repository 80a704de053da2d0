#include "platform/x11/XTestInputBackend.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <array>
#include <brolvane/common/held_buttons.hpp>
#include <brolvane/common/log.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/input/HeldKeys.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/KeysymPlaces.hpp"
#include "platform/input/MachineKeys.hpp"
#include "platform/input/PointerPlace.hpp"
#include "platform/input/SpareKeyCodes.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "platform/x11/XTestReleaseWatcher.hpp"

struct XTestInputBackend::Impl {
  std::string displayName;
  std::filesystem::path inputDevices;
  Display* display = nullptr;
  bool failed = false;
  int minKeycode = 8, maxKeycode = 255, perKeycode = 0;
  std::vector<KeySym> keymap;
  // The keymap with its groups, and the group in use when it was read.
  xkb_context* context = nullptr;
  xkb_keymap* xkbKeymap = nullptr;
  unsigned group = 0;
  // The spare key codes and the keysyms given them; the symbols of each key code given
  // one as they were before (its row of the keymap), given back at the end.
  SpareKeyCodes spares;
  std::map<KeyCode, std::vector<KeySym>> originals;
  uint64_t placement = 0;  // of the last key placed on a spare key code
  HeldKeys<KeyCode> held;
  brolvane::common::HeldButtons<unsigned> buttons;  // X buttons
  std::map<std::string, KeyCode, std::less<>> keycodeOfName;  // the server's XKB key names
  long scrollY = 0, scrollX = 0;
  std::unique_ptr<ReleaseWatcher> watcher;

  ~Impl() {
    if (!display) return;
    releaseAll();
    restoreSpares();
    XSync(display, False);
    xkb_keymap_unref(xkbKeymap);
    xkb_context_unref(context);
    XCloseDisplay(display);
    watcher.reset();  // it has nothing left to let go
  }

  bool ready() {
    if (display) return true;
    if (failed) return false;
    display = openX11Display(displayName);
    int ev, err, major, minor;
    if (!display || !XTestQueryExtension(display, &ev, &err, &major, &minor)) {
      brolvane::common::log::warn("input", "XTest is not available; remote input is dropped");
      if (display) XCloseDisplay(display);
      display = nullptr;
      failed = true;
      return false;
    }
    XTestGrabControl(display, True);
    context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_x11_setup_xkb_extension(XGetXCBConnection(display), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                nullptr, nullptr, nullptr);
    loadKeyNames();
    loadKeymap();
    watcher = startXTestReleaseWatcher(DisplayString(display));
    letGoOfWhatXTestHolds();
    return true;
  }

  // What XTest holds at the start was held by a host that ended without letting go (killed
  // with its watcher, or before there was one): it is let go, so that the X server stops
  // repeating its key and the pointer stops dragging.
  void letGoOfWhatXTestHolds() {
    const XTestHeld held = heldByXTest(display);
    for (unsigned k : held.keys) fake(true, k, false);
    for (unsigned b : held.buttons) fake(false, b, false);
    XSync(display, False);
    if (!held.keys.empty() || !held.buttons.empty())
      brolvane::common::log::info("input", "let go of what XTest still held (keys: {}, buttons: {})",
                                  held.keys.size(), held.buttons.size());
  }

  // The server's names of its key codes ("AC01" for the place of A): keys are pressed by
  // place, whichever key codes the server uses.
  void loadKeyNames() {
    keycodeOfName.clear();
    XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!xkb) return;
    if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys)
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        const char* name = xkb->names->keys[kc].name;
        const std::string n(name, strnlen(name, XkbKeyNameLength));
        if (!n.empty()) keycodeOfName.try_emplace(n, static_cast<KeyCode>(kc));
      }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // The key code at the place of a macOS key code; none for places this server lacks.
  std::optional<KeyCode> keycodeAt(uint16_t mac) const {
    const auto name = KeyCodeTable::xkbNameForMacKeyCode(mac);
    if (auto it = keycodeOfName.find(name); it != keycodeOfName.end()) return it->second;
    // Without names, the key codes evdev gives (evdev code + 8), as X servers use today.
    const auto evdev = KeyCodeTable::evdevForMacKeyCode(mac);
    if (!keycodeOfName.empty() || !evdev || *evdev + 8 > maxKeycode) return std::nullopt;
    return static_cast<KeyCode>(*evdev + 8);
  }

  // The keymap as the server has it now, and the layout group in use (read again for
  // each text: another layout or group may have come since, and another layout also
  // replaces our spare key codes' mappings), and the spare key codes.
  void loadKeymap() {
    xkb_keymap_unref(xkbKeymap);
    xcb_connection_t* connection = XGetXCBConnection(display);
    const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    xkbKeymap = context ? xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS)
                        : nullptr;
    XkbStateRec state{};
    group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    const int count = maxKeycode - minKeycode + 1;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perKeycode);
    keymap.assign(map, map + static_cast<size_t>(count) * perKeycode);
    XFree(map);
    collectSpares();
  }

  // The key code and shift level (0 or 1) that give a keysym in the current keymap, in
  // the group in use (a key with fewer groups wraps it, as the server does).
  std::optional<std::pair<KeyCode, int>> find(KeySym keysym) {
    const auto place = KeysymPlaces::find(xkbKeymap, static_cast<uint32_t>(keysym), group,
                                          {.levels = 2, .lastKey = static_cast<uint32_t>(maxKeycode)});
    if (!place) return std::nullopt;
    return std::make_pair(static_cast<KeyCode>(place->key), static_cast<int>(place->level));
  }

  // Every press and release of a key or a button goes through here. The watcher learns
  // of a press before the server gets it and of a release once it is on its way, so that
  // it never holds less than the server does for this host.
  void fake(bool isKey, unsigned code, bool down) {
    if (down && watcher) watcher->pressed(isKey, code);
    if (isKey) XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    else XTestFakeButtonEvent(display, code, down ? True : False, CurrentTime);
    if (!down && watcher) {
      XFlush(display);
      watcher->released(isKey, code);
    }
  }
  void key(KeyCode kc, bool down) { fake(true, kc, down); }
  void button(unsigned b, bool down) { fake(false, b, down); }

  // The key of a macOS key code: modifiers by their keysym, other keys by their place.
  HeldKeys<KeyCode>::KeyOf keyOf() {
    return [this](uint16_t code) -> std::optional<KeyCode> {
      if (KeyCodeTable::modifierOfMacKeyCode(code) == KeyCodeTable::Modifier::Plain) return keycodeAt(code);
      const auto keysym = KeyCodeTable::keysymForMacKeyCode(code);
      const auto f = keysym ? find(*keysym) : std::nullopt;
      if (!f) return std::nullopt;
      return f->first;
    };
  }

  // Modifier keys that the machine's own keyboard held when a step was to press them: XTest
  // shares the core keyboard's state, so pressing one would change nothing and letting it
  // go afterwards would let go of the machine's. They are left alone until the step that
  // lets them go.
  std::set<KeyCode> machineHeld;

  bool heldOnTheServer(KeyCode kc) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return (keys[kc / 8] & (1 << (kc % 8))) != 0;
  }

  void play(const std::vector<HeldKeys<KeyCode>::Step>& steps) {
    for (const auto& step : steps) {
      if (step.modifier) {
        if (step.down && heldOnTheServer(step.key)) {
          machineHeld.insert(step.key);
          continue;
        }
        if (!step.down && machineHeld.erase(step.key)) continue;
      }
      key(step.key, step.down);
    }
  }

  void releaseAll() {
    play(held.releaseAll());
    for (const auto& b : buttons.release_all()) button(b.button, false);
  }

  // A key code's symbols in the keymap as last read.
  std::span<const KeySym> symbolsOf(int kc) const {
    return std::span(keymap).subspan(static_cast<size_t>(kc - minKeycode) * perKeycode, static_cast<size_t>(perKeycode));
  }

  // The spare key codes: those that no input device of the machine has (X key codes are
  // evdev's plus 8), that no key of a viewer's keyboard reaches (by place or as a modifier)
  // and that no modifier is bound to (a keysym there would press it), the empty ones first.
  // A key code whose keysym of ours another keymap replaced is the desktop's again.
  void collectSpares() {
    for (const auto& [code, keysym] : std::map(spares.keysyms()))
      if (static_cast<int>(code) < minKeycode || static_cast<int>(code) > maxKeycode || symbolsOf(code)[0] != keysym) {
        spares.drop(code);
        originals.erase(static_cast<KeyCode>(code));
      }
    std::set<int> taken;
    for (const uint16_t evdev : machineKeyCodes(inputDevices)) taken.insert(evdev + 8);
    for (uint16_t mac = 0; mac < 0x80; ++mac)
      if (const auto kc = keycodeAt(mac)) taken.insert(*kc);
    if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
      for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) taken.insert(modifiers->modifiermap[i]);
      XFreeModifiermap(modifiers);
    }
    std::vector<uint32_t> codes;
    for (int kc = minKeycode; kc <= maxKeycode; ++kc)
      if (!taken.contains(kc)) codes.push_back(static_cast<uint32_t>(kc));
    const auto empty = [&](uint32_t kc) {
      const auto original = originals.find(static_cast<KeyCode>(kc));
      const auto symbols = original != originals.end() ? std::span<const KeySym>(original->second) : symbolsOf(kc);
      return std::all_of(symbols.begin(), symbols.end(), [](KeySym k) { return k == NoSymbol; });
    };
    std::stable_partition(codes.begin(), codes.end(), empty);
    // A key code that is spare no more (a device that has it came) gets its own symbols
    // back at once.
    for (auto it = originals.begin(); it != originals.end();) {
      if (std::find(codes.begin(), codes.end(), it->first) != codes.end()) {
        ++it;
        continue;
      }
      restore(it->first, it->second);
      it = originals.erase(it);
    }
    spares.setCodes(std::move(codes));
  }

  // Where text finds a keysym on the keys of the desktop's layout (the key code and shift
  // level, as find() says): the spare key codes are left to spareFor(), which keeps each
  // keysym there for as long as a client may still read it.
  std::optional<std::pair<KeyCode, int>> findOnDesktopKey(KeySym keysym) {
    const auto place = KeysymPlaces::find(xkbKeymap, static_cast<uint32_t>(keysym), group,
                                          {.levels = 2,
                                           .lastKey = static_cast<uint32_t>(maxKeycode),
                                           .skip = [this](uint32_t key) { return spares.has(key); }});
    if (!place) return std::nullopt;
    return std::make_pair(static_cast<KeyCode>(place->key), static_cast<int>(place->level));
  }

  // A spare key code that types `keysym`: the one mapped to it already, else the free one
  // used longest ago, mapped to it; when every one was used a moment ago, the first free
  // again once the server has handled their keys and they were kept long enough.
  std::optional<KeyCode> spareFor(KeySym keysym) {
    ++placement;
    auto placed = spares.place(static_cast<uint32_t>(keysym), placement, SpareKeyCodes::Clock::now());
    if (!placed && !spares.codes().empty()) {
      XSync(display, False);
      spares.typed(placement, SpareKeyCodes::Clock::now());
      if (const auto at = spares.freeAt()) std::this_thread::sleep_until(*at);
      placed = spares.place(static_cast<uint32_t>(keysym), placement, SpareKeyCodes::Clock::now());
    }
    if (!placed) return std::nullopt;
    const auto code = static_cast<KeyCode>(placed->code);
    if (placed->given) {
      const auto symbols = symbolsOf(code);
      originals.try_emplace(code, symbols.begin(), symbols.end());
      KeySym syms[2] = {keysym, keysym};
      XChangeKeyboardMapping(display, code, 2, syms, 1);
      // Give clients a moment to take in the new mapping before its key arrives.
      XSync(display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code;
  }

  // A key code's own symbols given back (none, for one that had none).
  void restore(KeyCode code, const std::vector<KeySym>& symbols) {
    XChangeKeyboardMapping(display, code, static_cast<int>(symbols.size()), const_cast<KeySym*>(symbols.data()), 1);
  }
  // Every key code given a keysym gets its own symbols back.
  void restoreSpares() {
    for (const auto& [code, symbols] : originals) restore(code, symbols);
    originals.clear();
    spares.dropKeysyms();
  }

  void wheel(long& accumulator, int32_t pixels, unsigned positiveButton, unsigned negativeButton) {
    const long clicks = wheelClicksFromPixels(accumulator, pixels);
    const unsigned notch = clicks > 0 ? positiveButton : negativeButton;
    for (long i = 0; i < std::labs(clicks); ++i) {
      button(notch, true);
      button(notch, false);
    }
  }

  std::optional<DisplayBounds> bounds(uint32_t id, bool main) {
    auto content = readMonitors(display);
    if (!content) return std::nullopt;
    return boundsOf(main ? content->mainDisplay() : content->find(id));
  }
};


XTestInputBackend::XTestInputBackend(std::string displayName, std::filesystem::path inputDevices)
    : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
  impl_->inputDevices = std::move(inputDevices);
  // At once rather than at the first input: what a dead host left held is let go as this
  // host starts.
  impl_->ready();
}

XTestInputBackend::~XTestInputBackend() = default;

void XTestInputBackend::sync() {
  if (impl_->display) XSync(impl_->display, False);
}

std::optional<DisplayBounds> XTestInputBackend::displayBounds(uint32_t id) {
  if (!impl_->ready()) return std::nullopt;
  return impl_->bounds(id, false);
}

DisplayBounds XTestInputBackend::mainDisplayBounds() {
  if (!impl_->ready()) return {};
  if (auto b = impl_->bounds(0, true)) return *b;
  Display* d = impl_->display;
  return DisplayBounds{0, 0, static_cast<double>(DisplayWidth(d, DefaultScreen(d))),
                       static_cast<double>(DisplayHeight(d, DefaultScreen(d)))};
}

void XTestInputBackend::postPointerMove(double x, double y, PointerEventKind, const DisplayBounds& within) {
  if (!impl_->ready()) return;
  const DisplayPixel p = pixelOnDisplay(within, x, y);
  XTestFakeMotionEvent(impl_->display, -1, static_cast<int>(within.x + p.x), static_cast<int>(within.y + p.y),
                       CurrentTime);
  XFlush(impl_->display);
}

void XTestInputBackend::postMouseButton(int button, bool down, double, double, int) {
  if (!impl_->ready()) return;
  // X reports presses at the pointer, which the last move put in place; X clients count
  // multiple clicks themselves.
  const unsigned xButton = button == 1 ? 3 : button == 2 ? 2 : 1;
  if (down) impl_->buttons.press(xButton);
  else impl_->buttons.release(xButton);
  impl_->button(xButton, down);
  XFlush(impl_->display);
}

void XTestInputBackend::releaseAll() {
  if (!impl_->display) return;
  impl_->releaseAll();
  XFlush(impl_->display);
}

void XTestInputBackend::postScroll(int32_t wheel1, int32_t wheel2) {
  if (!impl_->ready()) return;
  impl_->wheel(impl_->scrollY, wheel1, 4, 5);  // positive: up
  impl_->wheel(impl_->scrollX, wheel2, 6, 7);  // positive: left
  XFlush(impl_->display);
}

void XTestInputBackend::postKey(uint16_t code, bool down, uint8_t modifiers) {
  if (!impl_->ready()) return;
  // Keys by their place: the server's layout gives what they type.
  impl_->play(impl_->held.key(code, down, modifiers, impl_->keyOf()));
  XFlush(impl_->display);
}

std::u32string XTestInputBackend::postText(std::u32string_view chunk) {
  if (!impl_->ready()) return {};
  Impl& s = *impl_;
  s.loadKeymap();
  // Typed with no modifier in force; the viewer's own modifier keys come back after.
  const auto hold = s.held.holdOnly(0, s.keyOf());
  s.play(hold.before);
  std::optional<KeyCode> shift;
  if (auto f = s.find(XK_Shift_L)) shift = f->first;
  std::u32string untyped;
  for (char32_t cp : chunk) {
    auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    KeyCode kc = 0;
    int level = 0;
    if (auto f = s.findOnDesktopKey(*keysym)) {
      kc = f->first;
      level = f->second;
    } else if (auto m = s.spareFor(*keysym)) {
      kc = *m;
    } else {
      untyped.push_back(cp);  // no spare key code left to give it
      continue;
    }
    if (level == 1 && shift) s.key(*shift, true);
    s.key(kc, true);
    s.key(kc, false);
    if (level == 1 && shift) s.key(*shift, false);
  }
  s.play(hold.after);
  // Handled by the server: the spare key codes' keysyms are kept from now on.
  XSync(s.display, False);
  s.spares.typed(s.placement, SpareKeyCodes::Clock::now());
  return untyped;
}
