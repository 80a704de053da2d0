// The engine's own screen against libvterm's screen layer: both are fed the same bytes
// and must agree on every cell (characters, marks, attributes, colours), the cursor and
// the scroll-back.
#include <gtest/gtest.h>

#include "CaseName.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VTermReferenceScreen.hpp"
#include "terminal/EscapeStringFramer.hpp"
#include "terminal/TerminalEmulator.hpp"
#include "terminal/VTermRepairs.hpp"

namespace {

TerminalColor refColor(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return TerminalColor{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return TerminalColor::indexed(c.indexed.idx);
  return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

std::string describeCell(const TerminalCell& c) {
  char buf[96];
  snprintf(buf, sizeof buf, "ch=%X fl=%X ul=%d fg=%d:%d,%d,%d bg=%d:%d,%d,%d", static_cast<unsigned>(c.ch),
           c.style.flags, c.style.underline, c.style.fg.kind, c.style.fg.r, c.style.fg.g, c.style.fg.b,
           c.style.bg.kind, c.style.bg.r, c.style.bg.g, c.style.bg.b);
  return buf;
}

TerminalCell fromRef(const VTermScreenCell& rc) {
  TerminalCell c;
  c.ch = rc.chars[0];
  c.style.fg = refColor(rc.fg);
  c.style.bg = refColor(rc.bg);
  c.style.flags = static_cast<uint8_t>((rc.attrs.bold ? CellStyle::Bold : 0) | (rc.attrs.italic ? CellStyle::Italic : 0) |
                                       (rc.attrs.blink ? CellStyle::Blink : 0) | (rc.attrs.reverse ? CellStyle::Reverse : 0) |
                                       (rc.attrs.strike ? CellStyle::Strike : 0));
  c.style.underline = static_cast<uint8_t>(rc.attrs.underline);
  c.style.font = static_cast<uint8_t>(rc.attrs.font);
  return c;
}

// The right half of a wide character is drawn with its left half; its own style is
// never seen (and libvterm leaves whatever style the cell had before).
bool sameCell(const TerminalCell& want, const TerminalCell& got) {
  if (want.ch == kWideTail && got.ch == kWideTail) return true;
  return want == got;
}

// libvterm folds the screen-wide reverse video (DECSCNM) into each cell.
TerminalCell comparable(TerminalCell c, bool screenReverse) {
  c.style.flags &= static_cast<uint8_t>(~CellStyle::Protected);
  if (screenReverse) c.style.flags ^= CellStyle::Reverse;
  return c;
}

// Compares screens and scroll-back; returns a description of the first difference.
std::string firstDifference(const TerminalEmulator& emu, const VTermReferenceScreen& ref) {
  int rows = 0, cols = 0;
  vterm_get_size(ref.vt(), &rows, &cols);
  if (rows != emu.rows() || cols != emu.cols()) return "size differs";
  for (int r = 0; r < rows; ++r) {
    const TerminalLine& line = emu.screenLine(r);
    for (int c = 0; c < cols; ++c) {
      const VTermScreenCell rc = ref.cell(r, c);
      const TerminalCell want = fromRef(rc);
      const TerminalCell got = comparable(line.cells[static_cast<size_t>(c)], emu.reverseVideo());
      if (!sameCell(want, got))
        return "cell " + std::to_string(r) + "," + std::to_string(c) + ": want " + describeCell(want) + " got " +
               describeCell(got);
      if (want.ch == kWideTail) continue;
      std::u32string marks;
      for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && rc.chars[0] != 0 && rc.chars[i] != 0; ++i)
        marks.push_back(rc.chars[i]);
      const std::u32string* ours = line.combiningAt(c);
      if (marks != (ours ? *ours : std::u32string()))
        return "marks at " + std::to_string(r) + "," + std::to_string(c) + ": want " + std::to_string(marks.size()) +
               " got " + std::to_string(ours ? ours->size() : 0) + " on " + describeCell(got);
    }
  }
  // libvterm can leave its cursor off the screen (DECRC after a resize); the engine
  // shows it on the nearest cell.
  VTermPos cur = ref.cursor();
  cur.row = std::clamp(cur.row, 0, rows - 1);
  cur.col = std::clamp(cur.col, 0, cols - 1);
  if (cur.row != emu.cursor().row || cur.col != emu.cursor().col)
    return "cursor: want " + std::to_string(cur.row) + "," + std::to_string(cur.col) + " got " +
           std::to_string(emu.cursor().row) + "," + std::to_string(emu.cursor().col);
  if (ref.scrollbackSize() != static_cast<size_t>(emu.scrollbackLines()))
    return "scroll-back size: want " + std::to_string(ref.scrollbackSize()) + " got " +
           std::to_string(emu.scrollbackLines());
  TerminalLine line;
  for (size_t i = 0; i < ref.scrollbackSize(); ++i) {
    emu.readLine(emu.firstLine() + static_cast<int64_t>(i), line);
    const auto& refLine = ref.scrollbackLine(i);
    for (size_t c = 0; c < refLine.size() && c < line.cells.size(); ++c) {
      const TerminalCell want = fromRef(refLine[c]);
      const TerminalCell got = comparable(line.cells[c], false);
      if (!sameCell(want, got))
        return "scroll-back line " + std::to_string(i) + " col " + std::to_string(c) + ": want " + describeCell(want) +
               " got " + describeCell(got);
    }
  }
  return {};
}

struct ScreenCase {
  const char* name;
  int rows;
  int cols;
  std::vector<std::string> steps;  // "#RxC" resizes, anything else is output
};

const ScreenCase kCases[] = {
    {"cursor moves at the margins", 6, 10, {"ab\x1b[1;1HX\x1b[999;999HY\x1b[3;8H\x1b[5CZ\x1b[10DW\x1b[2;5H\x1b[9AQ\x1b[9BR"}},
    {"autowrap and scrolling", 4, 8, {"0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP\r\nend"}},
    {"autowrap off", 3, 6, {"\x1b[?7labcdefghij\r\n\x1b[?7hklmnopqrs"}},
    {"scroll region with LF and RI",
     8,
     10,
     {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8", "\x1b[3;6r\x1b[6;1H\nA\nB\nC\x1b[3;1H\x1bMD\x1bME\x1b[r\x1b[8;1H\nF"}},
    {"insert and delete lines and characters",
     6,
     12,
     {"line1\r\nline2\r\nline3\r\nline4\r\nline5", "\x1b[2;1H\x1b[2L\x1b[4;3H\x1b[1M\x1b[1;3H\x1b[3@xyz\x1b[5;2H\x1b[2P"}},
    {"erase with a background colour",
     5,
     10,
     {"abcdefghij\r\nklmnopqrst\r\nuvwxyz", "\x1b[48;2;10;200;30m\x1b[2;4H\x1b[K\x1b[1;6H\x1b[1K\x1b[3;1H\x1b[J\x1b[0m\x1b[41m\x1b[4;3H\x1b[2K"}},
    {"erase display variants", 4, 6, {"aaaaaa\r\nbbbbbb\r\ncccccc\r\ndddd\x1b[2;3H\x1b[1J\x1b[4;2H\x1b[0J", "\x1b[44m\x1b[2J"}},
    {"alternate screen 1049",
     4,
     8,
     {"main1\r\nmain2", "\x1b[?1049h\x1b[31malt\r\nscreen\r\nmore\r\nlines\r\nscroll", "\x1b[?1049lback"}},
    {"wide character at the last column",
     3,
     6,
     {"abcde\xe4\xb8\xad\xe6\x96\x87", "\x1b[1;5H\xe5\xad\x97x", "\x1b[3;6H\xef\xbc\xa1"}},
    {"combining marks", 2, 8, {"e\xcc\x81 a\xcc\x8a\xcc\x81 n\xcc\x83", "\x1b[1;1Hx"}},
    {"tabs, backspace and carriage return", 3, 20, {"a\tb\tc\x08\x08Z\rQ\x1b[3g\x1b[1;5H\x1bH\r\tT"}},
    {"colours and attributes",
     3,
     20,
     {"\x1b[1;3;4;5;7;9mA\x1b[22;23;24;25;27;29mB\x1b[38;5;202;48;5;17mC\x1b[38;2;1;2;3;48;2;4;5;6mD\x1b[0;31;42mE\x1b[39;49mF"
      "\x1b[4:3mG\x1b[21mH\x1b[12mI\x1b[10m\x1b[91;102mJ\x1b[0m"}},
    {"selective erase", 2, 10, {"ab\x1b[1\"qcd\x1b[0\"qef\x1b[1;1H\x1b[?2K\x1b[2;1Hxyz\x1b[2;1H\x1b[?2J"}},
    {"insert mode", 2, 8, {"abcdef\x1b[1;2H\x1b[4hXY\x1b[4lZ"}},
    {"scroll up and down", 5, 6, {"1\r\n2\r\n3\r\n4\r\n5", "\x1b[2S", "\x1b[1T", "\x1b[2;4r\x1b[3S\x1b[r"}},
    {"erase and repeat characters", 2, 10, {"abcdefghij\x1b[1;3H\x1b[4X\x1b[2;1Hq\x1b[3b"}},
    {"screen alignment", 3, 5, {"\x1b#8"}},
    {"left and right margins",
     5,
     10,
     {"0123456789\r\n0123456789\r\n0123456789\r\n0123456789", "\x1b[?69h\x1b[3;7s\x1b[2;4r\x1b[4;5H\nXY\x1b[2;3H\x1b[2L\x1b[3;4H\x1b[2@\x1b[1P\x1b[?69l\x1b[r"}},
    {"reverse index at the top scrolls down", 3, 4, {"ab\r\ncd\r\nef\x1b[1;1H\x1bM\x1bMg"}},
    {"next line and index", 3, 4, {"a\x1b" "Eb\x1b" "Dc\x1b" "D\x1b" "Dd"}},
    {"screen-wide reverse video", 3, 6, {"ab\x1b[7mcd\x1b[?5h", "ef\x1b[?5l"}},
    {"hard reset", 3, 4, {"\x1b[31mabc\x1b[2;2H", "\x1b" "c", "z"}},
    {"shrinking rows pushes lines to the scroll-back",
     6,
     8,
     {"one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix", "#3x8", "#6x8", "#4x5", "#7x12"}},
    {"shrinking keeps blank rows below the cursor", 6, 8, {"one\r\ntwo", "#3x8", "#8x8"}},
    {"resizing on the alternate screen", 4, 8, {"a\r\nb\r\nc\r\nd", "\x1b[?1049hxy", "#2x6", "#5x10", "\x1b[?1049l", "#7x10"}},
    {"background colour erase on scroll", 3, 5, {"\x1b[45m\r\n\r\n\r\n\r\nx\x1b[0m"}},
};

class ScreenDiff : public ::testing::TestWithParam<ScreenCase> {};

// libvterm's screen with the engine's guard for a cursor left outside the screen (and
// its whole-string feeding, and the erase of the saved lines), so that both run into the
// same states.
class GuardedReference final : public EscapeStringFramer::Sink {
 public:
  explicit GuardedReference(VTermReferenceScreen& ref) : ref_(ref) {}
  void write(const std::string& bytes) { framer_.feed(bytes.data(), bytes.size(), *this); }
  void resize(int rows, int cols) {
    int oldRows = 0, oldCols = 0;
    vterm_get_size(ref_.vt(), &oldRows, &oldCols);
    ref_.resize(rows, cols);
    const VTermPos pos = ref_.cursor();
    ref_.write(vterm_repairs::afterResize(oldRows, oldCols, rows, cols, pos.row, pos.col));
  }
  void pass(const char* data, size_t len) override { ref_.write(std::string_view(data, len)); }
  void cursorRestored() override {
    int rows = 0, cols = 0;
    vterm_get_size(ref_.vt(), &rows, &cols);
    const VTermPos pos = ref_.cursor();
    ref_.write(vterm_repairs::cursorOntoScreen(pos.row, pos.col, rows, cols));
  }
  void savedLinesErased() override { ref_.clearScrollback(); }

 private:
  VTermReferenceScreen& ref_;
  EscapeStringFramer framer_;
};

void applyStep(TerminalEmulator& emu, GuardedReference& ref, const std::string& step) {
  if (!step.empty() && step[0] == '#') {
    int r = 0, c = 0;
    sscanf(step.c_str() + 1, "%dx%d", &r, &c);
    emu.resize(r, c);
    ref.resize(r, c);
    return;
  }
  emu.write(step);
  ref.write(step);
}

TEST_P(ScreenDiff, EveryCellMatchesLibvterm) {
  const ScreenCase& tc = GetParam();
  TerminalEmulator emu(tc.rows, tc.cols);
  VTermReferenceScreen ref(tc.rows, tc.cols, 10000);
  GuardedReference guarded(ref);
  int step = 0;
  for (const std::string& s : tc.steps) {
    applyStep(emu, guarded, s);
    EXPECT_EQ(firstDifference(emu, ref), "") << "after step " << step;
    ++step;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenDiff, ::testing::ValuesIn(kCases), [](const auto& info) { return caseName(info.param.name); });

// Random output from a grammar of the sequences programs send.
std::string randomOutput(std::mt19937& rng, size_t length, bool wide) {
  // Not b (REP): libvterm 0.1.4 can loop forever on it; the engine's guard has tests
  // of its own.
  static const char* kFinals = "ABCDEFGHJKLMPSTXZ@`acdefghlmnqrsu";
  static const char* kText[] = {"a",          "Hello",        " ",           "\xe4\xb8\xad", "\xcc\x81",
                                "\xf0\x9f\x98\x80", "\xef\xbd\xa1", "~",       "\xc3\xa9",     "xyzzy"};
  static const char* kControls[] = {"\r", "\n", "\b", "\t", "\r\n", "\x1b" "D", "\x1b" "M", "\x1b" "E",
                                    "\x1b" "7", "\x1b" "8", "\x1b" "H", "\x0b", "\x0c"};
  // Not ?5 (screen-wide reverse video): libvterm bakes it into lines as they enter its
  // scroll-back, where the engine applies it when painting. Not ?6 (origin mode): with
  // it, libvterm's cursor after leaving a never-entered alternate screen depends on
  // which layer receives its callbacks.
  static const char* kModes[] = {"?7", "4", "?69", "?1049", "?47", "?1047", "?25", "20"};
  std::string out;
  std::uniform_int_distribution<int> pick(0, 99);
  while (out.size() < length) {
    const int p = pick(rng);
    if (p < 45) {
      const char* text = kText[rng() % std::size(kText)];
      // libvterm's screen writes past the row when a line with a wide character comes
      // back from its scroll-back into a narrower screen.
      if (!wide && static_cast<unsigned char>(text[0]) >= 0xE0) text = "w";
      out += text;
    } else if (p < 60) {
      out += kControls[rng() % std::size(kControls)];
    } else if (p < 85) {
      out += "\x1b[";
      const int n = static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        out += std::to_string(rng() % 12);
      }
      out += kFinals[rng() % std::strlen(kFinals)];
    } else if (p < 92) {
      out += "\x1b[";
      out += kModes[rng() % std::size(kModes)];
      out += (rng() % 2) ? 'h' : 'l';
    } else {
      out += "\x1b[";
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) out += std::to_string(30 + rng() % 10) + ";" + std::to_string(40 + rng() % 10);
      if (kind == 1) out += "38;5;" + std::to_string(rng() % 256);
      if (kind == 2) out += "48;2;" + std::to_string(rng() % 256) + ";1;2";
      if (kind == 3) out += std::to_string(rng() % 10);
      out += 'm';
    }
  }
  return out;
}

TEST(ScreenDiffRandom, RandomOutputAndResizesMatchLibvterm) {
  std::mt19937 rng(20240527);
  for (int round = 0; round < 400; ++round) {
    const int rows = 2 + static_cast<int>(rng() % 10);
    const int cols = 2 + static_cast<int>(rng() % 20);
    const bool resizes = round % 2 == 1;
    TerminalEmulator emu(rows, cols, nullptr, 50);
    VTermReferenceScreen ref(rows, cols, 50);
    GuardedReference guarded(ref);
    std::string log;
    for (int step = 0; step < 12; ++step) {
      std::string s;
      if (resizes && rng() % 5 == 0) {
        // libvterm's own screen writes past the row for a wide character on a screen one
        // column wide, so the reference needs two.
        s = "#" + std::to_string(1 + rng() % 12) + "x" + std::to_string(2 + rng() % 23);
      } else {
        s = randomOutput(rng, 64, !resizes);
      }
      applyStep(emu, guarded, s);
      log += s;
      log += "|";
      const std::string diff = firstDifference(emu, ref);
      ASSERT_EQ(diff, "") << "round " << round << " " << rows << "x" << cols << " steps: " << ::testing::PrintToString(log);
    }
  }
}

}  // namespace
