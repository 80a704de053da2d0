#pragma once
// What the host needs of the desktop session: reading the screen and injecting input.
// Both are checked without asking.
#include <memory>

// What a desktop lacks of what a host serves, where no permission would give it: nothing;
// control only (its compositor casts the screen but takes no input: viewers watch and
// control nothing); or the picture too: no remote-desktop interfaces at all, or a desktop
// portal without its screen-cast portal (with its remote-desktop one, or without).
enum class DesktopLack { nothing, control, everything, portalScreenCast, portalScreenCastAndControl };

// What a host serves the desktop through: the X server, mutter's remote-desktop
// interfaces (GNOME), a wlroots compositor's own protocols, or the desktop portal.
enum class DesktopBackend { x11, mutter, wlroots, portal };

class AccessPermissions {
 public:
  virtual ~AccessPermissions() = default;
  virtual bool screenCaptureGranted() = 0;
  virtual bool inputInjectionGranted() = 0;
  // Asks the system for screen capture where it has such a question; nothing on X11.
  virtual void requestScreenCapture() {}
  // True where no permission would help: a Wayland desktop whose compositor offers no
  // remote-desktop interfaces.
  virtual bool desktopCannotBeShared() { return false; }
  virtual DesktopLack desktopLack() { return DesktopLack::nothing; }
  // What the desktop is served through (where it can be served at all).
  virtual DesktopBackend desktopBackend() { return DesktopBackend::x11; }
};

// The host's permissions in this session: the X server's on X11, the compositor's
// interfaces on Wayland.
std::shared_ptr<AccessPermissions> desktopAccessPermissions();
