#include "platform/DesktopSession.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "platform/wayland/portal/PortalSession.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "platform/permissions/WaylandAccessPermissions.hpp"
#include "platform/permissions/X11AccessPermissions.hpp"

namespace {
constexpr const char* kMutterNames[] = {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast",
                                        "org.gnome.Mutter.DisplayConfig"};
constexpr uint64_t kBusTimeoutUsec = 3'000'000;
}  // namespace

DesktopSessionKind desktopSessionKind() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return DesktopSessionKind::wayland;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return DesktopSessionKind::wayland;
  return DesktopSessionKind::x11;
}

bool mutterRemoteDesktopOffered() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
  bool all = true;
  for (const char* name : kMutterNames) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", name) < 0 ||
        sd_bus_message_read(reply, "b", &owned) < 0)
      owned = 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (!owned) {
      all = false;
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return all;
}

WaylandRemoteDesktop waylandRemoteDesktop() {
  if (mutterRemoteDesktopOffered()) return WaylandRemoteDesktop::mutter;
  if (auto globals = WlrootsConnection::probe(); globals && globals->screencopy) return WaylandRemoteDesktop::wlroots;
  if (portalRemoteDesktopOffered()) return WaylandRemoteDesktop::portal;
  return WaylandRemoteDesktop::none;
}

std::shared_ptr<AccessPermissions> desktopAccessPermissions() {
  if (desktopSessionKind() == DesktopSessionKind::wayland) return std::make_shared<WaylandAccessPermissions>();
  return std::make_shared<X11AccessPermissions>();
}
