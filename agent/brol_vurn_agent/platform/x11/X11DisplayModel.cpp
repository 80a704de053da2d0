#include "platform/x11/X11DisplayModel.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <utility>
#include <brolvane/common/log.hpp>

#include "runtime/AgentCore.hpp"

namespace {
std::mutex trapMutex;
std::map<Display*, int> trapped;  // first error code of each trapped connection

int reportXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(trapMutex);
    if (auto it = trapped.find(display); it != trapped.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  char text[256] = {0};
  XGetErrorText(display, event->error_code, text, sizeof text);
  brolvane::common::log::debug("x11", "X error {} ({}) on request {}.{}", static_cast<int>(event->error_code), text,
                               static_cast<int>(event->request_code), static_cast<int>(event->minor_code));
  return 0;
}

// The server is gone, so every connection of the process is. The default handlers (Xlib's
// and Qt's) call exit(), which runs the static destructors while the capture, input and
// clipboard threads are still inside Xlib, and each of those threads meets the same end
// and calls exit() again: the process ends here instead, at once and with status 1. The
// viewers of the desktop are told first that its sharing ends, rather than being left to
// find the host silent.
int endOnLostServer(Display*) {
  static constexpr char kLine[] = "brol-vurn: the connection to the X server broke; ending\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  AgentCore::endSessionsForProcessEnd();
  ::_exit(1);
}
}  // namespace

void initX11() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(reportXError);
  });
}

Display* openX11Display(const std::string& name) {
  initX11();
  // Set again for each connection: a toolkit that opened its own display meanwhile has
  // put its handler in place of this one.
  XSetIOErrorHandler(endOnLostServer);
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  static std::once_flag genericEvents;
  std::call_once(genericEvents, [d] {
    int event = 0, error = 0;
    XGEQueryExtension(d, &event, &error);
  });
  return d;
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);  // earlier requests' errors are not this trap's
  std::lock_guard lock(trapMutex);
  trapped[display_] = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  trapped.erase(display_);
}

int X11ErrorTrap::check() {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  return std::exchange(trapped[display_], 0);
}

std::expected<ShareableContent, std::string> readMonitors(Display* display) {
  int major = 0, minor = 0;
  if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return std::unexpected(std::string("RandR 1.5 is not available"));
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!monitors) return std::unexpected(std::string("cannot read the RandR monitors"));
  ShareableContent content;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    CaptureDisplay d;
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
  if (content.mainDisplayID == 0 && !content.displays.empty()) content.mainDisplayID = content.displays.front().id;
  return content;
}

std::expected<std::shared_ptr<X11DisplayModel>, std::string> X11DisplayModel::open(const std::string& displayName) {
  Display* d = openX11Display(displayName);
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
