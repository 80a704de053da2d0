#include "platform/wayland/wlroots/WlrootsInputBackend.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/KeyCodeTable.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {
constexpr uint32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;
// xkb key codes are evdev key codes plus 8.
constexpr uint32_t kEvdevOffset = 8;

struct ModifierClass {
  uint8_t bit;
  uint32_t keysym;
};
constexpr std::array<ModifierClass, 4> kModifierClasses{{
    {1, XKB_KEY_Shift_L},
    {2, XKB_KEY_Control_L},
    {4, XKB_KEY_Alt_L},
    {8, XKB_KEY_Super_L},
}};

uint32_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

std::optional<DisplayBounds> boundsOf(const CaptureDisplay* d) {
  if (!d || d->width <= 0 || d->height <= 0) return std::nullopt;
  return DisplayBounds{static_cast<double>(d->x), static_cast<double>(d->y), static_cast<double>(d->width),
                       static_cast<double>(d->height)};
}
}  // namespace

struct WlrootsInputBackend::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<WlrootsConnection> connection;

  // Built once; read only afterwards.
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  std::string keymapText;
  // keysym -> (xkb key code, shift level) of the first key that types it.
  std::map<uint32_t, std::pair<uint32_t, int>> keysOf;

  // On the connection's thread only.
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  xkb_state* state = nullptr;
  std::map<uint32_t, zwlr_virtual_pointer_v1*> pointers;  // by display ID
  uint32_t pointerDisplay = 0;

  // Under the mutex: what the viewer holds.
  std::mutex mutex;
  std::map<uint8_t, std::set<uint32_t>> heldModifiers;  // modifier bit -> xkb key codes held
  std::map<uint16_t, uint32_t> pressedKeys;             // macOS key code -> xkb key code
  long scrollY = 0, scrollX = 0;

  ~Impl() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  bool buildKeymap() {
    context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return false;
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    keymapText = text;
    free(text);
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc)
      for (int level = 0; level < 2 && level < static_cast<int>(xkb_keymap_num_levels_for_key(keymap, kc, 0));
           ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, 0, static_cast<xkb_level_index_t>(level), &syms);
        for (int i = 0; i < n; ++i) keysOf.try_emplace(syms[i], kc, level);
      }
    return true;
  }

  std::optional<std::pair<uint32_t, int>> find(uint32_t keysym) const {
    auto it = keysOf.find(keysym);
    if (it == keysOf.end()) return std::nullopt;
    return it->second;
  }

  // On the connection's thread.
  bool ensureKeyboard() {
    if (keyboard) return true;
    if (!connection->virtualKeyboard() || !connection->seat() || keymapText.empty()) return false;
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->virtualKeyboard(),
                                                                       connection->seat());
    const size_t size = keymapText.size() + 1;
    const int fd = ::memfd_create("bv-keymap", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        ::pwrite(fd, keymapText.c_str(), size, 0) != static_cast<ssize_t>(size)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    ::close(fd);
    state = xkb_state_new(keymap);
    return true;
  }

  void key(uint32_t xkbKey, bool down) {
    if (!ensureKeyboard()) return;
    zwp_virtual_keyboard_v1_key(keyboard, nowMs(), xkbKey - kEvdevOffset,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    const auto changed = xkb_state_update_key(state, xkbKey, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_EFFECTIVE | XKB_STATE_LAYOUT_EFFECTIVE))
      zwp_virtual_keyboard_v1_modifiers(
          keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED), xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
  }

  zwlr_virtual_pointer_v1* pointerFor(uint32_t displayID) {
    auto* manager = connection->virtualPointer();
    if (!manager) return nullptr;
    auto& p = pointers[displayID];
    if (p) return p;
    // Before version 2 one pointer spans the whole layout.
    if (zwlr_virtual_pointer_manager_v1_get_version(manager) >= 2) {
      wl_output* output = connection->output(displayID);
      if (!output) return nullptr;
      p = zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(manager, connection->seat(), output);
    } else {
      p = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, connection->seat());
    }
    return p;
  }

  zwlr_virtual_pointer_v1* currentPointer() {
    if (pointerDisplay) return pointerFor(pointerDisplay);
    auto content = connection->displays();
    if (!content || !content->mainDisplay()) return nullptr;
    return pointerFor(content->mainDisplayID);
  }

  void destroyAll() {
    for (auto& [id, p] : pointers)
      if (p) zwlr_virtual_pointer_v1_destroy(p);
    pointers.clear();
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    keyboard = nullptr;
  }

  // Presses or lets go the modifier keys so that what is held matches `mask` (under the
  // mutex; the keys go to the connection's thread in order).
  void syncModifiers(uint8_t mask, std::vector<std::pair<uint32_t, bool>>& keys) {
    for (const auto& m : kModifierClasses) {
      auto& held = heldModifiers[m.bit];
      const bool want = (mask & m.bit) != 0;
      if (want && held.empty()) {
        if (auto f = find(m.keysym)) {
          keys.push_back({f->first, true});
          held.insert(f->first);
        }
      } else if (!want && !held.empty()) {
        for (uint32_t kc : held) keys.push_back({kc, false});
        held.clear();
      }
    }
  }

  void send(std::vector<std::pair<uint32_t, bool>> keys) {
    if (keys.empty()) return;
    connection->post([self = shared_from_this(), keys = std::move(keys)] {
      for (const auto& [kc, down] : keys) self->key(kc, down);
    });
  }
};

WlrootsInputBackend::WlrootsInputBackend(std::shared_ptr<WlrootsConnection> connection)
    : impl_(std::make_shared<Impl>()) {
  impl_->connection = std::move(connection);
  impl_->buildKeymap();
  // The seat gets its keyboard and pointer now: clients take them up asynchronously, and
  // events sent before a client has its keyboard or pointer object would miss it.
  impl_->connection->post([impl = impl_] {
    impl->ensureKeyboard();
    impl->currentPointer();
  });
}

WlrootsInputBackend::~WlrootsInputBackend() {
  auto impl = impl_;
  std::vector<std::pair<uint32_t, bool>> release;
  {
    std::lock_guard lock(impl->mutex);
    impl->syncModifiers(0, release);
    for (const auto& [code, kc] : impl->pressedKeys) release.push_back({kc, false});
  }
  if (impl->connection->call([impl, release] {
        for (const auto& [kc, down] : release) impl->key(kc, down);
      }))
    impl->connection->roundtrip();
  impl->connection->release([impl] { impl->destroyAll(); });
}

std::optional<DisplayBounds> WlrootsInputBackend::displayBounds(uint32_t displayID) {
  auto content = impl_->connection->displays();
  if (!content) return std::nullopt;
  return boundsOf(content->find(displayID));
}

DisplayBounds WlrootsInputBackend::mainDisplayBounds() {
  auto content = impl_->connection->displays();
  if (!content) return {};
  return boundsOf(content->mainDisplay()).value_or(DisplayBounds{});
}

void WlrootsInputBackend::postPointerMove(double x, double y, PointerEventKind, const DisplayBounds& within) {
  auto content = impl_->connection->displays();
  if (!content) return;
  const CaptureDisplay* on = nullptr;
  for (const auto& d : content->displays)
    if (boundsOf(&d) == within) on = &d;
  if (!on) return;
  const bool perOutput = impl_->connection->globals().virtualPointer >= 2;
  // The far edge (a position of 1.0) is the display's last pixel.
  const double px = std::clamp(x - on->x, 0.0, std::max(0.0, on->width - 1.0));
  const double py = std::clamp(y - on->y, 0.0, std::max(0.0, on->height - 1.0));
  uint32_t ax = static_cast<uint32_t>(std::floor(px)), ay = static_cast<uint32_t>(std::floor(py));
  uint32_t ex = static_cast<uint32_t>(on->width), ey = static_cast<uint32_t>(on->height);
  if (!perOutput) {
    // One pointer over the whole layout: positions in the layout's bounding box.
    int left = on->x, top = on->y, right = on->x + on->width, bottom = on->y + on->height;
    for (const auto& d : content->displays) {
      left = std::min(left, d.x);
      top = std::min(top, d.y);
      right = std::max(right, d.x + d.width);
      bottom = std::max(bottom, d.y + d.height);
    }
    ax += static_cast<uint32_t>(on->x - left);
    ay += static_cast<uint32_t>(on->y - top);
    ex = static_cast<uint32_t>(right - left);
    ey = static_cast<uint32_t>(bottom - top);
  }
  const uint32_t id = perOutput ? on->id : content->mainDisplayID;
  auto impl = impl_;
  impl_->connection->post([impl, id, ax, ay, ex, ey] {
    impl->pointerDisplay = id;
    if (auto* p = impl->pointerFor(id)) {
      zwlr_virtual_pointer_v1_motion_absolute(p, nowMs(), ax, ay, ex, ey);
      zwlr_virtual_pointer_v1_frame(p);
    }
  });
}

void WlrootsInputBackend::postMouseButton(int button, bool down, double, double, int) {
  const uint32_t code = button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft;
  auto impl = impl_;
  impl_->connection->post([impl, code, down] {
    if (auto* p = impl->currentPointer()) {
      zwlr_virtual_pointer_v1_button(p, nowMs(), code,
                                     down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
      zwlr_virtual_pointer_v1_frame(p);
    }
  });
}

void WlrootsInputBackend::postScroll(int32_t wheel1, int32_t wheel2) {
  long y = 0, x = 0;
  {
    std::lock_guard lock(impl_->mutex);
    y = wheelClicksFromPixels(impl_->scrollY, wheel1);
    x = wheelClicksFromPixels(impl_->scrollX, wheel2);
  }
  if (!y && !x) return;
  auto impl = impl_;
  impl_->connection->post([impl, y, x] {
    auto* p = impl->currentPointer();
    if (!p) return;
    const uint32_t t = nowMs();
    zwlr_virtual_pointer_v1_axis_source(p, WL_POINTER_AXIS_SOURCE_WHEEL);
    // Positive pixels scroll up and left; the compositor's positive steps go down and
    // right, 15 units a click as a mouse wheel gives them.
    if (y)
      zwlr_virtual_pointer_v1_axis_discrete(p, t, WL_POINTER_AXIS_VERTICAL_SCROLL, wl_fixed_from_int(static_cast<int>(-15 * y)),
                                            static_cast<int32_t>(-y));
    if (x)
      zwlr_virtual_pointer_v1_axis_discrete(p, t, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                            wl_fixed_from_int(static_cast<int>(-15 * x)), static_cast<int32_t>(-x));
    zwlr_virtual_pointer_v1_frame(p);
  });
}

void WlrootsInputBackend::postKey(uint16_t code, bool down, uint8_t modifiers) {
  Impl& s = *impl_;
  const auto keysym = KeyCodeTable::keysymForMacKeyCode(code);
  if (!keysym) return;  // unknown key code, or fn: nothing to press
  std::vector<std::pair<uint32_t, bool>> keys;
  {
    std::lock_guard lock(s.mutex);
    const auto modifier = KeyCodeTable::modifierOfMacKeyCode(code);
    if (modifier != KeyCodeTable::Modifier::Plain) {
      auto f = s.find(*keysym);
      if (!f) return;
      keys.push_back({f->first, down});
      const auto bit = static_cast<uint8_t>(modifier);
      if (down) s.heldModifiers[bit].insert(f->first);
      else s.heldModifiers[bit].erase(f->first);
    } else if (!down) {
      auto it = s.pressedKeys.find(code);
      if (it == s.pressedKeys.end()) return;
      s.syncModifiers(modifiers, keys);
      keys.push_back({it->second, false});
      s.pressedKeys.erase(it);
    } else {
      auto f = s.find(*keysym);
      if (!f) return;  // not on this keymap
      s.syncModifiers(modifiers, keys);
      if (auto it = s.pressedKeys.find(code); it != s.pressedKeys.end()) keys.push_back({it->second, false});
      keys.push_back({f->first, true});
      s.pressedKeys[code] = f->first;
    }
  }
  s.send(std::move(keys));
}

void WlrootsInputBackend::postText(std::u32string_view chunk) {
  Impl& s = *impl_;
  std::vector<std::pair<uint32_t, bool>> keys;
  std::lock_guard lock(s.mutex);
  s.syncModifiers(0, keys);
  const auto shift = s.find(XKB_KEY_Shift_L);
  for (char32_t cp : chunk) {
    const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    const auto f = s.find(*keysym);
    if (!f) continue;  // not on the US keymap: not typed
    const bool shifted = f->second == 1 && shift;
    if (shifted) keys.push_back({shift->first, true});
    keys.push_back({f->first, true});
    keys.push_back({f->first, false});
    if (shifted) keys.push_back({shift->first, false});
  }
  s.send(std::move(keys));
}

void WlrootsInputBackend::sync() { impl_->connection->roundtrip(); }
