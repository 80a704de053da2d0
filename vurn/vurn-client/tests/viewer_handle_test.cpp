// How the application's handle reads the event texts.
#include <gtest/gtest.h>

#include "VurnViewer.hpp"

namespace {

using V = VurnViewer;

// An unknown type, or text that isn't a JSON object, gives no event. A known type always gives
// one: fields that are missing or of the wrong kind become 0, an empty text or an empty list.
TEST(VurnViewerParse, EventsAndTheirFallbacks) {
  struct Case {
    const char* json;
    std::optional<V::Event> event;
  };
  // A number counts if it is whole and fits: 640.0 reads as 640, while 12.5, "1920" and 4294967296
  // (2^32) read as 0. One bad element, the 5 in the first displays row, empties the whole list but
  // leaves active at 2. The audioConfig and qualityOptions rows are well formed, yet the handle
  // has no event for them.
  const Case cases[] = {
      {R"({"type":"videoConfig","width":1920,"height":1080})", V::VideoConfig{1920, 1080}},
      {R"({"type":"videoConfig"})", V::VideoConfig{0, 0}},
      {R"({"type":"videoConfig","width":"1920","height":1080})", V::VideoConfig{0, 1080}},
      {R"({"type":"videoConfig","width":12.5,"height":null})", V::VideoConfig{0, 0}},
      {R"({"type":"videoConfig","width":640.0,"height":-1})", V::VideoConfig{640, -1}},
      {R"({"type":"displays","displays":[{"id":1},5],"active":2})", V::Displays{{}, 2}},
      {R"({"type":"displays","displays":[]})", V::Displays{{}, 0}},
      {R"({"type":"displays","displays":"x","active":4294967296})", V::Displays{{}, 0}},
      {R"({"active":3,"displays":[{"height":1,"id":3,"name":"A","width":2}],"type":"displays"})",
       V::Displays{{nlohmann::json{{"height", 1}, {"id", 3}, {"name", "A"}, {"width", 2}}}, 3}},
      {R"({"type":"clipboard"})", V::Clipboard{""}},
      {R"({"text":"hi","type":"clipboard"})", V::Clipboard{"hi"}},
      {R"({"type":"kicked","reason":7})", V::Kicked{""}},
      {R"({"reason":"bye","type":"kicked"})", V::Kicked{"bye"}},
      {R"({"type":"closed","extra":[1,2]})", V::Closed{}},
      {R"({"type":"pendingApproval"})", V::PendingApproval{}},
      {R"({"message":"no picture came","type":"error"})", V::HostTrouble{"no picture came"}},
      {R"({"message":"","type":"error"})", V::HostTrouble{""}},
      {R"({"type":"error"})", V::HostTrouble{""}},
      {R"({"text":"é","type":"textNotTyped"})", V::TextNotTyped{"é"}},
      {R"({"type":"audioConfig","sampleRate":48000,"channels":2})", std::nullopt},
      {R"({"options":[],"type":"qualityOptions"})", std::nullopt},
      {R"({"type":"VideoConfig","width":1})", std::nullopt},
      {R"({"type":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"type":"closed"}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(V::parseEvent(c.json), c.event) << c.json;
}

// Bad bytes must not cost the whole event. 0xC3 opens a two-byte character but "(" can't continue
// it, so only 0xC3 is replaced and "(" stays; 0xFF is never valid. Each becomes U+FFFD, in UTF-8
// EF BF BD.
TEST(VurnViewerParse, IllFormedUtf8BecomesReplacementCharacters) {
  auto e = V::parseEvent("{\"text\":\"a\xC3(b\xFF\",\"type\":\"clipboard\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<V::Clipboard>(*e).text, "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

// The answer is read from the message text, as the code is 3 in every row. Texts that only report
// a failed connection or lookup give none, since the host itself said nothing.
TEST(VurnViewerOpen, WhatAFailureTellsOfTheHost) {
  using A = V::OpenError::HostAnswer;
  // The text about the connection key counts with or without "runtime: " in front. The number in
  // "rejected (n)" matters: 2 means the key was refused, 9 a refusal for another reason.
  const std::pair<const char*, A> cases[] = {
      {"this pairing needs a connection key", A::keyNeeded},
      {"runtime: this pairing needs a connection key", A::keyNeeded},
      {"rejected (2): invalid token", A::keyRefused},
      {"rejected (9): share link revoked", A::refused},
      {"net: handshake: too many attempts; try again later", A::refused},
      {"timeout", A::none},
      {"net: io: Connection refused", A::none},
      {"runtime: server-managed connect failed: WebRTC/TURN: timeout; TCP fallback: timeout", A::none},
      {"runtime: vurn link resolve: HTTP 404", A::none},
      {"connect failed", A::none},
  };
  for (const auto& [message, answer] : cases) EXPECT_EQ((V::OpenError{3, message}.hostAnswer()), answer) << message;
}

// Text that is no pairing fails with code 2, and the message lacks the "pairing: " prefix that
// SessionError puts before its own text.
TEST(VurnViewerOpen, FailureCarriesCodeAndText) {
  auto v = V::open("nonsense", "me", 800, 600, 2.0, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, 2);
  EXPECT_EQ(v.error().message, "invalid pairing");
  EXPECT_EQ(v.error().description(), "invalid pairing");
}

}  // namespace
