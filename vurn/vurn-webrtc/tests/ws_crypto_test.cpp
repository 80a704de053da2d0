#include <gtest/gtest.h>

#include "vurn_webrtc/ws_relay.hpp"

namespace vurn_webrtc {
namespace {

using vurn_proto::ClientMsg;
using vurn_proto::WsRelayFrame;

WsRelayFrame client(uint64_t nonce) { return WsRelayFrame(WsRelayFrame::Client{ClientMsg(ClientMsg::Pong{nonce})}); }

std::vector<uint8_t> wire(const WsRelayFrame& f) { return vurn_proto::encode(f); }

TEST(WsStreamUrl, Forms) {
  EXPECT_EQ(ws_stream_url("https://h:1/p//", "R", true), "wss://h:1/p/v1/vurn/rooms/R/stream?role=viewer");
  EXPECT_EQ(ws_stream_url("http://h", "R", false), "ws://h/v1/vurn/rooms/R/stream?role=agent");
  EXPECT_EQ(ws_stream_url("h:9", "R", false), "ws://h:9/v1/vurn/rooms/R/stream?role=agent");
  EXPECT_EQ(ws_stream_url("", "R", false), "ws:///v1/vurn/rooms/R/stream?role=agent");
}

TEST(WsFrameCrypto, KeyDerivation) {
  EXPECT_FALSE(WsFrameCrypto::make("", "s", true));
  EXPECT_FALSE(WsFrameCrypto::make("r", "", true));
  auto v = WsFrameCrypto::make("room", "secret", true);
  auto a = WsFrameCrypto::make("room", "secret", false);
  auto swapped = WsFrameCrypto::make("secret", "room", false);
  ASSERT_TRUE(v && a && swapped);
  EXPECT_EQ(v->key(), a->key());
  EXPECT_NE(v->key(), swapped->key());
  EXPECT_EQ(v->send_byte(), 1);
  EXPECT_EQ(a->send_byte(), 2);
}

TEST(WsFrameCrypto, SealedFramesOpenOnlyAtTheOtherEnd) {
  auto v = WsFrameCrypto::make("room", "secret", true);
  auto a = WsFrameCrypto::make("room", "secret", false);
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
  EXPECT_FALSE(decode_ws_relay_frame(wire(WsRelayFrame(tiny)), &*a));
  EXPECT_FALSE(decode_ws_relay_frame(std::vector<uint8_t>{0x09}, &*a));
}

TEST(WsFrameReceiver, RefusesReplaysAndPlainFramesAfterSealing) {
  auto v = WsFrameCrypto::make("room", "secret", true);
  WsFrameReceiver rx(WsFrameCrypto::make("room", "secret", false));
  // Plain frames are taken until the peer has shown that it seals.
  EXPECT_TRUE(rx.accept(wire(client(1))));
  auto s0 = wire(*v->encrypt(0, client(10)));
  auto s1 = wire(*v->encrypt(1, client(11)));
  auto s3 = wire(*v->encrypt(3, client(13)));
  EXPECT_FALSE(rx.accept(s1));  // the first sealed frame carries counter 0
  auto r0 = rx.accept(s0);
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->second);
  EXPECT_FALSE(rx.accept(s0));  // replay
  EXPECT_FALSE(rx.accept(wire(client(99))));  // injected plain frame
  EXPECT_FALSE(rx.accept(s3));  // skips a counter
  EXPECT_TRUE(rx.accept(s1));
  // A forged frame with the right counter does not advance it.
  auto forged = *v->encrypt(2, client(12));
  forged.get_if<WsRelayFrame::Sealed>()->ciphertext[0] ^= 1;
  EXPECT_FALSE(rx.accept(wire(forged)));
  EXPECT_TRUE(rx.accept(wire(*v->encrypt(2, client(12)))));
}

TEST(WsPeerPresent, Notices) {
  EXPECT_TRUE(ws_peer_present(R"({"t":"hello","peer_present":true})"));
  EXPECT_TRUE(ws_peer_present(R"({"t":"peer-joined"})"));
  for (const char* no : {R"({"t":"hello"})", R"({"t":"hello","peer_present":false})", "nope", R"({"peer_present":true})",
                         R"({"t":"hello","peer_present":1})", R"({"t":"peer-joined","t":"x"})"})
    EXPECT_FALSE(ws_peer_present(no)) << no;
}

}  // namespace
}  // namespace vurn_webrtc
