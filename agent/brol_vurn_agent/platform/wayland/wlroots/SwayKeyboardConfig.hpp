#pragma once
// Where a wlroots desktop's keyboard layout is read before its compositor hands a keymap
// of its keyboards: sway's input configuration for keyboards (read over its IPC socket),
// the XKB_DEFAULT_* variables the session started with, and a US keyboard.
#include <optional>
#include <string>
#include <string_view>

// XKB rule names ("evdev", "pc105", "de", "nodeadkeys", "compose:ralt").
struct KeymapNames {
  std::string rules, model, layout, variant, options;
  bool operator==(const KeymapNames&) const = default;
};

// The settings for every keyboard in a sway configuration's text (`input * ...` and
// `input type:keyboard ...`, one line or a block; later ones win); none when it sets no
// layout.
std::optional<KeymapNames> swayKeyboardNames(std::string_view config);
// The settings for every keyboard in the configuration sway runs with; none without sway
// or when it sets no layout.
std::optional<KeymapNames> swayConfiguredKeyboardNames();
// XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT, _OPTIONS; none without a layout.
std::optional<KeymapNames> environmentKeymapNames();
