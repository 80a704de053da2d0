/*
 * Seals and opens packets with libsodium's secret box, each object holding one key and one nonce.
 * The nonce is not part of the sealed bytes, so both ends must handle the same packets in the same
 * order; one call too many or too few puts all later packets out of step. Moving from an object
 * wipes the key left behind.
 */
#include "et_client/crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace et_client::crypto {
namespace {
void init_sodium() {
  static std::once_flag once;
  // Several threads may create ciphers at once; without a working libsodium the process ends here.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}
}  // namespace

std::expected<EtCrypto, EtCryptoError> EtCrypto::create(std::string_view passkey, uint8_t direction) {
  if (passkey.size() != kKeyBytes) return std::unexpected(EtCryptoError{EtCryptoError::KeyLength{passkey.size()}});
  init_sodium();
  EtCrypto c;
  std::memcpy(c.key_.data(), passkey.data(), kKeyBytes);
  // Both directions share the key, so this byte keeps their nonces apart while the counter grows
  // from byte 0.
  c.nonce_[kNonceBytes - 1] = direction;
  return c;
}

EtCrypto::EtCrypto(EtCrypto&& other) noexcept : key_(other.key_), nonce_(other.nonce_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

EtCrypto& EtCrypto::operator=(EtCrypto&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    nonce_ = other.nonce_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

EtCrypto::~EtCrypto() { sodium_memzero(key_.data(), key_.size()); }

void EtCrypto::increment_nonce() { sodium_increment(nonce_.data(), nonce_.size()); }

void EtCrypto::encrypt_into(std::span<const uint8_t> plaintext, uint8_t* out) {
  increment_nonce();
  static const uint8_t kNothing = 0;
  // An empty span may have a null data pointer, so the library gets a real address instead.
  const uint8_t* in = plaintext.empty() ? &kNothing : plaintext.data();
  crypto_secretbox_easy(out, in, plaintext.size(), nonce_.data(), key_.data());
}

std::vector<uint8_t> EtCrypto::encrypt(std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + kMacBytes);
  encrypt_into(plaintext, out.data());
  return out;
}

std::expected<std::vector<uint8_t>, EtCryptoError> EtCrypto::decrypt(std::span<const uint8_t> sealed) {
  increment_nonce();
  if (sealed.size() < kMacBytes) return std::unexpected(EtCryptoError{EtCryptoError::OpenFailed{}});
  std::vector<uint8_t> out(sealed.size() - kMacBytes);
  uint8_t spare = 0;
  // A 16-byte box holds an empty plaintext, and an empty vector may have no storage to point at.
  if (crypto_secretbox_open_easy(out.empty() ? &spare : out.data(), sealed.data(), sealed.size(), nonce_.data(), key_.data()) != 0) {
    return std::unexpected(EtCryptoError{EtCryptoError::OpenFailed{}});
  }
  return out;
}

std::expected<void, EtCryptoError> EtCrypto::decrypt_in_place(std::vector<uint8_t>& bytes) {
  increment_nonce();
  if (bytes.size() < kMacBytes) return std::unexpected(EtCryptoError{EtCryptoError::OpenFailed{}});
  // libsodium opens a box over its own bytes (the plaintext moves to the front).
  if (crypto_secretbox_open_easy(bytes.data(), bytes.data(), bytes.size(), nonce_.data(), key_.data()) != 0) {
    return std::unexpected(EtCryptoError{EtCryptoError::OpenFailed{}});
  }
  // The last 16 bytes are left over once the plaintext has moved: 20 sealed bytes leave 4.
  bytes.resize(bytes.size() - kMacBytes);
  return {};
}

}  // namespace et_client::crypto
