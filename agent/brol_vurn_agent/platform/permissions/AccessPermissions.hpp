#pragma once
// What the host needs of the desktop session: reading the screen and injecting input.
// Both are checked without asking.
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
};
