// The viewer session functions without a host: event texts, error codes, and what NULL
// handles and bad arguments give.
#include <gtest/gtest.h>

#include "brolvane.h"
#include "vurn_ffi.hpp"

namespace {

using vurn_client::SessionError;
using vurn_client::SessionEvent;

TEST(BrolvaneVurnEvents, EveryEventAsItsExactText) {
  const std::pair<SessionEvent, const char*> rows[] = {
      {SessionEvent::VideoConfig{1920, 1080}, R"({"type":"videoConfig","width":1920,"height":1080})"},
      {SessionEvent::AudioConfig{vurn_proto::AudioCodec::Opus, 48000, 2, {0x12, 0x10}},
       R"({"type":"audioConfig","codec":"opus","sampleRate":48000,"channels":2,"asc":"1210"})"},
      {SessionEvent::AudioConfig{vurn_proto::AudioCodec::AacLc, 44100, 1, {0xAB}},
       R"({"type":"audioConfig","codec":"aac","sampleRate":44100,"channels":1,"asc":"ab"})"},
      {SessionEvent::AudioConfig{vurn_proto::AudioCodec::AacLc, 0, 0, {}},
       R"({"type":"audioConfig","codec":"aac","sampleRate":0,"channels":0,"asc":""})"},
      {SessionEvent::StreamConfig{4294967295u, 800, 600},
       R"({"type":"streamConfig","display":4294967295,"width":800,"height":600})"},
      {SessionEvent::Closed{}, R"({"type":"closed"})"},
      {SessionEvent::PendingApproval{}, R"({"type":"pendingApproval"})"},
      {SessionEvent::Displays{{{7, "Main \"1\"", 1280, 720}}, 7},
       R"({"active":7,"displays":[{"height":720,"id":7,"name":"Main \"1\"","width":1280}],"type":"displays"})"},
      {SessionEvent::Displays{{}, 0}, R"({"active":0,"displays":[],"type":"displays"})"},
      {SessionEvent::Clipboard{"a\nb\x01"}, R"({"text":"a\nb\u0001","type":"clipboard"})"},
      {SessionEvent::Kicked{""}, R"({"reason":"","type":"kicked"})"},
      {SessionEvent::Error{""}, R"({"message":"","type":"error"})"},
      {SessionEvent::TextNotTyped{"é"}, R"({"text":"é","type":"textNotTyped"})"},
      {SessionEvent::QualityOptions{{{3, "xHD"}, {0, "HD"}}},
       R"({"options":[{"label":"xHD","level":3},{"label":"HD","level":0}],"type":"qualityOptions"})"},
  };
  for (const auto& [event, text] : rows) EXPECT_EQ(brolvane_ffi::vurn::event_json(event), text);
}

TEST(BrolvaneVurnEvents, ErrorCodes) {
  // The index is the rejection code and the value is the expected error code. Rejection 4 gives 7,
  // for example, while 5 and 6 share 8. Codes without an error of their own, such as 0, 7 and 14,
  // give the general 5.
  const int32_t by_rejection[] = {5, 6, 5, 5, 7, 8, 8, 5, 9, 10, 11, 12, 13, 14, 5, 5};
  for (uint16_t c = 0; c < std::size(by_rejection); ++c)
    EXPECT_EQ(brolvane_ffi::vurn::rejection_error_code(c), by_rejection[c]) << c;
  // The largest uint16_t, far past the table, must also fall back to 5.
  EXPECT_EQ(brolvane_ffi::vurn::rejection_error_code(65535), 5);
  EXPECT_EQ(brolvane_ffi::vurn::error_code(SessionError::Timeout{}), 4);
  EXPECT_EQ(brolvane_ffi::vurn::error_code(SessionError::Runtime{"x"}), 3);
  // A rejection is translated by its number, as in the table above: 1 gives 6, 9 gives 10 and 14
  // gives 5.
  EXPECT_EQ(brolvane_ffi::vurn::error_code(SessionError::Rejected{1, "old"}), 6);
  EXPECT_EQ(brolvane_ffi::vurn::error_code(SessionError::Rejected{9, "revoked"}), 10);
  EXPECT_EQ(brolvane_ffi::vurn::error_code(SessionError::Rejected{14, "?"}), 5);
}

TEST(BrolvaneVurnEvents, NullHandles) {
  // Nonzero start values, so that a poll that writes zero through its out pointers is noticed
  // below.
  size_t len = 3;
  uint64_t pts = 4;
  uint8_t key = 5;
  uint32_t display = 6;
  EXPECT_EQ(brolvane_vurn_poll_event(nullptr, 1000), nullptr);
  EXPECT_EQ(brolvane_vurn_poll_frame(nullptr, 1000, &len, &pts, &key, &display), nullptr);
  EXPECT_EQ(brolvane_vurn_poll_audio(nullptr, 1000, &len, &pts), nullptr);
  EXPECT_EQ(brolvane_vurn_poll_loupe(nullptr, 1000, &len), nullptr);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(pts, 4u);
  // A null handle counts as closed, so a loop that runs until the session is closed ends.
  EXPECT_TRUE(brolvane_vurn_is_closed(nullptr));
  EXPECT_EQ(brolvane_vurn_agent_caps(nullptr), 0u);
  // These calls have no result to check; the test passes if they return without crashing.
  brolvane_vurn_close(nullptr);
  brolvane_vurn_send_text(nullptr, "x");
  brolvane_vurn_send_mic_frame(nullptr, nullptr, 0, 0);
  brolvane_vurn_set_loupe(nullptr, true, 1.0f);
}

}  // namespace
