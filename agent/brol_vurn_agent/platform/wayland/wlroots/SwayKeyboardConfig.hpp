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

// The settings for the keyboard `identifier` ("1:1:AT_Translated_Set_2_keyboard"; none for
// every keyboard) in a sway configuration's text: `input *`, `input type:keyboard` and
// `input <identifier>`, each one line or a block, a later setting winning over an earlier
// one; with the variables of `set` replaced, and the files `include` names (glob patterns,
// relative to the including file's folder) read where it names them, each once (none
// without `place`). None when it sets no layout and no keymap file.
std::optional<KeymapNames> swayKeyboardNames(std::string_view config, std::string_view identifier = {},
                                             const SwayConfigPlace* place = nullptr);
// The same in the configuration sway runs with (its text from sway, the files it includes
// found where sway found it); none without sway or when it sets no layout.
std::optional<KeymapNames> swayConfiguredKeyboardNames(std::string_view identifier = {});
// XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT, _OPTIONS; none without a layout.
std::optional<KeymapNames> environmentKeymapNames();
