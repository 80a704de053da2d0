/*
 * Seals and opens messages with AES-128-OCB through OpenSSL's EVP calls. Each encrypt or decrypt
 * builds a fresh context in make_ctx, so nothing carries over from one message to the next except
 * the shared cipher object. A sealed message is the ciphertext followed by its tag. Sealing aborts
 * when OpenSSL fails, whereas opening reports AuthenticationFailure and hands out no plaintext. No
 * nonce is remembered here, so callers must not seal twice with the same key and nonce.
 */
#include "mosh_crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mosh_crypto {
namespace session_key {

SessionKey::SessionKey(std::span<const uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

std::optional<SessionKey> SessionKey::from_bytes(std::span<const uint8_t> bytes) {
  // The exact size must be settled first, because first<kSize>() is undefined on a shorter span.
  if (bytes.size() != kSize) return std::nullopt;
  return SessionKey(bytes.first<kSize>());
}

// Wiping the source leaves one copy of the key; a moved-from key holds zeros and must not be used
// for sealing.
SessionKey::SessionKey(SessionKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  // Without this test a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

SessionKey::~SessionKey() { wipe(); }

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
void SessionKey::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace session_key

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* ocb_cipher() {
  // Fetched once, on first use, and kept for the life of the process; static initialisation makes
  // concurrent first calls wait.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-OCB", nullptr);
  if (cipher == nullptr) std::abort();  // OpenSSL without OCB cannot run a session at all
  return cipher;
}

// A context set up for one direction with the key and nonce; aborts only when
// OpenSSL itself is broken (allocation failure inside the library).
CtxPtr make_ctx(const SessionKey& key, const Nonce& nonce, bool encrypting) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  const int enc = encrypting ? 1 : 0;
  // The order matters: the cipher comes first, then the nonce and tag lengths, and the key and
  // nonce last, since the nonce is read using the length already set.
  if (EVP_CipherInit_ex2(ctx.get(), ocb_cipher(), nullptr, nullptr, enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.bytes().data(), nonce.data(), enc, nullptr) != 1) {
    std::abort();
  }
  return ctx;
}

}  // namespace

void encrypt_into(const SessionKey& key, const Nonce& nonce, std::span<const uint8_t> plaintext,
                  std::vector<uint8_t>& out) {
  auto ctx = make_ctx(key, nonce, true);
  // Kept as an offset because resize may move the buffer. With 8 bytes already in out and 5 of
  // plaintext, out grows to 29: ciphertext from 8, tag from 13.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  uint8_t* dst = out.data() + start;
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      std::abort();
    total = len;
  }
  // Update holds back an incomplete 16-byte block and Final writes it: 40 bytes come out as 32,
  // then 8.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1) std::abort();
  total += len;
  if (static_cast<std::size_t>(total) != plaintext.size()) std::abort();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), dst + total) != 1)
    std::abort();
}

std::vector<uint8_t> encrypt(const SessionKey& key, const Nonce& nonce, std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out;
  out.reserve(plaintext.size() + kTagSize);
  encrypt_into(key, nonce, plaintext, out);
  return out;
}

std::expected<std::vector<uint8_t>, AuthenticationFailure> decrypt(const SessionKey& key, const Nonce& nonce,
                                                                   std::span<const uint8_t> sealed) {
  // Also keeps the subtraction below from wrapping; exactly kTagSize bytes is valid and means an
  // empty plaintext.
  if (sealed.size() < kTagSize) return std::unexpected(AuthenticationFailure{});
  const std::size_t n = sealed.size() - kTagSize;
  auto ctx = make_ctx(key, nonce, false);
  std::vector<uint8_t> plain(n);
  int len = 0;
  int total = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::unexpected(AuthenticationFailure{});
    }
    total = len;
  }
  // OpenSSL compares the tag in constant time (CRYPTO_memcmp) inside Final.
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  // The expected tag must be set before Final, which does the comparison. Until Final succeeds the
  // bytes in plain are unauthenticated, so they are wiped on failure.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(AuthenticationFailure{});
  }
  return plain;
}

}  // namespace mosh_crypto
