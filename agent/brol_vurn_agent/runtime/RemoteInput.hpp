#pragma once
// One input event of a viewer, as the host agent runtime reports it.
#include <cstdint>
#include <string>
#include <variant>

namespace RemoteInput {
struct MouseMove {
  double x = 0, y = 0;  // normalised 0..1 over the input display
  bool operator==(const MouseMove&) const = default;
};
struct MouseDown {
  int button = 0;  // 0 left, 1 right, 2 other
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  int button = 0;
  bool operator==(const MouseUp&) const = default;
};
struct Scroll {
  double dx = 0, dy = 0;  // pixels
  bool operator==(const Scroll&) const = default;
};
struct KeyDown {
  uint16_t keycode = 0;  // macOS virtual key code
  uint8_t modifiers = 0; // 1 shift, 2 control, 4 option, 8 command, 16 fn
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  uint16_t keycode = 0;
  uint8_t modifiers = 0;
  bool operator==(const KeyUp&) const = default;
};
struct Text {
  std::string text;  // UTF-8
  bool operator==(const Text&) const = default;
};
using Event = std::variant<MouseMove, MouseDown, MouseUp, Scroll, KeyDown, KeyUp, Text>;
}  // namespace RemoteInput
