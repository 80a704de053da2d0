#include "platform/wayland/wlroots/WlrootsReleaseWatcher.hpp"

#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include "platform/wayland/wlroots/VirtualKeymap.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {
constexpr const char* kKind = "wlroots";

uint32_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// The compositor as the watcher reaches it: a connection of its own with the seat the
// host's pointer and keyboard are on (the first) and the virtual pointer and keyboard
// managers; a pointer and a keyboard are made only to let go.
class WlrootsDesktop final : public ReleaseWatcher::Desktop {
 public:
  static std::unique_ptr<ReleaseWatcher::Desktop> connect(const std::string& displayName) {
    // A socket handed to the host is the host's alone.
    ::unsetenv("WAYLAND_SOCKET");
    wl_display* display = connectToCompositor(displayName);
    if (!display) return nullptr;
    std::unique_ptr<WlrootsDesktop> desktop(new WlrootsDesktop(display));
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
              auto* d = static_cast<WlrootsDesktop*>(data);
              if (std::strcmp(interface, wl_seat_interface.name) == 0 && !d->seat_)
                d->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
              else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && !d->pointers_)
                d->pointers_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                    wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, version >= 2 ? 2 : 1));
              else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !d->keyboards_)
                d->keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                    wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, desktop.get());
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    if (!answered || !desktop->pointers_) return nullptr;
    return desktop;
  }
  ~WlrootsDesktop() override {
    if (pointers_) zwlr_virtual_pointer_manager_v1_destroy(pointers_);
    if (keyboards_) zwp_virtual_keyboard_manager_v1_destroy(keyboards_);
    if (seat_) wl_seat_destroy(seat_);
    wl_display_disconnect(display_);
  }
  int fd() const override { return wl_display_get_fd(display_); }
  bool dispatch() override { return wl_display_dispatch(display_) >= 0; }
  void letGo(const ReleaseWatcher::Held& held) override {
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointers_, seat_);
    const uint32_t ms = monotonicMs();
    for (unsigned b : held.buttons) {
      zwlr_virtual_pointer_v1_button(pointer, ms, b, WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(pointer);
    }
    wl_display_roundtrip(display_);
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display_);
    if (!held.keys.empty()) clearModifiers();
  }

  // The compositor let go of the dead host's keys, but the modifiers its keyboard told stay
  // in force for the client with the keyboard until another keyboard of the seat tells its
  // own: a keyboard of the watcher's tells them (the compositor passes on a change only:
  // Shift, then none).
  void clearModifiers() {
    if (!keyboards_ || !seat_) return;
    const std::string keymap = keymapTextOf(environmentKeymapNames().value_or(KeymapNames{}));
    const size_t size = keymap.size() + 1;
    const int fd = keymap.empty() ? -1 : ::memfd_create("bv-keymap", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::pwrite(fd, keymap.c_str(), size, 0) != static_cast<ssize_t>(size)) {
      if (fd >= 0) ::close(fd);
      return;
    }
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboards_, seat_);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    constexpr uint32_t kShift = 1;
    zwp_virtual_keyboard_v1_modifiers(keyboard, kShift, 0, 0, 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
    wl_display_roundtrip(display_);
    zwp_virtual_keyboard_v1_destroy(keyboard);
    wl_display_roundtrip(display_);
  }



 private:
  explicit WlrootsDesktop(wl_display* display) : display_(display) {}
  wl_display* display_;
  wl_seat* seat_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
};

// The program started as the watcher becomes it here, before anything of its own runs
// (the earliest of its static constructors).
[[gnu::constructor(101)]] void becomeTheWatcher(int argc, char** argv, char**) {
  ReleaseWatcher::becomeIfStartedAs(kKind, &WlrootsDesktop::connect, argc, argv);
}
}  // namespace

std::unique_ptr<ReleaseWatcher> startWlrootsReleaseWatcher(const std::string& displayName) {
  return ReleaseWatcher::start(kKind, displayName);
}
