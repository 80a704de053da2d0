#pragma once
// How a desktop that types text by keysym (mutter's remote-desktop sessions, and the
// desktop portal's on top of them) types each character, in each layout group of its
// keymap. It looks a keysym up in the group it types in now only: the first key code
// that has the keysym at any level is pressed, with Shift held for its second level and
// AltGr (ISO_Level3_Shift) for its third; a keysym that no key of the group has is not
// typed at all, and one whose first key has it further up (Shift and AltGr together) comes
// out as that key's plain keysym. So a keysym is handed over only where that lookup types
// it, and a character no key types goes as a compose sequence of the session's locale
// (libxkbcommon's compose table for it) made of keys the group types, as the desktop's
// user types it (dead_acute then e for é, dead_circumflex then space for ^); the
// desktop's clients compose it as they compose what the keyboard types.
//
// libxkbcommon (1.5) has no way to list a compose table's sequences: the sequences are
// found by feeding the table's state machine every keysym the group types, and after
// each prefix it takes further (a dead key, the compose key) every keysym again, up to
// four keys; the shortest sequence for a character wins.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ComposeTyping {
 public:
  // For a keymap (xkbcommon's text format) and the locale whose compose table applies
  // ("de_DE.UTF-8"; libxkbcommon takes "C" for en_US.UTF-8's); none when the keymap does
  // not compile. The compose table is none when the locale has none: then nothing
  // composes.
  static std::unique_ptr<ComposeTyping> make(std::string_view keymapText, const std::string& locale);
  // The locale of this session's text: LC_ALL, else LC_CTYPE, else LANG, else "C".
  static std::string sessionLocale();

  // The keymap's layout groups (one at least); a group past them wraps around, as the
  // keymap's keys wrap it.
  uint32_t groups() const { return static_cast<uint32_t>(groups_.size()); }
  // Whether the desktop types the keysym while it types in layout group `group`.
  bool onKeys(uint32_t keysym, uint32_t group) const { return of(group).typed.contains(keysym); }
  // The keysyms whose keys, typed in turn in layout group `group`, compose the character;
  // none when no sequence of that group's keys composes it.
  std::optional<std::vector<uint32_t>> sequenceFor(char32_t cp, uint32_t group) const;

  // The keysyms to hand the desktop, in turn, for a character while it types in layout
  // group `group`: the character's own keysym where the group types it, else a sequence
  // that composes it there; none when neither is typed (a character another group has is
  // not typed in this one). With the group not known (none, and more than one in the
  // keymap): the character's keysym where any group types it and none types another
  // character for it (the desktop looks it up in the group it types in), else a sequence
  // of keysyms that every group types (whichever group is in use types it whole); none
  // when there is neither (a sequence of one group's keys could come out as bare letters
  // in another: its dead key dropped, the letter after it typed).
  std::optional<std::vector<uint32_t>> keysFor(char32_t cp, std::optional<uint32_t> group) const;

 private:
  struct Group {
    std::set<uint32_t> typed;
    // Keysyms whose first key has them where the desktop does not reach (it types that
    // key's plain keysym instead).
    std::set<uint32_t> mistyped;
    std::map<char32_t, std::vector<uint32_t>> sequences;
  };
  const Group& of(uint32_t group) const { return groups_[group % groups_.size()]; }
  std::vector<Group> groups_;
  // The sequences of keysyms every group types, for a group not known (with one group,
  // that group's).
  std::map<char32_t, std::vector<uint32_t>> everyGroupSequences_;
};
