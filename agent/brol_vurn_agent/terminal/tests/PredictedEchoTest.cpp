// The local echo of the mosh window over a real emulator screen: what is shown before
// the server's echo, what its echo confirms or refutes, and what never shows.
#include <gtest/gtest.h>

#include <string>

#include "terminal/PredictedEcho.hpp"
#include "terminal/TerminalEmulator.hpp"

namespace {

using namespace std::chrono_literals;
using Mode = PredictedEcho::Mode;

// A screen the server draws into, the echo over it, and a clock of our own.
struct Rig {
  explicit Rig(Mode mode) : echo(mode) { server("$ "); }

  // Output of the server, then its acknowledgement of client states up to `ack`.
  void server(std::string_view bytes, std::optional<uint64_t> ack = std::nullopt) {
    screen.write(bytes);
    if (ack) echo.echoAcknowledged(*ack);
    echo.screenUpdated(screen, now);
  }
  // One block of keystrokes in client state `state`.
  void type(uint64_t state, std::string_view keys) {
    std::string text;
    for (char c : keys)
      if (c >= 0x20 && c <= 0x7E) text += c;
    echo.typed(screen, state, text, text.size() == keys.size(), now);
  }
  // The cursor line as shown: the screen's text with the echo over it.
  std::string shown() const {
    const int64_t line = screen.screenTop() + screen.cursor().row;
    TerminalLine copy = screen.screenLine(screen.cursor().row);
    for (const auto& cell : echo.shownCells(screen))
      if (cell.pos.line == line) copy.cells[static_cast<size_t>(cell.pos.col)].ch = cell.ch;
    return TerminalEmulator::textOf(copy);
  }
  std::string screenText() const { return screen.lineText(screen.screenTop() + screen.cursor().row); }

  TerminalEmulator screen{24, 80};
  PredictedEcho echo;
  PredictedEcho::Clock::time_point now{};
};

TEST(PredictedEcho, AdaptiveShowsOnlyOnALineTheServerHasEchoedIn) {
  Rig r(Mode::adaptive);
  r.type(1, "e");
  EXPECT_EQ(r.shown(), "$") << "nothing before the first echo on the line";
  r.server("e", 1);
  EXPECT_EQ(r.shown(), "$ e");
  EXPECT_FALSE(r.echo.pending());

  r.type(2, "c");
  r.type(3, "h");
  EXPECT_EQ(r.shown(), "$ ech") << "the echoed line now shows typed keys at once";
  EXPECT_EQ(r.screenText(), "$ e") << "the screen itself holds only what the server sent";
  ASSERT_TRUE(r.echo.shownCursor(r.screen));
  EXPECT_EQ(r.echo.shownCursor(r.screen)->col, 5);
  r.server("c", 2);
  EXPECT_EQ(r.shown(), "$ ech");
  EXPECT_EQ(r.echo.shownCells(r.screen).size(), 1u);
  r.server("h", 3);
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty());
  EXPECT_EQ(r.shown(), "$ ech");
}

// Over a slow link the server's echo comes a while before its acknowledgement: the
// cell shows it plain at once; the prediction still waits for the acknowledgement.
TEST(PredictedEcho, TheServersEchoShowsPlainBeforeItsAcknowledgement) {
  Rig r(Mode::adaptive);
  r.type(1, "e");
  r.server("e", 1);
  r.type(2, "c");
  r.type(3, "h");
  EXPECT_EQ(r.echo.shownCells(r.screen).size(), 2u);
  r.server("c");
  EXPECT_EQ(r.echo.shownCells(r.screen), (std::vector<TerminalOverlayCell>{{{r.screen.screenTop(), 4}, U'h'}}));
  EXPECT_EQ(r.shown(), "$ ech");
  ASSERT_TRUE(r.echo.shownCursor(r.screen));
  EXPECT_EQ(r.echo.shownCursor(r.screen)->col, 5);
  r.server("h");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty());
  EXPECT_FALSE(r.echo.shownCursor(r.screen)) << "the screen's own cursor";
  EXPECT_TRUE(r.echo.pending());
  r.server("", 3);
  EXPECT_FALSE(r.echo.pending());

  // What the cell holds when the acknowledgement comes still decides.
  r.type(4, "o");
  r.server("o");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty());
  r.server("\b!", 4);
  EXPECT_FALSE(r.echo.pending());
  r.type(5, "x");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << "refuted: the line has to echo again first";
}

TEST(PredictedEcho, KeysThatAreNeverEchoedNeverShow) {
  Rig r(Mode::adaptive);
  r.type(1, "r");
  r.server("r", 1);
  r.type(2, "\r");  // Return: where the cursor goes is the program's choice
  r.type(3, "s");
  EXPECT_EQ(r.echo.shownCells(r.screen).size(), 0u);
  r.server("\r\n", 2);  // a prompt that does not echo, as `read -s` is
  for (uint64_t state = 4; state <= 9; ++state) {
    r.type(state, std::string(1, "secret"[state - 4]));
    EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << state;
    r.server("", state);
    EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << state;
    EXPECT_EQ(r.shown(), "");
  }
  EXPECT_FALSE(r.echo.pending()) << "refuted by the blank cells";
}

TEST(PredictedEcho, ARefutedPredictionTakesEveryOtherWithIt) {
  Rig r(Mode::adaptive);
  r.type(1, "a");
  r.server("a", 1);
  r.type(2, "b");
  r.type(3, "c");
  EXPECT_EQ(r.shown(), "$ abc");
  r.server("B", 2);  // the program shows something else for the key
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty());
  EXPECT_EQ(r.shown(), "$ aB");
  r.type(4, "d");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << "until the server took every key typed";
  r.server("c", 3);
  r.type(5, "e");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << "state 4 is not taken yet";
  r.server("d", 4);
  r.type(6, "f");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << "the line has to echo again first";
  r.server("ef", 6);
  r.type(7, "g");
  EXPECT_TRUE(r.echo.shownCells(r.screen).empty()) << "keys sent unpredicted prove no echo";
  r.server("g", 7);
  r.type(8, "h");
  EXPECT_EQ(r.shown(), "$ aBcdefgh");
}

TEST(PredictedEcho, UnconfirmedPredictionsExpire) {
  Rig r(Mode::always);
  r.type(1, "x");
  EXPECT_EQ(r.shown(), "$ x");
  r.now += PredictedEcho::kLimit - 1ms;
  r.echo.expire(r.now);
  EXPECT_EQ(r.shown(), "$ x");
  r.now += 1ms;
  r.echo.expire(r.now);
  EXPECT_EQ(r.shown(), "$");
  EXPECT_FALSE(r.echo.pending());
  r.type(2, "y");
  EXPECT_EQ(r.shown(), "$") << "waits for the server to take the lost key";
  r.server("", 2);
  r.type(3, "z");
  EXPECT_EQ(r.shown(), "$ z");
}

TEST(PredictedEcho, ModesAlternateScreenHiddenCursorAndLineEnd) {
  struct Case {
    Mode mode;
    const char* before;  // server output before typing "ab" (state 2, after "q" echoed in state 1)
    std::string shown;
  };
  const Case cases[] = {
      {Mode::adaptive, "", "$ qab"},
      {Mode::always, "", "$ qab"},
      {Mode::never, "", "$ q"},
      {Mode::adaptive, "\x1b[?25l", "$ q"},  // hidden cursor
      {Mode::adaptive, "\x1b[?1049h\x1b[H$ q", "$ q"},  // alternate screen
      {Mode::always, "\x1b[?1049h\x1b[H$ q", "$ qab"},
      {Mode::adaptive, "\x1b[80G", "$ q" + std::string(76, ' ') + "a"},  // the last column takes only one
  };
  for (const auto& c : cases) {
    Rig r(c.mode);
    r.type(1, "q");
    r.server("q", 1);
    r.server(c.before);
    r.type(2, "ab");
    EXPECT_EQ(r.shown(), c.shown) << c.before;
  }
}

}  // namespace
