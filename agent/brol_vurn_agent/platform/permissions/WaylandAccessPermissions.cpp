#include "platform/permissions/WaylandAccessPermissions.hpp"

#include "platform/DesktopSession.hpp"

namespace {
bool offered() { return waylandRemoteDesktop() != WaylandRemoteDesktop::none; }
}  // namespace

bool WaylandAccessPermissions::screenCaptureGranted() { return offered(); }
bool WaylandAccessPermissions::inputInjectionGranted() { return waylandLack() == DesktopLack::nothing; }
bool WaylandAccessPermissions::desktopCannotBeShared() { return !offered(); }
DesktopLack WaylandAccessPermissions::desktopLack() { return waylandLack(); }
