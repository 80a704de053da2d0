/*
 * Checks the payload layout, the numbering and the refusals of sessions, mostly by letting a
 * client and a server session with the same fixed key exchange datagrams in memory. Expected bytes
 * and sizes are written out, so a change of wire format shows up here. The refusal tests also pin
 * the order of the checks in opening: length, direction, decryption, then payload size.
 */
#include <gtest/gtest.h>

#include "brolvane/common/encoding.hpp"
#include "mosh_crypto/crypto.hpp"
#include "mosh_transport/session.hpp"

namespace {

using namespace mosh_transport::session;
using mosh_transport::payload::Payload;

mosh_crypto::SessionKey test_key() {
  std::vector<uint8_t> k(16);
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0x10 + i);
  return *mosh_crypto::SessionKey::from_bytes(k);
}

// The datagram must hold at least eight bytes, the clear number.
std::vector<uint8_t> first8(const std::vector<uint8_t>& d) { return {d.begin(), d.begin() + 8}; }

TEST(Payload, AbsentFieldsAreAllOnes) {
  std::vector<uint8_t> frag{1, 2};
  EXPECT_EQ(mosh_transport::payload::encode({frag, std::nullopt, std::nullopt}),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));
  // A timestamp reply of 0 is a real value and is written as two zero bytes, not as the absent
  // marker.
  EXPECT_EQ(mosh_transport::payload::encode({frag, 0x1234, 0}), (std::vector<uint8_t>{0x12, 0x34, 0, 0, 1, 2}));
}

TEST(Seal, NumbersCountUpWithDirectionBit) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  auto a = client.seal({});
  auto b = client.seal({});
  auto c = server.seal({});
  EXPECT_EQ(first8(*a), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(first8(*b), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  // The server's first number is also 0, but with the direction bit its first byte becomes 0x80.
  EXPECT_EQ(first8(*c), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Seal, EmptyFragmentGivesTwentyEightBytesOfAllOnesPayload) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  auto d = client.seal({});
  // 8 number bytes, 4 timestamp bytes and a 16-byte tag.
  ASSERT_EQ(d->size(), 28u);
  auto o = server.open(*d);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->plaintext, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(o->timestamp);
  EXPECT_FALSE(o->timestamp_reply);
  EXPECT_TRUE(o->fragment().empty());
}

TEST(Seal, RoundTripKeepsFieldsAndFragment) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  std::vector<uint8_t> frag{'a', 'b', 'c'};
  auto d = server.seal({frag, 0, 0xBEEF});
  ASSERT_EQ(d->size(), 8u + 4 + 3 + 16);
  auto o = client.open(*d);
  ASSERT_TRUE(o.has_value());
  // Sequence 0 from the server: the reported number still includes the direction bit.
  EXPECT_EQ(o->datagram_number, uint64_t{1} << 63);
  EXPECT_EQ(o->timestamp, std::optional<uint16_t>(0));
  EXPECT_EQ(o->timestamp_reply, std::optional<uint16_t>(0xBEEF));
  EXPECT_EQ(std::vector<uint8_t>(o->fragment().begin(), o->fragment().end()), frag);
}

TEST(Seal, OverflowIsRefusedAndCounterKept) {
  Session s(test_key(), false);
  // 2^63 is the first value that would run into the direction bit.
  s.set_next_send_number_for_test(uint64_t{1} << 63);
  auto r = s.seal({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(debug_string(r.error()), "Nonce(SequenceOverflow(9223372036854775808))");
  EXPECT_EQ(s.next_send_number(), uint64_t{1} << 63);
  // One below the limit is the last number that can still be sealed.
  s.set_next_send_number_for_test((uint64_t{1} << 63) - 1);
  EXPECT_TRUE(s.seal({}).has_value());
}

TEST(Open, ShortAndWrongDirectionAreRefusedBeforeDecryption) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  // One byte under the 24-byte minimum. The top bit is set as in a server's datagram, so length
  // alone causes the refusal.
  std::vector<uint8_t> junk(23, 0x80);
  EXPECT_EQ(client.open(junk).error(), OpenError(open_error::TooShort{23}));
  // Long enough, but the clear top bit of 0x7F marks it as sent by a client, which a client
  // refuses.
  std::vector<uint8_t> from_client(40, 0x7F);
  EXPECT_EQ(client.open(from_client).error(), OpenError(open_error::WrongDirection{}));
  auto own = client.seal({});
  EXPECT_EQ(client.open(*own).error(), OpenError(open_error::WrongDirection{}));
}

TEST(Open, AuthenticTwentyFourBytesIsPayloadTooShort) {
  Session client(test_key(), false);
  // Build number + tag over an empty plaintext by hand, as a server would.
  std::vector<uint8_t> d{0x80, 0, 0, 0, 0, 0, 0, 9};
  // Must match the layout the session uses for its nonce, or opening would end in Decrypt instead
  // of PayloadTooShort.
  mosh_crypto::Nonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = d[i];
  auto key = test_key();
  // Appends only the 16-byte tag, as the plaintext is empty, so 8 bytes grow to 24.
  mosh_crypto::encrypt_into(key, n, {}, d);
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(client.open(d).error(), OpenError(open_error::PayloadTooShort{0}));
}

TEST(Open, ChangedHeaderBytesFailAsDecryptOrDirection) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  std::vector<uint8_t> frag{9, 9, 9};
  auto d = *server.seal({frag, std::nullopt, std::nullopt});
  for (int i = 0; i < 8; ++i) {
    // Bit 0x80 of byte 0 is the direction; the other flips change the number and so the nonce,
    // which makes authentication fail.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      auto bad = d;
      bad[i] ^= flip;
      auto r = client.open(bad);
      ASSERT_FALSE(r.has_value());
      if (i == 0 && flip == 0x80)
        EXPECT_EQ(r.error(), OpenError(open_error::WrongDirection{}));
      else
        EXPECT_EQ(r.error(), OpenError(open_error::Decrypt{})) << i;
    }
  }
}

TEST(Open, ZeroTimestampIsPresent) {
  Session client(test_key(), false);
  Session server(test_key(), true);
  auto o = client.open(*server.seal({{}, 0, std::nullopt}));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->timestamp, std::optional<uint16_t>(0));
}

}  // namespace
