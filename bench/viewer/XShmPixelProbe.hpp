#pragma once
// Reads single pixels of an X server's root window through XShm, as the viewer
// benchmarks see what a window presents. Include it after any Qt header: Xlib's macros
// clash with Qt's names.
#include <QRect>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

class XShmPixelProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit XShmPixelProbe(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_ || !XShmQueryExtension(d_)) {
      std::fprintf(stderr, "no XShm on %s\n", display.c_str());
      std::exit(1);
    }
    image_ = XShmCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, nullptr, &shm_, 4, 4);
    shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(d_, &shm_);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  ~XShmPixelProbe() {
    XShmDetach(d_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(d_);
  }
  XShmPixelProbe(const XShmPixelProbe&) = delete;
  XShmPixelProbe& operator=(const XShmPixelProbe&) = delete;

  // The place of the viewable top-level window named `name`.
  std::optional<QRect> windowNamed(const char* name) {
    Window root = DefaultRootWindow(d_), parent, *children = nullptr;
    unsigned count = 0;
    std::optional<QRect> found;
    if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* title = nullptr;
      XWindowAttributes a;
      if (XFetchName(d_, children[i], &title) && title && std::string(title) == name &&
          XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable)
        found = QRect(a.x, a.y, a.width, a.height);
      if (title) XFree(title);
    }
    if (children) XFree(children);
    return found;
  }
  // The brightness (0..255, green channel) at a point of the screen.
  int at(int x, int y) {
    XShmGetImage(d_, DefaultRootWindow(d_), image_, x, y, AllPlanes);
    return static_cast<int>((XGetPixel(image_, 1, 1) >> 8) & 0xFF);
  }
  // Waits (up to `limit`) until the point is bright (or dark); the time it was seen.
  std::optional<Clock::time_point> waitFor(int x, int y, bool bright,
                                           std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      const int v = at(x - 1, y - 1);
      if (bright ? v > 200 : v < 50) return Clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::nullopt;
  }

 private:
  Display* d_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};
