/*
 * Declares the sealing and opening of datagrams for one end of a connection. seal() takes a
 * payload whose fragment is borrowed and returns an owned datagram or an error; open() returns an
 * Opened that owns its plaintext, with the fragment as a view into it. Errors are variants of
 * small structs, each with its own ==, which comparing the variants depends on.
 */
#pragma once
// One fragment per UDP datagram: numbered, direction-tagged, sealed with AES-128-OCB.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mosh_crypto/session_key.hpp"

namespace mosh_transport::payload {

struct Payload {
  // Borrowed: the bytes must stay alive until encode() or seal() has returned.
  std::span<const uint8_t> fragment;
  std::optional<uint16_t> timestamp;
  std::optional<uint16_t> timestamp_reply;
};

// 2-byte timestamp, 2-byte reply (0xFFFF when absent), both big-endian, then the fragment.
std::vector<uint8_t> encode(const Payload& payload);

}  // namespace mosh_transport::payload

namespace mosh_transport::session {

namespace nonce {
struct SequenceOverflow {
  uint64_t value;
  bool operator==(const SequenceOverflow&) const = default;
};
using NonceError = std::variant<SequenceOverflow>;
}  // namespace nonce

namespace seal_error {
struct Nonce {
  nonce::NonceError error;
  bool operator==(const Nonce&) const = default;
};
}  // namespace seal_error
using SealError = std::variant<seal_error::Nonce>;
// Debug rendering: "Nonce(SequenceOverflow(<n>))".
std::string debug_string(const SealError& e);

namespace open_error {
struct TooShort {
  std::size_t length;
  bool operator==(const TooShort&) const = default;
};
struct WrongDirection {
  bool operator==(const WrongDirection&) const = default;
};
struct Decrypt {
  bool operator==(const Decrypt&) const = default;
};
struct PayloadTooShort {
  std::size_t length;
  bool operator==(const PayloadTooShort&) const = default;
};
}  // namespace open_error
using OpenError =
    std::variant<open_error::TooShort, open_error::WrongDirection, open_error::Decrypt, open_error::PayloadTooShort>;

struct Opened {
  std::vector<uint8_t> plaintext;
  uint64_t datagram_number = 0;
  // Skips the two 2-byte timestamp fields that come before the fragment.
  std::size_t fragment_offset = 4;
  std::optional<uint16_t> timestamp;
  std::optional<uint16_t> timestamp_reply;

  // The view lasts only while this object lives and its plaintext is not resized. fragment_offset
  // must not exceed the plaintext size, so don't call this on a default-constructed Opened.
  std::span<const uint8_t> fragment() const { return std::span(plaintext).subspan(fragment_offset); }
};

inline constexpr std::size_t kMinDatagram = 24;
inline constexpr uint64_t kDirectionBit = uint64_t{1} << 63;

class Session {
 public:
  Session(mosh_crypto::SessionKey key, bool is_server) : key_(std::move(key)), is_server_(is_server) {}

  std::expected<std::vector<uint8_t>, SealError> seal(const payload::Payload& payload);
  std::expected<Opened, OpenError> open(std::span<const uint8_t> datagram) const;

  uint64_t next_send_number() const { return next_send_; }
  bool is_server() const { return is_server_; }
  const mosh_crypto::SessionKey& key() const { return key_; }
  // For tests that need to reach the end of the sequence space.
  void set_next_send_number_for_test(uint64_t n) { next_send_ = n; }

 private:
  mosh_crypto::SessionKey key_;
  // OCB needs a fresh nonce for each message under a key, so a number already used for sealing
  // must not come round again; a new Session starts from 0.
  uint64_t next_send_ = 0;
  bool is_server_;
};

}  // namespace mosh_transport::session
