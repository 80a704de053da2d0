/*
 * Checks the byte form of the protocol messages in both directions. A table pairs message bodies
 * with the value or the error they must give, and a list of sample values is encoded, measured,
 * decoded again and cut short at each length. Values of the five message types travel in one
 * AnyValue, so the same test bodies serve them all: As selects the decoder, while std::visit
 * selects the encoder from the type that is held.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vurn_proto/frame.hpp"
#include "vurn_proto/messages.hpp"

using namespace vurn_proto;
using Bytes = std::vector<uint8_t>;

namespace {

using AnyValue = std::variant<ClientMsg, AgentMsg, RelayMsg, WsRelayFrame, InputEvent>;
// The enumerators must stay in the order of the AnyValue alternatives, because type_of casts the
// variant index straight to As. With the two out of step, a sample would go to the decoder of
// another type.
enum class As { Client, Agent, Relay, Ws, Input };

// A case sets either value or error. When error is set the test returns before it reads the other
// expectations, so canonical can keep its default there.
struct WireCase {
  const char* name;
  As type;
  // The message alone: variant index first, no length prefix.
  Bytes body;
  std::optional<AnyValue> value;          // what the body decodes to
  // False for input that decodes although the encoder would not write it, such as 0x80 0x00 for
  // the number 0, which encodes as a single 0x00.
  bool canonical = true;                  // encoding the value gives exactly the body
  std::optional<DecodeErrorKind> error = {};  // or why it does not decode
  // Left empty, it skips the frame check. A case that fills it needs a canonical body, since the
  // frame size is compared with body.size() + 4.
  Bytes frame_prefix = {};                // the frame of the value begins with these bytes
};

std::expected<AnyValue, ProtoError> decode_as(As type, const Bytes& b) {
  // Lifts the result of one typed decoder into the shared result type. The lambda takes r by
  // value, so it may move the message out of it.
  auto wrap = [](auto r) -> std::expected<AnyValue, ProtoError> {
    if (!r) return std::unexpected(r.error());
    return AnyValue(std::move(*r));
  };
  switch (type) {
    case As::Client: return wrap(decode_body<ClientMsg>(b));
    case As::Agent: return wrap(decode_body<AgentMsg>(b));
    case As::Relay: return wrap(decode_body<RelayMsg>(b));
    case As::Ws: return wrap(decode_body<WsRelayFrame>(b));
    case As::Input: return wrap(decode_body<InputEvent>(b));
  }
  // Reached only when type holds none of the enumerators. InvalidPairing is not a Decode error, so
  // a test expecting a decoding failure does not mistake it for one.
  return std::unexpected(ProtoError(ProtoError::InvalidPairing{}));
}

// Encodes the held message itself. The index of the AnyValue alternative does not enter the bytes,
// so RequestKeyframe gives just 0x07.
Bytes encode_any(const AnyValue& v) {
  return std::visit([](const auto& x) { return encode(x); }, v);
}

// The value behind the 18-byte "hello" body. Width 800 becomes A0 06: the low seven bits, 0x20,
// with the continuation bit set, then 800 >> 7 = 6. The scale 1.0f is four little-endian bytes, 00
// 00 80 3F. The 00 between version and name comes from a member not set here, so its default is
// part of the expected bytes.
ClientMsg hello_example() {
  ClientMsg::Hello h;
  h.version = 2;
  h.name = "Mac";
  h.width = 800;
  h.height = 600;
  h.scale = 1.0f;
  h.session_key = 5;
  h.caps = 1983;
  return h;
}

// Two indices open the body, 0x03 for Input and 0x04 for KeyDown. Code 65535 follows as FF FF 03,
// then 00 for the second field.
ClientMsg key_down(uint16_t code) { return ClientMsg::Input{InputEvent::KeyDown{code, 0}}; }

// Index 4, then UINT64_MAX in ten bytes: nine times 0xFF carry 63 bits and the final 0x01 carries
// the last one.
const Bytes kU64Max = {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

// Integers are varints with seven bits per byte, so the last permitted byte depends on the width.
// A u16 has 14 bits in two bytes and room for 0x03 in the third; 0x04 would set bit 16 and is
// malformed. In the same way a u32 ends at 0x0F in its fifth byte and a u64 at 0x01 in its tenth.
// A varint that stops after a continuation byte is UnexpectedEnd instead.
std::vector<WireCase> wire_cases() {
  // The index cases use the first number past the last variant, such as 17 for ClientMsg, whose
  // variants run from 0 to 16. Lengths and counts far beyond the input must end in UnexpectedEnd,
  // even 2^64 - 1 with no byte behind it. Nested messages follow their outer index directly,
  // without a length: 00 0E 00 is a Client frame holding SetMic false.
  return {
      {"request_keyframe", As::Client, {0x07}, ClientMsg(ClientMsg::RequestKeyframe{}), true, {}, {0x01, 0, 0, 0, 0x07}},
      {"set_mic_on", As::Client, {0x0E, 0x01}, ClientMsg(ClientMsg::SetMic{true})},
      {"resize", As::Client, {0x01, 0x80, 0x0F, 0xB8, 0x08, 0x00, 0x00, 0x00, 0x40},
       ClientMsg(ClientMsg::Resize{1920, 1080, 2.0f}), true, {}, {0x09, 0, 0, 0}},
      {"rejected", As::Agent, {0x0D, 0x03, 0x01, 0x78}, AgentMsg(AgentMsg::Rejected{3, "x"})},
      {"hello", As::Client,
       {0x00, 0x02, 0x00, 0x03, 0x4D, 0x61, 0x63, 0xA0, 0x06, 0xD8, 0x04, 0x00, 0x00, 0x80, 0x3F, 0x05, 0xBF, 0x0F},
       hello_example()},
      {"largest_u16", As::Client, {0x03, 0x04, 0xFF, 0xFF, 0x03, 0x00}, key_down(65535)},
      {"largest_u32", As::Client, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, ClientMsg(ClientMsg::SelectDisplay{0xFFFFFFFFu})},
      {"largest_u64", As::Client, kU64Max, ClientMsg(ClientMsg::Pong{UINT64_MAX})},
      {"empty_body", As::Client, {}, std::nullopt, true, DecodeErrorKind::UnexpectedEnd},
      {"client_index_17", As::Client, {0x11}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"input_index_7", As::Input, {0x07}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"input_index_7_in_msg", As::Client, {0x03, 0x07}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"audio_codec_2", As::Client, {0x0F, 0x02, 0x00, 0x00, 0x00}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"mouse_button_3", As::Client, {0x03, 0x01, 0x03}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"codec_1", As::Agent, {0x02, 0x01, 0x00, 0x00}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"agent_index_14", As::Agent, {0x0E}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"relay_index_6", As::Relay, {0x06}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"ws_index_5", As::Ws, {0x05}, std::nullopt, true, DecodeErrorKind::InvalidValue},
      {"set_mic_bool_2", As::Client, {0x0E, 0x02}, std::nullopt, true, DecodeErrorKind::InvalidBool},
      {"u16_third_byte_4", As::Client, {0x03, 0x04, 0xFF, 0xFF, 0x04, 0x00}, std::nullopt, true,
       DecodeErrorKind::MalformedVarint},
      {"u32_fifth_byte_16", As::Client, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt, true,
       DecodeErrorKind::MalformedVarint},
      {"u64_tenth_byte_2", As::Client, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       std::nullopt, true, DecodeErrorKind::MalformedVarint},
      {"u64_eleven_bytes", As::Client, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
       std::nullopt, true, DecodeErrorKind::MalformedVarint},
      {"varint_cut_short", As::Client, {0x02, 0xFF, 0xFF}, std::nullopt, true, DecodeErrorKind::UnexpectedEnd},
      {"long_form_zero", As::Client, {0x04, 0x80, 0x00}, ClientMsg(ClientMsg::Pong{0}), false},
      {"long_form_index", As::Client, {0x87, 0x00}, ClientMsg(ClientMsg::RequestKeyframe{}), false},
      {"trailing_bytes_ignored", As::Client, {0x07, 0xFF, 0xFF}, ClientMsg(ClientMsg::RequestKeyframe{}), false},
      {"string_past_end", As::Client, {0x05, 0x05, 0x41}, std::nullopt, true, DecodeErrorKind::UnexpectedEnd},
      {"string_not_utf8", As::Client, {0x05, 0x01, 0xFF}, std::nullopt, true, DecodeErrorKind::InvalidUtf8},
      {"string_utf8", As::Client, {0x05, 0x02, 0xC3, 0xA9}, ClientMsg(ClientMsg::Clipboard{"\xC3\xA9"})},
      {"bytes_huge_length", As::Agent, {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       std::nullopt, true, DecodeErrorKind::UnexpectedEnd},
      {"list_huge_count", As::Agent, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, std::nullopt, true,
       DecodeErrorKind::UnexpectedEnd},
      {"list_count_beyond_input", As::Agent, {0x0B, 0x03, 0x01, 0x00}, std::nullopt, true,
       DecodeErrorKind::UnexpectedEnd},
      {"f32_cut_short", As::Client, {0x09, 0x01, 0x00, 0x00}, std::nullopt, true, DecodeErrorKind::UnexpectedEnd},
      {"relay_error", As::Relay, {0x05, 0x02, 0x6E, 0x6F}, RelayMsg(RelayMsg::Error{"no"})},
      {"ws_sealed", As::Ws, {0x03, 0x07, 0x02, 0xAA, 0xBB}, WsRelayFrame(WsRelayFrame::Sealed{7, {0xAA, 0xBB}})},
      {"ws_client_set_mic", As::Ws, {0x00, 0x0E, 0x00}, WsRelayFrame(WsRelayFrame::Client{ClientMsg::SetMic{false}})},
  };
}

class WireTable : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTable, EncodesAndDecodesAsListed) {
  const WireCase& c = GetParam();
  auto decoded = decode_as(c.type, c.body);
  if (c.error) {
    ASSERT_FALSE(decoded.has_value());
    // The kind can be read only from a Decode error, so the test stops here if the error is of
    // another sort.
    ASSERT_TRUE(decoded.error().is<ProtoError::Decode>());
    EXPECT_EQ(decoded.error().get_if<ProtoError::Decode>()->kind, *c.error);
    return;
  }
  // The streamed text is evaluated only when the assertion fails, which is the only time error()
  // may be called.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  ASSERT_TRUE(c.value.has_value());
  EXPECT_EQ(*decoded, *c.value);
  if (c.canonical) {
    EXPECT_EQ(encode_any(*c.value), c.body);
  }
  if (!c.frame_prefix.empty()) {
    // std::visit compiles the lambda for each alternative, including types that encode_frame may
    // not accept. Those take the error branch, so a frame_prefix on such a case fails the
    // assertion below rather than the build.
    auto frame = std::visit(
        [](const auto& v) -> std::expected<Bytes, ProtoError> {
          if constexpr (requires { encode_frame(v); }) return encode_frame(v);
          else return std::unexpected(ProtoError(ProtoError::InvalidPairing{}));
        },
        *c.value);
    ASSERT_TRUE(frame.has_value());
    // std::equal reads as many frame bytes as the prefix has, so the frame must be at least that
    // long.
    ASSERT_GE(frame->size(), c.frame_prefix.size());
    EXPECT_TRUE(std::equal(c.frame_prefix.begin(), c.frame_prefix.end(), frame->begin()));
    EXPECT_EQ(frame->size(), c.body.size() + 4);
  }
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Edge, WireTable, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One value of every variant of every message type.
std::vector<AnyValue> samples() {
  // The list is kept by hand: a new variant is not covered by the two tests that loop over it
  // until a value is added here.
  std::vector<AnyValue> out;
  out.push_back(hello_example());
  out.push_back(ClientMsg(ClientMsg::Resize{1, 2, 0.5f}));
  out.push_back(ClientMsg(ClientMsg::SelectDisplay{3}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::MouseMove{0.25, 1.0}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::MouseDown{MouseButton::Right}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::MouseUp{MouseButton::Middle}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::Scroll{-3.5, 12}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::KeyDown{0x35, 0x1F}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::KeyUp{300, 1}}));
  out.push_back(ClientMsg(ClientMsg::Input{InputEvent::Text{"h\xC3\xA9llo"}}));
  out.push_back(ClientMsg(ClientMsg::Pong{1ull << 40}));
  out.push_back(ClientMsg(ClientMsg::Clipboard{"clip"}));
  out.push_back(ClientMsg(ClientMsg::NetworkStats{60, 17}));
  out.push_back(ClientMsg(ClientMsg::RequestKeyframe{}));
  out.push_back(ClientMsg(ClientMsg::SetQuality{2, true}));
  out.push_back(ClientMsg(ClientMsg::SetLoupe{true, 0.15f}));
  out.push_back(ClientMsg(ClientMsg::SubscribeDisplay{4}));
  out.push_back(ClientMsg(ClientMsg::UnsubscribeDisplay{5}));
  out.push_back(ClientMsg(ClientMsg::SetInputDisplay{6}));
  out.push_back(ClientMsg(ClientMsg::SetAudio{true}));
  out.push_back(ClientMsg(ClientMsg::SetMic{false}));
  out.push_back(ClientMsg(ClientMsg::MicConfig{AudioCodec::Opus, 48000, 1, {1, 2, 3}}));
  out.push_back(ClientMsg(ClientMsg::MicFrame{AudioFrame{99, {9, 8, 7}}}));
  out.push_back(AgentMsg(AgentMsg::HelloAck{2, "brol-vurn", 2047}));
  out.push_back(AgentMsg(AgentMsg::HelloReject{"invalid token"}));
  out.push_back(AgentMsg(AgentMsg::VideoConfig{Codec::H264, 1920, 1080}));
  out.push_back(AgentMsg(AgentMsg::Displays{{DisplayInfo{1, "Built-in", 3024, 1964}, DisplayInfo{2, "", 1, 1}}, 2}));
  out.push_back(AgentMsg(AgentMsg::Ping{7}));
  out.push_back(AgentMsg(AgentMsg::Error{"oops"}));
  out.push_back(AgentMsg(AgentMsg::Clipboard{"text"}));
  out.push_back(AgentMsg(AgentMsg::LoupeTile{{0xFF, 0xD8, 0xFF}}));
  out.push_back(AgentMsg(AgentMsg::Kicked{"kicked"}));
  out.push_back(AgentMsg(AgentMsg::StreamConfig{3, Codec::H264, 640, 480}));
  out.push_back(AgentMsg(AgentMsg::AudioConfig{AudioCodec::AacLc, 48000, 2, {0x11, 0x90}}));
  out.push_back(AgentMsg(AgentMsg::QualityOptions{{QualityOption{0, "Low"}, QualityOption{1, "High"}}}));
  out.push_back(AgentMsg(AgentMsg::PendingApproval{}));
  out.push_back(AgentMsg(AgentMsg::Rejected{11, "your account isn't allowed on this share link"}));
  out.push_back(RelayMsg(RelayMsg::Register{"room"}));
  out.push_back(RelayMsg(RelayMsg::Join{"room"}));
  out.push_back(RelayMsg(RelayMsg::Registered{}));
  out.push_back(RelayMsg(RelayMsg::PeerConnected{}));
  out.push_back(RelayMsg(RelayMsg::JoinedOk{}));
  out.push_back(RelayMsg(RelayMsg::Error{"full"}));
  out.push_back(WsRelayFrame(WsRelayFrame::Client{hello_example()}));
  out.push_back(WsRelayFrame(WsRelayFrame::Agent{AgentMsg::Ping{1}}));
  out.push_back(WsRelayFrame(WsRelayFrame::Video{VideoFrame{33, true, {0, 0, 0, 1, 0x65}, 2}}));
  // Parentheses matter: Bytes(20, 0x5A) is twenty equal bytes, while braces would give two.
  out.push_back(WsRelayFrame(WsRelayFrame::Sealed{1, Bytes(20, 0x5A)}));
  out.push_back(WsRelayFrame(WsRelayFrame::Audio{AudioFrame{1, {1}}}));
  return out;
}

As type_of(const AnyValue& v) { return static_cast<As>(v.index()); }

// Compares encoded_size with what encode really writes, then checks that decoding gives back an
// equal value.
TEST(Codec, EveryVariantRoundTripsAndSizesMatch) {
  for (const auto& v : samples()) {
    Bytes body = encode_any(v);
    size_t size = std::visit([](const auto& x) { return encoded_size(x); }, v);
    EXPECT_EQ(size, body.size());
    auto back = decode_as(type_of(v), body);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, v);
  }
}

// No message may decode from part of its bytes. SetMic, for instance, encodes as 0E 00, so the
// empty input and the lone 0E must both fail. A string cut inside a multi-byte character must also
// report the missing bytes, not InvalidUtf8, because its length is written first.
TEST(Codec, EveryStrictPrefixFailsWithUnexpectedEnd) {
  for (const auto& v : samples()) {
    Bytes body = encode_any(v);
    for (size_t n = 0; n < body.size(); ++n) {
      Bytes prefix(body.begin(), body.begin() + n);  // exact-size copy so ASan sees overreads
      auto r = decode_as(type_of(v), prefix);
      ASSERT_FALSE(r.has_value()) << "prefix " << n << " of " << body.size();
      ASSERT_TRUE(r.error().is<ProtoError::Decode>());
      EXPECT_EQ(r.error().get_if<ProtoError::Decode>()->kind, DecodeErrorKind::UnexpectedEnd);
    }
  }
}

// The byte already in the buffer must survive, and the message must follow it with no prefix of
// its own.
TEST(Codec, EncodeIntoAppendsAfterExistingBytes) {
  Bytes out = {0xAA};
  encode_into(ClientMsg(ClientMsg::SetMic{true}), out);
  EXPECT_EQ(out, (Bytes{0xAA, 0x0E, 0x01}));
}

// Changing the copy through the pointer from get_if must not reach the string held by the
// original.
TEST(Codec, DeepCopyIsIndependent) {
  ClientMsg a = ClientMsg::Clipboard{"one"};
  ClientMsg b = a;
  b.get_if<ClientMsg::Clipboard>()->text = "two";
  EXPECT_EQ(a.get_if<ClientMsg::Clipboard>()->text, "one");
}

TEST(ProtoErrorText, MatchesTheDisplayTexts) {
  EXPECT_EQ(ProtoError(ProtoError::FrameTooLarge{8388609}).to_string(), "frame too large: 8388609 bytes");
  EXPECT_EQ(ProtoError(ProtoError::InvalidPairing{}).to_string(), "invalid pairing string");
  EXPECT_EQ(ProtoError(ProtoError::Decode{DecodeErrorKind::UnexpectedEnd}).to_string(),
            "decode: unexpected end of input");
  // Only the start of the text is fixed for encoding errors; the wording after it is free to
  // change.
  EXPECT_TRUE(ProtoError(ProtoError::Encode{EncodeErrorKind::BufferFull}).to_string().starts_with("encode: "));
}

}  // namespace
