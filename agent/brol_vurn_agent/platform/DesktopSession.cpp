/*
 * Decides from environment variables whether the session is Wayland or X11, then ranks the
 * remote-desktop interfaces that the bus and wlroots watches report. The lack of a Wayland session
 * is derived from that ranking, so a change to the order in waylandRemoteDesktop also changes what
 * waylandLack reports.
 */
#include "platform/DesktopSession.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/wayland/SessionBusOffer.hpp"
#include "platform/wayland/wlroots/WlrootsPresence.hpp"

DesktopSessionKind desktopSessionKind() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return DesktopSessionKind::wayland;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty WAYLAND_DISPLAY counts as unset. A set one wins even over XDG_SESSION_TYPE=x11, since
  // only the value "wayland" is tested above.
  if (wayland && *wayland) return DesktopSessionKind::wayland;
  return DesktopSessionKind::x11;
}

bool mutterRemoteDesktopOffered() { return sessionBusOffer().mutter; }

WaylandRemoteDesktop waylandRemoteDesktop() {
  const auto offer = sessionBusOffer();
  // Mutter is tested first, so neither a wlroots compositor nor a portal is considered while it is
  // offered.
  if (offer.mutter) return WaylandRemoteDesktop::mutter;
  // Once the wlroots compositor has gone this session has nothing left to serve, whatever
  // else (a portal of the session) is still on the bus.
  if (const auto wlroots = wlrootsPresence(); wlroots.globals)
    return wlroots.reachable ? WaylandRemoteDesktop::wlroots : WaylandRemoteDesktop::none;
  if (offer.portalInterfaces.screenCast) return WaylandRemoteDesktop::portal;
  return WaylandRemoteDesktop::none;
}

DesktopLack waylandLack() {
  switch (waylandRemoteDesktop()) {
    case WaylandRemoteDesktop::mutter: return DesktopLack::nothing;
    case WaylandRemoteDesktop::wlroots:
      return wlrootsPresence().globals->missingForInput().empty() ? DesktopLack::nothing : DesktopLack::control;
    case WaylandRemoteDesktop::portal:
      return sessionBusOffer().portalInterfaces.remoteDesktop ? DesktopLack::nothing : DesktopLack::control;
    case WaylandRemoteDesktop::none: break;
  }
  const auto offer = sessionBusOffer();
  // No usable interface was chosen, so the portal flags tell how much is lacking.
  if (!offer.portal) return DesktopLack::everything;
  return offer.portalInterfaces.remoteDesktop ? DesktopLack::portalScreenCast : DesktopLack::portalScreenCastAndControl;
}

bool swayVirtualDisplayOffered() {
  const auto wlroots = wlrootsPresence();
  return wlroots.globals && wlroots.reachable && wlroots.swayIpc;
}
