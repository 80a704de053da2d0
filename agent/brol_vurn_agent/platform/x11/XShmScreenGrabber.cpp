#include "platform/x11/XShmScreenGrabber.hpp"

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "media/PictureMemory.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {
constexpr auto kMonitorCheckEvery = std::chrono::milliseconds(500);  // between checks that the monitor is unchanged
// More changed rectangles than this between two pictures count as a change everywhere.
constexpr size_t kMaxChangedRects = 256;
// Changed rows closer than this are fetched in one request.
constexpr int kJoinRowsWithin = 32;
}

struct XShmScreenGrabber::Impl {
  Display* display = nullptr;
  CaptureDisplay target;
  // The captured rectangle, in pixels of the display (the whole display unless narrowed).
  int regionX = 0, regionY = 0, regionW = 0, regionH = 0;
  bool showsCursor = false;
  bool shmAvailable = false;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool useShm = false;
  bool shmAttached = false;
  XImage* plainImage = nullptr;  // without MIT-SHM
  bool haveDamage = false;
  int damageEventBase = 0;
  Damage damage = 0;
  XserverRegion damaged = 0;  // receives the damage taken off `damage`
  bool damageNotified = false;
  bool haveFixes = false;
  int fixesEventBase = 0;
  // News of what damage does not report, so that the capture can sleep until something
  // changes: the pointer's moves (XInput 2's raw motion, on the root window) and changes
  // of the monitors (RandR's).
  int inputOpcode = -1;  // XInput 2's, when the pointer's moves are reported
  bool haveRandr = false;
  int randrEventBase = 0;
  bool monitorsChanged = false;
  bool changed = true;
  // What changed in the region since the last picture (region coordinates); everything
  // when `allChanged`. `handedOut` holds the list the last picture reported.
  std::vector<PixelRect> changes, handedOut;
  bool allChanged = true;
  std::optional<PixelRect> lastCursor;  // where the last picture has the cursor drawn
  std::vector<std::pair<int, int>> bands;  // rows to fetch: [top, bottom)
  int lastPointerX = -1, lastPointerY = -1;
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
  std::string lost;  // why the display can no longer be captured

  ~Impl() {
    if (display) {
      if (damage) XDamageDestroy(display, damage);
      if (damaged) XFixesDestroyRegion(display, damaged);
    }
    releaseImage();
    if (plainImage) XDestroyImage(plainImage);
    if (display) XCloseDisplay(display);
  }

  void releaseImage() {
    if (shmAttached) {
      XShmDetach(display, &shm);
      XSync(display, False);
    }
    shmAttached = false;
    useShm = false;
    if (image) {
      image->data = nullptr;  // the segment is detached below
      XDestroyImage(image);
      image = nullptr;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = {};
  }

  // A shared-memory image of the region's size; without it grabs use plain GetImage.
  void allocateImage() {
    releaseImage();
    if (!shmAvailable) return;
    const int screen = DefaultScreen(display);
    image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr,
                            &shm, static_cast<unsigned>(regionW), static_cast<unsigned>(regionH));
    if (image && image->bits_per_pixel == 32) {
      shm.shmid =
          shmget(IPC_PRIVATE, PictureMemory::size(image->bytes_per_line, image->height), IPC_CREAT | 0600);
      if (shm.shmid >= 0) {
        shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
          shmAttached = XShmAttach(display, &shm);
          XSync(display, False);
        }
        shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        useShm = shmAttached;
      }
    }
    if (!useShm) releaseImage();
  }

  void noteChange(const PixelRect& r) {
    if (allChanged) return;
    if (changes.size() >= kMaxChangedRects) {
      allChanged = true;
      changes.clear();
      return;
    }
    changes.push_back(r);
  }

  // Takes the damage reported since the last look off the server and notes the part
  // inside the captured rectangle; whether there was any.
  bool damageInRegion() {
    const int left = target.x + regionX, top = target.y + regionY;
    XDamageSubtract(display, damage, None, damaged);
    int count = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(display, damaged, &count, &bounds);
    bool touched = false;
    for (int i = 0; i < count; ++i) {
      const XRectangle& r = rects[i];
      const int x0 = std::max<int>(r.x, left), y0 = std::max<int>(r.y, top);
      const int x1 = std::min<int>(r.x + r.width, left + regionW), y1 = std::min<int>(r.y + r.height, top + regionH);
      if (x0 >= x1 || y0 >= y1) continue;
      touched = true;
      noteChange({x0 - left, y0 - top, x1 - x0, y1 - y0});
    }
    if (rects) XFree(rects);
    return touched;
  }

  std::expected<void, std::string> checkMonitor() {
    auto content = readMonitors(display);
    if (!content) return std::unexpected(content.error());
    const CaptureDisplay* now = content->find(target.id);
    if (!now) return std::unexpected(std::string("display is gone"));
    if (now->x != target.x || now->y != target.y || now->width != target.width || now->height != target.height)
      return std::unexpected(std::string("display was reconfigured"));
    return {};
  }

  // Fetches into the shared image the rows of the region that changed (all of them
  // after a change everywhere); false when the server refused.
  bool fetchChangedRows(Window root, int x, int y) {
    if (allChanged) return XShmGetImage(display, root, image, x, y, AllPlanes);
    bands.clear();
    for (const PixelRect& r : changes) bands.emplace_back(r.y, r.y + r.height);
    std::sort(bands.begin(), bands.end());
    size_t merged = 0;
    for (const auto& band : bands) {
      if (merged > 0 && band.first <= bands[merged - 1].second + kJoinRowsWithin)
        bands[merged - 1].second = std::max(bands[merged - 1].second, band.second);
      else
        bands[merged++] = band;
    }
    bands.resize(merged);
    for (const auto& [top, bottom] : bands) {
      // The same segment, from the band's first row on: rows of equal width lie back to back.
      XImage part = *image;
      part.height = bottom - top;
      part.data = image->data + static_cast<ptrdiff_t>(top) * image->bytes_per_line;
      if (!XShmGetImage(display, root, &part, x, y + top, AllPlanes)) return false;
    }
    return true;
  }

  void drainEvents() {
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      if (haveDamage && ev.type == damageEventBase + XDamageNotify) damageNotified = true;
      if (haveFixes && ev.type == fixesEventBase + XFixesCursorNotify) changed = changed || showsCursor;
      if (haveRandr && (ev.type == randrEventBase + RRScreenChangeNotify || ev.type == randrEventBase + RRNotify))
        monitorsChanged = true;
      // XInput's raw motion needs no handling: the pointer is queried whenever the
      // picture is looked at.
    }
  }

  // Draws the cursor into the picture; where it went (clipped to the picture), if anywhere.
  std::optional<PixelRect> compositeCursor(uint8_t* pixels, int stride) {
    XFixesCursorImage* c = XFixesGetCursorImage(display);
    if (!c) return std::nullopt;
    const int left = c->x - c->xhot - target.x - regionX;
    const int top = c->y - c->yhot - target.y - regionY;
    const int x0 = std::max(left, 0), y0 = std::max(top, 0);
    const int x1 = std::min(left + static_cast<int>(c->width), regionW);
    const int y1 = std::min(top + static_cast<int>(c->height), regionH);
    std::optional<PixelRect> drawn;
    if (x0 < x1 && y0 < y1) drawn = PixelRect{x0, y0, x1 - x0, y1 - y0};
    for (int cy = 0; cy < c->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= regionH) continue;
      uint32_t* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * stride);
      for (int cx = 0; cx < c->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= regionW) continue;
        // Premultiplied ARGB, one per unsigned long.
        const auto argb = static_cast<uint32_t>(c->pixels[static_cast<size_t>(cy) * c->width + cx]);
        const uint32_t a = argb >> 24;
        if (a == 0) continue;
        const uint32_t dst = row[x];
        auto blend = [&](int shift) {
          const uint32_t s = (argb >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
          return std::min<uint32_t>(255, s + d * (255 - a) / 255) << shift;
        };
        row[x] = blend(16) | blend(8) | blend(0);
      }
    }
    XFree(c);
    return drawn;
  }
};

XShmScreenGrabber::XShmScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XShmScreenGrabber::~XShmScreenGrabber() = default;

std::expected<std::unique_ptr<XShmScreenGrabber>, std::string> XShmScreenGrabber::open(
    const std::string& displayName, const CaptureDisplay& target, bool showsCursor) {
  if (target.width <= 0 || target.height <= 0) return std::unexpected(std::string("display has no size"));
  auto impl = std::make_unique<Impl>();
  impl->display = openX11Display(displayName);
  if (!impl->display) return std::unexpected("cannot open X display " + displayName);
  impl->target = target;
  impl->regionW = target.width;
  impl->regionH = target.height;
  impl->showsCursor = showsCursor;
  Display* d = impl->display;
  const int screen = DefaultScreen(d);
  if (DefaultDepth(d, screen) < 24) return std::unexpected(std::string("screen depth below 24 bits"));

  impl->shmAvailable = XShmQueryExtension(d);
  impl->allocateImage();
  int error = 0;
  if (XFixesQueryExtension(d, &impl->fixesEventBase, &error)) {
    int major = 5, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    impl->haveFixes = major >= 2;
    if (impl->haveFixes && showsCursor) XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
  }
  if (impl->haveFixes && XDamageQueryExtension(d, &impl->damageEventBase, &error)) {
    int major = 1, minor = 1;
    XDamageQueryVersion(d, &major, &minor);
    impl->damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    impl->damaged = XFixesCreateRegion(d, nullptr, 0);
    impl->haveDamage = impl->damage != 0 && impl->damaged != 0;
    // A new damage object starts with the whole window damaged; the first grab takes
    // the picture anyway.
    if (impl->haveDamage) XDamageSubtract(d, impl->damage, None, None);
  }
  int event = 0;
  if (showsCursor && XQueryExtension(d, "XInputExtension", &impl->inputOpcode, &event, &error)) {
    int major = 2, minor = 0;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XIQueryVersion(d, &major, &minor) != Success || XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success)
      impl->inputOpcode = -1;
  } else {
    impl->inputOpcode = -1;
  }
  if (XRRQueryExtension(d, &impl->randrEventBase, &error)) {
    impl->haveRandr = true;
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  XSync(d, False);
  return std::unique_ptr<XShmScreenGrabber>(new XShmScreenGrabber(std::move(impl)));
}

bool XShmScreenGrabber::changedSinceLastGrab() {
  Impl& s = *impl_;
  if (!s.haveDamage) return true;
  s.drainEvents();
  if (s.damageNotified) {
    s.damageNotified = false;
    if (s.damageInRegion()) s.changed = true;
  }
  if (s.showsCursor) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (XQueryPointer(s.display, DefaultRootWindow(s.display), &root, &child, &rx, &ry, &wx, &wy, &mask) &&
        (rx != s.lastPointerX || ry != s.lastPointerY)) {
      s.lastPointerX = rx;
      s.lastPointerY = ry;
      s.changed = true;
    }
  }
  // When the monitors changed, and once in a while, make sure the display is still there
  // as it was; a lost display is reported by the next grab.
  if (const auto now = std::chrono::steady_clock::now(); s.monitorsChanged || now - s.lastCheck >= kMonitorCheckEvery) {
    s.lastCheck = now;
    s.monitorsChanged = false;
    if (auto ok = s.checkMonitor(); !ok) {
      s.lost = ok.error();
      return true;
    }
  }
  return s.changed;
}

void XShmScreenGrabber::refreshAll() {
  impl_->allChanged = true;
  impl_->changes.clear();
}

// The connection's events tell of every change once damage is reported, and the pointer's
// moves where the pointer is drawn in.
int XShmScreenGrabber::changeDescriptor() {
  const Impl& s = *impl_;
  return s.haveDamage && (!s.showsCursor || s.inputOpcode >= 0) ? ConnectionNumber(s.display) : -1;
}

bool XShmScreenGrabber::changeNewsWaiting() {
  return impl_->haveDamage && XEventsQueued(impl_->display, QueuedAlready) > 0;
}

std::expected<ScreenGrabber::Frame, std::string> XShmScreenGrabber::grab() {
  Impl& s = *impl_;
  if (!s.lost.empty()) return std::unexpected(s.lost);
  // Damage is taken off where it is looked at: what happens from here on is the next
  // change. Damage up to the image request is taken now, so that every pixel that
  // changed before the picture is in this picture's list or an earlier one.
  s.changed = false;
  if (s.haveDamage) {
    s.drainEvents();
    s.damageNotified = false;
    s.damageInRegion();
  } else {
    s.allChanged = true;
  }
  // The cursor is drawn by us: where it was in the last picture changed too.
  if (s.lastCursor) s.noteChange(*s.lastCursor);
  s.lastCursor.reset();
  Window root = DefaultRootWindow(s.display);
  const int x = s.target.x + s.regionX, y = s.target.y + s.regionY;
  XImage* image = nullptr;
  if (s.useShm) {
    // The shared image keeps the last picture: only the rows that changed are fetched.
    if (!s.fetchChangedRows(root, x, y)) {
      s.allChanged = true;  // the image may be half updated: all of it next time
      return std::unexpected(std::string("XShmGetImage failed"));
    }
    image = s.image;
  } else {
    if (s.plainImage) XDestroyImage(s.plainImage);
    s.plainImage = XGetImage(s.display, root, x, y, static_cast<unsigned>(s.regionW),
                             static_cast<unsigned>(s.regionH), AllPlanes, ZPixmap);
    if (!s.plainImage || s.plainImage->bits_per_pixel != 32) return std::unexpected(std::string("XGetImage failed"));
    image = s.plainImage;
  }
  auto* pixels = reinterpret_cast<uint8_t*>(image->data);
  if (s.showsCursor && s.haveFixes) s.lastCursor = s.compositeCursor(pixels, image->bytes_per_line);
  if (s.lastCursor) s.noteChange(*s.lastCursor);
  Frame frame{pixels, image->bytes_per_line, image->width, image->height};
  frame.allChanged = s.allChanged;
  s.handedOut.swap(s.changes);
  s.changes.clear();
  s.allChanged = false;
  if (!frame.allChanged) frame.changed = s.handedOut;
  return frame;
}

std::expected<void, std::string> XShmScreenGrabber::setRegion(int x, int y, int width, int height) {
  Impl& s = *impl_;
  if (width < 1 || height < 1 || x < 0 || y < 0 || x > s.target.width - width || y > s.target.height - height)
    return std::unexpected(std::string("region outside the display"));
  const bool resized = width != s.regionW || height != s.regionH;
  s.regionX = x;
  s.regionY = y;
  s.regionW = width;
  s.regionH = height;
  if (resized) s.allocateImage();
  s.changed = true;
  s.allChanged = true;
  s.changes.clear();
  s.lastCursor.reset();
  return {};
}

ScreenGrabberFactory xshmGrabberFactory(std::string displayName) {
  return [displayName](const CaptureDisplay& display,
                       bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto g = XShmScreenGrabber::open(displayName, display, showsCursor);
    if (!g) return std::unexpected(g.error());
    return std::unique_ptr<ScreenGrabber>(std::move(*g));
  };
}
