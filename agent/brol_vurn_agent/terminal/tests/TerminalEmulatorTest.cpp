/*
 * Drives TerminalEmulator with raw escape sequences, without a window, and checks its text,
 * cursor, selection, search, damage and replies. EngineEvents records what the emulator reports to
 * its client. Lines carry absolute numbers that keep growing as output scrolls: firstLine() is the
 * oldest one kept and screenTop() the first on the screen, so a remembered number still names the
 * same line later. Damage gathers until takeDamage() fetches and resets it, which is why several
 * tests call it once before the write they examine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/TerminalEmulator.hpp"

namespace {

// Records the emulator's callbacks. `sent` is what would go to the program, so an empty string
// proves that nothing was answered.
struct EngineEvents final : TerminalEmulator::Client {
  std::string sent;
  std::vector<std::string> titles;
  std::vector<std::string> clipboard;
  int bells = 0;
  void output(std::string_view bytes) override { sent.append(bytes); }
  void titleChanged(const std::string& t) override { titles.push_back(t); }
  void clipboardCopy(std::string_view text) override { clipboard.emplace_back(text); }
  void bell() override { ++bells; }
};

std::string screenRow(const TerminalEmulator& emu, int row) { return emu.lineText(emu.screenTop() + row); }

// Plain base64 for building clipboard sequences. Three bytes are packed into 24 bits and cut into
// four groups of six; one or two bytes left over are padded with '='. The single byte "a" is 0x61,
// giving groups 24 and 16 and so "YQ==".
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// libvterm 0.1.4 loops forever repeating a character of no width; these return.
TEST(TerminalEmulator, RepeatOfNothingDoesNotHang) {
  const struct {
    const char* out;
    const char* row0;
  } cases[] = {
      {"\x1b[b", ""},
      {"\x1b[5b", ""},
      {"\xcc\x81\x1b[b", "\xcc\x81"},                  // a lone mark takes a cell of its own
      {"x\x1b[1;1H\xcc\x81\x1b[3b", "\xcc\x81"},
      {"\x1b#8\x1b[1;1H\x1b[b", "EEEEEEEE"},
      {"a\x1b[3b", "aaaa"},
      {"\xe4\xb8\xad\x1b[2b", "\xe4\xb8\xad\xe4\xb8\xad"},  // the count is in columns
      {"ab\x1b#8\x1b[2;1H\x1b[2b", "EEEEEEEE"},
  };
  for (const auto& c : cases) {
    TerminalEmulator emu(3, 8);
    emu.write(c.out);
    // PrintToString shows the escape characters readably when a case fails.
    EXPECT_EQ(screenRow(emu, 0), c.row0) << ::testing::PrintToString(std::string(c.out));
  }
  // REP after DECALN repeats the last printed character, not the E
  TerminalEmulator emu(3, 8);
  emu.write("ab\x1b#8\x1b[2;1H\x1b[2b");
  // DECALN has filled the screen with E and the count is 2, so two b replace the first two cells
  // of the second row.
  EXPECT_EQ(screenRow(emu, 1), "bbEEEEEE");
}

TEST(TerminalEmulator, ShrinkingKeepsMarginsAndCursorValid) {
  TerminalEmulator emu(12, 20);
  // Sets row margins 8 to 12, column margins 15 to 18 and a saved cursor at row 10, all of which
  // lie outside the 4 by 10 screen that follows. The literal is split before the 7 because "\x1b7"
  // would be read as one longer hex escape.
  emu.write("\x1b[8;12r\x1b[?69h\x1b[15;18s\x1b[10;16Habc\x1b" "7");
  emu.resize(4, 10);
  // a scroll and a restore of the cursor saved on the bigger screen
  emu.write("\x1b[S\x1b[2T\x1b" "8xyz\x1b[@\x1b[P\r\nline");
  const auto cur = emu.cursor();
  EXPECT_GE(cur.row, 0);
  EXPECT_LT(cur.row, 4);
  EXPECT_LT(cur.col, 10);
  emu.resize(30, 40);
  // Sets margins while on the alternate screen and goes back, so the next shrink also meets state
  // left from there.
  emu.write("\x1b[?1049h\x1b[20;30r\x1b[?1049l");
  emu.resize(3, 3);
  emu.write("\x1b[S\x1b" "8\x1b[Lq");
  EXPECT_LT(emu.cursor().row, 3);
}

TEST(TerminalEmulator, ClipboardWritesAreCheckedAndReadsNeverAnswered) {
  EngineEvents events;
  TerminalEmulator emu(5, 20, &events);
  // A question mark asks for the clipboard's contents; answering would hand them to the program.
  emu.write("\x1b]52;c;?\x07");
  emu.write("\x1b]52;c;!!notbase64\x07");
  emu.write("\x1b]52;c;" + base64("\xff\xfe bad utf-8") + "\x07");
  // Exactly 1 MiB is still accepted, and the same text with one more byte is dropped.
  const std::string exact(1u << 20, 'a');
  emu.write("\x1b]52;c;" + base64(exact) + "\x07");
  emu.write("\x1b]52;c;" + base64(exact + "b") + "\x07");
  emu.write("\x1b]52;p;" + base64("\xe4\xb8\xad ok") + "\x1b\\");
  EXPECT_EQ(events.sent, "");
  // Of the six sequences two get through: the one at the limit and the last, which is valid UTF-8.
  // The query, the broken base64, the invalid UTF-8 and the oversized text leave no entry.
  ASSERT_EQ(events.clipboard.size(), 2u);
  EXPECT_EQ(events.clipboard[0].size(), exact.size());
  EXPECT_EQ(events.clipboard[1], "\xe4\xb8\xad ok");
}

TEST(TerminalEmulator, TitleAndBell) {
  EngineEvents events;
  TerminalEmulator emu(3, 10, &events);
  emu.write("\x1b]0;first\x07\x07\x1b]2;second\x1b\\\x1b]2;\x07");
  EXPECT_EQ(events.titles, (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(events.bells, 1);
}

TEST(TerminalEmulator, LinksFromOsc8AndFromText) {
  TerminalEmulator emu(4, 40);
  emu.write("go \x1b]8;id=x;https://example.com/a?b=1\x1b\\click here\x1b]8;;\x1b\\ or mailto:me@example.org.");
  // "click here" fills columns 3 to 12 and the address in plain text starts at 17, so 1 and 14 lie
  // outside both.
  const auto link = emu.linkAt({emu.screenTop(), 5});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->uri, "https://example.com/a?b=1");
  EXPECT_EQ(link->params, "id=x");
  EXPECT_FALSE(emu.linkAt({emu.screenTop(), 1}));
  EXPECT_FALSE(emu.linkAt({emu.screenTop(), 14}));
  const auto mail = emu.linkAt({emu.screenTop(), 20});
  ASSERT_TRUE(mail);
  // The full stop that ends the sentence is not part of the address.
  EXPECT_EQ(mail->uri, "mailto:me@example.org");
  // overwritten text is no longer a link
  emu.write("\x1b[1;4Hplain text");
  EXPECT_FALSE(emu.linkAt({emu.screenTop(), 5}));
  // a link keeps working after it scrolled into the scroll-back
  const int64_t linkLine = emu.screenTop() + 1;
  // Five line feeds from row 1 of a 4-row screen scroll it three times, which puts the link's line
  // above the top.
  emu.write("\x1b[2;1H\x1b]8;;http://a.example/\x07site\x1b]8;;\x07\r\n\n\n\n\n");
  ASSERT_LT(linkLine, emu.screenTop());
  const auto old = emu.linkAt({linkLine, 1});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->uri, "http://a.example/");
}

TEST(TerminalEmulator, SelectionByCharactersWordsAndLines) {
  TerminalEmulator emu(4, 10);
  emu.write("hello big world!\r\nsecond line");
  const int64_t top = emu.screenTop();
  // "hello big " fills the first row; "world!" wraps onto the second
  emu.startSelection({top, 1}, TerminalEmulator::SelectionMode::Character);
  emu.extendSelection({top, 4});
  // The end column is not included: 1 to 4 takes columns 1, 2 and 3.
  EXPECT_EQ(emu.selectedText(), "ell");
  emu.startSelection({top, 7}, TerminalEmulator::SelectionMode::Word);
  EXPECT_EQ(emu.selectedText(), "big");
  emu.extendSelection({top + 1, 2});
  // In word mode the selection grows by whole words, and a row that was wrapped joins the next
  // without a line break.
  EXPECT_EQ(emu.selectedText(), "big world!");
  emu.startSelection({top + 1, 3}, TerminalEmulator::SelectionMode::Line);
  EXPECT_EQ(emu.selectedText(), "hello big world!");
  emu.startSelection({top, 6}, TerminalEmulator::SelectionMode::Character);
  emu.extendSelection({top + 2, 6});
  EXPECT_EQ(emu.selectedText(), "big world!\nsecond");
  EXPECT_TRUE(emu.isSelected(top + 1, 0));
  // The selection ends before column 6, so that cell is the first one outside it.
  EXPECT_FALSE(emu.isSelected(top + 2, 6));
}

TEST(TerminalEmulator, SelectionFollowsScrollingAndEndsWhenItsTextChanges) {
  TerminalEmulator emu(3, 10);
  emu.write("keep me\r\nother");
  const int64_t line = emu.screenTop();
  emu.startSelection({line, 0}, TerminalEmulator::SelectionMode::Word);
  // Five lines on a 3-row screen push two into the scroll-back. The selection is tied to the
  // line's number and so moves with the text.
  emu.write("\r\nmore\r\nlines\r\nhere");  // "keep me" moves into the scroll-back
  ASSERT_TRUE(emu.hasSelection());
  EXPECT_LT(line, emu.screenTop());
  EXPECT_EQ(emu.selectedText(), "keep");
  emu.startSelection({emu.screenTop() + 1, 0}, TerminalEmulator::SelectionMode::Line);
  // Row 2 of the sequence is screenTop() + 1, the very line that is selected.
  emu.write("\x1b[2;1Hchanged");
  EXPECT_FALSE(emu.hasSelection());
}

TEST(TerminalEmulator, FindWrapsAroundBothWays) {
  TerminalEmulator emu(3, 12);
  emu.write("Alpha beta\r\ngamma ALPHA\r\nx\r\ny\r\nalpha end");
  // The arguments after the text are the match to continue from, backwards, and case-sensitive.
  // Each search starts after the given match, so passing the last start steps through all three.
  auto m = emu.find("alpha", std::nullopt, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start.line, emu.firstLine());  // in the scroll-back
  EXPECT_EQ(m->start.col, 0);
  EXPECT_EQ(m->end.col, 5);
  m = emu.find("alpha", m->start, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start.col, 6);
  m = emu.find("alpha", m->start, false, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start.line, emu.screenTop() + 2);
  m = emu.find("alpha", m->start, false, false);  // wraps to the first
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start.line, emu.firstLine());
  m = emu.find("alpha", m->start, true, false);  // and back to the last
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start.line, emu.screenTop() + 2);
  // With case respected the "Alpha" of the first line no longer counts.
  EXPECT_FALSE(emu.find("ALPHA", std::nullopt, false, true)->start.line == emu.firstLine());
  EXPECT_FALSE(emu.find("nothing", std::nullopt, false, false));
}

TEST(TerminalEmulator, PasteIsBracketedOnRequestWithoutEmbeddedEnd) {
  EngineEvents events;
  TerminalEmulator emu(3, 10, &events);
  emu.paste("a\nb\r\nc");
  // Line breaks are sent as Return, and CR LF as a single one.
  EXPECT_EQ(events.sent, "a\rb\rc");
  events.sent.clear();
  emu.write("\x1b[?2004h");
  // Taking the inner end mark out of "\x1b[20" + "\x1b[201~" + "1~" joins the rest into a new end
  // mark. It has to be removed as well, or the paste would end early and the remainder would count
  // as typed.
  emu.paste("x\x1b[201~; rm -rf ~\x1b[20\x1b[201~1~\n");
  EXPECT_EQ(events.sent, "\x1b[200~x; rm -rf ~\r\x1b[201~");
}

TEST(TerminalEmulator, CursorKeysFollowTheApplicationMode) {
  EngineEvents events;
  TerminalEmulator emu(3, 10, &events);
  EXPECT_FALSE(emu.applicationCursorKeys());
  EXPECT_EQ(emu.keySequence(VTERM_KEY_LEFT, VTERM_MOD_NONE), "\x1b[D");
  emu.write("\x1b[?1h");
  EXPECT_TRUE(emu.applicationCursorKeys());
  EXPECT_EQ(emu.keySequence(VTERM_KEY_LEFT, VTERM_MOD_NONE), "\x1bOD");
  EXPECT_EQ(events.sent, "");  // probing sends nothing
}

TEST(TerminalEmulator, MouseReportsOnlyWhenTheProgramAsks) {
  EngineEvents events;
  TerminalEmulator emu(10, 40, &events);
  emu.mouseMove(2, 5, VTERM_MOD_NONE);
  emu.mouseButton(1, true, VTERM_MOD_NONE);
  EXPECT_EQ(events.sent, "");
  EXPECT_EQ(emu.mouseMode(), TerminalEmulator::MouseMode::None);
  emu.write("\x1b[?1000h\x1b[?1006h");
  EXPECT_EQ(emu.mouseMode(), TerminalEmulator::MouseMode::Click);
  emu.mouseMove(2, 5, VTERM_MOD_NONE);
  emu.mouseButton(1, true, VTERM_MOD_NONE);
  emu.mouseButton(1, false, VTERM_MOD_NONE);
  // Rows and columns are counted from 1 in the report, so row 2, column 5 becomes 6;3; the final M
  // is the press and m the release. The move sends nothing in click mode.
  EXPECT_EQ(events.sent, "\x1b[<0;6;3M\x1b[<0;6;3m");
}

TEST(TerminalEmulator, ScrollbackKeepsItsCapacity) {
  TerminalEmulator emu(5, 20, nullptr, 100);
  for (int i = 0; i < 300; ++i) emu.write("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(emu.scrollbackLines(), 100);
  EXPECT_EQ(emu.lineText(emu.firstLine()), "line 196");
  EXPECT_EQ(emu.lineText(emu.screenTop() - 1), "line 295");
  EXPECT_EQ(screenRow(emu, 3), "line 299");
  // reads outside the text are blank
  EXPECT_EQ(emu.lineText(emu.firstLine() - 5), "");
  EXPECT_EQ(emu.lineText(emu.endLine() + 5), "");
}

TEST(TerminalEmulator, DamageNamesChangedRows) {
  TerminalEmulator emu(6, 10);
  emu.takeDamage();
  emu.write("\x1b[3;1Hx");
  auto d = emu.takeDamage();
  EXPECT_TRUE(d.any);
  EXPECT_EQ(d.rows[2], 1);
  EXPECT_EQ(d.rows[4], 0);
  EXPECT_FALSE(emu.takeDamage().any);
  // Two line feeds on the last row scroll the screen twice.
  emu.write("\x1b[6;1H\n\n");
  d = emu.takeDamage();
  EXPECT_EQ(d.linesScrolledOff, 2);
}

// Which cells of a row changed: the view paints only those again.
TEST(TerminalEmulator, DamageNamesChangedCells) {
  using Span = std::pair<uint16_t, uint16_t>;
  // `cells` is a half-open column range: one character in column 5 of the sequence is {4, 5} and a
  // wide one covers two cells. Erasing or inserting reports the full row.
  const struct {
    const char* name;
    std::string write;
    int row;
    Span cells;
  } cases[] = {
      {"one character", "\x1b[3;5Hx", 2, {4, 5}},
      {"a word", "\x1b[2;3Hword", 1, {2, 6}},
      {"a wide character", "\x1b[4;2H\u4e2d", 3, {1, 3}},
      {"the cursor moved only", "\x1b[3;5H", 2, {0, 0}},
      {"the cursor changed its shape", "\x1b[4 q", 0, {0, 0}},
      {"a line erased", "\x1b[5;4H\x1b[K", 4, {0, 10}},
      {"characters inserted", "\x1b[5;4H\x1b[2@", 4, {0, 10}},
      {"reverse video", "\x1b[?5h", 3, {0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEmulator emu(6, 10);
    emu.write("\x1b[H");
    emu.takeDamage();
    emu.write(c.write);
    const auto d = emu.takeDamage();
    EXPECT_TRUE(d.any);
    EXPECT_EQ(d.cells[static_cast<size_t>(c.row)], c.cells);
    // A row is also marked when its cell range is empty, as when only the cursor moved there and
    // no text changed.
    EXPECT_EQ(d.rows[static_cast<size_t>(c.row)], 1);
  }
}

}  // namespace

namespace {

// What `clear` and other programs send, as xterm takes it: CSI 3 J erases the saved
// lines and nothing else; the other erases keep them.
TEST(TerminalEmulator, EraseSavedLinesEmptiesTheScrollbackOnly) {
  const struct {
    const char* name;
    std::vector<std::string> writes;
    bool erased;
  } cases[] = {
      {"clear", {"\x1b[H\x1b[2J\x1b[3J"}, true},
      {"alone", {"\x1b[3J"}, true},
      {"split across reads", {"\x1b[", "3", "J"}, true},
      {"leading zero", {"\x1b[03J"}, true},
      {"on the other screen", {"\x1b[?1049h\x1b[3J\x1b[?1049l"}, true},
      {"screen only", {"\x1b[2J"}, false},
      {"to the end", {"\x1b[J"}, false},
      {"to the start", {"\x1b[1J"}, false},
      {"another number", {"\x1b[13J"}, false},
      {"private", {"\x1b[>3J"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalEmulator emu(4, 20);
    for (int i = 0; i < 30; ++i) emu.write("line " + std::to_string(i) + "\r\n");
    emu.write("$ ");
    // Thirty lines and the prompt make 31 rows, of which 4 are on the screen.
    ASSERT_EQ(emu.scrollbackLines(), 27);
    const int64_t top = emu.screenTop();
    emu.takeDamage();
    // Written piece by piece, so a sequence cut between two reads has to be recognized across
    // calls.
    for (const std::string& w : c.writes) emu.write(w);
    const auto damage = emu.takeDamage();
    EXPECT_EQ(damage.scrollbackErased, c.erased);
    EXPECT_EQ(emu.scrollbackLines(), c.erased ? 0 : 27);
    EXPECT_EQ(emu.screenTop(), top);  // lines keep their numbers
    // Erasing moves firstLine() up to the top of the screen and renumbers nothing.
    EXPECT_EQ(emu.firstLine(), c.erased ? top : top - 27);
    EXPECT_EQ(emu.lineText(top - 1), c.erased ? "" : "line 26");
  }
}

TEST(TerminalEmulator, ErasedLinesStayGoneAndNewOnesAreKeptAgain) {
  TerminalEmulator emu(4, 20);
  for (int i = 0; i < 30; ++i) emu.write("old " + std::to_string(i) + "\r\n");
  emu.startSelection({emu.screenTop() - 3, 0}, TerminalEmulator::SelectionMode::Line);
  ASSERT_TRUE(emu.hasSelection());
  // The screen keeps what it shows (CSI 3 J alone does not clear it).
  emu.write("\x1b[3J");
  // The selection was in the erased lines and ends with them.
  EXPECT_FALSE(emu.hasSelection());
  EXPECT_EQ(screenRow(emu, 0), "old 27");
  EXPECT_EQ(emu.find("old 3", std::nullopt, false, true), std::nullopt);
  // A taller screen brings nothing back above what it showed.
  emu.write("\x1b[H\x1b[2J$ ");
  emu.resize(10, 20);
  // Growing from 4 to 10 rows could pull lines back out of the scroll-back; there are none, so the
  // new rows are blank.
  EXPECT_EQ(emu.scrollbackLines(), 0);
  EXPECT_EQ(screenRow(emu, 0), "$");
  for (int r = 1; r < 10; ++r) EXPECT_EQ(screenRow(emu, r), "") << r;
  // Later output scrolls into the scroll-back as before.
  for (int i = 0; i < 12; ++i) emu.write("\r\nnew " + std::to_string(i));
  // The prompt and 12 new lines are 13 rows on a screen of 10, so three scroll off, the prompt
  // first.
  EXPECT_EQ(emu.scrollbackLines(), 3);
  EXPECT_EQ(emu.lineText(emu.firstLine()), "$");
  EXPECT_EQ(emu.lineText(emu.firstLine() + 1), "new 0");
}

}  // namespace
