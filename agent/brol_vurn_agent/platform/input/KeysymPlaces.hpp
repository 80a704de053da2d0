#pragma once
// Where the keys of a keymap (libxkbcommon's) put their keysyms, in a layout group: the key
// and level that type a keysym, and the keysym a key types. Every backend that types text
// by keysym asks where a keysym is (the X server's keys, a wlroots desktop's virtual
// keyboard, the desktops that look a keysym up themselves), and the viewer window asks what
// a key of its own keyboard types.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>

struct xkb_keymap;

namespace KeysymPlaces {
// A key (an xkb key code), one of its levels (0 the plain one) and the plainest modifiers
// that reach that level: the fewest, Caps Lock not among them.
struct Place {
  uint32_t key = 0;
  uint32_t level = 0;
  uint32_t mods = 0;
  bool operator==(const Place&) const = default;
};

// Which keys and levels count, and which wins where several type a keysym. A level counts
// when it types that keysym alone and modifiers without Caps Lock reach it.
struct Search {
  // How many levels of each key count, the lowest first (2: plain and Shift's).
  uint32_t levels = std::numeric_limits<uint32_t>::max();
  // The highest key code that counts.
  uint32_t lastKey = std::numeric_limits<uint32_t>::max();
  // The lowest key code with the keysym at any level wins; false: the lowest level of all
  // keys wins, then the lowest key code.
  bool keyFirst = false;
  // Keys that do not count; none: all do.
  std::function<bool(uint32_t key)> skip;
};

// The key and level that type `keysym` while the keymap types in layout group `group`;
// none when no key does.
std::optional<Place> find(xkb_keymap* keymap, uint32_t keysym, uint32_t group, const Search& search = {});
// Every keysym that the group types, each where find() finds it.
std::map<uint32_t, Place> all(xkb_keymap* keymap, uint32_t group, const Search& search = {});
// The keysym a key types with modifiers `mods` held in layout group `group`; 0
// (NoSymbol) for none, or for several at once.
uint32_t keysymOf(xkb_keymap* keymap, uint32_t key, uint32_t mods, uint32_t group);
}  // namespace KeysymPlaces
