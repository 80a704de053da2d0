/*
 * Tests the key type and the sealing functions from two sides: fixed reference vectors pin the
 * exact output bytes, and round trips, truncation and tampering check what decrypt accepts. The
 * hex helpers turn literals into keys, nonces and buffers for the tests. Sealing tests share a
 * fixture, which GoogleTest builds anew for each test, so no test sees another's changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "brolvane/common/encoding.hpp"
#include "mosh_crypto/crypto.hpp"

namespace {

using mosh_crypto::Nonce;
using mosh_crypto::SessionKey;

// The decoded result is dereferenced unchecked, so s must be well-formed hex.
std::vector<uint8_t> hex(std::string_view s) { return *brolvane::common::hex_decode(s); }

SessionKey key_from_hex(std::string_view s) { return *SessionKey::from_bytes(hex(s)); }

// The string must decode to at least n.size() bytes, or the copy reads past the end of v; extra
// bytes are ignored.
Nonce nonce_from_hex(std::string_view s) {
  Nonce n{};
  auto v = hex(s);
  std::memcpy(n.data(), v.data(), n.size());
  return n;
}

// All but name are hex. In sealed the tag follows the ciphertext, so 8 plaintext bytes need 24
// sealed bytes, or 48 digits. The name becomes the test's suffix, so it must be unique and
// alphanumeric.
struct Vector {
  const char* name;
  const char* nonce;
  const char* plaintext;
  const char* sealed;
};

// RFC 7253 appendix A vectors with empty associated data.
class OcbVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(OcbVectors, SealAndOpenMatchReference) {
  auto key = key_from_hex("000102030405060708090a0b0c0d0e0f");
  auto nonce = nonce_from_hex(GetParam().nonce);
  auto plain = hex(GetParam().plaintext);
  auto sealed = mosh_crypto::encrypt(key, nonce, plain);
  EXPECT_EQ(brolvane::common::hex_encode(sealed), GetParam().sealed);
  auto opened = mosh_crypto::decrypt(key, nonce, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc7253, OcbVectors,
                         ::testing::Values(Vector{"EmptyPlaintext", "bbaa99887766554433221100", "",
                                                  "785407bfffc8ad9edcc5520ac9111ee6"},
                                           Vector{"EightBytes", "bbaa99887766554433221103", "0001020304050607",
                                                  "45dd69f8f5aae72414054cd1f35d82760b2cd00d2f99bfa9"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionKey, OnlySixteenBytesMakeAKey) {
  // One 17-byte buffer serves every case: views of 15 and 16 bytes, and the whole for one too
  // many.
  std::vector<uint8_t> bytes(17, 1);
  EXPECT_FALSE(SessionKey::from_bytes(std::span(bytes).first(15)));
  EXPECT_FALSE(SessionKey::from_bytes(bytes));
  EXPECT_FALSE(SessionKey::from_bytes({}));
  EXPECT_TRUE(SessionKey::from_bytes(std::span(bytes).first(16)));
}

TEST(SessionKey, DestructionZeroesTheKeyBytes) {
  std::vector<uint8_t> bytes(16, 0xA5);
  // The key is built in a local buffer so that its destructor can be called by hand while the
  // storage stays in scope.
  alignas(SessionKey) unsigned char storage[sizeof(SessionKey)];
  auto* key = new (storage) SessionKey(*SessionKey::from_bytes(bytes));
  const uint8_t* where = key->bytes().data();
  // Shows that the pointer really sees the key; otherwise zeros found later would prove nothing.
  ASSERT_EQ(where[0], 0xA5);
  key->~SessionKey();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(where[i], 0) << i;
}

class Sealing : public ::testing::Test {
 protected:
  SessionKey key = key_from_hex("00112233445566778899aabbccddeeff");
  Nonce nonce = nonce_from_hex("000000000000000000000007");
};

TEST_F(Sealing, EmptyPlaintextIsTagAlone) {
  auto sealed = mosh_crypto::encrypt(key, nonce, {});
  ASSERT_EQ(sealed.size(), 16u);
  auto opened = mosh_crypto::decrypt(key, nonce, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(Sealing, ShortBodiesFail) {
  std::vector<uint8_t> body(15, 0);
  // Stops at 15 because 16 bytes would pass the length check and reach the tag comparison instead.
  for (std::size_t n = 0; n <= 15; ++n)
    EXPECT_FALSE(mosh_crypto::decrypt(key, nonce, std::span(body).first(n)).has_value()) << n;
}

TEST_F(Sealing, AnyFlippedBitOrNonceByteFails) {
  std::vector<uint8_t> plain{'h', 'e', 'l', 'l', 'o'};
  auto sealed = mosh_crypto::encrypt(key, nonce, plain);
  // Five plaintext bytes seal to 21, giving 168 single-bit changes over ciphertext and tag. Bit
  // 43, for example, is bit 3 of byte 5, the first tag byte.
  for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
    auto bad = sealed;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_FALSE(mosh_crypto::decrypt(key, nonce, bad).has_value()) << "bit " << i;
  }
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    auto other = nonce;
    // Changes one nonce byte at a time, the last from 0x07 to 0x47, while the sealed bytes stay
    // intact.
    other[i] ^= 0x40;
    EXPECT_FALSE(mosh_crypto::decrypt(key, other, sealed).has_value()) << "nonce byte " << i;
  }
}

TEST_F(Sealing, DifferentNoncesGiveDifferentOutputs) {
  std::vector<uint8_t> plain(40, 'x');
  auto other = nonce;
  // Only the lowest nonce bit differs, 7 becoming 6; both outputs are still 56 bytes long, 40 of
  // ciphertext and 16 of tag.
  other[11] ^= 1;
  auto a = mosh_crypto::encrypt(key, nonce, plain);
  auto b = mosh_crypto::encrypt(key, other, plain);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
}

}  // namespace
