// The parts every viewer session shares: error texts, the send table, the mapping of
// agent messages to events, and the link recognisers.
#include <gtest/gtest.h>

#include "vurn_client/links.hpp"
#include "vurn_client/session.hpp"

using namespace vurn_client;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;

namespace {

// The cast keeps the low eight bits of each value, so characters and hex numbers can be mixed in
// one row.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A wrapped error keeps its own text behind the outer prefix: a handshake error inside Net reads
// "net: handshake: ...". Code 0 is printed like any other code.
TEST(SessionErrorText, EachVariantHasItsForm) {
  struct Case {
    SessionError error;
    const char* text;
  };
  const Case cases[] = {
      {SessionError::Pairing{vurn_proto::ProtoError::InvalidPairing{}}, "pairing: invalid pairing string"},
      {SessionError::Net{vurn_net::NetError::PeerClosed{}}, "net: peer closed"},
      {SessionError::Net{vurn_net::NetError::handshake("unexpected relay reply: PeerConnected")},
       "net: handshake: unexpected relay reply: PeerConnected"},
      {SessionError::Timeout{}, "timeout"},
      {SessionError::Rejected{7, "go away"}, "rejected (7): go away"},
      {SessionError::Rejected{0, "no"}, "rejected (0): no"},
      {SessionError::Runtime{"this pairing needs a connection key"}, "runtime: this pairing needs a connection key"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// from_net lifts a refusal out of the Net wrapper, so callers test one variant for it and the text
// has no "net: " in front. Other network errors stay wrapped.
TEST(SessionErrorText, RefusalFromTheNetworkBecomesRejected) {
  auto e = SessionError::from_net(vurn_net::NetError::Rejected{11, "your account isn't allowed on this share link"});
  ASSERT_TRUE(e.is<SessionError::Rejected>());
  EXPECT_EQ(e.get_if<SessionError::Rejected>()->code, 11);
  EXPECT_TRUE(SessionError::from_net(vurn_net::NetError::handshake("x")).is<SessionError::Net>());
}

// These bytes are the wire format, so a changed row means that hosts and viewers no longer
// understand each other. The first byte is the message's tag, and the fields follow without names
// or padding, which makes their order part of the format.
TEST(SendTable, MessagesEncodeWithTheirFieldsInOrder) {
  struct Case {
    const char* name;
    ClientMsg msg;
    std::vector<uint8_t> wire;
  };
  // Wider integers are varints, seven bits at a time with the low group first: 1280 is 10 * 128 +
  // 0, so 0x80 0x0A. Floats take four bytes, little-endian. Strings and byte lists start with
  // their length in bytes, so "hé" has length 3. The value 200 takes two bytes (0xC8 0x01) in
  // network_stats, but one in set_quality, whose level is a plain byte.
  const Case cases[] = {
      {"resize", send::resize(1280, 800, 2.0f), bytes({0x01, 0x80, 0x0A, 0xA0, 0x06, 0x00, 0x00, 0x00, 0x40})},
      {"select_display", send::select_display(300), bytes({0x02, 0xAC, 0x02})},
      {"input mouseDown", send::input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Middle}),
       bytes({0x03, 0x01, 0x02})},
      {"input keyUp", send::input(vurn_proto::InputEvent::KeyUp{0x35, 9}), bytes({0x03, 0x05, 0x35, 0x09})},
      {"clipboard empty", send::clipboard(""), bytes({0x05, 0x00})},
      {"clipboard", send::clipboard("hé"), bytes({0x05, 0x03, 'h', 0xC3, 0xA9})},
      {"network_stats fps first", send::network_stats(60, 200), bytes({0x06, 0x3C, 0xC8, 0x01})},
      {"request_keyframe", send::request_keyframe(), bytes({0x07})},
      {"set_quality", send::set_quality(3, true), bytes({0x08, 0x03, 0x01})},
      {"set_quality unclamped", send::set_quality(200, false), bytes({0x08, 0xC8, 0x00})},
      {"set_loupe", send::set_loupe(true, 1.0f), bytes({0x09, 0x01, 0x00, 0x00, 0x80, 0x3F})},
      {"subscribe_display", send::subscribe_display(2), bytes({0x0A, 0x02})},
      {"unsubscribe_display", send::unsubscribe_display(2), bytes({0x0B, 0x02})},
      {"set_input_display", send::set_input_display(4), bytes({0x0C, 0x04})},
      {"set_audio", send::set_audio(true), bytes({0x0D, 0x01})},
      {"set_mic", send::set_mic(false), bytes({0x0E, 0x00})},
      {"mic_config is AAC-LC, empty asc", send::mic_config(48000, 2, {}),
       bytes({0x0F, 0x00, 0x80, 0xF7, 0x02, 0x02, 0x00})},
      {"mic_frame", send::mic_frame(5, {0xAA, 0xBB}), bytes({0x10, 0x05, 0x02, 0xAA, 0xBB})},
  };
  for (const auto& c : cases) EXPECT_EQ(vurn_proto::encode(c.msg), c.wire) << c.name;
}

// An agent message either becomes one event with the same values or, as nullopt, none at all. The
// video events leave out the codec.
TEST(EventMapping, AgentMessagesBecomeEvents) {
  using E = SessionEvent;
  struct Case {
    AgentMsg msg;
    std::optional<SessionEvent> event;
  };
  // Shared by message and expected event, so the rows check that lists arrive complete and in
  // order.
  const std::vector<vurn_proto::DisplayInfo> displays{{1, "Main", 1920, 1080}, {2, "Side", 1280, 800}};
  const std::vector<vurn_proto::QualityOption> options{{0, "Low"}, {3, "xHD"}};
  // Rejected is the case that depends on a value: code 20 is kRejectTextNotTyped and its reason
  // holds the characters that could not be typed, so it becomes TextNotTyped. Code 7 gives no
  // event.
  const Case cases[] = {
      {AgentMsg::VideoConfig{vurn_proto::Codec::H264, 1920, 1080}, E::VideoConfig{1920, 1080}},
      {AgentMsg::AudioConfig{vurn_proto::AudioCodec::Opus, 48000, 2, {1, 2}},
       E::AudioConfig{vurn_proto::AudioCodec::Opus, 48000, 2, {1, 2}}},
      {AgentMsg::StreamConfig{2, vurn_proto::Codec::H264, 1280, 800}, E::StreamConfig{2, 1280, 800}},
      {AgentMsg::Displays{displays, 2}, E::Displays{displays, 2}},
      {AgentMsg::Clipboard{"copied"}, E::Clipboard{"copied"}},
      {AgentMsg::Kicked{"bye now"}, E::Kicked{"bye now"}},
      {AgentMsg::PendingApproval{}, E::PendingApproval{}},
      {AgentMsg::QualityOptions{options}, E::QualityOptions{options}},
      {AgentMsg::LoupeTile{{0xFF, 0xD8}}, std::nullopt},
      {AgentMsg::Ping{9}, std::nullopt},
      {AgentMsg::HelloAck{2, "a", 1}, std::nullopt},
      {AgentMsg::HelloReject{"r"}, std::nullopt},
      {AgentMsg::Error{"e"}, E::Error{"e"}},
      {AgentMsg::Rejected{7, "r"}, std::nullopt},
      {AgentMsg::Rejected{20, "é€"}, E::TextNotTyped{"é€"}},
  };
  // The rows have no names, so a failure prints the position of the message's type in the variant.
  for (const auto& c : cases) EXPECT_EQ(event_from(c.msg), c.event) << "variant " << c.msg.index();
}

// A share code has 16 to 64 characters. White space around the text is dropped, including the
// Unicode spaces U+00A0 and U+3000, and so are extra slashes, the query and the fragment. The
// scheme is case-sensitive.
TEST(LinkRecognisers, ShareAndLinkCodes) {
  using webrtc_session::extract_vurn_link_code;
  using webrtc_session::extract_vurn_share_code;
  // The shortest length accepted; the row with 15 of its characters has to fail.
  const std::string code16 = "abcdEFGH12345678";
  struct Case {
    std::string text;
    std::optional<std::string> share;
  };
  // The code ending in "-" is 16 characters long, so it fails for that character and not for its
  // length.
  const Case cases[] = {
      {"tessikshare://" + code16, code16},
      {"  tessikshare://" + code16 + "\n", code16},
      {"\u00a0tessikshare://" + code16 + "\u3000", code16},
      {"tessikshare:///" + code16 + "//?x=1#y", code16},
      {"tessikshare://" + code16.substr(0, 15), std::nullopt},
      {"tessikshare://" + std::string(64, 'a'), std::string(64, 'a')},
      {"tessikshare://" + std::string(65, 'a'), std::nullopt},
      {"tessikshare://abcdEFGH1234567-", std::nullopt},
      {"TessikShare://" + code16, std::nullopt},
      {"vurnpair:1:127.0.0.1:1:fp:tok", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_vurn_share_code(c.text), c.share) << c.text;
  // Link codes may be shorter: six characters pass and five don't. The share scheme is refused
  // here even with a code that would fit.
  EXPECT_EQ(extract_vurn_link_code("tessiklink://abc123"), "abc123");
  EXPECT_EQ(extract_vurn_link_code("tessiklink://abc12"), std::nullopt);
  EXPECT_EQ(extract_vurn_link_code("tessikshare://abc123"), std::nullopt);
}

}  // namespace
