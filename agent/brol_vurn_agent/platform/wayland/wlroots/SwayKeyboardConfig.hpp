#pragma once
// Where a wlroots desktop's keyboard layout is read before its compositor hands a keymap
// of its keyboards: sway's input configuration for keyboards (read over its IPC socket,
// with the files it includes), the XKB_DEFAULT_* variables the session started with, and
// a US keyboard.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// XKB rule names ("evdev", "pc105", "de", "nodeadkeys", "compose:ralt"), or a keymap file
// that sway compiles whole in their place (its `xkb_file`: a full path).
struct KeymapNames {
  std::string rules, model, layout, variant, options;
  std::string file;
  bool operator==(const KeymapNames&) const = default;
};

// Where a sway configuration's text came from, for the files it names: the folder of the
// file, and the environment sway expands `~` and `$NAME` in their paths with.
struct SwayConfigPlace {
  std::filesystem::path folder;
  std::map<std::string, std::string> environment;
};

// The keyboards' settings of a sway configuration, read as sway reads it: lines continued
// by a backslash at their end; a block opened by a `{` at the end of its line or alone on
// the next line that is not blank, each line in it read as the block's line followed by
// its own; the variables of `set` replaced; and the files `include` names read where it
// names them, each once (none without `place`). Sway expands an include's words as a
// shell does: `~`, `$NAME` and `${NAME}` from sway's environment, then glob patterns
// relative to the folder of the file that names them, each word one or more files; a
// word that would run a command names none here (it is never run).
class SwayInputConfig {
 public:
  SwayInputConfig() = default;
  explicit SwayInputConfig(std::string_view text, const SwayConfigPlace* place = nullptr);
  // The configuration sway runs with (its text from sway, the files it includes found
  // where sway found it); none without sway.
  static std::optional<SwayInputConfig> ofSway();

  // The keymap settings for the keyboard `identifier` ("1:1:AT_Translated_Set_2_keyboard";
  // none for every keyboard): `input *`, `input type:keyboard` and `input <identifier>`, a
  // later setting winning over an earlier one.
  KeymapNames settings(std::string_view identifier = {}) const;
  // The same; none when they set no layout and no keymap file.
  std::optional<KeymapNames> keyboardNames(std::string_view identifier = {}) const;
  // Whether an `input <identifier>` line or block gives that keyboard keymap settings of
  // its own.
  bool namesKeyboard(std::string_view identifier) const;

 private:
  struct Setting {
    std::string input, key, value;
  };
  std::vector<Setting> settings_;
};

// SwayInputConfig(config, place).keyboardNames(identifier).
std::optional<KeymapNames> swayKeyboardNames(std::string_view config, std::string_view identifier = {},
                                             const SwayConfigPlace* place = nullptr);
// The same in the configuration sway runs with; none without sway or when it sets no
// layout.
std::optional<KeymapNames> swayConfiguredKeyboardNames(std::string_view identifier = {});
// XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT, _OPTIONS; none without a layout.
std::optional<KeymapNames> environmentKeymapNames();
