/*
 * Takes the keyboard of a Wayland seat, either at once or as the seat's capabilities come and go,
 * and passes each readable keymap on as a string. Both listeners carry the object itself as their
 * data, so events reach its fields through static functions while the seat's queue is dispatched.
 * Key, focus and repeat events are ignored.
 */
#include "platform/wayland/SeatKeyboard.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <wayland-client.h>

namespace {
// A keymap larger than this is no keyboard's.
constexpr uint32_t kMaxKeymapBytes = 64u << 20;
}  // namespace

std::unique_ptr<SeatKeyboard> SeatKeyboard::of(wl_seat* seat, OnKeymap onKeymap) {
  std::unique_ptr<SeatKeyboard> k(new SeatKeyboard(std::move(onKeymap)));
  k->take(seat);
  return k;
}

std::unique_ptr<SeatKeyboard> SeatKeyboard::following(wl_seat* seat, OnKeymap onKeymap) {
  static const wl_seat_listener listener{.capabilities = &SeatKeyboard::capabilities,
                                         .name = [](void*, wl_seat*, const char*) {}};
  std::unique_ptr<SeatKeyboard> k(new SeatKeyboard(std::move(onKeymap)));
  wl_seat_add_listener(seat, &listener, k.get());
  return k;
}

SeatKeyboard::~SeatKeyboard() { release(); }

void SeatKeyboard::capabilities(void* data, wl_seat* seat, uint32_t caps) {
  auto* k = static_cast<SeatKeyboard*>(data);
  const bool has = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  // Capabilities may be told again while the keyboard is held; without the check a second one
  // would replace the first unreleased.
  if (has && !k->keyboard_) k->take(seat);
  else if (!has) k->release();
}

void SeatKeyboard::take(wl_seat* seat) {
  static const wl_keyboard_listener listener{
      .keymap = &SeatKeyboard::keymap,
      .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
      .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
      .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
      .modifiers = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
      .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
  };
  keyboard_ = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(keyboard_, &listener, this);
}

void SeatKeyboard::release() {
  if (!keyboard_) return;
  // The release request exists only from its own version of wl_keyboard on; for an older one just
  // the client's proxy is destroyed.
  if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard_);
  else wl_keyboard_destroy(keyboard_);
  // Lets a later capabilities event take a keyboard again, and keeps the destructor from releasing
  // this one twice.
  keyboard_ = nullptr;
}

void SeatKeyboard::keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  std::string text;
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < kMaxKeymapBytes) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The size counts the terminating NUL, so the text ends at the first NUL, or at size if
      // there is none.
      text.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      ::munmap(map, size);
    }
  }
  ::close(fd);
  auto* k = static_cast<SeatKeyboard*>(data);
  if (!text.empty() && k->onKeymap_) k->onKeymap_(text);
}
