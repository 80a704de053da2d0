/*
 * Checks that an Alt-click in the terminal is turned into the arrow keys that bring the cursor to
 * the clicked cell. Each case feeds escape sequences to a real TerminalView of 80 by 24 cells,
 * sends a mouse click and compares the bytes that reach the delegate with the expected ones. A
 * second test covers a view scrolled back into its history, where the click must type nothing.
 */
#include <gtest/gtest.h>

#include "CaseName.hpp"

#include <QScrollBar>
#include <QTest>

#include "TerminalQtTestSupport.hpp"
#include "terminal/TerminalCursorClick.hpp"
#include "terminal/TerminalView.hpp"

namespace {

// Collects the bytes the view sends to its program, both typed arrows and mouse reports.
struct SentKeys final : TerminalViewDelegate {
  std::string sent;
  void send(TerminalView&, std::string_view data) override { sent.append(data); }
};

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ClickCase {
  const char* name;
  std::string setup;  // output that places the cursor and sets modes
  int row;            // the clicked cell (may lie outside the grid)
  int col;
  Qt::KeyboardModifiers mods;
  std::string want;  // what the program receives
  bool consumed;     // the click moved the cursor and never reached the view
};

// Cursor positions in the sequences count from 1, row and col from 0. In the first case the cursor
// is at row 5, column 10 and the click at row 4, column 2, so 80 + 8 = 88 lefts; on the alternate
// screen it is one up and 8 left. Row 6, column 32 from the origin is 6 * 80 + 32 = 512 keys, the
// most that are sent. In the mouse case '(' is 32 + 8 for Alt, and '*' and '#' are 32 plus column
// 10 and row 3.
const ClickCase kClickCases[] = {
    {"worked example on the normal screen", "\x1b[6;11H", 4, 2, Qt::AltModifier, times("\x1b[D", 88), true},
    {"worked example on the alternate screen", "\x1b[?1049h\x1b[6;11H", 4, 2, Qt::AltModifier,
     "\x1b[A" + times("\x1b[D", 8), true},
    {"application cursor keys", "\x1b[?1h\x1b[6;11H", 5, 12, Qt::AltModifier, times("\x1bOC", 2), true},
    {"application cursor keys on the alternate screen", "\x1b[?1049h\x1b[?1h\x1b[3;3H", 4, 1, Qt::AltModifier,
     times("\x1bOB", 2) + "\x1bOD", true},
    {"a lower row moves right through the rows between", "\x1b[1;79H", 2, 1, Qt::AltModifier,
     times("\x1b[C", 2 * 80 + 1 - 78), true},
    {"exactly 512 keys", "\x1b[1;1H", 6, 32, Qt::AltModifier, times("\x1b[C", 512), true},
    {"513 keys are too many", "\x1b[1;1H", 6, 33, Qt::AltModifier, "", false},
    {"left of the first column clamps", "\x1b[3;5H", 2, -3, Qt::AltModifier, times("\x1b[D", 4), true},
    {"below the last row clamps", "\x1b[24;1H\x1b[A", 40, 0, Qt::AltModifier, times("\x1b[C", 80), true},
    {"the cursor's own cell", "\x1b[3;5H", 2, 4, Qt::AltModifier, "", false},
    {"without Alt", "\x1b[3;5H", 2, 9, Qt::NoModifier, "", false},
        // the view reports the click (X10 encoding) to the program instead
    {"the program tracks the mouse", "\x1b[?1000h\x1b[3;5H", 2, 9, Qt::AltModifier, "\x1b[M(*#\x1b[M+*#", false},
};

class OptionClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(OptionClick, TypesTheArrowsToTheCell) {
  const ClickCase& tc = GetParam();
  terminalTestApp();
  TerminalView view(QRect(0, 0, 400, 300));
  TerminalViewOptions options;
  options.font = terminalTestFont();
  view.setOptions(options);
  const QSize cell = view.cellSize();
  const int sbw = view.findChild<QScrollBar*>()->sizeHint().width();
  // The scroll bar takes its width from the view, so it is added to get exactly 80 columns.
  view.resize(80 * cell.width() + sbw, 24 * cell.height());
  view.show();
  ASSERT_EQ(view.cols(), 80);
  ASSERT_EQ(view.rows(), 24);
  SentKeys keys;
  view.setDelegate(&keys);
  auto* recognizer = new OptionClickCursorRecognizer(&view);
  EXPECT_EQ(recognizer->terminalView(), &view);
  view.feed(tc.setup);
  // The cursor position and modes have to be in effect before the click is judged.
  view.processPendingOutput();
  // Starts without a selection, so one found afterwards comes from the click.
  view.terminal().clearSelection();

  // The middle of the cell; column -3 gives a point left of the view, which exercises the
  // clamping.
  const QPoint at(tc.col * cell.width() + cell.width() / 2, tc.row * cell.height() + cell.height() / 2);
  QTest::mousePress(&view, Qt::LeftButton, tc.mods, at);
  QTest::mouseRelease(&view, Qt::LeftButton, tc.mods, at);
  EXPECT_EQ(keys.sent, tc.want);
  // A click that moved the cursor never reaches the view; any other does (and selects,
  // unless the program has the mouse).
  const bool reachedView = view.terminal().hasSelection() || view.terminal().mouseMode() != TerminalEmulator::MouseMode::None;
  EXPECT_EQ(reachedView, !tc.consumed);
}

// The case names contain spaces and apostrophes, which gtest does not accept in test names, hence
// caseName.
INSTANTIATE_TEST_SUITE_P(Cases, OptionClick, ::testing::ValuesIn(kClickCases), [](const auto& info) { return caseName(info.param.name); });

TEST(OptionClickScrollback, NothingWhileTheScrollbackIsShown) {
  terminalTestApp();
  TerminalView view(QRect(0, 0, 400, 300));
  SentKeys keys;
  view.setDelegate(&keys);
  new OptionClickCursorRecognizer(&view);
  for (int i = 0; i < 100; ++i) view.feed("line\r\n");
  view.processPendingOutput();
  // Five lines back from the end, so the clicked rows are no longer the ones the cursor lives on.
  view.scrollLines(-5);
  ASSERT_LT(view.scrollPosition(), 1.0);
  QTest::mouseClick(&view, Qt::LeftButton, Qt::AltModifier, QPoint(30, 5));
  EXPECT_EQ(keys.sent, "");
  view.scrollToBottom();
  // After the last line break the cursor is in column 0, so a click in column 3 of its row needs
  // three rights.
  const int row = view.terminal().cursor().row;
  QTest::mouseClick(&view, Qt::LeftButton, Qt::AltModifier,
                    QPoint(view.cellSize().width() * 3 + 2, row * view.cellSize().height() + 2));
  EXPECT_EQ(keys.sent, "\x1b[C\x1b[C\x1b[C");
}

}  // namespace
