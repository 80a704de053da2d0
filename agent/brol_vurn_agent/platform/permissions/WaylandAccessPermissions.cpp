#include "platform/permissions/WaylandAccessPermissions.hpp"

#include "platform/DesktopSession.hpp"

bool WaylandAccessPermissions::screenCaptureGranted() { return mutterRemoteDesktopOffered(); }
bool WaylandAccessPermissions::inputInjectionGranted() { return mutterRemoteDesktopOffered(); }
bool WaylandAccessPermissions::desktopCannotBeShared() { return !mutterRemoteDesktopOffered(); }
