#pragma once
// What a server's difference holds: terminal output, resizes and echo acknowledgements
// (decode only).
//
// Wire layout, as mosh servers speak it: field 1 repeated, one entry per event;
// an entry holds field 2 (host bytes: a message whose field 4 holds the output),
// field 3 (resize: varint fields 5 width and 6 height) or field 7 (echo ack: a
// message whose varint field 8 holds the acknowledged user-state number).
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "mosh_sync/wire.hpp"

namespace mosh_sync::host_message {

struct HostBytes {
  std::vector<uint8_t> bytes;
  bool operator==(const HostBytes&) const = default;
};
struct Resize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Resize&) const = default;
};
struct EchoAck {
  uint64_t num = 0;
  bool operator==(const EchoAck&) const = default;
};
using HostEvent = std::variant<HostBytes, Resize, EchoAck>;

// Host bytes as a view into the decoded message.
struct HostBytesView {
  std::span<const uint8_t> bytes;
};
using HostEventView = std::variant<HostBytesView, Resize, EchoAck>;

struct HostMessage {
  static std::expected<std::vector<HostEvent>, wire::DecodeError> decode(std::span<const uint8_t> bytes);
  // The same events with the output left in `bytes`, which must outlive them.
  static std::expected<std::vector<HostEventView>, wire::DecodeError> decode_views(std::span<const uint8_t> bytes);
};

}  // namespace mosh_sync::host_message

namespace mosh_sync {
using host_message::HostEvent;
using host_message::HostMessage;
}
