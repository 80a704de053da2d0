// Xlib apart from the rest: its macros clash with Qt's names.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/KeysymPlaces.hpp"
#include "viewer/VurnModifiers.hpp"
#include "viewer/WaylandSeatKeymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {
QNativeInterface::QX11Application* qtX11() {
  return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}
Display* qtDisplay() {
  auto* x11 = qtX11();
  return x11 ? x11->display() : nullptr;
}
xcb_connection_t* qtConnection() {
  auto* x11 = qtX11();
  return x11 ? x11->connection() : nullptr;
}

std::optional<uint16_t> x11KeyPlace(Display* display, uint32_t xKeycode) {
  if (xKeycode < 8 || xKeycode > 255) return std::nullopt;
  // The server's names of its key codes, read once: they change only with its key codes.
  static std::once_flag read;
  static char names[256][XkbKeyNameLength + 1] = {};
  std::call_once(read, [display] {
    XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!xkb) return;
    if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys)
      for (int kc = std::max(8, static_cast<int>(xkb->min_key_code)); kc <= xkb->max_key_code && kc < 256; ++kc)
        std::strncpy(names[kc], xkb->names->keys[kc].name, XkbKeyNameLength);
    XkbFreeKeyboard(xkb, 0, True);
  });
  const std::string name(names[xKeycode]);
  if (name.empty()) return evdevKeyPlace(xKeycode);
  return KeyCodeTable::macKeyCodeForXkbName(name);
}

// The keysym of a key code in a state (modifiers and group) of the keymap as the server
// has it now: its user may have changed the layout since the last key.
KeySym x11Keysym(xcb_connection_t* connection, uint32_t xKeycode, unsigned int state) {
  static xkb_context* context = [connection] {
    xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
    return xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  }();
  const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  xkb_keymap* keymap =
      context ? xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  // The core state's modifier bits are the keymap's first eight modifiers; its group is in
  // bits 13 and 14.
  const KeySym keysym = KeysymPlaces::keysymOf(keymap, xKeycode, state & 0xFF, (state >> 13) & 3);
  xkb_keymap_unref(keymap);
  return keysym;
}

std::optional<uint32_t> x11FirstGroupKeysym(xcb_connection_t* connection, uint32_t xKeycode, bool shift) {
  if (xKeycode < 8 || xKeycode > 255) return std::nullopt;
  // The state's group bits 0: the first group.
  return static_cast<uint32_t>(x11Keysym(connection, xKeycode, shift ? ShiftMask : 0));
}

// The state of each key code's last press as the X server sent it, seen before Qt (and
// its input method) handles the press. Installed for the application's life.
class X11PressStates final : public QAbstractNativeEventFilter {
 public:
  static X11PressStates* installed() {
    static X11PressStates* filter = [] {
      auto* f = new X11PressStates;
      qGuiApp->installNativeEventFilter(f);
      return f;
    }();
    return filter;
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
      const auto* press = static_cast<const xcb_key_press_event_t*>(message);
      states_[press->detail].store(press->state, std::memory_order_relaxed);
      seen_[press->detail].store(true, std::memory_order_relaxed);
    }
    return false;
  }
  // The state of the key code's last press; none before its first.
  std::optional<uint16_t> state(uint32_t keycode) const {
    if (keycode > 255 || !seen_[keycode].load(std::memory_order_relaxed)) return std::nullopt;
    return states_[keycode].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint16_t>, 256> states_{};
  std::array<std::atomic<bool>, 256> seen_{};
};
}  // namespace

KeyLookups windowSystemKeyLookups() {
  KeyLookups keys;
  keys.place = [](uint32_t nativeScanCode) -> std::optional<uint16_t> {
    if (Display* display = qtDisplay()) return x11KeyPlace(display, nativeScanCode);
    return evdevKeyPlace(nativeScanCode);
  };
  keys.firstGroupKeysym = [](uint32_t nativeScanCode, bool shift) -> std::optional<uint32_t> {
    if (xcb_connection_t* connection = qtConnection()) return x11FirstGroupKeysym(connection, nativeScanCode, shift);
    return waylandSeatFirstGroupKeysym(nativeScanCode, shift);
  };
  if (qtDisplay()) {
    X11PressStates* presses = X11PressStates::installed();
    keys.lastPress = [presses](uint32_t xKeycode) -> std::optional<PressedKey> {
      xcb_connection_t* connection = qtConnection();
      const auto state = presses->state(xKeycode);
      if (!connection || !state) return std::nullopt;
      // The wire's mask: Shift 1, Control 2, Alt (Mod1) 4, Super (Mod4) 8.
      const auto mask = static_cast<uint8_t>(((*state & ShiftMask) ? 1 : 0) | ((*state & ControlMask) ? 2 : 0) |
                                             ((*state & Mod1Mask) ? 4 : 0) | ((*state & Mod4Mask) ? 8 : 0));
      return PressedKey{static_cast<uint32_t>(x11Keysym(connection, xKeycode, *state)), mask};
    };
  }
  return keys;
}
