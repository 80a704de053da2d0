#pragma once
// Input into a Wayland desktop through a remote-desktop session of its compositor (mutter's
// own interface or the desktop portal's): keys by evdev key code (the desktop's layout
// applies) or by keysym (the key that types it there), the pointer at absolute
// positions in the pixels of the session's stream, buttons and wheel steps. Each call is
// false once the session is gone (the compositor ended it or went away).
#include <cstdint>

class RemoteInputSession {
 public:
  virtual ~RemoteInputSession() = default;
  virtual bool keycode(uint32_t evdev, bool down) = 0;
  virtual bool keysym(uint32_t keysym, bool down) = 0;
  virtual bool pointerAbsolute(double x, double y) = 0;
  // Linux button codes (BTN_LEFT 0x110 ...).
  virtual bool pointerButton(int32_t button, bool down) = 0;
  // axis 0 vertical, 1 horizontal; steps of one wheel click.
  virtual bool pointerAxisDiscrete(uint32_t axis, int32_t steps) = 0;
};
