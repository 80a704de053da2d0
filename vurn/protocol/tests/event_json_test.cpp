/*
 * Checks the JSON texts made for events, character by character, so key order, spacing and number
 * format are all part of what is tested. A table holds each text next to the expected one, and one
 * parameterised test compares them and also runs whole objects through a JSON parser. Two further
 * tests cover what a fixed table shows poorly: floating-point numbers must read back to the same
 * value, and hex output must be right across the byte range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "vurn_proto/event_json.hpp"

using namespace vurn_agent_ffi;
using vurn_proto::AudioCodec;
using vurn_proto::InputEvent;
using vurn_proto::MouseButton;

namespace {

// Both sides are owned strings, so nothing in a case refers to the buffers it was made from.
struct TextCase {
  const char* name;
  std::string actual;
  std::string expected;
};

std::vector<TextCase> text_cases() {
  const uint8_t mic[] = {0x00, 0xAB, 0x0F};
  // Numbers are written without an exponent, so 1e-7 is 0.0000001, and a whole value has no
  // decimal point, so 2.0f is 2. Floats use their own shortest digits: 0.15f gives 0.15, not the
  // longer digits of the same value widened to double. NaN and infinity become null, since JSON
  // has no number for them. Strings containing a zero byte are built with an explicit length, as
  // the literal would otherwise end at that byte.
  return {
      {"clipboard_escapes", event_clipboard("q\"b\\t\tn\n\x01/\xC3\xA9\xF0\x9F\x98\x80"),
       "{\"type\":\"clipboard\",\"text\":\"q\\\"b\\\\t\\tn\\n\\u0001/\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"json_str_controls", json_str(std::string("\b\f\r\x1f\x7f", 5)), "\"\\b\\f\\r\\u001f\x7f\""},
      {"json_str_nul", json_str(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {"mic_frame_hex", event_mic_frame(7, mic), "{\"type\":\"micFrame\",\"pts\":7,\"data\":\"00ab0f\"}"},
      {"mic_config_empty_asc", event_mic_config(48000, 1, {}),
       "{\"type\":\"micConfig\",\"sampleRate\":48000,\"channels\":1,\"asc\":\"\"}"},
      {"connected_no_link", event_connected("Mac", 800, 600, 2.0f, 5, std::nullopt),
       "{\"type\":\"connected\",\"name\":\"Mac\",\"width\":800,\"height\":600,\"scale\":2,\"session_key\":5,"
       "\"link_id\":null}"},
      {"connected_guest", event_connected("i\"Pad", 1, 2, 1.5f, 18446744073709551615ull, 42),
       "{\"type\":\"connected\",\"name\":\"i\\\"Pad\",\"width\":1,\"height\":2,\"scale\":1.5,"
       "\"session_key\":18446744073709551615,\"link_id\":42}"},
      {"disconnected_no_link", event_disconnected(5, std::nullopt),
       "{\"type\":\"disconnected\",\"session_key\":5,\"link_id\":null}"},
      {"disconnected_guest", event_disconnected(5, 42), "{\"type\":\"disconnected\",\"session_key\":5,\"link_id\":42}"},
      {"resize", event_resize(1920, 1080, 2.0f), "{\"type\":\"resize\",\"width\":1920,\"height\":1080,\"scale\":2}"},
      {"mouse_move", event_input(InputEvent::MouseMove{0.25, 1.0}),
       "{\"type\":\"input\",\"event\":{\"kind\":\"mouseMove\",\"x\":0.25,\"y\":1}}"},
      {"mouse_down", event_input(InputEvent::MouseDown{MouseButton::Middle}),
       "{\"type\":\"input\",\"event\":{\"kind\":\"mouseDown\",\"button\":2}}"},
      {"mouse_up", input_json(InputEvent::MouseUp{MouseButton::Right}), "{\"kind\":\"mouseUp\",\"button\":1}"},
      {"scroll", input_json(InputEvent::Scroll{-3.5, 0.1}), "{\"kind\":\"scroll\",\"dx\":-3.5,\"dy\":0.1}"},
      {"key_down", input_json(InputEvent::KeyDown{65535, 24}),
       "{\"kind\":\"keyDown\",\"keycode\":65535,\"modifiers\":24}"},
      {"key_up", input_json(InputEvent::KeyUp{0, 0}), "{\"kind\":\"keyUp\",\"keycode\":0,\"modifiers\":0}"},
      {"text", input_json(InputEvent::Text{"a\"b"}), "{\"kind\":\"text\",\"text\":\"a\\\"b\"}"},
      {"network_stats", event_network_stats(60, 17), "{\"type\":\"networkStats\",\"fps\":60,\"gap\":17}"},
      {"set_quality", event_set_quality(2, true), "{\"type\":\"setQuality\",\"level\":2,\"auto\":true}"},
      {"set_loupe", event_set_loupe(false, 0.15f), "{\"type\":\"setLoupe\",\"on\":false,\"region\":0.15}"},
      {"set_input_display", event_set_input_display(3), "{\"type\":\"setInputDisplay\",\"id\":3}"},
      {"set_mic", event_set_mic(true), "{\"type\":\"setMic\",\"on\":true}"},
      {"request_keyframe", event_request_keyframe(), "{\"type\":\"requestKeyframe\"}"},
      {"start_audio_opus", event_start_audio(AudioCodec::Opus), "{\"type\":\"startAudio\",\"codec\":\"opus\"}"},
      {"start_audio_aac", event_start_audio(AudioCodec::AacLc), "{\"type\":\"startAudio\",\"codec\":\"aac\"}"},
      {"stop_audio", event_stop_audio(), "{\"type\":\"stopAudio\"}"},
      {"start_display", event_start_display(1), "{\"type\":\"startDisplay\",\"id\":1}"},
      {"stop_display", event_stop_display(1, true), "{\"type\":\"stopDisplay\",\"id\":1,\"now\":true}"},
      {"relay_up", event_relay(true, "ignored"), "{\"type\":\"relay\",\"reachable\":true}"},
      {"relay_down", event_relay(false, "stream connect: \"401\""),
       "{\"type\":\"relay\",\"reachable\":false,\"error\":\"stream connect: \\\"401\\\"\"}"},
      {"f32_shortest", json_f32(0.1f), "0.1"},
      {"f64_no_exponent_small", json_f64(1e-7), "0.0000001"},
      {"f64_no_exponent_large", json_f64(1e21), "1000000000000000000000"},
      {"f32_large_integral", json_f32(16777216.0f), "16777216"},
      {"f64_negative_zero", json_f64(-0.0), "-0"},
      {"f32_nan_is_null", json_f32(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"f64_infinity_is_null", json_f64(-std::numeric_limits<double>::infinity()), "null"},
      {"resize_nan_scale", event_resize(1, 1, std::nanf("")),
       "{\"type\":\"resize\",\"width\":1,\"height\":1,\"scale\":null}"},
      {"mouse_move_infinite", input_json(InputEvent::MouseMove{std::numeric_limits<double>::infinity(), 0.5}),
       "{\"kind\":\"mouseMove\",\"x\":null,\"y\":0.5}"},
  };
}

class EventText : public ::testing::TestWithParam<TextCase> {};

TEST_P(EventText, IsExactlyAsListed) {
  const auto& c = GetParam();
  // Comparing text rather than parsed values also catches a changed key order or an added space.
  EXPECT_EQ(c.actual, c.expected);
  // Every complete text is valid JSON, non-finite floats included.
  if (c.actual.starts_with('{')) {
    // accept reports bad syntax as false instead of throwing. Bare strings and numbers from the
    // helper functions do not start with a brace and skip this check.
    EXPECT_TRUE(nlohmann::json::accept(c.actual)) << c.actual;
  }
}

INSTANTIATE_TEST_SUITE_P(Edge, EventText, ::testing::ValuesIn(text_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Equality is exact, with no tolerance. The values include both ends of the range, the smallest
// subnormal and the largest finite number, and 0.30000000000000004, which needs all 17 digits to
// stay distinct from 0.3.
TEST(EventText, FloatsReadBackToTheSameValue) {
  const double doubles[] = {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, 0.30000000000000004};
  for (double d : doubles) EXPECT_EQ(std::strtod(json_f64(d).c_str(), nullptr), d) << json_f64(d);
  const float floats[] = {0.15f, 1.0f / 3, 3.4028235e38f, 1.4e-45f};
  // strtof is needed here: 0.15 read as a double is not the value of 0.15f, so strtod would make
  // the comparison fail.
  for (float f : floats) EXPECT_EQ(std::strtof(json_f32(f).c_str(), nullptr), f) << json_f32(f);
}

TEST(EventText, HexBytesTwoDigitsPerByte) {
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  std::string hex = hex_bytes(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  // 256 bytes give 512 digits, so position 506 leaves the last six, which are the bytes 253, 254
  // and 255.
  EXPECT_EQ(hex.substr(506), "fdfeff");
  EXPECT_EQ(hex_bytes({}), "");
}

}  // namespace
