#pragma once
// The host screen of the glass-to-glass benchmarks: a 1080p textured background and a
// square that flips between white and black, on a private Xvfb or on the Xwayland of a
// Wayland desktop (drawn by the same X requests on both). Include it
// after any Qt header: Xlib's macros clash with Qt's names.
#include <memory>
#include <string>

#include "DesktopXvfb.hpp"
#include "X11TestSupport.hpp"

struct GlassScreen {
  static constexpr int kWidth = 1920, kHeight = 1080;
  static constexpr int kSquareX = 900, kSquareY = 500, kSquare = 64;

  std::unique_ptr<XvfbServer> server;  // the private Xvfb, if on one
  Display* display = nullptr;
  Window square = 0;
  bool white = false;

  // On a private Xvfb whose root is the background.
  GlassScreen() {
    auto desktop = startDesktopXvfb(kWidth, kHeight);
    server = std::move(desktop.server);
    display = desktop.display;
    addSquare();
  }
  // On the Xwayland of a Wayland desktop (`xwayland`, ":N"): the background and the
  // square as windows there. ok() says whether it could be reached.
  explicit GlassScreen(const std::string& xwayland) {
    display = openDesktopWindow(xwayland, kWidth, kHeight);
    if (display) addSquare();
  }
  bool ok() const { return display != nullptr; }
  void addSquare() {
    Window root = DefaultRootWindow(display);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    square = XCreateWindow(display, root, kSquareX, kSquareY, kSquare, kSquare, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display, square);
    XSync(display, False);
  }
  ~GlassScreen() {
    if (display) XCloseDisplay(display);
  }
  GlassScreen(const GlassScreen&) = delete;
  GlassScreen& operator=(const GlassScreen&) = delete;

  // Flips the square; returns when the X server has drawn it.
  void flip() {
    white = !white;
    XSetWindowBackground(display, square, white ? 0xFFFFFF : 0x000000);
    XClearWindow(display, square);
    XSync(display, False);
  }
  bool shows(const DecodedPicture& p) const {
    if (p.width != kWidth || p.height != kHeight) return false;
    const int l = p.luma(kSquareX + kSquare / 2, kSquareY + kSquare / 2);
    return white ? l > 200 : l < 40;
  }
};
