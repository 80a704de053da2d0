/*
 * Feeds JSON text to AgentCore::parse and compares the typed event that comes back, or its
 * absence, with a fixed expectation. One table covers ordinary messages, defaults and refusals, a
 * second test looks at numbers too large for a resize, and a third calls the hex decoder directly.
 * The functions are static and need no running agent, so the tests share no state and can run in
 * any order.
 */
#include "runtime/AgentCore.hpp"

#include <gtest/gtest.h>

namespace {
using namespace AgentEvent;

// A missing or wrongly typed plain field falls back to a default, so setInputDisplay with id "x"
// gives 0. An integer out of range for a display id, keycode or modifier refuses the whole event:
// 4294967295 still fits 32 bits, 4294967296 does not. An input message without a known event kind
// is refused as well.
TEST(AgentEventParse, Table) {
  struct Case {
    const char* json;
    // Empty when the message must be refused.
    std::optional<Event> want;
  };
  const Case cases[] = {
      {R"({"type":"setQuality"})", SetQuality{1, true}},
      {R"({"type":"setLoupe","on":true})", SetLoupe{true, 0.15}},
      {R"({"type":"micConfig"})", MicConfig{48000, 1, {}}},
      {R"({"type":"connected","name":"ipad","width":2048,"height":1536,"session_key":7})",
       Connected{"ipad", 2048, 1536, 1.0, 7, std::nullopt}},
      {R"({"type":"connected","link_id":null})", Connected{"", 0, 0, 1.0, 0, std::nullopt}},
      {R"({"type":"connected","link_id":42,"scale":2})", Connected{"", 0, 0, 2.0, 0, 42}},
      {R"({"type":"disconnected","session_key":18446744073709551615,"link_id":3})",
       Disconnected{18446744073709551615ull}},
      {R"({"type":"startAudio","codec":"opus"})", StartAudio{true}},
      {R"({"type":"startAudio","codec":"OPUS"})", StartAudio{false}},
      {R"({"type":"startAudio"})", StartAudio{false}},
      {R"({"type":"input","event":{"kind":"keyDown","keycode":49,"modifiers":8}})",
       Input{RemoteInput::KeyDown{49, 8}}},
      {R"({"type":"input","event":{"kind":"mouseMove","x":0.25,"y":1.5}})", Input{RemoteInput::MouseMove{0.25, 1.5}}},
      {R"({"type":"input","event":{"kind":"text","text":"Hello, wörld"}})", Input{RemoteInput::Text{"Hello, wörld"}}},
      {R"({"type":"input","event":{"kind":"scroll","dy":-3}})", Input{RemoteInput::Scroll{0, -3}}},
      {R"({"type":"input","event":{"kind":"mouseDown","button":"1"}})", Input{RemoteInput::MouseDown{0}}},
      {R"({"type":"input","event":{"kind":"wiggle"}})", std::nullopt},
      {R"({"type":"input"})", std::nullopt},
      {R"({"type":"input","event":{}})", std::nullopt},
      {R"({"type":"clipboard"})", Clipboard{""}},
      {R"({"type":"networkStats","fps":24,"gap":310})", NetworkStats{24, 310}},
      {R"({"type":"stopDisplay","id":3,"now":true})", StopDisplay{3, true}},
      {R"({"type":"startDisplay","id":4294967295})", StartDisplay{4294967295u}},
      {R"({"type":"startDisplay","id":4294967296})", std::nullopt},  // out of range: refused
      {R"({"type":"startDisplay","id":-1})", std::nullopt},
      {R"({"type":"setInputDisplay","id":"x"})", SetInputDisplay{0}},
      {R"({"type":"input","event":{"kind":"keyUp","keycode":70000}})", std::nullopt},
      {R"({"type":"input","event":{"kind":"keyUp","keycode":1,"modifiers":256}})", std::nullopt},
      {R"({"type":"micFrame","data":"0aFF","pts":12})", MicFrame{{10, 255}, 12}},
      {R"({"type":"micFrame","data":"0aF"})", MicFrame{{}, 0}},
      {R"({"type":"requestKeyframe"})", RequestKeyframe{}},
      {R"({"type":"stopAudio"})", StopAudio{}},
      {R"({"type":"relay","reachable":true})", Relay{true, ""}},
      {R"({"type":"relay","reachable":false,"error":"stream connect: 401"})", Relay{false, "stream connect: 401"}},
      {R"({"type":"setMic","on":true})", SetMic{true}},
      {R"({"type":"resize","width":800,"height":600})", Resize{800, 600, 1.0}},
      {R"({"type":"Resize"})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"type":"resize")", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the printed JSON tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(AgentCore::parse(c.json), c.want) << c.json;
}

// A resize clamps where startDisplay refuses: 99999999999 is an integer above the int range and
// becomes 2147483647.
TEST(AgentEventParse, HugeNumbersSaturateInsteadOfFailing) {
  auto e = AgentCore::parse(R"({"type":"resize","width":1e300,"height":99999999999})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<Resize>(*e).width, 0);  // not an integer: default
  EXPECT_EQ(std::get<Resize>(*e).height, std::numeric_limits<int>::max());
}

// Two digits of either case make one byte, so 0aFF gives 10 and 255. An odd length or a non-hex
// digit gives an empty result, just as empty input does, so the result alone does not tell these
// apart.
TEST(HexBytes, Table) {
  EXPECT_EQ(AgentCore::hexBytes("0aFF"), (std::vector<uint8_t>{10, 255}));
  EXPECT_TRUE(AgentCore::hexBytes("abc").empty());
  EXPECT_TRUE(AgentCore::hexBytes("0g").empty());
  EXPECT_TRUE(AgentCore::hexBytes("").empty());
}
}  // namespace
