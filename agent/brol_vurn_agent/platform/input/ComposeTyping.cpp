#include "platform/input/ComposeTyping.hpp"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <tuple>

#include "platform/input/KeyCodeTable.hpp"
#include "platform/input/KeysymPlaces.hpp"

namespace {
// The longest sequence looked for (Compose key, dead keys and the key they change).
constexpr size_t kLongestSequence = 4;

template <class T, void (*Unref)(T*)>
struct Ref {
  T* p = nullptr;
  ~Ref() { Unref(p); }
  Ref(T* t = nullptr) : p(t) {}
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};
using State = Ref<xkb_state, xkb_state_unref>;

// How the desktop looks a keysym up in a layout group: on the first key code that has it
// at any level (the last key code left out, as the desktop leaves it).
KeysymPlaces::Search desktopLookup(xkb_keymap* keymap) {
  return {.lastKey = xkb_keymap_max_keycode(keymap) - 1, .keyFirst = true};
}

// A state of the keymap typing in `group` with the key the desktop finds for `modifier`
// held (as it holds it for a level); none when no key of the group carries it.
State holding(xkb_keymap* keymap, xkb_layout_index_t group, xkb_keysym_t modifier) {
  const auto place = KeysymPlaces::find(keymap, modifier, group, desktopLookup(keymap));
  if (!place) return State();
  State state(xkb_state_new(keymap));
  if (!state.p) return state;
  xkb_state_update_mask(state.p, 0, 0, 0, 0, 0, group);
  xkb_state_update_key(state.p, place->key, XKB_KEY_DOWN);
  return state;
}

// What the desktop does with each keysym of layout group `group`: it is looked up on the
// first key that has it (desktopLookup), and typed when that level is the plain one, or
// the one Shift, or AltGr, held alone gives the key, else mistyped (that key comes out
// plain). The typed keysyms go plain ones first (a sequence of plain keys is the one
// typed).
struct GroupKeysyms {
  std::vector<xkb_keysym_t> typed;
  std::set<xkb_keysym_t> mistyped;
};
GroupKeysyms keysymsOf(xkb_keymap* keymap, xkb_layout_index_t group) {
  const State withLevel[] = {State(), holding(keymap, group, XKB_KEY_Shift_L),
                             holding(keymap, group, XKB_KEY_ISO_Level3_Shift)};
  GroupKeysyms out;
  std::vector<std::tuple<xkb_level_index_t, xkb_keycode_t, xkb_keysym_t>> typed;
  for (const auto& [keysym, place] : KeysymPlaces::all(keymap, group, desktopLookup(keymap))) {
    bool reached = place.level == 0;
    if (place.level > 0 && place.level < std::size(withLevel) && withLevel[place.level].p) {
      xkb_state* s = withLevel[place.level].p;
      reached = xkb_state_key_get_level(s, place.key, xkb_state_key_get_layout(s, place.key)) == place.level;
    }
    if (reached) typed.emplace_back(place.level, place.key, keysym);
    else out.mistyped.insert(keysym);
  }
  std::sort(typed.begin(), typed.end());
  for (const auto& [level, key, keysym] : typed) out.typed.push_back(keysym);
  return out;
}

// The shortest compose sequence of `keysyms` for each character the table composes of them.
std::map<char32_t, std::vector<uint32_t>> sequencesOf(xkb_compose_table* table, std::vector<xkb_keysym_t> keysyms) {
  std::map<char32_t, std::vector<uint32_t>> sequences;
  // Keys that compose come after the others: a dead key is followed by a plain key where
  // either would do (dead_circumflex then space, rather than twice, for ^).
  std::stable_partition(keysyms.begin(), keysyms.end(), [](xkb_keysym_t k) {
    return !(k >= XKB_KEY_dead_grave && k <= XKB_KEY_dead_longsolidusoverlay) && k != XKB_KEY_Multi_key;
  });
  // Breadth first: every sequence is tried before the longer ones, and a prefix the table
  // does not take further ends there.
  std::deque<std::vector<xkb_keysym_t>> prefixes{{}};
  while (!prefixes.empty()) {
    const std::vector<xkb_keysym_t> prefix = std::move(prefixes.front());
    prefixes.pop_front();
    for (xkb_keysym_t next : keysyms) {
      Ref<xkb_compose_state, xkb_compose_state_unref> state{xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS)};
      if (!state.p) return sequences;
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
            sequences.try_emplace(cp, sequence.begin(), sequence.end());
          break;
        default:
          break;
      }
    }
  }
  return sequences;
}

// The sequence for a character among `sequences`.
std::optional<std::vector<uint32_t>> sequenceIn(const std::map<char32_t, std::vector<uint32_t>>& sequences, char32_t cp) {
  auto it = sequences.find(cp);
  if (it == sequences.end()) return std::nullopt;
  return it->second;
}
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
  Ref<xkb_compose_table, xkb_compose_table_unref> table{
      xkb_compose_table_new_from_locale(context.p, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS)};
  auto typing = std::unique_ptr<ComposeTyping>(new ComposeTyping);
  const xkb_layout_index_t groups = std::max<xkb_layout_index_t>(xkb_keymap_num_layouts(keymap.p), 1);
  // The keysyms every group types, in the first group's order.
  std::vector<xkb_keysym_t> everyGroup;
  for (xkb_layout_index_t g = 0; g < groups; ++g) {
    GroupKeysyms keysyms = keysymsOf(keymap.p, g);
    Group group;
    group.typed = {keysyms.typed.begin(), keysyms.typed.end()};
    group.mistyped = std::move(keysyms.mistyped);
    if (g == 0) everyGroup = keysyms.typed;
    else std::erase_if(everyGroup, [&](xkb_keysym_t k) { return !group.typed.contains(k); });
    if (table.p) group.sequences = sequencesOf(table.p, std::move(keysyms.typed));
    typing->groups_.push_back(std::move(group));
  }
  if (groups == 1) typing->everyGroupSequences_ = typing->groups_.front().sequences;
  else if (table.p) typing->everyGroupSequences_ = sequencesOf(table.p, std::move(everyGroup));
  return typing;
}

std::optional<std::vector<uint32_t>> ComposeTyping::sequenceFor(char32_t cp, uint32_t group) const {
  return sequenceIn(of(group).sequences, cp);
}

std::optional<std::vector<uint32_t>> ComposeTyping::keysFor(char32_t cp, std::optional<uint32_t> group) const {
  const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
  if (!keysym) return std::nullopt;
  if (!group && groups_.size() == 1) group = 0;
  auto typedIn = [&](const Group& g) { return g.typed.contains(*keysym); };
  auto mistypedIn = [&](const Group& g) { return g.mistyped.contains(*keysym); };
  // Not knowing the group, a keysym that some group would type as another character is
  // not handed over: the desktop may be typing in that group.
  const bool typed = group ? typedIn(of(*group))
                           : std::any_of(groups_.begin(), groups_.end(), typedIn) &&
                                 std::none_of(groups_.begin(), groups_.end(), mistypedIn);
  if (typed) return std::vector<uint32_t>{*keysym};
  return sequenceIn(group ? of(*group).sequences : everyGroupSequences_, cp);
}
