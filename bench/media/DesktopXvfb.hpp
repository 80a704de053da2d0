#pragma once
// A private Xvfb for the media benchmarks whose root shows gradients with some noise,
// like a desktop with text and pictures. Include it after any Qt header: Xlib's macros
// clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "XvfbServer.hpp"
#include "platform/x11/X11DisplayModel.hpp"

struct DesktopXvfb {
  std::unique_ptr<XvfbServer> server;
  Display* display = nullptr;  // a connection of the caller's, open until it closes it
};

// Paints `window` like a desktop.
inline void paintDesktop(Display* display, Window window, int width, int height) {
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                               static_cast<char*>(std::malloc(size_t(width) * height * 4)), width, height, 32, 0);
  std::mt19937 rng(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      XPutPixel(image, x, y, ((x * 255 / width) << 16) | ((y * 255 / height) << 8) | ((x ^ y) & 0xE0) | (rng() & 0x1F));
  Pixmap pixmap = XCreatePixmap(display, window, width, height, 24);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XSetWindowBackgroundPixmap(display, window, pixmap);
  XClearWindow(display, window);
  XFreeGC(display, gc);
  XFreePixmap(display, pixmap);
  XDestroyImage(image);
}

// Starts the server (exits the program when it cannot) and paints its root.
inline DesktopXvfb startDesktopXvfb(int width, int height) {
  auto s = XvfbServer::start({width, height, 24, {}});
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    std::exit(1);
  }
  DesktopXvfb desktop{std::move(*s), nullptr};
  initX11();
  Display* display = desktop.display = XOpenDisplay(desktop.server->display().c_str());
  paintDesktop(display, DefaultRootWindow(display), width, height);
  return desktop;
}

// On an X server whose root is not shown (the Xwayland of a Wayland desktop): the same
// desktop picture in a full-screen window at the top left, above the compositor's own
// windows. Null when the server cannot be reached.
inline Display* openDesktopWindow(const std::string& displayName, int width, int height) {
  initX11();
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return nullptr;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  paintDesktop(display, window, width, height);
  XMapRaised(display, window);
  XSync(display, False);
  return display;
}
