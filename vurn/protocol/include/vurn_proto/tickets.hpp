#pragma once
// Signed tickets (relay "v1." and guest "gt1."), certificate fingerprint text,
// session keys and the Unix clock.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vurn_proto {

enum class TicketRole : uint8_t { Agent, Viewer };
// "agent" / "viewer"
const char* to_string(TicketRole role) noexcept;

struct RelayTicketClaims {
  std::optional<std::string> typ;
  std::string room;
  TicketRole role = TicketRole::Agent;
  uint64_t exp = 0;
  std::string nonce;
  std::optional<std::string> relay_id;
  std::optional<std::string> account_id;
  std::optional<std::string> jti;
  std::optional<uint64_t> max_bps;
  std::optional<uint64_t> max_seconds;
  bool operator==(const RelayTicketClaims&) const = default;
};

struct GuestTicketClaims {
  std::string typ;
  std::string room;
  uint64_t exp = 0;
  std::string jti;
  uint64_t link_id = 0;
  std::string guest_account_id;
  bool view_only = false;
  uint16_t max_concurrent = 0;
  uint32_t max_seconds = 0;
  bool operator==(const GuestTicketClaims&) const = default;
};

struct RelayTicketError {
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  struct Expired {
    bool operator==(const Expired&) const = default;
  };
  struct WrongRoomOrRole {
    bool operator==(const WrongRoomOrRole&) const = default;
  };
  struct Crypto {
    std::string text;
    bool operator==(const Crypto&) const = default;
  };
  using Variant = std::variant<Invalid, Expired, WrongRoomOrRole, Crypto>;
  Variant value;

  RelayTicketError(Invalid v) : value(v) {}
  RelayTicketError(Expired v) : value(v) {}
  RelayTicketError(WrongRoomOrRole v) : value(v) {}
  RelayTicketError(Crypto v) : value(std::move(v)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // "invalid relay ticket", "relay ticket expired",
  // "relay ticket is for a different room or role", "relay ticket crypto error: {}"
  std::string to_string() const;
  bool operator==(const RelayTicketError&) const = default;
};

// base64url without padding of the bytes (a certificate's SHA-256 digest).
std::string fingerprint_b64(std::span<const uint8_t> bytes);

// True when the text begins with "gt1.".
bool is_guest_ticket(std::string_view text) noexcept;

// HMAC-SHA256 of message keyed with the bytes of key; the error text never occurs in
// practice (HMAC-SHA256 takes keys of any length).
std::expected<std::array<uint8_t, 32>, std::string> guest_ticket_mac(std::string_view key, std::string_view message);
std::expected<std::array<uint8_t, 32>, std::string> relay_ticket_mac(std::string_view key, std::string_view message);

// Compact claims JSON, members in their fixed order, absent optional ones left out.
std::string relay_claims_json(const RelayTicketClaims& claims);

// "v1." + base64url(claims JSON) + "." + base64url(MAC).
std::expected<std::string, RelayTicketError> sign_relay_claims(std::string_view key, const RelayTicketClaims& claims);

// A standalone ticket (typ "standalone", fresh 16-byte nonce) valid for max(ttl_secs, 1)
// seconds from now; `now_unix` is the clock reading to use.
std::expected<std::string, RelayTicketError> sign_standalone_relay_ticket(std::string_view key, std::string_view room,
                                                                          TicketRole role, uint64_t ttl_secs);
std::expected<std::string, RelayTicketError> sign_standalone_relay_ticket_at(std::string_view key,
                                                                             std::string_view room, TicketRole role,
                                                                             uint64_t ttl_secs, uint64_t now_unix);

// Reads guest claims JSON: exactly one object, every listed key once, numbers that
// fit their width; unknown keys ignored. nullopt when anything is wrong.
std::optional<GuestTicketClaims> parse_guest_claims(std::string_view json);

// Verifies "gt1.<claims>.<mac>" against the share secret and the expected room;
// `now_unix` is the clock reading to compare "exp" with.
std::expected<GuestTicketClaims, RelayTicketError> verify_guest_ticket(std::string_view secret,
                                                                       std::string_view ticket,
                                                                       std::string_view expected_room);
std::expected<GuestTicketClaims, RelayTicketError> verify_guest_ticket_at(std::string_view secret,
                                                                          std::string_view ticket,
                                                                          std::string_view expected_room,
                                                                          uint64_t now_unix);

// Process-wide session keys: odd random upper half fixed per process, lower half a
// counter starting at 1.
uint64_t next_session_key() noexcept;

// Seconds since the Unix epoch, 0 when the clock is earlier.
uint64_t unix_now() noexcept;

}  // namespace vurn_proto
