// Xlib apart from the rest: its macros clash with Qt's names.
#include <QGuiApplication>

#include "viewer/VurnModifiers.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

// The group is read at each call, so the result follows layout switches; if the state cannot be
// read, the first group serves. Level 0 ignores Shift: the A key of a US layout gives "a" even
// with Shift held.
KeysymLookup x11KeysymLookup() {
  return [](uint32_t xKeycode) -> std::optional<uint32_t> {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display || xKeycode < 8 || xKeycode > 255) return std::nullopt;
    XkbStateRec state{};
    const unsigned group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(xKeycode), static_cast<int>(group), 0);
    if (sym == NoSymbol) return std::nullopt;
    return static_cast<uint32_t>(sym);
  };
}
