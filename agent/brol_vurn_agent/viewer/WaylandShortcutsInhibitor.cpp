/*
 * Binds the compositor's inhibit manager once, in the constructor, then creates or destroys one
 * inhibitor for the window's current surface as setInhibited() is called. The protocol objects
 * live in State, whose address is the listeners' user data; the compositor's active and inactive
 * events reach onActiveChanged through State::setActive(). Without Wayland, a seat or the manager,
 * offered() is false and setInhibited() returns at once.
 */
#include "viewer/WaylandShortcutsInhibitor.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <cstring>

#include <wayland-client.h>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

struct WaylandShortcutsInhibitor::State {
  WaylandShortcutsInhibitor* owner = nullptr;
  QPointer<QWindow> window;
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager = nullptr;
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor = nullptr;
  wl_surface* surface = nullptr;  // the one `inhibitor` is for
  bool active = false;

  // Reports changes only: a repeated event, or a release while already inactive, calls nothing.
  void setActive(bool on) {
    if (active == on) return;
    active = on;
    if (owner->onActiveChanged) owner->onActiveChanged(on);
  }
  // Also works with no inhibitor. The flag is cleared by hand because a destroyed inhibitor
  // delivers no inactive event.
  void release() {
    if (inhibitor) zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor);
    inhibitor = nullptr;
    surface = nullptr;
    setActive(false);
  }
};

namespace {
// Runs once for each announced global during the constructor's round trip. The manager's proxy
// inherits the registry's private queue, hence its later move to the default one.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* d = static_cast<WaylandShortcutsInhibitor::State*>(data);
  if (std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) == 0 && !d->manager)
    d->manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

void onActive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
  static_cast<WaylandShortcutsInhibitor::State*>(data)->setActive(true);
}
void onInactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
  static_cast<WaylandShortcutsInhibitor::State*>(data)->setActive(false);
}
const zwp_keyboard_shortcuts_inhibitor_v1_listener kInhibitorListener{onActive, onInactive};

QPlatformNativeInterface* native() { return qGuiApp ? qGuiApp->platformNativeInterface() : nullptr; }
}  // namespace

bool WaylandShortcutsInhibitor::onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

WaylandShortcutsInhibitor::WaylandShortcutsInhibitor(QWindow* window) : d_(std::make_unique<State>()) {
  d_->owner = this;
  d_->window = window;
  QPlatformNativeInterface* n = native();
  if (!onWayland() || n == nullptr) return;
  d_->display = static_cast<wl_display*>(n->nativeResourceForIntegration("wl_display"));
  d_->seat = static_cast<wl_seat*>(n->nativeResourceForIntegration("wl_seat"));
  if (d_->display == nullptr || d_->seat == nullptr) return;
  // The globals are read on a queue of this object's own, so that the round trip
  // dispatches nothing of Qt's; the manager then moves to Qt's queue, whose events Qt
  // dispatches on the GUI thread.
  wl_event_queue* queue = wl_display_create_queue(d_->display);
  // A new proxy takes the queue of the object it is made from, so the registry comes from a
  // wrapper already set to the private queue; no other queue can then receive its first events.
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(d_->display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  wl_registry_add_listener(registry, &kRegistryListener, d_.get());
  wl_display_roundtrip_queue(d_->display, queue);
  wl_registry_destroy(registry);
  // A null queue stands for the display's default one. The move has to precede the queue's
  // destruction, as no proxy may stay on a destroyed queue.
  if (d_->manager) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(d_->manager), nullptr);
  wl_event_queue_destroy(queue);
}

WaylandShortcutsInhibitor::~WaylandShortcutsInhibitor() {
  // Cleared first, so that the release below does not call back during destruction.
  onActiveChanged = nullptr;
  d_->release();
  if (d_->manager) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(d_->manager);
  if (d_->display) wl_display_flush(d_->display);
}

bool WaylandShortcutsInhibitor::offered() const { return d_->manager != nullptr; }

bool WaylandShortcutsInhibitor::active() const { return d_->active; }

void WaylandShortcutsInhibitor::setInhibited(bool on) {
  if (!d_->manager) return;
  auto* surface = d_->window && d_->window->handle()
                      ? static_cast<wl_surface*>(native()->nativeResourceForWindow("surface", d_->window))
                      : nullptr;
  // A changed surface ends the old inhibitor even when `on` is true. With the same surface and an
  // inhibitor in place, a repeated request does nothing.
  if (!on || surface != d_->surface) d_->release();
  if (on && surface != nullptr && d_->inhibitor == nullptr) {
    d_->inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(d_->manager, surface, d_->seat);
    d_->surface = surface;
    zwp_keyboard_shortcuts_inhibitor_v1_add_listener(d_->inhibitor, &kInhibitorListener, d_.get());
  }
  // Requests are only buffered until a flush; this one sends them without waiting for other
  // traffic.
  wl_display_flush(d_->display);
}
