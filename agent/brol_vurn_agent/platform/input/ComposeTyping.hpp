#pragma once
// How a desktop types a character that no key of its keymap carries: through a compose
// sequence of the session's locale (libxkbcommon's compose table for it) made of keys
// that the keymap has, as the desktop's user types it (dead_acute then e for é,
// dead_circumflex then space for ^); the desktop's clients compose it as they compose
// what the keyboard types.
//
// libxkbcommon (1.5) has no way to list a compose table's sequences: the sequences are
// found by feeding the table's state machine every keysym of the keymap's keys, and
// after each prefix it takes further (a dead key, the compose key) every keysym again,
// up to four keys; the shortest sequence for a character wins.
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

  // Whether a key of the keymap's first layout types the keysym, plain or at the levels
  // of Shift, AltGr, or both.
  bool onKeys(uint32_t keysym) const { return onKeys_.contains(keysym); }
  // The keysyms whose keys, typed in turn, compose the character; none when no sequence of
  // keys of the keymap composes it.
  std::optional<std::vector<uint32_t>> sequenceFor(char32_t cp) const;

 private:
  std::set<uint32_t> onKeys_;
  std::map<char32_t, std::vector<uint32_t>> sequences_;
};
