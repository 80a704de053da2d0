#include "platform/permissions/WaylandAccessPermissions.hpp"

#include "platform/DesktopSession.hpp"

namespace {
bool offered() { return waylandRemoteDesktop() != WaylandRemoteDesktop::none; }
}  // namespace

bool WaylandAccessPermissions::screenCaptureGranted() { return offered(); }
bool WaylandAccessPermissions::inputInjectionGranted() { return offered(); }
bool WaylandAccessPermissions::desktopCannotBeShared() { return !offered(); }
