#include "platform/x11/XTestReleaseWatcher.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstring>

#include "platform/x11/X11DisplayModel.hpp"

namespace {
constexpr const char* kKind = "xtest";

int ignoreXError(Display*, XErrorEvent*) { return 0; }
// The X server went: there is nothing left to let go.
int endWithTheServer(Display*) { ::_exit(0); }

// The X server as the watcher reaches it: a connection of its own, on which the events
// every client gets (a keymap's change reaches all) are read and dropped, and whose end is
// the server's.
class XTestDesktop final : public ReleaseWatcher::Desktop {
 public:
  static std::unique_ptr<ReleaseWatcher::Desktop> connect(const std::string& displayName) {
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(endWithTheServer);
    Display* display = XOpenDisplay(displayName.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    if (!display) return nullptr;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      XCloseDisplay(display);
      return nullptr;
    }
    // Its releases go through a grab of another client, as the host's presses did.
    XTestGrabControl(display, True);
    XSync(display, False);
    return std::unique_ptr<ReleaseWatcher::Desktop>(new XTestDesktop(display));
  }
  ~XTestDesktop() override { XCloseDisplay(display_); }
  int fd() const override { return ConnectionNumber(display_); }
  bool dispatch() override {
    while (XPending(display_) > 0) {  // the end of the connection ends the watcher here
      XEvent dropped;
      XNextEvent(display_, &dropped);
    }
    return true;
  }
  void letGo(const ReleaseWatcher::Held& held) override {
    for (unsigned k : held.keys) XTestFakeKeyEvent(display_, k, False, CurrentTime);
    for (unsigned b : held.buttons) XTestFakeButtonEvent(display_, b, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  explicit XTestDesktop(Display* display) : display_(display) {}
  Display* display_;
};

// The program started as the watcher becomes it here, before anything of its own runs
// (the earliest of its static constructors).
[[gnu::constructor(101)]] void becomeTheWatcher(int argc, char** argv, char**) {
  ReleaseWatcher::becomeIfStartedAs(kKind, &XTestDesktop::connect, argc, argv);
}
}  // namespace

std::unique_ptr<ReleaseWatcher> startXTestReleaseWatcher(const std::string& displayName) {
  return ReleaseWatcher::start(kKind, displayName);
}

XTestHeld heldByXTest(Display* display) {
  XTestHeld held;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return held;
  X11ErrorTrap trap(display);
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(display, &count);
  for (int i = 0; i < count; ++i) {
    const char* name = devices[i].name ? devices[i].name : "";
    if (std::strcmp(name, "Virtual core XTEST keyboard") != 0 && std::strcmp(name, "Virtual core XTEST pointer") != 0)
      continue;
    XDevice* device = XOpenDevice(display, devices[i].id);
    if (!device) continue;
    if (XDeviceState* state = XQueryDeviceState(display, device)) {
      auto* c = state->data;
      for (int j = 0; j < state->num_classes; ++j) {
        // Each class's bits are numbered by key code and by button number.
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(c);
          for (unsigned k = 8; k < 256; ++k)
            if (keys->keys[k / 8] & (1 << (k % 8))) held.keys.push_back(k);
        } else if (c->c_class == ButtonClass) {
          const auto* buttons = reinterpret_cast<XButtonState*>(c);
          for (unsigned b = 1; b < 256; ++b)
            if (buttons->buttons[b / 8] & (1 << (b % 8))) held.buttons.push_back(b);
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(display, device);
  }
  if (devices) XFreeDeviceList(devices);
  trap.check();
  return held;
}
