/*
 * Adds a software-only monitor to an X screen by enlarging the screen and registering an RandR
 * monitor over the new strip, and undoes both on destruction. Creation first clears monitors left
 * by dead processes, then measures the screen, checks the limits, widens it and only then sets the
 * monitor, stepping back if the server refuses. The object keeps the X connection and the pixel
 * density measured at the start, which the destructor needs for removal and shrinking. One
 * process-wide mutex covers each measure-and-resize sequence.
 */
#include "platform/x11/X11VirtualDisplay.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/x11/X11DisplayModel.hpp"

const char* const X11VirtualDisplay::kUnsupported = "此 X 服务器无法添加显示器（需要 RandR 1.5 和可扩大的屏幕）";
const char* const X11VirtualDisplay::kWidenRefused = "XRRSetScreenSize 失败";
const char* const X11VirtualDisplay::kBadSize = "显示器尺寸超出屏幕范围（XRRGetScreenSizeRange）";
const char* const X11VirtualDisplay::kRefused = "XRRSetMonitor 被 X 服务器拒绝";

namespace {
// removeOrphans() recognises monitors by this prefix, trailing space included, and expects the pid
// right after it, so it must stay in step with the name built in create().
constexpr std::string_view kNamePrefix = "Brolvane Vurn ";
// Creations and removals of this process one at a time: each reads the screen's size
// and changes it.
std::mutex screenMutex;
std::atomic<unsigned> counter{0};

struct ScreenFacts {
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
};

bool haveRandR15(Display* d) {
  int major = 0, minor = 0;
  return XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// The screen's current size (the connection's own record of it may be stale) and range.
std::optional<ScreenFacts> screenFacts(Display* d) {
  // XGetGeometry asks the server, so a resize made through another connection is seen too.
  ScreenFacts f;
  Window root = DefaultRootWindow(d), parent;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(d, root, &parent, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
  f.width = static_cast<int>(w);
  f.height = static_cast<int>(h);
  if (!XRRGetScreenSizeRange(d, root, &f.minWidth, &f.minHeight, &f.maxWidth, &f.maxHeight)) return std::nullopt;
  return f;
}

bool canGrow(Display* d) {
  if (!haveRandR15(d)) return false;
  auto f = screenFacts(d);
  // One growable dimension is enough here, so create() still checks both: a 1920x1080 screen with
  // a maximum of 1920x2160 passes this test, yet cannot be widened.
  return f && (f->maxWidth > f->width || f->maxHeight > f->height);
}

// Millimetres per pixel of the screen as the server described it at connection time.
struct Density {
  double mmPerPxX = 25.4 / 96, mmPerPxY = 25.4 / 96;
};
Density densityOf(Display* d) {
  const int s = DefaultScreen(d);
  Density k;
  if (DisplayWidth(d, s) > 0 && DisplayWidthMM(d, s) > 0)
    k.mmPerPxX = static_cast<double>(DisplayWidthMM(d, s)) / DisplayWidth(d, s);
  if (DisplayHeight(d, s) > 0 && DisplayHeightMM(d, s) > 0)
    k.mmPerPxY = static_cast<double>(DisplayHeightMM(d, s)) / DisplayHeight(d, s);
  return k;
}

// Scales the millimetres with the pixels so that the screen's density stays put: at 508 mm for
// 1920 px, a width of 3200 px is sent as 847 mm. Success needs both no X error and a fresh reading
// that shows the requested size.
bool setScreenSize(Display* d, int width, int height, const Density& k) {
  X11ErrorTrap trap(d);
  XRRSetScreenSize(d, DefaultRootWindow(d), width, height, std::max(1, static_cast<int>(std::lround(width * k.mmPerPxX))),
                   std::max(1, static_cast<int>(std::lround(height * k.mmPerPxY))));
  if (trap.check() != 0) return false;
  auto now = screenFacts(d);
  return now && now->width == width && now->height == height;
}

// Shrinks the screen to the bounding box of the monitors it still shows.
void shrinkToMonitors(Display* d, const Density& k) {
  auto f = screenFacts(d);
  if (!f) return;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  if (!monitors) return;
  int right = 0, bottom = 0;
  for (int i = 0; i < count; ++i) {
    right = std::max(right, monitors[i].x + monitors[i].width);
    bottom = std::max(bottom, monitors[i].y + monitors[i].height);
  }
  XRRFreeMonitors(monitors);
  // With no monitor left the bounding box is empty, and going on would shrink the screen to its
  // minimum.
  if (count == 0) return;
  // The upper bound is the current size, so this step never enlarges the screen, even if a monitor
  // reaches past its edge.
  const int width = std::clamp(right, f->minWidth, f->width);
  const int height = std::clamp(bottom, f->minHeight, f->height);
  if (width != f->width || height != f->height) setScreenSize(d, width, height, k);
}

// Removes our monitors whose process is gone; true when any was removed.
bool removeOrphans(Display* d) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
  if (!monitors) return false;
  bool removed = false;
  for (int i = 0; i < count; ++i) {
    char* raw = XGetAtomName(d, monitors[i].name);
    if (!raw) continue;
    const std::string name = raw;
    XFree(raw);
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    const char* digits = name.c_str() + kNamePrefix.size();
    char* end = nullptr;
    // strtol reports overflow only through errno and leaves it untouched on success, so an older
    // value must be cleared first.
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    // "Brolvane Vurn 4312-2" gives 4312. Zero and negative numbers are refused because kill()
    // would take them as process groups.
    if (errno != 0 || end == digits || *end != '-' || pid <= 0) continue;
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM for another user's process,
    // means the process may exist, so its monitor stays.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    X11ErrorTrap trap(d);
    XRRDeleteMonitor(d, DefaultRootWindow(d), monitors[i].name);
    removed = trap.check() == 0 || removed;
  }
  XRRFreeMonitors(monitors);
  return removed;
}

bool listed(Display* d, Atom name) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
  if (!monitors) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = monitors[i].name == name;
  XRRFreeMonitors(monitors);
  return found;
}
}  // namespace

// Owning the connection here closes it on each early return of create() as well as with the
// finished object.
struct X11VirtualDisplay::Connection {
  Display* display = nullptr;
  Density density;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

X11VirtualDisplay::Support X11VirtualDisplay::support(const std::string& displayName) {
  Display* d = openX11Display(displayName);
  if (!d) return Support::noDisplay;
  const Support answer = !haveRandR15(d) ? Support::noRandR15 : canGrow(d) ? Support::supported : Support::fixedScreen;
  XCloseDisplay(d);
  return answer;
}

bool X11VirtualDisplay::isSupported(const std::string& displayName) { return support(displayName) == Support::supported; }

std::expected<std::unique_ptr<X11VirtualDisplay>, X11VirtualDisplay::CreationError> X11VirtualDisplay::create(
    int widthPx, int heightPx, bool hiDPI, const std::string& displayName) {
  auto fail = [](const char* text) { return std::unexpected(CreationError{text}); };
  auto connection = std::make_unique<Connection>();
  connection->display = openX11Display(displayName);
  Display* d = connection->display;
  if (!d || !canGrow(d)) return fail(kUnsupported);
  connection->density = densityOf(d);
  const Density& k = connection->density;

  std::lock_guard lock(screenMutex);
  // Done before the screen is measured, so that the width of dead monitors is not built upon.
  if (removeOrphans(d)) shrinkToMonitors(d, k);
  auto before = screenFacts(d);
  if (!before) return fail(kUnsupported);
  // Checked before anything reaches the server.
  const int64_t wide = int64_t{before->width} + widthPx;
  const int high = std::max(before->height, heightPx);
  if (widthPx < 1 || heightPx < 1 || wide > before->maxWidth || high > before->maxHeight) return fail(kBadSize);

  if (!setScreenSize(d, static_cast<int>(wide), high, k)) return fail(kWidenRefused);

  std::unique_ptr<X11VirtualDisplay> created(new X11VirtualDisplay());
  created->widthPx_ = widthPx;
  created->heightPx_ = heightPx;
  created->name_ = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const Atom name = XInternAtom(d, created->name_.c_str(), False);
  // A panel of 110 points per inch; a hiDPI panel has two pixels per point.
  const double scale = hiDPI ? 2.0 : 1.0;
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  monitor->name = name;
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = before->width;
  monitor->y = 0;
  monitor->width = widthPx;
  monitor->height = heightPx;
  // 1280 px become 296 mm, or 148 mm with hiDPI.
  monitor->mwidth = static_cast<int>(std::lround(widthPx / scale / 110.0 * 25.4));
  monitor->mheight = static_cast<int>(std::lround(heightPx / scale / 110.0 * 25.4));
  int error = 0;
  {
    X11ErrorTrap trap(d);
    XRRSetMonitor(d, DefaultRootWindow(d), monitor);
    error = trap.check();
  }
  XRRFreeMonitors(monitor);
  // The absence of an X error is not enough: the monitor must also appear in the server's list.
  // Otherwise it is deleted and the screen gets its earlier size back.
  if (error != 0 || !listed(d, name)) {
    {
      X11ErrorTrap trap(d);
      XRRDeleteMonitor(d, DefaultRootWindow(d), name);
    }
    setScreenSize(d, before->width, before->height, k);
    return fail(kRefused);
  }
  created->displayID_ = static_cast<uint32_t>(name);
  // Handed over last: until then the destructor returns at once, so a failed create() does not
  // lock screenMutex a second time while still holding it.
  created->display_ = std::move(connection);
  return created;
}

X11VirtualDisplay::~X11VirtualDisplay() {
  if (!display_ || !display_->display) return;
  Display* d = display_->display;
  std::lock_guard lock(screenMutex);
  {
    X11ErrorTrap trap(d);
    XRRDeleteMonitor(d, DefaultRootWindow(d), static_cast<Atom>(displayID_));
  }
  // Must follow the deletion, or our own monitor would still count towards the bounding box. The
  // connection closes after this body, when display_ is destroyed.
  shrinkToMonitors(d, display_->density);
}
