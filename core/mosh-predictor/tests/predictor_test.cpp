/*
 * Checks prediction through the public calls and the terminal model through the cursor it reports.
 * Input is written as hex so that control bytes stay visible. The two table suites name each case,
 * and the name becomes part of the test name.
 */
#include <gtest/gtest.h>

#include "brolvane/common/encoding.hpp"
#include "mosh_predictor/predictor.hpp"

namespace {

using namespace mosh_predictor;
using Bytes = std::vector<uint8_t>;

// The decoded result is dereferenced at once, so every literal passed here must be valid hex.
Bytes hex(std::string_view s) { return *brolvane::common::hex_decode(s); }
std::string hex(const Bytes& b) { return brolvane::common::hex_encode(b); }

// The input is "ls" and a carriage return. Only the two letters are wrapped in the underline codes
// and queued, both under tag 1.
TEST(Predict, PrintableTextBecomesUnderlinedOverlayAndQueue) {
  Predictor p(24, 80);
  EXPECT_EQ(hex(p.predict(1, hex("6c730d"))), "1b5b346d6c731b5b32346d");
  ASSERT_EQ(p.pending().size(), 2u);
  EXPECT_EQ(p.pending()[0], (std::pair<uint64_t, uint8_t>{1, 0x6C}));
  EXPECT_EQ(p.pending()[1], (std::pair<uint64_t, uint8_t>{1, 0x73}));
}

TEST(Predict, ControlsAndMultiByteCharactersGiveNothing) {
  Predictor p(24, 80);
  EXPECT_TRUE(p.predict(1, hex("0d1b7f")).empty());
  // Both bytes of é lie above 0x7E, so neither is predicted.
  EXPECT_TRUE(p.predict(1, hex("c3a9")).empty());
  EXPECT_TRUE(p.pending().empty());
}

// Host output to feed first, and whether the adaptive mode should then predict a typed "a".
struct ModeCase {
  const char* name;
  const char* host_output;
  bool adaptive_predicts;
};

class AdaptiveMode : public ::testing::TestWithParam<ModeCase> {};

// The later checks show that Always and Never override the model, whatever state the host output
// left it in.
TEST_P(AdaptiveMode, FollowsTheModel) {
  Predictor p(24, 80);
  p.observe_host_bytes(hex(GetParam().host_output));
  EXPECT_EQ(!p.predict(1, hex("61")).empty(), GetParam().adaptive_predicts);
  p.set_mode(PredictionMode::Always);
  EXPECT_FALSE(p.predict(2, hex("61")).empty());
  p.set_mode(PredictionMode::Never);
  EXPECT_TRUE(p.predict(3, hex("61")).empty());
}

// InsideAnOsc has no ESC before its "[?47h", so the text is swallowed as part of the string.
// EscEndsAnOsc has one, so the sequence takes effect. In LateQuestionMarkAbandons the "?" follows
// a stored parameter, which cancels the sequence, and the rest counts as plain text. TwoParameters
// shows the cursor but also turns on the alternate screen, which is enough to stop prediction.
INSTANTIATE_TEST_SUITE_P(Table, AdaptiveMode,
                         ::testing::Values(ModeCase{"PlainOutput", "", true},
                                           ModeCase{"AltScreenOn", "1b5b3f3130343968", false},
                                           ModeCase{"AltScreenOffAgain", "1b5b3f31303439681b5b3f313034396c", true},
                                           ModeCase{"CursorHidden", "1b5b3f32356c", false},
                                           ModeCase{"CursorShownAgain", "1b5b3f32356c1b5b3f323568", true},
                                           ModeCase{"InsideAnOsc", "1b5d303b5b3f34376807", true},
                                           ModeCase{"AfterAnOsc", "1b5d303b5b3f343768071b5b3f343768", false},
                                           ModeCase{"EscEndsAnOsc", "1b5d303b1b5b3f343768", false},
                                           ModeCase{"LateQuestionMarkAbandons", "1b5b313b3f343768", true},
                                           ModeCase{"TwoParameters", "1b5b3f32353b3130343968", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoAck, RemovesAcknowledgedTags) {
  Predictor p(24, 80);
  p.predict(1, hex("61"));
  p.predict(1, hex("62"));
  p.predict(2, hex("63"));
  // No queued tag is 0 or below, so nothing goes.
  p.on_echo_ack(0);
  EXPECT_EQ(p.pending().size(), 3u);
  p.on_echo_ack(1);
  ASSERT_EQ(p.pending().size(), 1u);
  EXPECT_EQ(p.pending()[0].first, 2u);
}

TEST(HostBytes, PlainTextKeepsQueueAnythingElseEmptiesIt) {
  Predictor p(24, 80);
  p.predict(1, hex("616263"));
  // An echo that matches the prediction does not shorten the queue; only an acknowledgement does
  // that.
  p.observe_host_bytes(hex("616263"));
  EXPECT_EQ(p.pending().size(), 3u);
  // The carriage return after the "a" clears all three entries.
  p.observe_host_bytes(hex("610d0a"));
  EXPECT_TRUE(p.pending().empty());
}

TEST(Mode, OnlyNeverEmptiesTheQueue) {
  Predictor p(24, 80);
  p.predict(1, hex("61"));
  p.set_mode(PredictionMode::Always);
  p.set_mode(PredictionMode::Adaptive);
  EXPECT_EQ(p.pending().size(), 1u);
  p.set_mode(PredictionMode::Never);
  EXPECT_TRUE(p.pending().empty());
}

TEST(Model, ZeroSizeIsOneByOne) {
  Predictor p(0, 0);
  EXPECT_EQ(p.model().rows(), 1);
  EXPECT_EQ(p.model().cols(), 1);
  // On a single column each "x" just fits, so it never wraps and the cursor stays at the origin.
  p.observe_host_bytes(Bytes(100, 'x'));
  EXPECT_EQ(p.model().cursor_row(), 0);
  EXPECT_EQ(p.model().cursor_col(), 0);
}

// Bytes fed to a fresh 24 by 80 model, and the 0-based cursor position expected afterwards.
struct CursorCase {
  const char* name;
  const char* bytes;
  uint16_t row;
  uint16_t col;
};

class Cursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(Cursor, Moves) {
  vt::MiniVt m(24, 80);
  m.feed(hex(GetParam().bytes));
  EXPECT_EQ(m.cursor_row(), GetParam().row);
  EXPECT_EQ(m.cursor_col(), GetParam().col);
}

// In Tabs, "aa" reaches column 2, the tab goes to 8, "a" to 9 and the last tab to 16.
// OverflowingCount sends ten nines, which are capped at UINT32_MAX; that is above 65535, so the
// count falls back to 1 and the cursor moves down one row.
INSTANTIATE_TEST_SUITE_P(
    Table, Cursor,
    ::testing::Values(
        CursorCase{"ColumnClampedToTheRight", "1b5b39393947", 0, 79},
        CursorCase{"ColumnTooLargeIsIgnored", "1b5b373030303047", 0, 0}, CursorCase{"Position", "1b5b353b313048", 4, 9},
        CursorCase{"HomeWithoutParameters", "1b5b48", 0, 0}, CursorCase{"DownThenUp", "1b5b3130421b5b3541", 5, 0},
        CursorCase{"RightThenLeft", "1b5b3130431b5b3344", 0, 7}, CursorCase{"Tabs", "6161096109", 0, 16},
        CursorCase{"BackspaceStopsAtColumnZero", "61620808086308", 0, 0},
        CursorCase{"LineFeedsAndCarriageReturn", "0a0a0a0d", 3, 0}, CursorCase{"WideCjk", "e4b8ad", 0, 2},
        CursorCase{"CombiningAccent", "65cc81", 0, 1}, CursorCase{"TwoByteCharacter", "c3a9", 0, 1},
        CursorCase{"BrokenSequence", "e4b861", 0, 1}, CursorCase{"PositionClamped", "1b5b39393b393948", 23, 79},
        CursorCase{"OverflowingCount", "1b5b3939393939393939393942", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Model, WrapAndUnderlineAndResize) {
  vt::MiniVt m(2, 3);
  m.feed(hex("616161"));
  EXPECT_EQ(m.cursor_col(), 2);
  m.feed(hex("61"));  // the last column holds the cursor
  EXPECT_EQ(m.cursor_row(), 0);
  EXPECT_EQ(m.cursor_col(), 2);
  m.feed(hex("e4b8ad"));  // a wide character does not fit: wrap
  // From column 2 of 3, a width of 2 would need 4 columns. The cursor goes to row 1, column 0, and
  // then advances to 2.
  EXPECT_EQ(m.cursor_row(), 1);
  EXPECT_EQ(m.cursor_col(), 2);
  m.feed(hex("1b5b346d"));
  EXPECT_TRUE(m.underline());
  // The parameter after the semicolon is empty and counts as a reset, which ends the underline.
  m.feed(hex("1b5b313b6d"));
  EXPECT_FALSE(m.underline());
  // Shrinking pulls the cursor from row 1, column 2 back inside the new size.
  m.resize(1, 1);
  EXPECT_EQ(m.cursor_row(), 0);
  EXPECT_EQ(m.cursor_col(), 0);
}

}  // namespace
