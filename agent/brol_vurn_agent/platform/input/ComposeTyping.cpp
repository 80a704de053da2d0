#include "platform/input/ComposeTyping.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

namespace {
// The longest sequence looked for (Compose key, dead keys and the key they change).
constexpr size_t kLongestSequence = 4;
// The levels a desktop reaches when it types a keysym: plain, Shift, AltGr, both.
constexpr xkb_level_index_t kLevels = 4;

template <class T, void (*Unref)(T*)>
struct Ref {
  T* p = nullptr;
  ~Ref() { Unref(p); }
};

}  // namespace

std::string ComposeTyping::sessionLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "C";
}

std::unique_ptr<ComposeTyping> ComposeTyping::make(std::string_view keymapText, const std::string& locale) {
  Ref<xkb_context, xkb_context_unref> context{xkb_context_new(XKB_CONTEXT_NO_FLAGS)};
  if (!context.p) return nullptr;
  const std::string text(keymapText);
  Ref<xkb_keymap, xkb_keymap_unref> keymap{
      xkb_keymap_new_from_string(context.p, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)};
  if (!keymap.p) return nullptr;
  auto typing = std::unique_ptr<ComposeTyping>(new ComposeTyping);
  // The keysyms of the keys, plain ones first: a sequence of plain keys is the one typed.
  std::vector<xkb_keysym_t> keysyms;
  for (xkb_level_index_t level = 0; level < kLevels; ++level)
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.p); key <= xkb_keymap_max_keycode(keymap.p); ++key) {
      if (xkb_keymap_num_layouts_for_key(keymap.p, key) == 0 || level >= xkb_keymap_num_levels_for_key(keymap.p, key, 0))
        continue;
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap.p, key, 0, level, &syms);
      for (int i = 0; i < n; ++i)
        if (typing->onKeys_.insert(syms[i]).second) keysyms.push_back(syms[i]);
    }
  // Keys that compose come after the others: a dead key is followed by a plain key where
  // either would do (dead_circumflex then space, rather than twice, for ^).
  std::stable_partition(keysyms.begin(), keysyms.end(), [](xkb_keysym_t k) {
    return !(k >= XKB_KEY_dead_grave && k <= XKB_KEY_dead_longsolidusoverlay) && k != XKB_KEY_Multi_key;
  });
  Ref<xkb_compose_table, xkb_compose_table_unref> table{
      xkb_compose_table_new_from_locale(context.p, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS)};
  if (!table.p) return typing;
  // Breadth first: every sequence is tried before the longer ones, and a prefix the table
  // does not take further ends there.
  std::deque<std::vector<xkb_keysym_t>> prefixes{{}};
  while (!prefixes.empty()) {
    const std::vector<xkb_keysym_t> prefix = std::move(prefixes.front());
    prefixes.pop_front();
    for (xkb_keysym_t next : keysyms) {
      Ref<xkb_compose_state, xkb_compose_state_unref> state{xkb_compose_state_new(table.p, XKB_COMPOSE_STATE_NO_FLAGS)};
      if (!state.p) return typing;
      for (xkb_keysym_t k : prefix) xkb_compose_state_feed(state.p, k);
      if (xkb_compose_state_feed(state.p, next) == XKB_COMPOSE_FEED_IGNORED) continue;
      std::vector<xkb_keysym_t> sequence = prefix;
      sequence.push_back(next);
      switch (xkb_compose_state_get_status(state.p)) {
        case XKB_COMPOSE_COMPOSING:
          if (sequence.size() < kLongestSequence) prefixes.push_back(std::move(sequence));
          break;
        case XKB_COMPOSE_COMPOSED:
          // What composes one character has that character's keysym.
          if (const uint32_t cp = xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(state.p)); cp != 0)
            typing->sequences_.try_emplace(cp, sequence.begin(), sequence.end());
          break;
        default:
          break;
      }
    }
  }
  return typing;
}

std::optional<std::vector<uint32_t>> ComposeTyping::sequenceFor(char32_t cp) const {
  auto it = sequences_.find(cp);
  if (it == sequences_.end()) return std::nullopt;
  return it->second;
}
