/*
 * Tests each permission on a display connection opened for that one question and closed again, so
 * no result is cached.
 */
#include "platform/permissions/X11AccessPermissions.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11/X11DisplayModel.hpp"

namespace {
// A display that cannot be opened counts as not granted.
template <class F>
bool withDisplay(const std::string& name, F&& check) {
  Display* d = openX11Display(name);
  if (!d) return false;
  const bool ok = check(d);
  XCloseDisplay(d);
  return ok;
}
}  // namespace

bool X11AccessPermissions::screenCaptureGranted() {
  return withDisplay(display_, [](Display* d) {
    // One pixel is enough to show that the root window can be read.
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    return true;
  });
}

bool X11AccessPermissions::inputInjectionGranted() {
  return withDisplay(display_, [](Display* d) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(d, "XTEST", &opcode, &event, &error) == True;
  });
}
