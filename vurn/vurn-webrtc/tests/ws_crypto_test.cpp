/*
 * Exercises the WebSocket relay path from the stream URL to the sealed frames. Both ends derive
 * the same key from room and secret, so the direction byte in the nonce is what tells a viewer's
 * frames from a host's. Decoding opens a single frame and reports whether it came sealed;
 * WsFrameReceiver adds the order, taking sealed counters from 0 without gaps and refusing plain
 * frames once a sealed one has opened. The caller of encrypt supplies the counter, which lets the
 * tests build replays and gaps.
 */
#include <gtest/gtest.h>

#include "vurn_webrtc/ws_relay.hpp"

namespace vurn_webrtc {
namespace {

using vurn_proto::ClientMsg;
using vurn_proto::WsRelayFrame;

WsRelayFrame client(uint64_t nonce) { return WsRelayFrame(WsRelayFrame::Client{ClientMsg(ClientMsg::Pong{nonce})}); }

std::vector<uint8_t> wire(const WsRelayFrame& f) { return vurn_proto::encode(f); }

TEST(WsStreamUrl, Forms) {
  struct Case {
    const char* base;
    const char* room;
    bool viewer;
    const char* url;
  };
  // http maps to ws and https to wss, a base without a scheme gets ws, and trailing slashes go
  // before the path is joined, so p// is followed by one slash. Left unescaped, the room with
  // ?role=agent would put a second role into the query and cut off the rest at #.
  const Case cases[] = {
      {"https://h:1/p//", "R", true, "wss://h:1/p/v1/vurn/rooms/R/stream?role=viewer"},
      {"http://h", "R", false, "ws://h/v1/vurn/rooms/R/stream?role=agent"},
      // A WebSocket URL is used as it is.
      {"wss://relay.example.org", "R", false, "wss://relay.example.org/v1/vurn/rooms/R/stream?role=agent"},
      {"ws://127.0.0.1:8080/", "R", true, "ws://127.0.0.1:8080/v1/vurn/rooms/R/stream?role=viewer"},
      {"h:9", "R", false, "ws://h:9/v1/vurn/rooms/R/stream?role=agent"},
      {"", "R", false, "ws:///v1/vurn/rooms/R/stream?role=agent"},
      // Rooms are one path segment whatever they hold.
      {"http://h", "a/b c?role=agent#x%", true,
       "ws://h/v1/vurn/rooms/a%2Fb%20c%3Frole%3Dagent%23x%25/stream?role=viewer"},
      {"http://h", "..", false, "ws://h/v1/vurn/rooms/%2E%2E/stream?role=agent"},
      {"http://h", "AbC-09_xyz", false, "ws://h/v1/vurn/rooms/AbC-09_xyz/stream?role=agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_stream_url(c.base, c.room, c.viewer), c.url) << c.base << " " << c.room;
}

TEST(RoomPathSegment, EncodesEverythingButFingerprintCharacters) {
  EXPECT_EQ(room_path_segment("AbC-09_xyz"), "AbC-09_xyz");
  EXPECT_EQ(room_path_segment(""), "");
  // Dot and tilde are escaped too, although URLs allow them bare; only letters, digits, minus and
  // underscore pass through here.
  EXPECT_EQ(room_path_segment("a.b~c+d"), "a%2Eb%7Ec%2Bd");
  EXPECT_EQ(room_path_segment("\xe6\x88\xbf"), "%E6%88%BF");  // UTF-8 bytes, upper-case hex
}

// Sealed frames with values computed from the wire format alone: key = SHA-256(label ||
// room || secret), nonce = direction byte, three zero bytes, the counter big-endian;
// ChaCha20-Poly1305 without associated data; the result as the encoded Sealed frame.
TEST(WsFrameCrypto, KnownAnswers) {
  struct Row {
    const char* room;
    const char* secret;
    bool viewer;
    uint64_t counter;
    const char* nonce;
    const char* sealed;
  };
  // Counter 256 fills two bytes, so a wrong byte order would show in the nonce (0100 at its end).
  // 1 << 40 lies above 32 bits: a counter cut to 32 bits would give the same nonce as counter 0.
  const Row rows[] = {
      {"room", "secret", true, 0, "010000000000000000000000", "030391c56f6dc806f0f28cd4b7b9caa74a5539b331a4"},
      {"room", "secret", true, 1, "010000000000000000000001", "0396559d9bd70dc9e7735a306d91faabbabcd8b233e8"},
      {"room", "secret", false, 256, "020000000000000000000100", "03b383603896d6c21f66f454d5f15e0c669bc69eee8e4f"},
      {"room", "secret", false, uint64_t(1) << 40, "020000000000010000000000",
       "03808080808020131a805eaf9772eb8ae34c276ab6b38751c19812"},
      {"\xe6\x88\xbf\xe9\x97\xb4-42", "s3cr3t", true, uint64_t(1) << 40, "010000000000010000000000",
       "0380808080802013f2d9940c82ca6d6d085added8ebf126f4143b7"},
  };
  auto hex = [](std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
      s += d[x >> 4];
      s += d[x & 15];
    }
    return s;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.room << " " << (r.viewer ? "viewer" : "host") << " " << r.counter);
    auto sender = WsFrameCrypto::make(r.room, r.secret, r.viewer);
    // The receiver takes the opposite role: same key, but it expects the sender's direction byte
    // in the nonce.
    auto receiver = WsFrameCrypto::make(r.room, r.secret, !r.viewer);
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(hex(WsFrameCrypto::nonce(sender->send_byte(), r.counter)), r.nonce);
    // The viewer sends ClientMsg::Pong{7}, the host AgentMsg::Ping{7}.
    const WsRelayFrame plain = r.viewer ? client(7)
                                        : WsRelayFrame(WsRelayFrame::Agent{vurn_proto::AgentMsg(vurn_proto::AgentMsg::Ping{7})});
    auto sealed = sender->encrypt(r.counter, plain);
    ASSERT_TRUE(sealed);
    const auto bytes = wire(*sealed);
    EXPECT_EQ(hex(bytes), r.sealed);
    auto opened = decode_ws_relay_frame_with_mode(bytes, &*receiver);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->second);
    // Compares the encodings, so the opened frame must match the plain one byte for byte.
    EXPECT_EQ(wire(opened->first), wire(plain));
  }
}

TEST(WsFrameCrypto, KeyDerivation) {
  EXPECT_FALSE(WsFrameCrypto::make("", "s", true));
  EXPECT_FALSE(WsFrameCrypto::make("r", "", true));
  auto v = WsFrameCrypto::make("room", "secret", true);
  auto a = WsFrameCrypto::make("room", "secret", false);
  auto swapped = WsFrameCrypto::make("secret", "room", false);
  ASSERT_TRUE(v && a && swapped);
  // With one key for both ends and both counting from 0, only the differing send bytes keep a
  // nonce from being used twice under that key.
  EXPECT_EQ(v->key(), a->key());
  EXPECT_NE(v->key(), swapped->key());
  EXPECT_EQ(v->send_byte(), 1);
  EXPECT_EQ(a->send_byte(), 2);
}

TEST(WsFrameCrypto, SealedFramesOpenOnlyAtTheOtherEnd) {
  auto v = WsFrameCrypto::make("room", "secret", true);
  auto a = WsFrameCrypto::make("room", "secret", false);
  // Holds the same key as a, but opens only frames with the viewer's direction byte, so a frame
  // sealed by a fails its tag check here.
  auto a2 = WsFrameCrypto::make("room", "secret", false);
  auto wrong = WsFrameCrypto::make("room", "other", false);
  auto sealed = a->encrypt(0, WsRelayFrame(WsRelayFrame::Agent{vurn_proto::AgentMsg(vurn_proto::AgentMsg::Ping{5})}));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->get_if<WsRelayFrame::Sealed>()->counter, 0u);
  auto bytes = wire(*sealed);
  auto opened = decode_ws_relay_frame_with_mode(bytes, &*v);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->second);
  EXPECT_TRUE(opened->first.is<WsRelayFrame::Agent>());
  EXPECT_FALSE(decode_ws_relay_frame(bytes, &*a2));      // same direction
  EXPECT_FALSE(decode_ws_relay_frame(bytes, nullptr));   // no key
  auto vs = v->encrypt(0, client(1));
  EXPECT_FALSE(decode_ws_relay_frame(wire(*vs), &*wrong));  // wrong secret
  // Plain frames decode with or without a key.
  auto plain = decode_ws_relay_frame_with_mode(wire(client(2)), &*a);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->second);
  // Sealed data shorter than the tag.
  WsRelayFrame::Sealed tiny{0, std::vector<uint8_t>(15, 0)};
  // 15 bytes are one less than the 16-byte Poly1305 tag, so there is nothing to authenticate.
  EXPECT_FALSE(decode_ws_relay_frame(wire(WsRelayFrame(tiny)), &*a));
  EXPECT_FALSE(decode_ws_relay_frame(std::vector<uint8_t>{0x09}, &*a));
}

TEST(WsFrameReceiver, RefusesReplaysAndPlainFramesAfterSealing) {
  auto v = WsFrameCrypto::make("room", "secret", true);
  // Built with the host's role, so it opens what v seals as the viewer.
  WsFrameReceiver rx(WsFrameCrypto::make("room", "secret", false));
  // Plain frames are taken until the peer has shown that it seals.
  EXPECT_TRUE(rx.accept(wire(client(1))));
  auto s0 = wire(*v->encrypt(0, client(10)));
  auto s1 = wire(*v->encrypt(1, client(11)));
  auto s3 = wire(*v->encrypt(3, client(13)));
  // The refusal leaves the expected counter at 0, which is why s0 is still taken next.
  EXPECT_FALSE(rx.accept(s1));  // the first sealed frame carries counter 0
  auto r0 = rx.accept(s0);
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->second);
  EXPECT_FALSE(rx.accept(s0));  // replay
  EXPECT_FALSE(rx.accept(wire(client(99))));  // injected plain frame
  // Counter 1 is due after s0. Refusing 3 does not move the expectation, so s1 passes afterwards.
  EXPECT_FALSE(rx.accept(s3));  // skips a counter
  EXPECT_TRUE(rx.accept(s1));
  // A forged frame with the right counter does not advance it.
  auto forged = *v->encrypt(2, client(12));
  // One flipped bit makes the tag check fail. The counter may advance only after a frame has
  // opened; otherwise this one would use up 2 and the genuine frame below would be refused.
  forged.get_if<WsRelayFrame::Sealed>()->ciphertext[0] ^= 1;
  EXPECT_FALSE(rx.accept(wire(forged)));
  EXPECT_TRUE(rx.accept(wire(*v->encrypt(2, client(12)))));
}

TEST(WsPeerPresent, Notices) {
  EXPECT_TRUE(ws_peer_present(R"({"t":"hello","peer_present":true})"));
  EXPECT_TRUE(ws_peer_present(R"({"t":"peer-joined"})"));
  // peer_present must be the boolean true, not 1, and counts only in a hello. Text that is not
  // JSON gives false rather than an error, and in the last notice the repeated t keeps the first
  // value from counting.
  for (const char* no : {R"({"t":"hello"})", R"({"t":"hello","peer_present":false})", "nope", R"({"peer_present":true})",
                         R"({"t":"hello","peer_present":1})", R"({"t":"peer-joined","t":"x"})"})
    EXPECT_FALSE(ws_peer_present(no)) << no;
}

}  // namespace
}  // namespace vurn_webrtc
