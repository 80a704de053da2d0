// The terminal view offscreen: what it paints, what keys and the mouse send, selection,
// links, find and parsing in slices.
#include <gtest/gtest.h>

#include "CaseName.hpp"

#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <string>
#include <vector>

#include "TerminalQtTestSupport.hpp"
#include "VTermReferenceScreen.hpp"
#include "terminal/TerminalView.hpp"

namespace {

// Drives a real TerminalView without a user and checks it from outside through pixels of a grabbed
// picture, bytes handed to a delegate, and the terminal's own text and selection. Tests build a
// view of known cell size with makeView, queue program output with feed, and usually call
// processPendingOutput before looking, since fed bytes may still be waiting to be parsed. Table
// cases compare painted cells with a libvterm reference screen and key presses with expected byte
// sequences. The rest cover mouse, links, scrolling, find and parsing that shares the event loop.
// Delegate callbacks only record, so a test clears what it has already checked.
struct ViewRecorder final : TerminalViewDelegate {
  // Successive sends are joined here, so a test compares the whole byte sequence and does not
  // depend on how the view splits it into calls.
  std::string sent;
  std::vector<QString> links;
  std::vector<QByteArray> clipboard;
  std::vector<QString> titles;
  std::vector<std::pair<int, int>> sizes;
  void send(TerminalView&, std::string_view data) override { sent.append(data); }
  void requestOpenLink(TerminalView&, const QString& link, const QString&) override { links.push_back(link); }
  void clipboardCopy(TerminalView&, const QByteArray& content) override { clipboard.push_back(content); }
  void setTerminalTitle(TerminalView&, const QString& t) override { titles.push_back(t); }
  void sizeChanged(TerminalView&, int c, int r) override { sizes.emplace_back(c, r); }
};

// A view of exactly rows × cols cells, fixed font and colours.
std::unique_ptr<TerminalView> makeView(int rows, int cols) {
  // The application object must be there before a widget is created.
  terminalTestApp();
  // The size here is provisional. The final one needs the cell size, which is known only after the
  // options have set the font.
  auto view = std::make_unique<TerminalView>(QRect(0, 0, 400, 300));
  TerminalViewOptions options;
  options.font = terminalTestFont();
  options.foreground = QColor(200, 200, 200);
  options.background = QColor(10, 20, 30);
  options.caret = QColor(0, 255, 0);
  view->setOptions(options);
  const QSize cell = view->cellSize();
  // The scroll bar takes its width from the widget, so it is added on top of the cells. Without it
  // the view would come out with fewer columns than asked for.
  const int sbw = view->findChild<QScrollBar*>()->sizeHint().width();
  view->resize(cols * cell.width() + sbw, rows * cell.height());
  view->show();  // a hidden widget hears of its new size only when shown
  EXPECT_EQ(view->cols(), cols);
  EXPECT_EQ(view->rows(), rows);
  return view;
}

// ---- the picture against libvterm's own screen ----------------------------------------------

struct GrabCase {
  const char* name;
  // Each step goes to the view in a feed of its own, and the picture is taken only after the last
  // one.
  std::vector<std::string> steps;
};

// Sets a 24-bit foreground and prints U+2588, the full block, whose glyph fills the cell so that
// its centre pixel shows the foreground. The colour is not reset afterwards and stays in force for
// whatever a case prints next.
std::string block(int r, int g, int b) {
  return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m\xe2\x96\x88";
}

// Gives neighbouring cells different colours, so a cell that lands one place off shows up as a
// wrong pixel. For seed 27 the first block is 1080 % 256 = 56, 2430 % 256 = 126, 0, and the third
// is 82, 140, 62.
std::string blocks(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += block((seed * 40 + i * 13) % 256, (seed * 90 + i * 7) % 256, (i * 31) % 256);
  return s;
}

// Positions are written for a screen of 7 rows and 20 columns. A move to 999;999 has to stop at
// row 7, column 20, and 25 blocks from the left edge run five cells past the margin. The cases
// state no expected picture, because the reference screen supplies it.
const GrabCase kGrabCases[] = {
    {"cursor moves at the margins",
     {"\x1b[1;1H" + blocks(3, 1) + "\x1b[999;999H" + block(255, 0, 0) + "\x1b[4;20H\x1b[5C" + block(0, 255, 0) +
      "\x1b[8D" + block(0, 0, 255) + "\x1b[99A" + block(9, 9, 9) + "\x1b[99B\x1b[99D" + block(200, 100, 50)}},
    {"scroll region with LF and RI",
     {"\x1b[1;1H" + blocks(12, 2) + "\r\n" + blocks(12, 3) + "\r\n" + blocks(12, 4) + "\r\n" + blocks(12, 5) + "\r\n" +
          blocks(12, 6) + "\r\n" + blocks(12, 7),
      "\x1b[2;5r\x1b[5;1H\n" + blocks(4, 8) + "\n" + blocks(4, 9) + "\x1b[2;1H\x1bM" + blocks(5, 10) + "\x1bM\x1b[r"}},
    {"insert and delete lines and characters",
     {blocks(20, 11) + "\r\n" + blocks(20, 12) + "\r\n" + blocks(20, 13) + "\r\n" + blocks(20, 14),
      "\x1b[2;1H\x1b[1L\x1b[3;1H\x1b[1M\x1b[1;4H\x1b[3@\x1b[4;2H\x1b[5P" + block(1, 2, 3)}},
    {"erase with a background colour",
     {blocks(20, 15) + "\r\n" + blocks(20, 16) + "\r\n" + blocks(20, 17),
      "\x1b[48;2;90;0;90m\x1b[1;8H\x1b[K\x1b[2;6H\x1b[1K\x1b[48;2;0;90;90m\x1b[3;3H\x1b[J\x1b[49m\x1b[5;1H" + blocks(3, 18)}},
    {"alternate screen 1049",
     {blocks(20, 19) + "\r\n" + blocks(10, 20), "\x1b[?1049h\x1b[48;2;50;60;70m\x1b[2J\x1b[3;3H" + blocks(4, 21),
      "\x1b[?1049l" + blocks(2, 22)}},
    {"wide character at the last column",
     {"\x1b[1;20H\xe4\xb8\xad" + blocks(2, 23) + "\x1b[3;19H" + block(5, 5, 5) + "\xe4\xb8\xad" + block(6, 6, 6)}},
    {"autowrap on and off",
     {blocks(25, 24) + "\x1b[?7l\x1b[4;15H" + blocks(10, 25) + "\x1b[?7h\x1b[6;18H" + blocks(5, 26)}},
    {"reverse video cells", {"\x1b[7m" + blocks(3, 27) + "   \x1b[27m" + blocks(2, 28) + "\x1b[7m\x1b[48;2;1;200;1m  "}},
};

class GrabTable : public ::testing::TestWithParam<GrabCase> {};

TEST_P(GrabTable, EveryCellCentreShowsTheLibvtermCell) {
  // The cases above name column 20 as the last one and rely on these margins, so the size and the
  // table have to change together.
  constexpr int kRows = 7;
  constexpr int kCols = 20;
  auto view = makeView(kRows, kCols);
  VTermReferenceScreen ref(kRows, kCols);
  // A visible caret could colour a cell that the comparison reads. Both sides get the sequence so
  // that their states stay equal.
  const std::string hide = "\x1b[?25l";
  view->feed(hide);
  ref.write(hide);
  for (const std::string& s : GetParam().steps) {
    view->feed(s);
    ref.write(s);
  }
  view->processPendingOutput();
  // Cell positions are used directly as pixel positions below, which holds while the picture has
  // one pixel per logical unit.
  const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QSize cell = view->cellSize();
  const QColor fg = view->options().foreground;
  const QColor bg = view->options().background;
  int checked = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const VTermScreenCell rc = ref.cell(r, c);
      const bool full = rc.chars[0] == 0x2588;
      // A cell with no character holds 0 and a printed space holds ' '. Both show only background,
      // which lets the erase cases check the colour that erasing leaves behind.
      const bool blank = rc.chars[0] == 0 || rc.chars[0] == ' ';
      if (!full && !blank) continue;  // other glyphs do not fill their cell's centre
      uint8_t cr, cg, cb;
      // When ref.rgb returns false the cell has no colour of its own here, and the view's theme
      // colour is expected instead.
      QColor cellFg = ref.rgb(rc.fg, cr, cg, cb) ? QColor(cr, cg, cb) : fg;
      QColor cellBg = ref.rgb(rc.bg, cr, cg, cb) ? QColor(cr, cg, cb) : bg;
      // The swap comes after default colours are resolved, so a reversed cell can show a theme
      // colour. In the reverse video case the three spaces follow a block of 82, 140, 62 on the
      // default background. After the swap their background, and so the wanted pixel, is 82, 140,
      // 62, while the reversed blocks themselves want the theme background.
      if (rc.attrs.reverse) std::swap(cellFg, cellBg);
      const QColor want = full ? cellFg : cellBg;
      const QColor got = image.pixelColor(c * cell.width() + cell.width() / 2, r * cell.height() + cell.height() / 2);
      EXPECT_EQ(got.rgb(), want.rgb()) << "cell " << r << "," << c << " got " << got.name().toStdString() << " want "
                                       << want.name().toStdString();
      ++checked;
    }
  }
  // Keeps a case from passing because nearly all its cells were skipped: of 140 cells at least 71
  // must have been compared.
  EXPECT_GT(checked, kRows * kCols / 2);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique, so the
// phrases in the table pass through caseName.
INSTANTIATE_TEST_SUITE_P(Cases, GrabTable, ::testing::ValuesIn(kGrabCases), [](const auto& info) { return caseName(info.param.name); });

TEST(TerminalViewPaint, ThemeColoursReachOldOutputToo) {
  auto view = makeView(4, 10);
  view->feed("\x1b[?25l\xe2\x96\x88");
  view->processPendingOutput();
  // Paints once in the old colours, so that anything the view keeps from this picture would show
  // up as stale in the next one.
  view->grab();
  view->setNativeForegroundColor(QColor(255, 0, 255));
  view->setNativeBackgroundColor(QColor(0, 0, 1));
  const QImage image = view->grab().toImage();
  const QSize cell = view->cellSize();
  EXPECT_EQ(image.pixelColor(cell.width() / 2, cell.height() / 2), QColor(255, 0, 255));
  // Column 5 of row 2 was never written, so this checks the background of empty cells as well as
  // the foreground of printed ones.
  EXPECT_EQ(image.pixelColor(cell.width() * 5, cell.height() * 2), QColor(0, 0, 1));
}

TEST(TerminalViewPaint, TheOverlayIsDrawnOverTheCellsWithoutChangingThem) {
  auto view = makeView(4, 10);
  view->feed("$ ");
  view->processPendingOutput();
  // Overlay positions count lines as the terminal does, scroll-back included, so the top screen
  // row is taken from screenTop and not assumed to be 0.
  const int64_t line = view->terminal().screenTop();
  // Puts a block in column 2 and an x in column 3, right after the "$ " the program sent, and asks
  // for the caret in column 4.
  view->setOverlay({{{line, 2}, U'\u2588'}, {{line, 3}, U'x'}}, TextPos{line, 4});
  EXPECT_EQ(view->shownLineText(line), "$ \u2588x");
  EXPECT_EQ(view->terminal().lineText(line), "$") << "the screen keeps what the program sent";
  EXPECT_EQ(view->terminal().cursor().col, 2);
  const QSize cell = view->cellSize();
  QImage image = view->grab().toImage();
  EXPECT_EQ(image.pixelColor(2 * cell.width() + cell.width() / 2, cell.height() / 2), view->options().foreground);
  // Samples the top left pixel of column 4, a cell without a glyph, so only the caret can give it
  // this colour.
  EXPECT_EQ(image.pixelColor(4 * cell.width(), 0), view->options().caret) << "the cursor follows the overlay";
  // An empty overlay must give back both the cells and the caret, which returns to column 2 where
  // the program left it.
  view->setOverlay({});
  EXPECT_EQ(view->shownLineText(line), "$");
  image = view->grab().toImage();
  EXPECT_EQ(image.pixelColor(2 * cell.width() + cell.width() / 2, cell.height() / 2), view->options().background);
  EXPECT_EQ(image.pixelColor(2 * cell.width(), 0), view->options().caret);
}

// ---- keys --------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  const char* setup;  // output fed before the key
  // Decides whether Alt puts an escape before the text. With it Alt+B sends escape and b, without
  // it just b.
  bool optionAsMeta;
  Qt::Key key;
  Qt::KeyboardModifiers mods;
  const char* text;  // the key's text, as the platform gives it
  // A std::string and not a char pointer, because Ctrl+Space must send a single zero byte, which a
  // C string would read as empty. An empty value means that the key must send nothing.
  std::string want;
};

// Modified cursor keys carry 1 plus the sum of Shift 1, Alt 2 and Ctrl 4, so Shift+Right has 2,
// Alt+Up has 3 and Ctrl+Left has 5. Some rows expect bytes other than the key's text: Backspace
// comes with \b but sends 0x7f, and Ctrl+Space comes with a space but sends zero. The literal for
// escape and b is split in two because b is a hex digit and would be read as part of \x1b.
const KeyCase kKeyCases[] = {
    {"up", "", true, Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
    {"up in application cursor mode", "\x1b[?1h", true, Qt::Key_Up, Qt::NoModifier, "", "\x1bOA"},
    {"left in application cursor mode", "\x1b[?1h", true, Qt::Key_Left, Qt::NoModifier, "", "\x1bOD"},
    {"shift right", "", true, Qt::Key_Right, Qt::ShiftModifier, "", "\x1b[1;2C"},
    {"ctrl left", "", true, Qt::Key_Left, Qt::ControlModifier, "", "\x1b[1;5D"},
    {"home", "", true, Qt::Key_Home, Qt::NoModifier, "", "\x1b[H"},
    {"delete", "", true, Qt::Key_Delete, Qt::NoModifier, "", "\x1b[3~"},
    {"page down", "", true, Qt::Key_PageDown, Qt::NoModifier, "", "\x1b[6~"},
    {"F1", "", true, Qt::Key_F1, Qt::NoModifier, "", "\x1bOP"},
    {"F5", "", true, Qt::Key_F5, Qt::NoModifier, "", "\x1b[15~"},
    {"enter", "", true, Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
    {"backspace", "", true, Qt::Key_Backspace, Qt::NoModifier, "\b", "\x7f"},
    {"tab", "", true, Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
    {"shift tab", "", true, Qt::Key_Backtab, Qt::ShiftModifier, "", "\x1b[Z"},
    {"escape", "", true, Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
    {"letter", "", true, Qt::Key_A, Qt::NoModifier, "a", "a"},
    {"shifted letter", "", true, Qt::Key_A, Qt::ShiftModifier, "A", "A"},
    {"non-ASCII text", "", true, Qt::Key_unknown, Qt::NoModifier, "\xc3\xa9", "\xc3\xa9"},
    {"ctrl c", "", true, Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
    {"ctrl space", "", true, Qt::Key_Space, Qt::ControlModifier, " ", std::string("\0", 1)},
    {"ctrl [ is escape", "", true, Qt::Key_BracketLeft, Qt::ControlModifier, "\x1b", "\x1b"},
    {"ctrl backslash", "", true, Qt::Key_Backslash, Qt::ControlModifier, "\x1c", "\x1c"},
    {"alt as meta", "", true, Qt::Key_B, Qt::AltModifier, "b", "\x1b" "b"},
    {"alt without meta", "", false, Qt::Key_B, Qt::AltModifier, "b", "b"},
    {"ctrl alt as meta", "", true, Qt::Key_X, Qt::ControlModifier | Qt::AltModifier, "\x18", "\x1b\x18"},
    {"alt up as meta", "", true, Qt::Key_Up, Qt::AltModifier, "", "\x1b[1;3A"},
    {"keypad digit", "", true, Qt::Key_5, Qt::KeypadModifier, "5", "5"},
    {"keypad digit in application keypad", "\x1b=", true, Qt::Key_5, Qt::KeypadModifier, "5", "\x1bOu"},
    {"ctrl shift letter is a shortcut", "", true, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, "\x17", ""},
};

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, SendsWhatTheProgramExpects) {
  const KeyCase& k = GetParam();
  auto view = makeView(5, 20);
  ViewRecorder rec;
  view->setDelegate(&rec);
  view->setOptionAsMetaKey(k.optionAsMeta);
  view->feed(k.setup);
  // Modes set by the setup output, such as application cursor keys, must be in force before the
  // key arrives.
  view->processPendingOutput();
  // The event is built by hand so that its text is exactly the one in the table. sendEvent
  // delivers it before returning, so the result can be read at once.
  QKeyEvent press(QEvent::KeyPress, k.key, k.mods, QString::fromUtf8(k.text));
  QApplication::sendEvent(view.get(), &press);
  EXPECT_EQ(rec.sent, k.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyTable, ::testing::ValuesIn(kKeyCases), [](const auto& info) { return caseName(info.param.name); });

TEST(TerminalViewInput, PasteIsBracketedWhenAskedAndCleaned) {
  auto view = makeView(5, 20);
  ViewRecorder rec;
  view->setDelegate(&rec);
  // The text holds an end-of-paste marker of its own. If it were passed on, a program in bracketed
  // mode would take the paste as finished there and read the y as typed. The expected bytes lack
  // the marker and have the newline as a carriage return, which is what Enter sends.
  QGuiApplication::clipboard()->setText(QStringLiteral("ls\nrm x\x1b[201~y"));
  QTest::keyClick(view.get(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(rec.sent, "ls\rrm xy");
  rec.sent.clear();
  // Mode 2004 is the program asking for brackets. The same clipboard text is then sent between the
  // 200~ and 201~ markers.
  view->feed("\x1b[?2004h");
  view->processPendingOutput();
  QTest::keyClick(view.get(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(rec.sent, "\x1b[200~ls\rrm xy\x1b[201~");
}

// ---- mouse -----------------------------------------------------------------------------------

QPoint cellCentre(const TerminalView& view, int row, int col) {
  // Row and col count from 0, while mouse reports count from 1, so cell 2, 5 appears in a report
  // as 6;3 with the column first.
  const QSize cell = view.cellSize();
  return {col * cell.width() + cell.width() / 2, row * cell.height() + cell.height() / 2};
}

TEST(TerminalViewMouse, ReportsGoToProgramsThatAskWhileAllowed) {
  auto view = makeView(10, 40);
  ViewRecorder rec;
  view->setDelegate(&rec);
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 2, 5));
  EXPECT_EQ(rec.sent, "");  // the program did not ask
  // Mode 1000 asks for presses and releases, and 1006 selects the report form with decimal
  // numbers, where a final M is a press and m a release.
  view->feed("\x1b[?1000h\x1b[?1006h");
  view->processPendingOutput();
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 2, 5));
  EXPECT_EQ(rec.sent, "\x1b[<0;6;3M\x1b[<0;6;3m");
  rec.sent.clear();
  QTest::mouseClick(view.get(), Qt::RightButton, Qt::ControlModifier, cellCentre(*view, 0, 0));
  // The button code is 2 for the right button plus 16 for Ctrl, which makes 18.
  EXPECT_EQ(rec.sent, "\x1b[<18;1;1M\x1b[<18;1;1m");
  rec.sent.clear();
  // Shift selects instead
  QTest::mousePress(view.get(), Qt::LeftButton, Qt::ShiftModifier, cellCentre(*view, 0, 0));
  QTest::mouseMove(view.get(), cellCentre(*view, 0, 3));
  QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::ShiftModifier, cellCentre(*view, 0, 3));
  EXPECT_EQ(rec.sent, "");
  // with reporting switched off the program sees nothing
  view->setAllowMouseReporting(false);
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 4, 4));
  EXPECT_EQ(rec.sent, "");
}

TEST(TerminalViewMouse, EveryMovementWhenTheProgramAsksForIt) {
  auto view = makeView(10, 40);
  ViewRecorder rec;
  view->setDelegate(&rec);
  view->feed("\x1b[?1003h\x1b[?1006h");
  view->processPendingOutput();
  // Mode 1003 reports movement even with no button down, so the event carries none. The expected
  // code 35 is 32 for motion plus 3 for no button.
  QMouseEvent move(QEvent::MouseMove, QPointF(cellCentre(*view, 3, 7)), view->mapToGlobal(QPointF(cellCentre(*view, 3, 7))),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(view.get(), &move);
  EXPECT_EQ(rec.sent, "\x1b[<35;8;4M");
  EXPECT_TRUE(view->hasMouseTracking());
}

TEST(TerminalViewMouse, DragDoubleAndTripleClickSelect) {
  auto view = makeView(5, 30);
  view->feed("first word here\r\nsecond line text");
  view->processPendingOutput();
  const QSize cell = view->cellSize();
  // drag from the boundary before "word" to the one after it
  QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(6 * cell.width() + 1, cell.height() / 2));
  // "word" fills columns 6 to 9. The drag runs from one pixel inside column 6 to one pixel inside
  // column 10, and since both ends fall on the nearer cell boundary, column 10 stays out of the
  // selection.
  QTest::mouseMove(view.get(), QPoint(10 * cell.width() + 1, cell.height() / 2));
  QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, QPoint(10 * cell.width() + 1, cell.height() / 2));
  EXPECT_EQ(view->terminal().selectedText(), "word");
  // Waits out the double-click interval, so the drag's press is not counted together with the
  // clicks that follow.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  QTest::mouseDClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 1, 9));
  EXPECT_EQ(view->terminal().selectedText(), "line");
  // This click comes straight after the double click in the same cell, so it counts as the third
  // and widens the selection from the word to the line.
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 1, 9));
  EXPECT_EQ(view->terminal().selectedText(), "second line text");
  QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("second line text"));
}

TEST(TerminalViewMouse, LinksOpenOnlyOnCtrlClickAndOnlyForWebAndMail) {
  auto view = makeView(6, 60);
  ViewRecorder rec;
  view->setDelegate(&rec);
  view->feed("\x1b]8;;https://example.com/\x07web\x1b]8;;\x07 \x1b]8;;file:///etc/passwd\x07"
             "file\x1b]8;;\x07 \x1b]8;;javascript:alert(1)\x07js\x1b]8;;\x07 mailto:a@b.example x");
  view->processPendingOutput();
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::NoModifier, cellCentre(*view, 0, 1));
  EXPECT_TRUE(rec.links.empty());  // a plain click selects
  // The four Ctrl clicks hit web, file, js and the mail address in turn. Only the https and mailto
  // targets may reach the delegate, so the list ends with two entries.
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*view, 0, 1));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*view, 0, 5));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*view, 0, 10));
  QTest::mouseClick(view.get(), Qt::LeftButton, Qt::ControlModifier, cellCentre(*view, 0, 15));
  EXPECT_EQ(rec.links, (std::vector<QString>{QStringLiteral("https://example.com/"), QStringLiteral("mailto:a@b.example")}));
  // output alone never opens anything
  view->feed("\x1b]8;;https://example.org/\x07auto\x1b]8;;\x07");
  view->processPendingOutput();
  EXPECT_EQ(rec.links.size(), 2u);
}

TEST(TerminalViewMouse, WheelScrollsTheScrollbackAndTypingReturns) {
  auto view = makeView(5, 20);
  ViewRecorder rec;
  view->setDelegate(&rec);
  // The cursor ends on a 41st line, so 36 lines have left the five-row screen and there is
  // something to scroll to.
  for (int i = 0; i < 40; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  view->processPendingOutput();
  EXPECT_TRUE(view->canScroll());
  EXPECT_DOUBLE_EQ(view->scrollPosition(), 1.0);
  // An angle delta of 120 is one notch of an ordinary wheel, and a positive value scrolls back
  // towards older lines.
  QWheelEvent wheel(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.get(), &wheel);
  EXPECT_LT(view->scrollPosition(), 1.0);
  const QImage scrolled = view->grab().toImage();
  QTest::keyClick(view.get(), Qt::Key_A);
  EXPECT_DOUBLE_EQ(view->scrollPosition(), 1.0);
  // Comparing pictures shows that the view was painted anew at the bottom, which the position
  // alone would not prove.
  EXPECT_NE(view->grab().toImage(), scrolled);
}

// `clear` empties the scroll-back: nothing to scroll to, and a taller window shows the
// prompt alone, as a fresh terminal with the same prompt does.
TEST(TerminalViewMouse, ClearLeavesNothingToScrollBackTo) {
  auto view = makeView(5, 20);
  for (int i = 0; i < 40; ++i) view->feed("line " + std::to_string(i) + "\r\n");
  view->processPendingOutput();
  QWheelEvent wheel(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.get(), &wheel);
  // The clear has to arrive while the view is scrolled back. Otherwise the later check for
  // position 1.0 would hold without the view having moved.
  ASSERT_LT(view->scrollPosition(), 1.0);
  // Homes the cursor, erases the screen with 2J and the scroll-back with 3J, then hides the caret
  // so that it cannot make the two pictures differ.
  view->feed("\x1b[H\x1b[2J\x1b[3J\x1b[?25l$ ");
  view->processPendingOutput();
  EXPECT_FALSE(view->canScroll());
  EXPECT_DOUBLE_EQ(view->scrollPosition(), 1.0);
  EXPECT_EQ(view->findChild<QScrollBar*>()->maximum(), 0);

  auto fresh = makeView(5, 20);
  fresh->feed("\x1b[?25l$ ");
  fresh->processPendingOutput();
  // Six more rows turn 5 into 11. Growing is where lines left in the scroll-back could come back
  // into sight above the prompt.
  const QSize taller = view->size() + QSize(0, 6 * view->cellSize().height());
  for (TerminalView* v : {view.get(), fresh.get()}) {
    v->resize(taller);
    // Lets resize work that is still queued run before the output is drained and the row count is
    // read.
    QApplication::processEvents();
    v->processPendingOutput();
  }
  ASSERT_EQ(view->rows(), 11);
  EXPECT_EQ(view->terminal().scrollbackLines(), 0);
  EXPECT_EQ(view->grab().toImage(), fresh->grab().toImage());
}

// ---- program requests, find, slices -------------------------------------------------------------

TEST(TerminalViewRequests, TitleAndClipboardGoToTheDelegate) {
  auto view = makeView(5, 20);
  ViewRecorder rec;
  view->setDelegate(&rec);
  // The payload aGk= is base64 for "hi". The last sequence, with ? in place of data, asks to read
  // the clipboard; it must add no second entry and get no reply, which is why sent stays empty.
  view->feed("\x1b]0;T\x07\x1b]52;c;aGk=\x07\x1b]52;c;?\x07");
  view->processPendingOutput();
  EXPECT_EQ(rec.titles, std::vector<QString>{QStringLiteral("T")});
  EXPECT_EQ(rec.clipboard, std::vector<QByteArray>{QByteArray("hi")});
  EXPECT_EQ(rec.sent, "");
}

TEST(TerminalViewFind, FindBarSelectsAndShowsMatches) {
  auto view = makeView(4, 20);
  view->feed("needle one\r\n");
  for (int i = 0; i < 30; ++i) view->feed("hay " + std::to_string(i) + "\r\n");
  view->feed("needle two");
  view->processPendingOutput();
  view->show();
  view->showFindBar();
  // The field is found by its object name, so renaming it in the view breaks this test.
  auto* edit = view->findChild<QLineEdit*>(QStringLiteral("findEdit"));
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->isVisible());
  // Upper case against lower case text, so a match also shows that the search ignores case.
  edit->setText(QStringLiteral("NEEDLE"));
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(view->terminal().selectedText(), "needle");
  EXPECT_LT(view->scrollPosition(), 0.5);  // the first one is in the scroll-back
  QTest::keyClick(edit, Qt::Key_Return);
  // The second Return moves on to "needle two" on the last line, which brings the view back to the
  // bottom.
  EXPECT_EQ(view->scrollPosition(), 1.0);
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_FALSE(edit->isVisible());
  view->hide();
}

TEST(TerminalViewSlices, EventsAreHandledWhileAFloodIsParsed) {
  auto view = makeView(24, 80);
  ViewRecorder rec;
  view->setDelegate(&rec);
  std::string flood;
  for (int i = 0; i < 200000; ++i) flood += "some output line " + std::to_string(i) + "\r\n";
  // The output is not drained by hand here, because the test is about the view parsing it from the
  // event loop.
  view->feed(flood);
  bool keyHandled = false;
  size_t pendingWhenHandled = 0;
  // A zero timer fires only once the event loop runs, so the key is pressed inside the wait below,
  // in between the view's own parsing.
  QTimer::singleShot(0, view.get(), [&] {
    QTest::keyClick(view.get(), Qt::Key_Q);
    keyHandled = !rec.sent.empty();
    pendingWhenHandled = view->pendingOutputBytes();
  });
  ASSERT_TRUE(waitUntil([&] { return view->pendingOutputBytes() == 0; }, 60000));
  EXPECT_TRUE(keyHandled);
  // Bytes still pending when the key was handled prove that it got through in the middle of the
  // flood. Parsing everything in one go would have left 0.
  EXPECT_GT(pendingWhenHandled, 0u);
  EXPECT_EQ(view->terminal().lineText(view->terminal().screenTop() + 22), "some output line 199999");
}

}  // namespace
