#pragma once
// Packet encryption: an XSalsa20-Poly1305 secret box keyed by the 32-byte session
// passkey, with a 24-byte little-endian nonce counter advanced before every use. The
// two directions differ only in byte 23 of the nonce (0 client to server, 1 server to
// client). Sealed bytes are the 16-byte authenticator followed by the ciphertext.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "et_client/error.hpp"

namespace et_client::crypto {

inline constexpr uint8_t kClientToServer = 0;
inline constexpr uint8_t kServerToClient = 1;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kMacBytes = 16;

class EtCrypto {
 public:
  // KeyLength when the passkey is not exactly 32 bytes.
  static std::expected<EtCrypto, EtCryptoError> create(std::string_view passkey, uint8_t direction);

  EtCrypto(EtCrypto&& other) noexcept;
  EtCrypto& operator=(EtCrypto&& other) noexcept;
  EtCrypto(const EtCrypto&) = delete;
  EtCrypto& operator=(const EtCrypto&) = delete;
  ~EtCrypto();

  // Adds one to the nonce (byte 0 first; a carry out of byte 23 is lost).
  void increment_nonce();

  // Advances the nonce, then seals; the result is 16 bytes longer than the plaintext.
  std::vector<uint8_t> encrypt(std::span<const uint8_t> plaintext);
  // The same, written to `out` (plaintext.size() + 16 bytes).
  void encrypt_into(std::span<const uint8_t> plaintext, uint8_t* out);
  // Advances the nonce, then opens; fails with OpenFailed for input shorter than 16
  // bytes or a wrong authenticator (the nonce has moved on either way).
  std::expected<std::vector<uint8_t>, EtCryptoError> decrypt(std::span<const uint8_t> sealed);
  // The same, opening `bytes` where they lie (left unspecified on failure).
  std::expected<void, EtCryptoError> decrypt_in_place(std::vector<uint8_t>& bytes);

  const std::array<uint8_t, kNonceBytes>& nonce() const { return nonce_; }
  void set_nonce(const std::array<uint8_t, kNonceBytes>& nonce) { nonce_ = nonce; }

 private:
  EtCrypto() = default;
  std::array<uint8_t, kKeyBytes> key_{};
  std::array<uint8_t, kNonceBytes> nonce_{};
};

}  // namespace et_client::crypto
