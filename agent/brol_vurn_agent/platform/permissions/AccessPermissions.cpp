/*
 * Picks the permissions object for the session: Wayland gets its own, and every other session kind
 * is treated as X11.
 */
#include "platform/permissions/AccessPermissions.hpp"

#include "platform/DesktopSession.hpp"
#include "platform/permissions/WaylandAccessPermissions.hpp"
#include "platform/permissions/X11AccessPermissions.hpp"

std::shared_ptr<AccessPermissions> desktopAccessPermissions() {
  if (desktopSessionKind() == DesktopSessionKind::wayland) return std::make_shared<WaylandAccessPermissions>();
  return std::make_shared<X11AccessPermissions>();
}
