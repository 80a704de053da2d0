#pragma once
// AES-128-OCB (RFC 7253) with a 96-bit nonce, a 128-bit tag and no associated data.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mosh_crypto/session_key.hpp"

namespace mosh_crypto {

using Nonce = std::array<uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;

// The one failure of opening: too short, or the tag does not match. No detail.
struct AuthenticationFailure {
  bool operator==(const AuthenticationFailure&) const = default;
};

// Ciphertext followed by the 16-byte tag (plaintext length + 16 bytes).
std::vector<uint8_t> encrypt(const SessionKey& key, const Nonce& nonce, std::span<const uint8_t> plaintext);

// Appends ciphertext and tag to `out` (used by the datagram layer to avoid a copy).
void encrypt_into(const SessionKey& key, const Nonce& nonce, std::span<const uint8_t> plaintext,
                  std::vector<uint8_t>& out);

// The plaintext, or AuthenticationFailure; never partial plaintext.
std::expected<std::vector<uint8_t>, AuthenticationFailure> decrypt(const SessionKey& key, const Nonce& nonce,
                                                                   std::span<const uint8_t> sealed);

}  // namespace mosh_crypto
