#include "viewer/WaylandSeatKeymap.hpp"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

#include "platform/input/KeysymPlaces.hpp"
#include "platform/wayland/SeatKeyboard.hpp"
#include "viewer/WaylandShortcutsInhibitor.hpp"

namespace {
// The keymap of Qt's seat, kept for the application's life (its keyboard is Qt's
// connection's, which lives as long).
struct SeatKeymap {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* keymap = nullptr;
  std::unique_ptr<SeatKeyboard> keyboard;

  void take(const std::string& text) {
    if (!context) return;
    xkb_keymap* compiled =
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!compiled) return;
    xkb_keymap_unref(keymap);
    keymap = compiled;
  }

  std::optional<uint32_t> firstGroupKeysym(uint32_t keycode, bool shift) const {
    if (!keymap) return std::nullopt;
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t mods = shift && shiftIndex != XKB_MOD_INVALID ? 1u << shiftIndex : 0;
    return KeysymPlaces::keysymOf(keymap, keycode, mods, 0);
  }
};

// Made at the first key: the seat has a keyboard then. Its first keymap is read at once
// on a queue of its own, so that the round trip dispatches nothing of Qt's; the keyboard
// then moves to Qt's queue, whose events Qt dispatches on the GUI thread.
SeatKeymap* seatKeymap() {
  static SeatKeymap* made = []() -> SeatKeymap* {
    QPlatformNativeInterface* native = qGuiApp ? qGuiApp->platformNativeInterface() : nullptr;
    if (!native || !WaylandShortcutsInhibitor::onWayland()) return nullptr;
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    auto* seat = static_cast<wl_seat*>(native->nativeResourceForIntegration("wl_seat"));
    if (!display || !seat) return nullptr;
    auto* s = new SeatKeymap;
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_seat*>(wl_proxy_create_wrapper(seat));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    s->keyboard = SeatKeyboard::of(wrapper, [s](const std::string& text) { s->take(text); });
    wl_proxy_wrapper_destroy(wrapper);
    wl_display_roundtrip_queue(display, queue);
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s->keyboard->keyboard()), nullptr);
    wl_event_queue_destroy(queue);
    return s;
  }();
  return made;
}
}  // namespace

std::optional<uint32_t> waylandSeatFirstGroupKeysym(uint32_t keycode, bool shift) {
  const SeatKeymap* s = seatKeymap();
  return s ? s->firstGroupKeysym(keycode, shift) : std::nullopt;
}
