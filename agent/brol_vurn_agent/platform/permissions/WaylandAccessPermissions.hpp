#pragma once
// The host's permissions on a Wayland desktop: screen capture and input injection are
// the compositor's remote-desktop interfaces (mutter's or the desktop portal's) being on
// the session bus; the portal asks its user itself when the session starts. Without them no
// permission can be given: the session cannot be served at all. Input is not granted
// where the compositor casts the screen but takes no input.
#include "platform/permissions/AccessPermissions.hpp"

class WaylandAccessPermissions final : public AccessPermissions {
 public:
  bool screenCaptureGranted() override;
  bool inputInjectionGranted() override;
  bool desktopCannotBeShared() override;
  DesktopLack desktopLack() override;
  DesktopBackend desktopBackend() override;
};
