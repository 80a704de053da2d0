/*
 * Encodes keystrokes and resizes as nested protobuf-style messages: each event becomes one
 * length-delimited entry appended to the output, in event order.
 */
#include "mosh_sync/user_message.hpp"

#include "mosh_sync/wire.hpp"

namespace mosh_sync::user_message {

namespace {
constexpr uint32_t kEntry = 1;
constexpr uint32_t kKeystroke = 2;
constexpr uint32_t kKeystrokeKeys = 4;
constexpr uint32_t kResize = 3;
constexpr uint32_t kResizeWidth = 5;
constexpr uint32_t kResizeHeight = 6;
}  // namespace

void UserMessage::encode_into(std::span<const UserEvent> events, std::vector<uint8_t>& out) {
  std::vector<uint8_t> inner;
  std::vector<uint8_t> entry;
  for (const auto& ev : events) {
    inner.clear();
    entry.clear();
    if (const auto* k = std::get_if<Keystroke>(&ev)) {
      // Empty keys and zero sizes are left out, but the wrapping keystroke or resize message is
      // still written, so an empty keystroke encodes as 0a 02 12 00 and keeps its kind.
      if (!k->bytes.empty()) wire::encode_length_delimited(kKeystrokeKeys, k->bytes, inner);
      wire::encode_length_delimited(kKeystroke, inner, entry);
    } else {
      const auto& r = std::get<Resize>(ev);
      if (r.width) wire::encode_varint_field(kResizeWidth, r.width, inner);
      if (r.height) wire::encode_varint_field(kResizeHeight, r.height, inner);
      wire::encode_length_delimited(kResize, inner, entry);
    }
    wire::encode_length_delimited(kEntry, entry, out);
  }
}

std::vector<uint8_t> UserMessage::encode(std::span<const UserEvent> events) {
  std::vector<uint8_t> out;
  encode_into(events, out);
  return out;
}

}  // namespace mosh_sync::user_message
