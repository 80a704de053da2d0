#pragma once
// Pairing strings: "vurnpair:1:" followed by the fields of one of five kinds
// (direct, relay "r", cloud TURN "c", cloud WebSocket relay "w", server discovery "u").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vurn_proto/error.hpp"

namespace vurn_proto {

inline constexpr uint16_t kPairingVersion = 1;

struct Pairing {
  std::string host;         // empty for the room kinds; IPv6 without brackets
  uint16_t port = 0;        // 0 for the room kinds
  std::string fingerprint;  // empty for the room kinds
  std::string token;        // may be empty
  std::optional<std::string> room;  // relay kind and room kinds
  bool cloudflare = false;  // kind c
  bool websocket = false;   // kind w
  bool unified = false;     // kind u

  // Every failure is ProtoError::InvalidPairing.
  static std::expected<Pairing, ProtoError> parse(std::string_view text);
  // Decimal 0..65535 with an optional leading "+".
  static std::expected<uint16_t, ProtoError> parse_port(std::string_view text);
  // Removes one pair of enclosing square brackets.
  static std::expected<std::string, ProtoError> unwrap_host(std::string_view text);

  std::string to_string() const;

  bool operator==(const Pairing&) const = default;
};

}  // namespace vurn_proto
