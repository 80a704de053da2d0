#include "ui/WaylandModalHint.hpp"

#include <QGuiApplication>
#include <QObject>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <cstring>

#include <wayland-client.h>

// The two requests of GNOME's gtk_shell1 extension used here, at version 1 (no scanner
// file of it is installed): gtk_shell1.get_gtk_surface (request 0) and
// gtk_surface1.set_modal (request 1); the events are listed so that those the compositor
// sends can be read (no listener takes them).
extern const wl_interface bvGtkSurface1Interface;
namespace {
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kGetSurfaceTypes[] = {&bvGtkSurface1Interface, &wl_surface_interface};
const wl_interface* kBellTypes[] = {&bvGtkSurface1Interface};
const wl_message kShellRequests[] = {
    {"get_gtk_surface", "no", kGetSurfaceTypes}, {"set_startup_id", "?s", kNoTypes}, {"system_bell", "?o", kBellTypes}};
const wl_message kShellEvents[] = {{"capabilities", "u", kNoTypes}};
const wl_message kSurfaceRequests[] = {
    {"set_dbus_properties", "?s?s?s?s?s?s", kNoTypes}, {"set_modal", "", kNoTypes}, {"unset_modal", "", kNoTypes}};
const wl_message kSurfaceEvents[] = {{"configure", "a", kNoTypes}, {"configure_edges", "2a", kNoTypes}};
const wl_interface kGtkShell1Interface = {"gtk_shell1", 1, 3, kShellRequests, 1, kShellEvents};
constexpr uint32_t kGetGtkSurface = 0;
constexpr uint32_t kSetModal = 1;
}  // namespace
const wl_interface bvGtkSurface1Interface = {"gtk_surface1", 1, 3, kSurfaceRequests, 2, kSurfaceEvents};

namespace {
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto** shell = static_cast<wl_proxy**>(data);
  if (std::strcmp(interface, kGtkShell1Interface.name) == 0 && !*shell)
    *shell = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kGtkShell1Interface, 1));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

// The compositor's gtk_shell1, bound once (none where it offers none), on Qt's queue.
wl_proxy* gtkShell(wl_display* display) {
  static wl_proxy* shell = [display] {
    wl_proxy* bound = nullptr;
    // The globals are read on a queue of this function's own, so that the round trip
    // dispatches nothing of Qt's.
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_registry_add_listener(registry, &kRegistryListener, &bound);
    wl_display_roundtrip_queue(display, queue);
    wl_registry_destroy(registry);
    if (bound) wl_proxy_set_queue(bound, nullptr);
    wl_event_queue_destroy(queue);
    return bound;
  }();
  return shell;
}
}  // namespace

void markModalForCompositor(QWidget* dialog) {
  if (!dialog || !dialog->parentWidget() || !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
    return;
  QPlatformNativeInterface* native = qGuiApp->platformNativeInterface();
  QWindow* window = dialog->windowHandle();
  if (!native || !window || !window->handle()) return;
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  auto* surface = static_cast<wl_proxy*>(native->nativeResourceForWindow("surface", window));
  if (!display || !surface) return;
  wl_proxy* shell = gtkShell(display);
  if (!shell) return;
  wl_proxy* gtkSurface = wl_proxy_marshal_constructor(shell, kGetGtkSurface, &bvGtkSurface1Interface, nullptr, surface);
  if (!gtkSurface) return;
  wl_proxy_marshal(gtkSurface, kSetModal);
  wl_display_flush(display);
  // Version 1 has no destructor request: the proxy goes with the dialog.
  QObject::connect(dialog, &QObject::destroyed, [gtkSurface] { wl_proxy_destroy(gtkSurface); });
}
