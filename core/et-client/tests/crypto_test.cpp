// Packet encryption against libsodium's secret box with the nonces of the protocol.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "et_client/crypto.hpp"

using namespace et_client;
using namespace et_client::crypto;

namespace {

const std::string kPasskey = "0123456789abcdefghijklmnopqrstuv";

std::array<uint8_t, 24> nonce_with(uint64_t counter, uint8_t direction) {
  std::array<uint8_t, 24> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(counter >> (8 * i));
  n[23] = direction;
  return n;
}

std::vector<uint8_t> seal_with(const std::string& text, const std::array<uint8_t, 24>& nonce) {
  std::vector<uint8_t> out(text.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), nonce.data(),
                        reinterpret_cast<const uint8_t*>(kPasskey.data()));
  return out;
}

}  // namespace

TEST(EtCryptoTest, KeyMustBeThirtyTwoBytes) {
  for (size_t n : {0u, 31u, 33u}) {
    auto c = EtCrypto::create(std::string(n, 'k'), kClientToServer);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "key must be exactly " "32 bytes, got " + std::to_string(n));
  }
  EXPECT_TRUE(EtCrypto::create(kPasskey, kClientToServer));
}

TEST(EtCryptoTest, NoncesOfBothDirections) {
  auto writer = EtCrypto::create(kPasskey, kClientToServer).value();
  auto reader = EtCrypto::create(kPasskey, kServerToClient).value();
  // The n-th packet of each direction is sealed with n in the low bytes.
  for (uint64_t n = 1; n <= 3; ++n) {
    std::string text = "packet " + std::to_string(n);
    EXPECT_EQ(writer.encrypt({reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              seal_with(text, nonce_with(n, 0)));
    auto opened = reader.decrypt(seal_with(text, nonce_with(n, 1)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  }
  // An empty plaintext seals to the 16-byte authenticator alone and opens again.
  auto empty = writer.encrypt({});
  EXPECT_EQ(empty.size(), 16u);
  auto peer = EtCrypto::create(kPasskey, kClientToServer).value();
  for (int i = 0; i < 3; ++i) peer.increment_nonce();
  auto opened = peer.decrypt(empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(EtCryptoTest, IncrementCarriesUpward) {
  auto c = EtCrypto::create(kPasskey, kServerToClient).value();
  std::array<uint8_t, 24> n{};
  n[0] = n[1] = 0xff;
  n[23] = 1;
  c.set_nonce(n);
  c.increment_nonce();
  std::array<uint8_t, 24> want{};
  want[2] = 1;
  want[23] = 1;
  EXPECT_EQ(c.nonce(), want);
  // A carry out of byte 23 is lost.
  std::array<uint8_t, 24> all;
  all.fill(0xff);
  c.set_nonce(all);
  c.increment_nonce();
  EXPECT_EQ(c.nonce(), (std::array<uint8_t, 24>{}));
}

TEST(EtCryptoTest, FailedOpenStillAdvances) {
  auto reader = EtCrypto::create(kPasskey, kServerToClient).value();
  // 15 bytes fail, and use up nonce 1: the packet sealed with nonce 2 opens next.
  auto e = reader.decrypt(std::vector<uint8_t>(15, 0));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "secretbox open failed (key/nonce mismatch or corrupt ciphertext)");
  EXPECT_TRUE(reader.decrypt(seal_with("two", nonce_with(2, 1))));
  // A packet presented twice opens once.
  auto third = seal_with("three", nonce_with(3, 1));
  EXPECT_TRUE(reader.decrypt(third));
  EXPECT_FALSE(reader.decrypt(third));
  // Opening in place: the plaintext takes the front of the bytes (the failed second
  // opening above used nonce 4).
  auto fifth = seal_with("five", nonce_with(5, 1));
  ASSERT_TRUE(reader.decrypt_in_place(fifth));
  EXPECT_EQ(std::string(fifth.begin(), fifth.end()), "five");
  // A damaged authenticator fails, in place or not, and still moves the nonce on.
  auto sixth = seal_with("six", nonce_with(6, 1));
  sixth[0] ^= 1;
  EXPECT_FALSE(reader.decrypt(sixth));
  auto seventh = seal_with("seven", nonce_with(7, 1));
  seventh[20] ^= 1;
  EXPECT_FALSE(reader.decrypt_in_place(seventh));
  std::vector<uint8_t> short_box(15);
  EXPECT_FALSE(reader.decrypt_in_place(short_box));
  EXPECT_TRUE(reader.decrypt(seal_with("nine", nonce_with(9, 1))));
}
