// The exact texts of the viewer's events.
#include <gtest/gtest.h>

#include "viewer_json.hpp"

using vurn_agent_ffi::viewer::event_json;
using vurn_client::SessionEvent;

namespace {

// Turns session events into JSON and compares the whole text, so key order and spacing count as
// much as the values. The first test takes one or more samples of each listed event, the second
// puts awkward characters into strings. Both walk a local table of input and expected text.
TEST(ViewerEventJson, EveryEventHasItsText) {
  struct Case {
    SessionEvent event;
    const char* json;
  };
  // Some fields are left out of the text: StreamConfig's leading 2 is dropped, which gives it the
  // same form as VideoConfig, and AudioConfig loses its codec and its bytes. The id 4294967295 is
  // the largest 32-bit unsigned value and must not come out as -1.
  const Case cases[] = {
      {SessionEvent::VideoConfig{1920, 1080}, R"({"type":"videoConfig","width":1920,"height":1080})"},
      {SessionEvent::StreamConfig{2, 1280, 800}, R"({"type":"videoConfig","width":1280,"height":800})"},
      {SessionEvent::AudioConfig{vurn_proto::AudioCodec::Opus, 48000, 2, {0x11, 0x90}},
       R"({"type":"audioConfig","sampleRate":48000,"channels":2})"},
      {SessionEvent::Closed{}, R"({"type":"closed"})"},
      {SessionEvent::PendingApproval{}, R"({"type":"pendingApproval"})"},
      {SessionEvent::Displays{{{1, "Built-in", 3024, 1964}, {4294967295u, "Ext", 1, 2}}, 4294967295u},
       R"({"active":4294967295,"displays":[{"height":1964,"id":1,"name":"Built-in","width":3024},)"
       R"({"height":2,"id":4294967295,"name":"Ext","width":1}],"type":"displays"})"},
      {SessionEvent::Displays{{}, 0}, R"({"active":0,"displays":[],"type":"displays"})"},
      {SessionEvent::Clipboard{"copied"}, R"({"text":"copied","type":"clipboard"})"},
      {SessionEvent::Kicked{"disconnected by host"}, R"({"reason":"disconnected by host","type":"kicked"})"},
      {SessionEvent::Error{"no picture came"}, R"({"message":"no picture came","type":"error"})"},
      {SessionEvent::TextNotTyped{"é"}, R"({"text":"é","type":"textNotTyped"})"},
      {SessionEvent::QualityOptions{{{0, "Low"}, {255, "xHD"}}},
       R"({"options":[{"label":"Low","level":0},{"label":"xHD","level":255}],"type":"qualityOptions"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json);
}

TEST(ViewerEventJson, StringsAreEscapedAsJsonRequires) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The explicit lengths keep a zero byte inside the string, as in the five bytes of "nul\0x".
  // Only quotes, backslashes and characters below 0x20 are escaped; 0x7F, the slash and non-ASCII
  // text pass through unchanged.
  const Case cases[] = {
      {"a\"b\\c", R"({"text":"a\"b\\c","type":"clipboard"})"},
      {"\b\f\n\r\t", R"({"text":"\b\f\n\r\t","type":"clipboard"})"},
      {std::string("\x01\x1f\x7f", 3), "{\"text\":\"\\u0001\\u001f\x7f\",\"type\":\"clipboard\"}"},
      {std::string("nul\0x", 5), R"({"text":"nul\u0000x","type":"clipboard"})"},
      {"héllo ☃ /", R"({"text":"héllo ☃ /","type":"clipboard"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(SessionEvent::Clipboard{c.text}), c.json);
  // A name nested in the display list needs the same escaping as a top-level string.
  EXPECT_EQ(event_json(SessionEvent::Displays{{{1, "Q\"\n", 1, 1}}, 1}),
            R"({"active":1,"displays":[{"height":1,"id":1,"name":"Q\"\n","width":1}],"type":"displays"})");
}

}  // namespace
