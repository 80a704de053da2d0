/*
 * Captures one monitor's rectangle from the X root window over a connection of its own, through
 * shared memory where possible and XGetImage otherwise. The caller asks changedSinceLastGrab()
 * whether a new frame is worthwhile, then calls grab(), which resets the change state, reads the
 * pixels and blends in the cursor if wanted. A monitor that vanishes or changes its geometry is
 * noticed in the first call and reported as an error by the second.
 */
#include "platform/XShmScreenGrabber.hpp"

#include <chrono>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/X11DisplayModel.hpp"

namespace {
constexpr auto kMonitorCheckEvery = std::chrono::milliseconds(500);  // between checks that the monitor is unchanged
}

struct XShmScreenGrabber::Impl {
  Display* display = nullptr;
  CaptureDisplay target;
  bool showsCursor = false;
  // Set only while shared memory is in use; its pixel data is the segment in `shm`, not memory of
  // its own.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool useShm = false;
  bool shmAttached = false;
  XImage* plainImage = nullptr;  // without MIT-SHM
  bool haveDamage = false;
  int damageEventBase = 0;
  Damage damage = 0;
  bool haveFixes = false;
  int fixesEventBase = 0;
  // Starts true so that the first frame is taken without waiting for damage.
  bool changed = true;
  int lastPointerX = -1, lastPointerY = -1;
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
  std::string lost;  // why the display can no longer be captured

  // Server-side objects go first, while the connection is open, and XSync makes sure the server
  // has let go of the segment. Destroying the shared image frees only its structure, so the memory
  // is detached separately; plainImage takes its pixels with it.
  ~Impl() {
    if (display) {
      if (damage) XDamageDestroy(display, damage);
      if (shmAttached) XShmDetach(display, &shm);
      XSync(display, False);
    }
    if (image) XDestroyImage(image);
    if (plainImage) XDestroyImage(plainImage);
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (display) XCloseDisplay(display);
  }

  std::expected<void, std::string> checkMonitor() {
    auto content = readMonitors(display);
    if (!content) return std::unexpected(content.error());
    const CaptureDisplay* now = content->find(target.id);
    if (!now) return std::unexpected(std::string("display is gone"));
    // The image size and the capture offset were fixed in open(), so any move or resize ends this
    // grabber. A change from 1920x1080 to 2560x1440, for instance, gives "display was
    // reconfigured", and a new grabber is needed.
    if (now->x != target.x || now->y != target.y || now->width != target.width || now->height != target.height)
      return std::unexpected(std::string("display was reconfigured"));
    return {};
  }

  void drainEvents() {
    // XPending keeps this from blocking: XNextEvent is called only when an event is already
    // queued.
    while (XPending(display) > 0) {
      XEvent ev;
      XNextEvent(display, &ev);
      if (haveDamage && ev.type == damageEventBase + XDamageNotify) changed = true;
      // A new cursor shape matters only if the cursor is drawn. The `changed ||` keeps a change
      // that an earlier event has already recorded.
      if (haveFixes && ev.type == fixesEventBase + XFixesCursorNotify) changed = changed || showsCursor;
    }
  }

  // Draws the cursor into a captured frame with 32-bit pixels. Parts outside the monitor are
  // skipped, so a cursor on another monitor leaves the frame untouched.
  void compositeCursor(uint8_t* pixels, int stride) {
    XFixesCursorImage* c = XFixesGetCursorImage(display);
    if (!c) return;
    // From root coordinates to the frame's: with the pointer at x 1930, a hotspot of 4 and a
    // monitor starting at 1920, the cursor image begins at column 6. The result can be negative at
    // the left or top edge.
    const int left = c->x - c->xhot - target.x;
    const int top = c->y - c->yhot - target.y;
    for (int cy = 0; cy < c->height; ++cy) {
      const int y = top + cy;
      if (y < 0 || y >= target.height) continue;
      uint32_t* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * stride);
      for (int cx = 0; cx < c->width; ++cx) {
        const int x = left + cx;
        if (x < 0 || x >= target.width) continue;
        // Premultiplied ARGB, one per unsigned long.
        const auto argb = static_cast<uint32_t>(c->pixels[static_cast<size_t>(cy) * c->width + cx]);
        const uint32_t a = argb >> 24;
        if (a == 0) continue;
        const uint32_t dst = row[x];
        auto blend = [&](int shift) {
          const uint32_t s = (argb >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
          // The source is already multiplied by its alpha, so only the old pixel is scaled. With s
          // = 100, alpha 128 and d = 200: 100 + 200 * 127 / 255 = 199. The cap at 255 keeps a
          // channel from spilling into the next one.
          return std::min<uint32_t>(255, s + d * (255 - a) / 255) << shift;
        };
        row[x] = blend(16) | blend(8) | blend(0);
      }
    }
    XFree(c);
  }
};

XShmScreenGrabber::XShmScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XShmScreenGrabber::~XShmScreenGrabber() = default;

std::expected<std::unique_ptr<XShmScreenGrabber>, std::string> XShmScreenGrabber::open(
    const std::string& displayName, const CaptureDisplay& target, bool showsCursor) {
  initX11();
  if (target.width <= 0 || target.height <= 0) return std::unexpected(std::string("display has no size"));
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!impl->display) return std::unexpected("cannot open X display " + displayName);
  impl->target = target;
  impl->showsCursor = showsCursor;
  Display* d = impl->display;
  const int screen = DefaultScreen(d);
  if (DefaultDepth(d, screen) < 24) return std::unexpected(std::string("screen depth below 24 bits"));

  if (XShmQueryExtension(d)) {
    impl->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &impl->shm,
                                  target.width, target.height);
    // The cursor blending treats each pixel as a 32-bit word, so other layouts are not accepted
    // here; grab() makes the same demand of XGetImage.
    if (impl->image && impl->image->bits_per_pixel == 32) {
      impl->shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(impl->image->bytes_per_line) * impl->image->height,
                               IPC_CREAT | 0600);
      if (impl->shm.shmid >= 0) {
        impl->shm.shmaddr = impl->image->data = static_cast<char*>(shmat(impl->shm.shmid, nullptr, 0));
        impl->shm.readOnly = False;
        if (impl->shm.shmaddr != reinterpret_cast<char*>(-1)) {
          impl->shmAttached = XShmAttach(d, &impl->shm);
          // The server must have handled the attach before the segment is marked for removal
          // below, as it may be unable to attach afterwards.
          XSync(d, False);
        }
        shmctl(impl->shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        impl->useShm = impl->shmAttached;
      }
    }
    // Falls back to XGetImage. A failed shmat leaves -1 as the address, which is cleared so that
    // nothing later takes it for memory; a segment that did get mapped is detached by ~Impl.
    if (!impl->useShm && impl->image) {
      if (impl->image->data == reinterpret_cast<char*>(-1)) impl->image->data = nullptr;
      XDestroyImage(impl->image);
      impl->image = nullptr;
      if (impl->shm.shmaddr == reinterpret_cast<char*>(-1)) impl->shm.shmaddr = nullptr;
    }
  }
  int error = 0;
  if (XDamageQueryExtension(d, &impl->damageEventBase, &error)) {
    // ReportNonEmpty sends an event only when the damage goes from empty to non-empty, so grab()
    // has to empty it before another can arrive.
    impl->damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    impl->haveDamage = impl->damage != 0;
  }
  if (XFixesQueryExtension(d, &impl->fixesEventBase, &error)) {
    impl->haveFixes = true;
    if (showsCursor) XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
  }
  XSync(d, False);
  return std::unique_ptr<XShmScreenGrabber>(new XShmScreenGrabber(std::move(impl)));
}

bool XShmScreenGrabber::changedSinceLastGrab() {
  Impl& s = *impl_;
  // Without XDamage there is nothing to judge by, so each call asks for a new frame.
  if (!s.haveDamage) return true;
  s.drainEvents();
  if (s.showsCursor) {
    // Moving the pointer causes neither damage nor a cursor-shape event, so its position is polled
    // and compared.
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
  // Once in a while make sure the display is still there as it was; a lost display
  // is reported by the next grab.
  if (const auto now = std::chrono::steady_clock::now(); now - s.lastCheck >= kMonitorCheckEvery) {
    s.lastCheck = now;
    if (auto ok = s.checkMonitor(); !ok) {
      s.lost = ok.error();
      return true;
    }
  }
  return s.changed;
}

std::expected<ScreenGrabber::Frame, std::string> XShmScreenGrabber::grab() {
  Impl& s = *impl_;
  // Never cleared once set: further grabs repeat the same error.
  if (!s.lost.empty()) return std::unexpected(s.lost);
  if (s.haveDamage) {
    // Done before the pixels are read. Drawing that happens during the read then raises new damage
    // and leads to another frame, whereas emptying it afterwards could lose that change.
    XDamageSubtract(s.display, s.damage, None, None);
    s.changed = false;
  }
  Window root = DefaultRootWindow(s.display);
  XImage* image = nullptr;
  if (s.useShm) {
    if (!XShmGetImage(s.display, root, s.image, s.target.x, s.target.y, AllPlanes))
      return std::unexpected(std::string("XShmGetImage failed"));
    image = s.image;
  } else {
    if (s.plainImage) XDestroyImage(s.plainImage);
    s.plainImage = XGetImage(s.display, root, s.target.x, s.target.y, static_cast<unsigned>(s.target.width),
                             static_cast<unsigned>(s.target.height), AllPlanes, ZPixmap);
    if (!s.plainImage || s.plainImage->bits_per_pixel != 32) return std::unexpected(std::string("XGetImage failed"));
    image = s.plainImage;
  }
  auto* pixels = reinterpret_cast<uint8_t*>(image->data);
  // Blended straight into the capture buffer; the next grab replaces the whole image, so old
  // cursors do not pile up.
  if (s.showsCursor && s.haveFixes) s.compositeCursor(pixels, image->bytes_per_line);
  // The frame points into the grabber's own image. It is valid only until the next grab(), which
  // overwrites or frees it, or until the grabber is destroyed.
  return Frame{pixels, image->bytes_per_line, image->width, image->height};
}

// Each grabber made here opens its own X connection, so grabbers do not share events or damage
// state.
ScreenGrabberFactory xshmGrabberFactory(std::string displayName) {
  return [displayName](const CaptureDisplay& display,
                       bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto g = XShmScreenGrabber::open(displayName, display, showsCursor);
    if (!g) return std::unexpected(g.error());
    return std::unique_ptr<ScreenGrabber>(std::move(*g));
  };
}
