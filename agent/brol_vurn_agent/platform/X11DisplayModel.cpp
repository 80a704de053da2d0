/*
 * Reads the monitors of an X screen through RandR and keeps one X connection open for doing so
 * repeatedly. open() prepares Xlib for the whole process before it connects, and content() takes a
 * lock around each read of the shared connection. readMonitors() holds no state, so other code can
 * run it on a connection of its own.
 */
#include "platform/X11DisplayModel.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <brolvane/common/log.hpp>

namespace {
// Xlib's default handler ends the process on a protocol error; this one logs it and returns, so a
// failed request does not stop the agent.
int reportXError(Display* display, XErrorEvent* event) {
  char text[256] = {0};
  XGetErrorText(display, event->error_code, text, sizeof text);
  brolvane::common::log::debug("x11", "X error {} ({}) on request {}.{}", static_cast<int>(event->error_code), text,
                               static_cast<int>(event->request_code), static_cast<int>(event->minor_code));
  return 0;
}
}  // namespace

void initX11() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come before other Xlib calls, so code that opens a display calls initX11() first.
    XInitThreads();
    XSetErrorHandler(reportXError);
  });
}

std::expected<ShareableContent, std::string> readMonitors(Display* display) {
  int major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5: 1.4 is refused, 1.5 and 2.0 pass.
  if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return std::unexpected(std::string("RandR 1.5 is not available"));
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return std::unexpected(std::string("cannot read the RandR monitors"));
  ShareableContent content;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    CaptureDisplay d;
    // The id is the atom of the monitor's name, so a later read finds the same monitor by it.
    d.id = static_cast<uint32_t>(m.name);
    if (char* n = XGetAtomName(display, m.name)) {
      d.name = n;
      XFree(n);
    }
    d.x = m.x;
    d.y = m.y;
    d.width = m.width;
    d.height = m.height;
    if (m.primary && content.mainDisplayID == 0) content.mainDisplayID = d.id;
    content.displays.push_back(std::move(d));
  }
  XRRFreeMonitors(monitors);
  // Zero stands for "none yet", as no atom has that value. Without a primary monitor the first in
  // the list becomes the main one.
  if (content.mainDisplayID == 0 && !content.displays.empty()) content.mainDisplayID = content.displays.front().id;
  return content;
}

std::expected<std::shared_ptr<X11DisplayModel>, std::string> X11DisplayModel::open(const std::string& displayName) {
  initX11();
  Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!d) return std::unexpected("cannot open X display " + displayName);
  std::shared_ptr<X11DisplayModel> model(new X11DisplayModel());
  model->display_ = d;
  model->name_ = DisplayString(d);
  return model;
}

X11DisplayModel::~X11DisplayModel() {
  if (display_) XCloseDisplay(display_);
}

std::expected<ShareableContent, std::string> X11DisplayModel::content() {
  std::lock_guard lock(mutex_);
  return readMonitors(display_);
}
