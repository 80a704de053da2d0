#pragma once
// What a client's difference holds: keystrokes and terminal resizes (encode only).
//
// Wire layout, as mosh servers speak it: field 1 repeated, one entry per event;
// an entry holds field 2 (keystroke: a message whose field 4 holds the key bytes)
// or field 3 (resize: a message with varint fields 5 width and 6 height).
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace mosh_sync::user_message {

struct Keystroke {
  std::vector<uint8_t> bytes;
  bool operator==(const Keystroke&) const = default;
};
struct Resize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Resize&) const = default;
};
using UserEvent = std::variant<Keystroke, Resize>;

struct UserMessage {
  static std::vector<uint8_t> encode(std::span<const UserEvent> events);
  static void encode_into(std::span<const UserEvent> events, std::vector<uint8_t>& out);
};

}  // namespace mosh_sync::user_message

namespace mosh_sync {
using user_message::UserEvent;
using user_message::UserMessage;
}
