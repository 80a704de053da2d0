// Xlib apart from the rest: its macros clash with Qt's names.
#include <QGuiApplication>

#include "platform/input/KeyCodeTable.hpp"
#include "viewer/VurnModifiers.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstring>
#include <mutex>
#include <string>

KeyPlaceLookup x11KeyPlaceLookup() {
  return [](uint32_t xKeycode) -> std::optional<uint16_t> {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return evdevKeyPlace(xKeycode);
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
  };
}
