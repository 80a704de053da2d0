/*
 * Answers the permission questions from what the session offers, without asking the user. Capture
 * needs only some remote-desktop interface, while input needs waylandLack() to report nothing
 * missing. A desktop lacking just control therefore grants capture and refuses input.
 */
#include "platform/permissions/WaylandAccessPermissions.hpp"

#include "platform/DesktopSession.hpp"

namespace {
bool offered() { return waylandRemoteDesktop() != WaylandRemoteDesktop::none; }
}  // namespace

bool WaylandAccessPermissions::screenCaptureGranted() { return offered(); }
bool WaylandAccessPermissions::inputInjectionGranted() { return waylandLack() == DesktopLack::nothing; }
bool WaylandAccessPermissions::desktopCannotBeShared() { return !offered(); }
DesktopLack WaylandAccessPermissions::desktopLack() { return waylandLack(); }

// With no interface found, the answer is still mutter.
DesktopBackend WaylandAccessPermissions::desktopBackend() {
  switch (waylandRemoteDesktop()) {
    case WaylandRemoteDesktop::wlroots: return DesktopBackend::wlroots;
    case WaylandRemoteDesktop::portal: return DesktopBackend::portal;
    case WaylandRemoteDesktop::mutter:
    case WaylandRemoteDesktop::none: break;  // mutter's interfaces are tried there (and found missing)
  }
  return DesktopBackend::mutter;
}
