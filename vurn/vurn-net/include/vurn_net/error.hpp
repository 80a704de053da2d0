#pragma once
// The error of every operation of vurn_net, and the small address types the
// transport shares with its callers.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vurn_proto/error.hpp"

namespace vurn_net {

struct NetError {
  // An operating-system error: "io: {}".
  struct Io {
    std::error_code ec;
    bool operator==(const Io&) const = default;
  };
  // "tls: {}"
  struct Tls {
    std::string text;
    bool operator==(const Tls&) const = default;
  };
  // "quic: {}" (connection and stream errors of the QUIC stack)
  struct Quic {
    std::string text;
    bool operator==(const Quic&) const = default;
  };
  // "protocol: {}"
  struct Protocol {
    vurn_proto::ProtoError error;
    bool operator==(const Protocol&) const = default;
  };
  // "handshake: {}"
  struct Handshake {
    std::string text;
    bool operator==(const Handshake&) const = default;
  };
  // "rejected ({}): {}" with the code first
  struct Rejected {
    uint16_t code = 0;
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  // "peer closed"
  struct PeerClosed {
    bool operator==(const PeerClosed&) const = default;
  };
  using Variant = std::variant<Io, Tls, Quic, Protocol, Handshake, Rejected, PeerClosed>;

  Variant value;

  NetError(Io v) : value(std::move(v)) {}
  NetError(Tls v) : value(std::move(v)) {}
  NetError(Quic v) : value(std::move(v)) {}
  NetError(Protocol v) : value(std::move(v)) {}
  NetError(Handshake v) : value(std::move(v)) {}
  NetError(Rejected v) : value(std::move(v)) {}
  NetError(PeerClosed v) : value(v) {}

  static NetError io(std::errc e) { return Io{std::make_error_code(e)}; }
  static NetError io(int errno_value) { return Io{std::error_code(errno_value, std::generic_category())}; }
  static NetError tls(std::string t) { return Tls{std::move(t)}; }
  static NetError quic(std::string t) { return Quic{std::move(t)}; }
  static NetError handshake(std::string t) { return Handshake{std::move(t)}; }

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // The display text, e.g. "rejected (2): invalid token".
  std::string to_string() const;
  bool operator==(const NetError&) const = default;
};

template <class T>
using Result = std::expected<T, NetError>;

// An IPv4 or IPv6 address (network byte order in `bytes`; IPv4 uses the first 4).
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static std::optional<IpAddr> parse(std::string_view text);  // dotted decimal or IPv6 text
  static IpAddr v4(uint32_t host_order);
  // The IPv4 address as a number, first octet most significant (only when !v6).
  uint32_t v4_number() const noexcept;
  std::string to_string() const;
  auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;

  // "1.2.3.4:5", "[::1]:5".
  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace vurn_net
