// Xlib apart from the rest: its macros clash with Qt's names.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/KeysymPlaces.hpp"
#include "platform/input/XkbOwners.hpp"
#include "viewer/VurnModifiers.hpp"
#include "viewer/WaylandSeatKeymap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
// A field of the XKB extension's header is named as a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <array>
#include <cstring>
#include <memory>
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

// The X server's keyboard as the application's connection tells it, on the windows'
// thread (where Qt hands its events to native filters, and the view asks): the state of
// each key code's last press as the server sent it, seen before Qt (and its input method)
// handles the press, and the server's keymap, kept and read again only once the server
// says it changed (its user may change the layout at any time: the next key reads the
// new one). Installed for the application's life.
class X11Keyboard final : public QAbstractNativeEventFilter {
 public:
  static X11Keyboard* installed(xcb_connection_t* connection) {
    static X11Keyboard* filter = [connection] {
      auto* f = new X11Keyboard(connection);
      qGuiApp->installNativeEventFilter(f);
      return f;
    }();
    return filter;
  }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7F;
    if (kind == XCB_KEY_PRESS) {
      const auto* press = static_cast<const xcb_key_press_event_t*>(message);
      states_[press->detail] = press->state;
      seen_[press->detail] = true;
    } else if (kind == XCB_MAPPING_NOTIFY) {
      if (static_cast<const xcb_mapping_notify_event_t*>(message)->request != XCB_MAPPING_POINTER) keymapRead_ = false;
    } else if (xkbEvents_ && kind == xkbEvents_) {
      // Qt selects these on its connection for its own keymap: a keyboard of other key
      // codes, or a change of its keysyms, types or modifiers.
      const uint8_t xkbType = static_cast<const xcb_xkb_new_keyboard_notify_event_t*>(message)->xkbType;
      if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) keymapRead_ = false;
    }
    return false;
  }
  // The state of the key code's last press; none before its first.
  std::optional<uint16_t> state(uint32_t keycode) const {
    if (keycode > 255 || !seen_[keycode]) return std::nullopt;
    return states_[keycode];
  }
  // The keysym of a key code in a state (modifiers and group) of the server's keymap.
  KeySym keysym(uint32_t xKeycode, unsigned int state) {
    if (!keymapRead_) {
      // A change while it is read comes as an event after it, and the next key reads it
      // again; so does the next key after a read that failed.
      const int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
      keymap_.reset(context_ && device >= 0 ? xkb_x11_keymap_new_from_device(context_.get(), connection_, device,
                                                                                XKB_KEYMAP_COMPILE_NO_FLAGS)
                                              : nullptr);
      keymapRead_ = keymap_ != nullptr;
    }
    // The core state's modifier bits are the keymap's first eight modifiers; its group is
    // in bits 13 and 14.
    return KeysymPlaces::keysymOf(keymap_.get(), xKeycode, state & 0xFF, (state >> 13) & 3);
  }

 private:
  explicit X11Keyboard(xcb_connection_t* connection) : connection_(connection) {
    uint8_t firstEvent = 0;
    if (xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent, nullptr))
      xkbEvents_ = firstEvent;
    context_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  }

  xcb_connection_t* connection_;
  // The XKB extension's event code (0: none).
  uint8_t xkbEvents_ = 0;
  XkbOwned<xkb_context> context_;
  XkbOwned<xkb_keymap> keymap_;
  bool keymapRead_ = false;
  std::array<uint16_t, 256> states_{};
  std::array<bool, 256> seen_{};
};

std::optional<uint32_t> x11FirstGroupKeysym(X11Keyboard& keyboard, uint32_t xKeycode, bool shift) {
  if (xKeycode < 8 || xKeycode > 255) return std::nullopt;
  // The state's group bits 0: the first group.
  return static_cast<uint32_t>(keyboard.keysym(xKeycode, shift ? ShiftMask : 0));
}
}  // namespace

KeyLookups windowSystemKeyLookups() {
  KeyLookups keys;
  keys.place = [](uint32_t nativeScanCode) -> std::optional<uint16_t> {
    if (Display* display = qtDisplay()) return x11KeyPlace(display, nativeScanCode);
    return evdevKeyPlace(nativeScanCode);
  };
  xcb_connection_t* connection = qtConnection();
  if (!connection) {
    keys.firstGroupKeysym = waylandSeatFirstGroupKeysym;
    return keys;
  }
  X11Keyboard* keyboard = X11Keyboard::installed(connection);
  keys.firstGroupKeysym = [keyboard](uint32_t nativeScanCode, bool shift) {
    return x11FirstGroupKeysym(*keyboard, nativeScanCode, shift);
  };
  keys.lastPress = [keyboard](uint32_t xKeycode) -> std::optional<PressedKey> {
    const auto state = keyboard->state(xKeycode);
    if (!state) return std::nullopt;
    // The wire's mask: Shift 1, Control 2, Alt (Mod1) 4, Super (Mod4) 8.
    const auto mask = static_cast<uint8_t>(((*state & ShiftMask) ? 1 : 0) | ((*state & ControlMask) ? 2 : 0) |
                                           ((*state & Mod1Mask) ? 4 : 0) | ((*state & Mod4Mask) ? 8 : 0));
    return PressedKey{static_cast<uint32_t>(keyboard->keysym(xKeycode, *state)), mask};
  };
  return keys;
}
