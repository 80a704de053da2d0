#include "platform/input/KeysymPlaces.hpp"

#include "platform/input/XkbOwners.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

namespace KeysymPlaces {
namespace {
using StatePtr = XkbOwned<xkb_state>;

// A keymap state that types in layout group `group` with modifiers `mods` held.
StatePtr stateOf(xkb_keymap* keymap, uint32_t mods, uint32_t group) {
  StatePtr state(keymap ? xkb_state_new(keymap) : nullptr);
  if (state) xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, group);
  return state;
}

// The keysym of each level that counts, at its place, in the order the search ranks them;
// `take(keysym, place)` returns false to stop.
template <typename Take>
void inOrder(xkb_keymap* keymap, uint32_t group, const Search& search, Take take) {
  const StatePtr state = stateOf(keymap, 0, group);
  if (!state) return;
  const uint32_t first = xkb_keymap_min_keycode(keymap),
                 last = std::min<uint32_t>(xkb_keymap_max_keycode(keymap), search.lastKey);
  if (last < first) return;
  const uint32_t keys = last - first + 1;
  // The layout each key takes for the group (a key of fewer layouts wraps it, as the keymap
  // says); none for keys that do not count.
  std::vector<xkb_layout_index_t> layoutOf(keys, XKB_LAYOUT_INVALID);
  uint32_t levels = 0;
  for (uint32_t key = first; key <= last; ++key) {
    if (search.skip && search.skip(key)) continue;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state.get(), key);
    if (layout == XKB_LAYOUT_INVALID) continue;
    layoutOf[key - first] = layout;
    levels = std::max(levels, xkb_keymap_num_levels_for_key(keymap, key, layout));
  }
  levels = std::min(levels, search.levels);
  const xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
  const xkb_mod_mask_t lockBit = lock == XKB_MOD_INVALID ? 0 : (1u << lock);
  for (uint64_t i = 0; i < uint64_t{keys} * levels; ++i) {
    const uint32_t key = first + static_cast<uint32_t>(search.keyFirst ? i / levels : i % keys);
    const uint32_t level = static_cast<uint32_t>(search.keyFirst ? i % levels : i / keys);
    const xkb_layout_index_t layout = layoutOf[key - first];
    if (layout == XKB_LAYOUT_INVALID || level >= xkb_keymap_num_levels_for_key(keymap, key, layout)) continue;
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms) != 1) continue;
    xkb_mod_mask_t masks[8];
    const size_t count = xkb_keymap_key_get_mods_for_level(keymap, key, layout, level, masks, std::size(masks));
    // The plainest way to the level: no Caps Lock, the fewest modifiers.
    std::optional<xkb_mod_mask_t> best;
    for (size_t m = 0; m < count; ++m) {
      if (masks[m] & lockBit) continue;
      if (!best || std::popcount(masks[m]) < std::popcount(*best)) best = masks[m];
    }
    if (best && !take(syms[0], Place{key, level, *best})) return;
  }
}
}  // namespace

std::optional<Place> find(xkb_keymap* keymap, uint32_t keysym, uint32_t group, const Search& search) {
  std::optional<Place> found;
  if (keysym == XKB_KEY_NoSymbol) return found;
  inOrder(keymap, group, search, [&](uint32_t sym, const Place& place) {
    if (sym == keysym) found = place;
    return !found;
  });
  return found;
}

std::map<uint32_t, Place> all(xkb_keymap* keymap, uint32_t group, const Search& search) {
  std::map<uint32_t, Place> places;
  inOrder(keymap, group, search, [&](uint32_t sym, const Place& place) {
    places.try_emplace(sym, place);
    return true;
  });
  return places;
}

uint32_t keysymOf(xkb_keymap* keymap, uint32_t key, uint32_t mods, uint32_t group) {
  const StatePtr state = stateOf(keymap, mods, group);
  return state ? xkb_state_key_get_one_sym(state.get(), key) : XKB_KEY_NoSymbol;
}
}  // namespace KeysymPlaces
