/*
 * Turns a program's output into rows of styled cells and answers questions about them: text,
 * selection, search and links. Bytes go from write() through the framer into libvterm, whose state
 * callbacks run inside that call and change the rows, the pen and the cursor held here, marking
 * what changed until takeDamage() collects it. Keys, pastes and mouse reports go the other way,
 * through libvterm's output callback to the client. Saved and visible lines share one numbering,
 * with the screen starting right after the scroll-back, and selections, matches and links are
 * stored in it. Both screen buffers use an order table that maps a screen row to its storage, so
 * whole-width scrolls move no cells.
 */
#include "TerminalEmulator.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstring>

#include "EscapeStringFramer.hpp"
#include "ScrollbackRing.hpp"
#include "TerminalText.hpp"
#include "VTermRepairs.hpp"
#include "brolvane/common/encoding.hpp"

namespace {

// Limit on decoded clipboard text, 1048576 bytes. handleOsc also derives from it the longest
// base64 it is willing to decode.
constexpr size_t kMaxClipboardText = 1u << 20;
// When the list is this long, finishLink drops the older half before it adds another link.
constexpr size_t kMaxLinks = 2048;
// A link whose first and last line are this far apart is not stored, which bounds the text that
// linkAt has to read and compare.
constexpr int kMaxLinkLines = 8;

// The default flags are tested first because libvterm sets them beside the colour's type: a
// default colour would otherwise pass as an indexed or RGB one and stop following the default.
TerminalColor fromVTerm(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return TerminalColor{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return TerminalColor::indexed(c.indexed.idx);
  return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

// 0 is a cell that was erased or not yet written. The second cell of a wide glyph counts as blank
// here too, so callers that must keep wide glyphs whole test for kWideTail themselves.
bool isBlankChar(char32_t c) { return c == 0 || c == U' ' || c == kWideTail; }

// Characters that end a word for double-click selection.
bool isWordBreak(char32_t c) {
  if (isBlankChar(c) || c == U'\t') return true;
  switch (c) {
    case U'"':
    case U'\'':
    case U'`':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case U'<':
    case U'>':
    case U'|':
    case U',':
    case U';':
      return true;
    default:
      return false;
  }
}

// As kWideTail counts as blank, a token also stops at the second cell of a wide glyph, and linkAt
// meets neither tails nor empty cells inside a token.
bool endsUrl(char32_t c) {
  return isBlankChar(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`' || c < 0x20;
}

}  // namespace

// Receives the framer's calls and is also the user pointer of the libvterm callbacks. It is built
// before the emulator's other members, so its constructor may store the reference to the emulator
// but not use it.
struct TerminalEmulator::Impl final : EscapeStringFramer::Sink {
  explicit Impl(TerminalEmulator& s, int scrollback) : self(s), ring(scrollback) {}
  // The state belongs to the VTerm and goes with it, so it is not freed separately.
  ~Impl() {
    if (vt != nullptr) vterm_free(vt);
  }

  // libvterm works through the bytes at once: the callbacks below have changed the rows by the
  // time this returns.
  void pass(const char* data, size_t len) override { vterm_input_write(vt, data, len); }
  // libvterm repeats the last glyph with its width; at width 0 it never finishes.
  bool allowRepeat() override { return lastGlyphWidth > 0; }
  // The fill comes through putglyph and overwrites lastGlyphWidth. The width saved at its first E
  // goes back, so that allowRepeat judges the glyph libvterm would really repeat.
  void alignmentDone() override { lastGlyphWidth = widthBeforeAlignment; }
  void cursorRestored() override { self.keepCursorOnScreen(); }
  void savedLinesErased() override { self.eraseScrollback(); }

  // Asks libvterm rather than reading cursor_, which is clamped and follows only through
  // movecursor. The row becomes a line number that stays with the text when it scrolls off.
  TextPos cursorPos() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    return {self.screenTop() + pos.row, pos.col};
  }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user);
  static int movecursor(VTermPos pos, VTermPos oldpos, int visible, void* user);
  static int scrollrect(VTermRect rect, int downward, int rightward, void* user);
  static int moverect(VTermRect dest, VTermRect src, void* user);
  static int erase(VTermRect rect, int selective, void* user);
  static int initpen(void* user);
  static int setpenattr(VTermAttr attr, VTermValue* val, void* user);
  static int settermprop(VTermProp prop, VTermValue* val, void* user);
  static int bell(void* user);
  static int resize(int rows, int cols, VTermPos* delta, void* user);
  static int setlineinfo(int row, const VTermLineInfo* newinfo, const VTermLineInfo* oldinfo, void* user);
  static int osc(const char* command, size_t len, void* user);
  static void output(const char* s, size_t len, void* user);

  void handleOsc(std::string_view text);

  TerminalEmulator& self;
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  EscapeStringFramer framer;
  ScrollbackRing ring;
  // 0 until the first glyph, so a repeat with nothing to repeat is refused.
  int lastGlyphWidth = 0;
  int widthBeforeAlignment = 0;
  // While set, output() collects libvterm's bytes in `capture` instead of sending them to the
  // client.
  bool capturing = false;
  std::string capture;
  // RGB values copied once in the constructor; paletteColor reads them without asking libvterm.
  uint8_t palette[256][3] = {};
  // The cells selected now, end not included, worked out from the anchor, head and mode in
  // selection_. It can be empty while selection_ is set: a character selection that has not moved
  // yet selects nothing.
  std::optional<Match> selectionRange;
};


// ---- construction ---------------------------------------------------------------------

TerminalEmulator::TerminalEmulator(int rows, int cols, Client* client, int scrollbackLines)
    : impl_(std::make_unique<Impl>(*this, scrollbackLines)),
      client_(client),
      rows_(std::clamp(rows, 1, kMaxSize)),
      cols_(std::clamp(cols, 1, kMaxSize)) {
  // The rows, the order table and the damage vectors must exist before vterm_state_reset below,
  // whose callbacks already erase cells and index dirty_.
  lines_.resize(static_cast<size_t>(rows_));
  order_.resize(static_cast<size_t>(rows_));
  for (int r = 0; r < rows_; ++r) {
    blankLine(lines_[static_cast<size_t>(r)], CellStyle{}, cols_);
    order_[static_cast<size_t>(r)] = r;
  }
  markEverything();

  // Static because libvterm keeps the pointer and not a copy, so the table must outlive every
  // VTerm made here.
  static const VTermStateCallbacks kStateCallbacks = {
    .putglyph = &TerminalEmulator::Impl::putglyph,
    .movecursor = &TerminalEmulator::Impl::movecursor,
    .scrollrect = &TerminalEmulator::Impl::scrollrect,
    .moverect = &TerminalEmulator::Impl::moverect,
    .erase = &TerminalEmulator::Impl::erase,
    .initpen = &TerminalEmulator::Impl::initpen,
    .setpenattr = &TerminalEmulator::Impl::setpenattr,
    .settermprop = &TerminalEmulator::Impl::settermprop,
    .bell = &TerminalEmulator::Impl::bell,
    .resize = &TerminalEmulator::Impl::resize,
    .setlineinfo = &TerminalEmulator::Impl::setlineinfo,
  };

  // Called for sequences libvterm does not handle itself. Only OSC is of interest: the working
  // directory, links and the clipboard arrive through it.
  static const VTermParserCallbacks kFallbacks = {
    .text = nullptr,
    .control = nullptr,
    .escape = nullptr,
    .csi = nullptr,
    .osc = &TerminalEmulator::Impl::osc,
    .dcs = nullptr,
    .resize = nullptr,
  };

  impl_->vt = vterm_new(rows_, cols_);
  // Must come before the reset, which picks the character decoding according to this flag.
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, &Impl::output, impl_.get());
  impl_->state = vterm_obtain_state(impl_->vt);
  vterm_state_set_callbacks(impl_->state, &kStateCallbacks, impl_.get());
  vterm_state_set_unrecognised_fallbacks(impl_->state, &kFallbacks, impl_.get());
  // A hard reset, run after the callbacks are set so that the pen, the cursor and the screen here
  // start out in agreement with libvterm.
  vterm_state_reset(impl_->state, 1);
  for (int i = 0; i < 256; ++i) {
    VTermColor c;
    vterm_state_get_palette_color(impl_->state, i, &c);
    // A VTermColor is a union: the rgb fields are meaningful only after the conversion.
    vterm_state_convert_color_to_rgb(impl_->state, &c);
    impl_->palette[i][0] = c.rgb.red;
    impl_->palette[i][1] = c.rgb.green;
    impl_->palette[i][2] = c.rgb.blue;
  }
}

TerminalEmulator::~TerminalEmulator() = default;

void TerminalEmulator::write(std::string_view bytes) {
  // Everything the bytes cause happens before this returns, so the client's titleChanged, bell and
  // clipboardCopy can be called from inside write().
  if (bytes.empty()) return;
  impl_->framer.feed(bytes.data(), bytes.size(), *impl_);
}

void TerminalEmulator::resize(int rows, int cols) {
  rows = std::clamp(rows, 1, kMaxSize);
  cols = std::clamp(cols, 1, kMaxSize);
  if (rows == rows_ && cols == cols_) return;
  // Kept because vterm_set_size calls onResize, which overwrites rows_ and cols_; the repair below
  // needs both sizes.
  const int oldRows = rows_;
  const int oldCols = cols_;
  vterm_set_size(impl_->vt, rows, cols);
  // libvterm keeps margins that no longer fit, and moves the cursor up with the rows
  // that went to the scroll-back, past the top when the cursor sat above them.
  VTermPos pos;
  vterm_state_get_cursorpos(impl_->state, &pos);
  const std::string fix = vterm_repairs::afterResize(oldRows, oldCols, rows_, cols_, pos.row, pos.col);
  // Written straight to libvterm, past the framer. The effects come back through the ordinary
  // callbacks, so the rows and the cursor here follow.
  if (!fix.empty()) vterm_input_write(impl_->vt, fix.data(), fix.size());
}

// A cursor outside the screen goes to the nearest cell (libvterm would index its line
// tables with it).
void TerminalEmulator::keepCursorOnScreen() {
  VTermPos pos;
  vterm_state_get_cursorpos(impl_->state, &pos);
  const std::string move = vterm_repairs::cursorOntoScreen(pos.row, pos.col, rows_, cols_);
  if (!move.empty()) vterm_input_write(impl_->vt, move.data(), move.size());
}

void TerminalEmulator::reset() {
  // The screen, pen and modes change through the callbacks. The scroll-back ring is not cleared by
  // this.
  vterm_state_reset(impl_->state, 1);
  markEverything();
}

void TerminalEmulator::blankLine(TerminalLine& line, const CellStyle& style, int cols) {
  // The style stays in the empty cells, so a background colour set by the program also fills the
  // new row. Character 0 tells them from typed spaces.
  line.cells.assign(static_cast<size_t>(cols), TerminalCell{0, style});
  line.combining.clear();
  line.wrapped = false;
}

// ---- damage -----------------------------------------------------------------------------

void TerminalEmulator::markEverything() {
  // Also gives both vectors their size, so it has to run after each change of rows_ or cols_.
  // Unlike markRows it leaves the selection alone.
  dirty_.assign(static_cast<size_t>(rows_), 1);
  changedCells_.assign(static_cast<size_t>(rows_), {0, static_cast<uint16_t>(cols_)});
  anyDirty_ = true;
}

void TerminalEmulator::markRow(int row) { markCells(row, 0, cols_); }

void TerminalEmulator::markCells(int row, int from, int to) {
  if (row < 0 || row >= rows_) return;
  dirty_[static_cast<size_t>(row)] = 1;
  auto& span = changedCells_[static_cast<size_t>(row)];
  // Spans are half open, and first >= second means nothing changed yet. A row has one span, so
  // separate changes are merged with the cells between them: 5 to 6 and then 10 to 12 gives 5 to
  // 12.
  if (span.first >= span.second) {
    span = {static_cast<uint16_t>(std::max(from, 0)), static_cast<uint16_t>(std::min(to, cols_))};
  } else {
    span.first = static_cast<uint16_t>(std::min<int>(span.first, std::max(from, 0)));
    span.second = static_cast<uint16_t>(std::max<int>(span.second, std::min(to, cols_)));
  }
  anyDirty_ = true;
  if (selection_) {
    const int64_t line = screenTop() + row;
    touchSelection(line, line + 1);
  }
}

void TerminalEmulator::markRows(int from, int to) {
  // The range is half open. Clamping first keeps the fills inside the vectors, and an empty range
  // returns without touching the selection.
  from = std::max(from, 0);
  to = std::min(to, rows_);
  if (from >= to) return;
  std::fill(dirty_.begin() + from, dirty_.begin() + to, 1);
  std::fill(changedCells_.begin() + from, changedCells_.begin() + to, std::pair<uint16_t, uint16_t>{0, static_cast<uint16_t>(cols_)});
  anyDirty_ = true;
  if (selection_) touchSelection(screenTop() + from, screenTop() + to);
}

// Output that changes selected text ends the selection.
void TerminalEmulator::touchSelection(int64_t fromLine, int64_t toLine) {
  const auto& range = impl_->selectionRange;
  if (!range) return;
  // Both ranges are compared by whole lines, toLine not included.
  if (range->end.line < fromLine || range->start.line >= toLine) return;
  if (range->end.line == fromLine && range->end.col == 0) return;
  clearSelection();
}

TerminalEmulator::Damage TerminalEmulator::takeDamage() {
  // Hands over the changes since the last call and forgets them, so there can be just one reader.
  // A row may be dirty with an empty span: a cursor move repaints its rows but changes no cells.
  Damage d;
  d.any = anyDirty_;
  d.rows = dirty_;
  d.cells = changedCells_;
  d.linesScrolledOff = scrolledOff_;
  d.scrollbackErased = scrollbackErased_;
  std::fill(dirty_.begin(), dirty_.end(), 0);
  std::fill(changedCells_.begin(), changedCells_.end(), std::pair<uint16_t, uint16_t>{0, 0});
  anyDirty_ = false;
  scrolledOff_ = 0;
  scrollbackErased_ = false;
  return d;
}

void TerminalEmulator::paletteColor(int index, uint8_t& r, uint8_t& g, uint8_t& b) const {
  index = std::clamp(index, 0, 255);
  r = impl_->palette[index][0];
  g = impl_->palette[index][1];
  b = impl_->palette[index][2];
}

// ---- screen operations ------------------------------------------------------------------

void TerminalEmulator::pushScrollback(int row) {
  // Has to run before the order table is rotated, while `row` still leads to the line that is
  // leaving the screen.
  impl_->ring.push(rowLine(row));
  ++scrolledOff_;
}

// As xterm: the saved lines go, the screen stays (on either screen buffer).
void TerminalEmulator::eraseScrollback() {
  // Both ends are read before the ring is cleared, since afterwards it no longer tells which lines
  // it held; touchSelection needs them to end a selection that reached into them.
  const int64_t first = firstLine();
  const int64_t top = screenTop();
  if (first == top) return;
  impl_->ring.clear();
  if (selection_) touchSelection(first, top);
  scrollbackErased_ = true;
  anyDirty_ = true;
}

void TerminalEmulator::eraseRect(int top, int bottom, int left, int right, bool selective) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  left = std::max(left, 0);
  right = std::min(right, cols_);
  if (top >= bottom || left >= right) return;
  // Erased cells take the whole current pen, so erasing paints the pen's background.
  const TerminalCell blank{0, pen_};
  for (int row = top; row < bottom; ++row) {
    TerminalLine& line = rowLine(row);
    if (!selective) {
      std::fill(line.cells.begin() + left, line.cells.begin() + right, blank);
    } else {
      for (int col = left; col < right; ++col) {
        TerminalCell& cell = line.cells[static_cast<size_t>(col)];
        if (!cell.style.has(CellStyle::Protected)) cell = blank;
      }
    }
    if (!line.combining.empty()) {
      // Runs after the cells were blanked. setpenattr does not put Protected on the pen, so the
      // cells blanked above fail this test and lose their marks, while protected ones keep theirs.
      std::erase_if(line.combining, [&](const auto& e) {
        return e.first >= left && e.first < right &&
               !(selective && line.cells[e.first].style.has(CellStyle::Protected));
      });
    }
    // Only a fully erased row stops being the continuation of the row above; after a partial erase
    // the remaining text still belongs to it.
    if (left == 0 && right == cols_ && !selective) line.wrapped = false;
  }
  markRows(top, bottom);
}

void TerminalEmulator::copyRect(int destTop, int destLeft, int srcTop, int srcLeft, int height, int width) {
  // Nothing is clamped here: both rectangles must lie on the screen. The wrapped flags are not
  // copied, as they belong to whole rows.
  if (height <= 0 || width <= 0) return;
  struct Saved {
    std::vector<TerminalCell> cells;
    std::vector<std::pair<uint16_t, std::u32string>> marks;
  };
  // Source and destination may overlap, so all rows are saved before the first one is written.
  std::vector<Saved> saved(static_cast<size_t>(height));
  for (int i = 0; i < height; ++i) {
    const TerminalLine& src = rowLine(srcTop + i);
    saved[i].cells.assign(src.cells.begin() + srcLeft, src.cells.begin() + srcLeft + width);
    // Marks are kept per column and must move with their cells. With srcLeft 4 and destLeft 2, a
    // mark at column 6 is saved as 2 and lands at column 4.
    for (const auto& [col, marks] : src.combining)
      if (col >= srcLeft && col < srcLeft + width)
        saved[i].marks.emplace_back(static_cast<uint16_t>(col - srcLeft), marks);
  }
  for (int i = 0; i < height; ++i) {
    TerminalLine& dest = rowLine(destTop + i);
    std::copy(saved[i].cells.begin(), saved[i].cells.end(), dest.cells.begin() + destLeft);
    // The marks of the overwritten cells go first, so that a column does not end up with two
    // entries.
    std::erase_if(dest.combining,
                  [&](const auto& e) { return e.first >= destLeft && e.first < destLeft + width; });
    for (auto& [col, marks] : saved[i].marks)
      dest.combining.emplace_back(static_cast<uint16_t>(col + destLeft), std::move(marks));
  }
  markRows(destTop, destTop + height);
}

// A scroll of the rectangle [top, bottom) × [left, right): content moves up by
// `downward` rows (down when negative) and left by `rightward` columns; what is
// uncovered is erased with the current pen. Whole-width scrolls rotate rows instead of
// copying cells, and a scroll off the top of the main screen feeds the scroll-back.
void TerminalEmulator::scrollRegion(int top, int bottom, int left, int right, int downward, int rightward) {
  top = std::max(top, 0);
  bottom = std::min(bottom, rows_);
  left = std::max(left, 0);
  right = std::min(right, cols_);
  const int height = bottom - top;
  const int width = right - left;
  if (height <= 0 || width <= 0) return;
  // No cell would stay in the region. It also guarantees that the rotations below stay within the
  // region's rows.
  if (std::abs(downward) >= height || std::abs(rightward) >= width) {
    eraseRect(top, bottom, left, right, false);
    return;
  }
  if (rightward == 0 && left == 0 && right == cols_) {
    auto& ord = order();
    const CellStyle pen = pen_;
    if (downward > 0) {
      // A region that ends above the last row feeds the scroll-back as well; one that starts lower
      // down does not, and neither does the alternate screen.
      const bool feedsScrollback = top == 0 && !alt_;
      if (feedsScrollback) {
        for (int r = 0; r < downward; ++r) pushScrollback(r);
      }
      // With rows 0 to 4 and one line up, the order {0,1,2,3} becomes {1,2,3,0}: storage 0 is now
      // the bottom row, still holds the old top line, and is blanked next.
      std::rotate(ord.begin() + top, ord.begin() + top + downward, ord.begin() + bottom);
      for (int r = bottom - downward; r < bottom; ++r) blankLine(rowLine(r), pen, cols_);
      // The full row moves with the scroll, and wrapRow_ has to follow it. When row 23 of 24 is
      // full and the next glyph scrolls by one, wrapRow_ becomes 22, and the glyph arriving at row
      // 23 is recognised as its continuation.
      if (wrapPending_ && wrapRow_ >= top && wrapRow_ < bottom) wrapRow_ -= downward;
      if (feedsScrollback) {
        // The lines keep their numbers: only the rows below the region and the new
        // rows hold other text than before.
        std::fill(dirty_.begin() + top, dirty_.begin() + bottom, 1);
        std::fill(changedCells_.begin() + top, changedCells_.begin() + bottom,
                  std::pair<uint16_t, uint16_t>{0, static_cast<uint16_t>(cols_)});
        anyDirty_ = true;
        markRows(bottom - downward, rows_);
        return;
      }
    } else {
      const int upward = -downward;
      // The other way round: {0,1,2,3} moved down by one becomes {3,0,1,2}, and the former bottom
      // row is blanked at the top. Nothing comes back from the scroll-back.
      std::rotate(ord.begin() + top, ord.begin() + bottom - upward, ord.begin() + bottom);
      for (int r = top; r < top + upward; ++r) blankLine(rowLine(r), pen, cols_);
      if (wrapPending_ && wrapRow_ >= top && wrapRow_ < bottom) wrapRow_ += upward;
    }
    // Here the text moves while screenTop stays, so line numbers now name other text, and a
    // selection reaching into the region ends.
    markRows(top, bottom);
    return;
  }
  // Part of the width, or sideways: copy the cells that stay, erase the rest.
  int destTop = top, srcTop = top, destLeft = left, srcLeft = left;
  // In a region of rows 2 to 10, a scroll by 3 copies rows 5 to 9 onto 2 to 6; a scroll by -3
  // copies rows 2 to 6 onto 5 to 9.
  if (downward >= 0) {
    srcTop = top + downward;
  } else {
    destTop = top - downward;
  }
  if (rightward >= 0) {
    srcLeft = left + rightward;
  } else {
    destLeft = left - rightward;
  }
  copyRect(destTop, destLeft, srcTop, srcLeft, height - std::abs(downward), width - std::abs(rightward));
  int eTop = top, eBottom = bottom, eLeft = left, eRight = right;
  // The strip the copy did not fill: for the same region, rows 7 to 9 after a scroll by 3, and
  // rows 2 to 4 after one by -3.
  if (downward > 0) {
    eTop = bottom - downward;
  } else if (downward < 0) {
    eBottom = top - downward;
  }
  if (rightward > 0) {
    eLeft = right - rightward;
  } else if (rightward < 0) {
    eRight = left - rightward;
  }
  eraseRect(eTop, eBottom, eLeft, eRight, false);
}

void TerminalEmulator::onResize(int newRows, int newCols, int& cursorRowDelta) {
  // Runs inside vterm_set_size while rows_ and cols_ still hold the old size, which scrollRegion
  // below depends on. cursorRowDelta tells libvterm how far the text moved, so that the cursor
  // stays with it.
  const int oldRows = rows_;
  const int oldCols = cols_;
  if (!alt_ && newRows < oldRows) {
    // Rows that will no longer fit go to the scroll-back, unless they are blank rows
    // below the cursor.
    VTermPos cursor;
    vterm_state_get_cursorpos(impl_->state, &cursor);
    int row = oldRows - 1;
    // Looks only at the rows about to be cut. From 24 to 20 rows with everything filled, it stops
    // at row 23 and four rows must go; with the cursor at row 10 and blanks below it, it runs
    // through to row 19 and none do.
    for (; row >= newRows; --row) {
      const TerminalLine& line = rowLine(row);
      const bool blank = std::all_of(line.cells.begin(), line.cells.end(),
                                     [](const TerminalCell& c) { return c.ch == 0; });
      if (!blank || cursor.row == row) break;
    }
    const int firstBlankRow = row + 1;
    if (firstBlankRow > newRows) {
      // Scrolling the full main screen puts the top rows into the ring. The blank rows it leaves
      // at the bottom are the ones reshape cuts off.
      scrollRegion(0, oldRows, 0, oldCols, firstBlankRow - newRows, 0);
      cursorRowDelta -= firstBlankRow - newRows;
    }
  }

  auto reshape = [&](std::vector<TerminalLine>& lines, std::vector<int>& ord) {
    // The alternate buffer has no lines until it is first used.
    if (lines.empty()) return;
    std::vector<TerminalLine> reordered;
    reordered.reserve(static_cast<size_t>(newRows));
    for (int r = 0; r < std::min(oldRows, newRows); ++r) {
      // Lines are taken in screen order, so the order table can start again from 0, 1, 2 below.
      // Rows are cut or padded at the right edge; text is not wrapped anew.
      reordered.push_back(std::move(lines[static_cast<size_t>(ord[static_cast<size_t>(r)])]));
      TerminalLine& line = reordered.back();
      line.cells.resize(static_cast<size_t>(newCols), TerminalCell{0, pen_});
      std::erase_if(line.combining, [&](const auto& e) { return e.first >= newCols; });
    }
    while (static_cast<int>(reordered.size()) < newRows) {
      reordered.emplace_back();
      blankLine(reordered.back(), pen_, newCols);
    }
    lines = std::move(reordered);
    ord.resize(static_cast<size_t>(newRows));
    for (int r = 0; r < newRows; ++r) ord[static_cast<size_t>(r)] = r;
  };
  reshape(lines_, order_);
  reshape(altLines_, altOrder_);
  rows_ = newRows;
  cols_ = newCols;
  // After the new size is set, because it sizes the damage vectors by it; markRow and movecursor
  // index them by row.
  markEverything();

  if (!alt_ && newRows > oldRows) {
    // The screen grew: lines come back from the scroll-back at the top.
    TerminalLine popped;
    for (int added = newRows - oldRows; added > 0; --added) {
      if (!impl_->ring.popNewest(popped, cols_)) break;
      // The last row, one of the blank ones just added, becomes the top row and takes the newest
      // saved line. From 20 to 24 rows with enough saved lines this happens four times and the
      // cursor moves down by 4; when the ring runs out, the remaining blanks stay at the bottom.
      std::rotate(order_.begin(), order_.end() - 1, order_.end());
      lines_[static_cast<size_t>(order_[0])] = std::move(popped);
      ++cursorRowDelta;
    }
  }
  // The pending wrap and the selection both refer to columns and rows of the old size.
  wrapPending_ = false;
  clearSelection();
}

void TerminalEmulator::finishLink() {
  if (!openLink_) return;
  // Taken out of openLink_ first, so the link counts as closed even when it is dropped below.
  LinkSpan span = std::move(*openLink_);
  openLink_.reset();
  span.end = impl_->cursorPos();
  // A cursor that has not moved, or has gone back before the start, leaves no text to link.
  if (span.end <= span.start || span.end.line - span.start.line >= kMaxLinkLines) return;
  // The cells as they are now; linkAt compares them later to see whether the link's text is still
  // there.
  span.text = cellsBetween(span.start, span.end);
  // Removes 1024 old links at once, so the front of the vector is not erased for every new link.
  if (links_.size() >= kMaxLinks) links_.erase(links_.begin(), links_.begin() + kMaxLinks / 2);
  links_.push_back(std::move(span));
}

// The characters of the cells from `start` up to `end`, as they are now.
std::u32string TerminalEmulator::cellsBetween(TextPos start, TextPos end) const {
  // Made for comparing, not for showing: empty cells and wide tails are kept as they are, lines
  // are joined without a break, and combining marks are left out.
  std::u32string out;
  TerminalLine line;
  for (int64_t l = start.line; l <= end.line; ++l) {
    readLine(l, line);
    const int from = l == start.line ? start.col : 0;
    const int to = std::min(l == end.line ? end.col : cols_, static_cast<int>(line.cells.size()));
    for (int c = from; c < to; ++c) out.push_back(line.cells[static_cast<size_t>(c)].ch);
  }
  return out;
}

// ---- libvterm state callbacks -------------------------------------------------------------

int TerminalEmulator::Impl::putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  Impl& impl = of(user);
  // DECALN starts with an E at the top-left cell and does not change what REP repeats.
  if (pos.row == 0 && pos.col == 0 && info->chars[0] == U'E' && info->chars[1] == 0)
    impl.widthBeforeAlignment = impl.lastGlyphWidth;
  impl.lastGlyphWidth = info->width;
  TerminalEmulator& t = impl.self;
  if (pos.row < 0 || pos.row >= t.rows_ || pos.col < 0 || pos.col >= t.cols_) return 1;
  TerminalLine& line = t.rowLine(pos.row);
  // A glyph at column 0 directly below a row that was filled to its edge continues that row.
  // Selection and copying rely on this flag to join the two.
  if (t.wrapPending_ && pos.col == 0 && pos.row == t.wrapRow_ + 1) line.wrapped = true;
  // With 80 columns this holds for a narrow glyph at column 79 and a wide one at column 78.
  t.wrapPending_ = pos.col + info->width >= t.cols_;
  t.wrapRow_ = pos.row;

  TerminalCell& cell = line.cells[static_cast<size_t>(pos.col)];
  cell.ch = info->chars[0];
  cell.style = t.pen_;
  if (info->protected_cell) cell.style.flags |= CellStyle::Protected;
  if (info->chars[0] != 0 && info->chars[1] != 0) {
    std::u32string marks;
    for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) marks.push_back(info->chars[i]);
    // libvterm puts a cell again when a combining character arrives after its base, so the older
    // entry is replaced rather than joined by a second one.
    std::erase_if(line.combining, [&](const auto& e) { return e.first == pos.col; });
    line.combining.emplace_back(static_cast<uint16_t>(pos.col), std::move(marks));
  } else if (!line.combining.empty()) {
    std::erase_if(line.combining, [&](const auto& e) { return e.first == pos.col; });
  }
  // The further cells of a wide glyph are marked so that text, search and selection do not take
  // them for characters. The bound keeps a glyph at the edge inside the row.
  for (int c = 1; c < info->width && pos.col + c < t.cols_; ++c)
    line.cells[static_cast<size_t>(pos.col + c)].ch = kWideTail;
  t.markCells(pos.row, pos.col, pos.col + info->width);
  return 1;
}

int TerminalEmulator::Impl::movecursor(VTermPos pos, VTermPos oldpos, int visible, void* user) {
  TerminalEmulator& t = of(user).self;
  // After filling a row, libvterm leaves the cursor on the last glyph's first cell, the last
  // column or, for a wide glyph, the one before. Any other position means the program moved it,
  // and the next glyph is no continuation.
  if (t.wrapPending_ && (pos.row != t.wrapRow_ || pos.col < t.cols_ - 2)) t.wrapPending_ = false;
  const int oldRow = t.cursor_.row;
  t.cursor_.row = std::clamp(pos.row, 0, t.rows_ - 1);
  t.cursor_.col = std::clamp(pos.col, 0, t.cols_ - 1);
  t.cursor_.visible = visible != 0;
  // The cursor is drawn over the cells; its rows need painting.
  if (oldRow >= 0 && oldRow < t.rows_) t.dirty_[static_cast<size_t>(oldRow)] = 1;
  t.dirty_[static_cast<size_t>(t.cursor_.row)] = 1;
  t.anyDirty_ = true;
  return 1;
}

int TerminalEmulator::Impl::scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  // Returning 1 tells libvterm that the scroll is done; with 0 it would fall back to moverect and
  // erase.
  of(user).self.scrollRegion(rect.start_row, rect.end_row, rect.start_col, rect.end_col, downward, rightward);
  return 1;
}

int TerminalEmulator::Impl::moverect(VTermRect dest, VTermRect src, void* user) {
  TerminalEmulator& t = of(user).self;
  t.copyRect(dest.start_row, dest.start_col, src.start_row, src.start_col, dest.end_row - dest.start_row,
             dest.end_col - dest.start_col);
  return 1;
}

int TerminalEmulator::Impl::erase(VTermRect rect, int selective, void* user) {
  of(user).self.eraseRect(rect.start_row, rect.end_row, rect.start_col, rect.end_col, selective != 0);
  return 1;
}

int TerminalEmulator::Impl::initpen(void* user) {
  of(user).self.pen_ = CellStyle{};
  return 1;
}

int TerminalEmulator::Impl::setpenattr(VTermAttr attr, VTermValue* val, void* user) {
  // Changes only the pen. Cells already written keep the style they were given.
  CellStyle& pen = of(user).self.pen_;
  auto flag = [&](CellStyle::Flag f, bool on) {
    pen.flags = static_cast<uint8_t>(on ? (pen.flags | f) : (pen.flags & ~f));
  };
  switch (attr) {
    case VTERM_ATTR_BOLD:
      flag(CellStyle::Bold, val->boolean != 0);
      break;
    case VTERM_ATTR_UNDERLINE:
      // Clamped before narrowing, so that an unexpected number cannot wrap round into another
      // style.
      pen.underline = static_cast<uint8_t>(std::clamp(val->number, 0, 3));
      break;
    case VTERM_ATTR_ITALIC:
      flag(CellStyle::Italic, val->boolean != 0);
      break;
    case VTERM_ATTR_BLINK:
      flag(CellStyle::Blink, val->boolean != 0);
      break;
    case VTERM_ATTR_REVERSE:
      flag(CellStyle::Reverse, val->boolean != 0);
      break;
    case VTERM_ATTR_STRIKE:
      flag(CellStyle::Strike, val->boolean != 0);
      break;
    case VTERM_ATTR_FONT:
      pen.font = static_cast<uint8_t>(std::clamp(val->number, 0, 9));
      break;
    case VTERM_ATTR_FOREGROUND:
      pen.fg = fromVTerm(val->color);
      break;
    case VTERM_ATTR_BACKGROUND:
      pen.bg = fromVTerm(val->color);
      break;
    default:
      return 0;
  }
  return 1;
}

int TerminalEmulator::Impl::settermprop(VTermProp prop, VTermValue* val, void* user) {
  // libvterm stores a property's new value only when this returns 1. That is why the icon name is
  // accepted although nothing is done with it.
  TerminalEmulator& t = of(user).self;
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      t.cursor_.visible = val->boolean != 0;
      t.dirty_[static_cast<size_t>(t.cursor_.row)] = 1;
      t.anyDirty_ = true;
      return 1;
    case VTERM_PROP_CURSORBLINK:
      t.cursor_.blink = val->boolean != 0;
      return 1;
    case VTERM_PROP_CURSORSHAPE:
      // Other numbers keep the present shape instead of being cast to a value the enum may lack.
      if (val->number >= 1 && val->number <= 3) t.cursor_.shape = static_cast<CursorShape>(val->number);
      t.dirty_[static_cast<size_t>(t.cursor_.row)] = 1;
      t.anyDirty_ = true;
      return 1;
    case VTERM_PROP_ALTSCREEN: {
      const bool on = val->boolean != 0;
      // Setting the same screen again must not end the selection or close an open link.
      if (on == t.alt_) return 1;
      // Made at the first switch and kept afterwards; onResize keeps it at the screen's size from
      // then on.
      if (on && t.altLines_.empty()) {
        t.altLines_.resize(static_cast<size_t>(t.rows_));
        t.altOrder_.resize(static_cast<size_t>(t.rows_));
        for (int r = 0; r < t.rows_; ++r) {
          t.blankLine(t.altLines_[static_cast<size_t>(r)], CellStyle{}, t.cols_);
          t.altOrder_[static_cast<size_t>(r)] = r;
        }
      }
      // Before alt_ changes, because the link's text is read from the buffer that is active now.
      t.finishLink();
      t.alt_ = on;
      t.wrapPending_ = false;
      // Both buffers use the same line numbers, so the selection would now cover other text.
      t.clearSelection();
      t.markEverything();
      return 1;
    }
    case VTERM_PROP_TITLE:
      if (t.client_ != nullptr && val->string != nullptr) t.client_->titleChanged(val->string);
      return 1;
    case VTERM_PROP_ICONNAME:
      return 1;
    case VTERM_PROP_REVERSE:
      t.reverse_ = val->boolean != 0;
      t.markEverything();
      return 1;
    case VTERM_PROP_MOUSE:
      // mouseMove and mouseButton report nothing while this is None.
      t.mouseMode_ = static_cast<MouseMode>(std::clamp(val->number, 0, 3));
      return 1;
    default:
      return 0;
  }
}

int TerminalEmulator::Impl::bell(void* user) {
  TerminalEmulator& t = of(user).self;
  if (t.client_ != nullptr) t.client_->bell();
  return 1;
}

int TerminalEmulator::Impl::resize(int rows, int cols, VTermPos* delta, void* user) {
  int rowDelta = 0;
  of(user).self.onResize(rows, cols, rowDelta);
  // Negative when rows went to the scroll-back, positive when lines came back from it.
  if (delta != nullptr) delta->row += rowDelta;
  return 1;
}

// Double-width and double-height rows leave no trace in the cells here; the change is merely
// accepted.
int TerminalEmulator::Impl::setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }

int TerminalEmulator::Impl::osc(const char* command, size_t len, void* user) {
  of(user).handleOsc(std::string_view(command, len));
  return 1;
}

void TerminalEmulator::Impl::handleOsc(std::string_view text) {
  // "52;c;aGk=" splits into number "52" and rest "c;aGk=". Without a semicolon the whole text is
  // the number and the rest is empty.
  const size_t semi = text.find(';');
  const std::string_view number = text.substr(0, semi);
  const std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  TerminalEmulator& t = self;
  if (number == "7") {
    // Handed over as received, without decoding.
    if (t.client_ != nullptr && !rest.empty()) t.client_->currentDirectoryChanged(std::string(rest));
  } else if (number == "8") {
    const size_t sep = rest.find(';');
    if (sep == std::string_view::npos) return;
    const std::string_view params = rest.substr(0, sep);
    // Everything after the second semicolon is the URI, further semicolons included.
    const std::string_view uri = rest.substr(sep + 1);
    // Links do not nest: each new one closes the one before, and an empty URI does nothing but
    // close.
    t.finishLink();
    if (!uri.empty()) {
      // The link starts at the cell the next glyph is due to take. Its end and text are filled in
      // by finishLink.
      t.openLink_ = LinkSpan{cursorPos(), {}, t.alt_, std::string(uri), std::string(params), {}};
    }
  } else if (number == "52") {
    const size_t sep = rest.find(';');
    if (sep == std::string_view::npos) return;
    const std::string_view data = rest.substr(sep + 1);
    // A read request ("?") is never answered: the clipboard is not the program's.
    if (data == "?" || t.client_ == nullptr) return;
    // Refuses long data before memory is spent on decoding it. The limit comes to 1398104
    // characters, which can still decode to 1048578 bytes, two too many, hence the second check
    // after decoding.
    if (data.size() > (kMaxClipboardText + 2) / 3 * 4) return;
    auto decoded = brolvane::common::base64_decode(data);
    if (!decoded || decoded->size() > kMaxClipboardText) return;
    const std::string_view textBytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (!brolvane::common::is_valid_utf8(textBytes)) return;
    t.client_->clipboardCopy(textBytes);
  }
}

void TerminalEmulator::Impl::output(const char* s, size_t len, void* user) {
  Impl& impl = of(user);
  if (impl.capturing) {
    impl.capture.append(s, len);
  } else if (impl.self.client_ != nullptr) {
    impl.self.client_->output(std::string_view(s, len));
  }
}

// ---- input --------------------------------------------------------------------------------

bool TerminalEmulator::applicationCursorKeys() { return keySequence(VTERM_KEY_UP, VTERM_MOD_NONE) == "\x1bOA"; }

std::string TerminalEmulator::keySequence(VTermKey key, VTermModifier mods) {
  // Finds out what a key would send without sending it. This works because libvterm calls output()
  // before vterm_keyboard_key returns. applicationCursorKeys uses it to learn the mode: Up gives
  // ESC O A in application mode and ESC [ A otherwise.
  impl_->capturing = true;
  impl_->capture.clear();
  vterm_keyboard_key(impl_->vt, key, mods);
  impl_->capturing = false;
  return std::move(impl_->capture);
}

// The encoded key reaches the client through Impl::output, in the form the program's current modes
// ask for.
void TerminalEmulator::key(VTermKey key, VTermModifier mods) { vterm_keyboard_key(impl_->vt, key, mods); }

void TerminalEmulator::character(char32_t c, VTermModifier mods) { vterm_keyboard_unichar(impl_->vt, c, mods); }

void TerminalEmulator::paste(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // Line ends become carriage returns, as typed.
  for (size_t i = 0; i < text.size(); ++i) {
    // The line feed that follows becomes the carriage return, so "a\r\nb\nc" turns into "a\rb\rc".
    // A carriage return on its own is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    clean.push_back(text[i] == '\n' ? '\r' : text[i]);
  }
  static constexpr std::string_view kEnd = "\x1b[201~";
  // With the end marker inside, the program would take the rest of the paste for typed keys. The
  // search starts again after each removal, since the text on both sides of a removed marker can
  // join into a new one.
  for (size_t at; (at = clean.find(kEnd)) != std::string::npos;) clean.erase(at, kEnd.size());
  // libvterm sends the paste brackets only when the program asked for them. Both brackets and the
  // text reach the client directly, so the order of these three calls is the order of the bytes.
  vterm_keyboard_start_paste(impl_->vt);
  if (client_ != nullptr && !clean.empty()) client_->output(clean);
  vterm_keyboard_end_paste(impl_->vt);
}

// libvterm 0.1.4 reports the mouse even when the program never asked.
void TerminalEmulator::mouseMove(int row, int col, VTermModifier mods) {
  if (mouseMode_ == MouseMode::None) return;
  // Clamped so that a pointer dragged outside the view is reported at the nearest cell.
  vterm_mouse_move(impl_->vt, std::clamp(row, 0, rows_ - 1), std::clamp(col, 0, cols_ - 1), mods);
}

void TerminalEmulator::mouseButton(int button, bool pressed, VTermModifier mods) {
  if (mouseMode_ == MouseMode::None) return;
  // The report carries the position of the last vterm_mouse_move, so mouseMove has to be called
  // first when the pointer has moved.
  vterm_mouse_button(impl_->vt, button, pressed, mods);
}

void TerminalEmulator::focusChanged(bool focused) {
  // libvterm sends a report only when the program turned focus reports on.
  if (focused) {
    vterm_state_focus_in(impl_->state);
  } else {
    vterm_state_focus_out(impl_->state);
  }
}

// ---- lines ----------------------------------------------------------------------------------

int64_t TerminalEmulator::firstLine() const { return impl_->ring.dropped(); }

int64_t TerminalEmulator::screenTop() const { return impl_->ring.dropped() + impl_->ring.size(); }

int TerminalEmulator::scrollbackLines() const { return impl_->ring.size(); }

size_t TerminalEmulator::scrollbackMemory() const { return impl_->ring.memoryUsage(); }

const TerminalLine& TerminalEmulator::screenLine(int row) const {
  row = std::clamp(row, 0, rows_ - 1);
  // Refers to the live row: the next write, resize or reset may change it. readLine gives a copy.
  return buffer()[static_cast<size_t>(order()[static_cast<size_t>(row)])];
}

void TerminalEmulator::readLine(int64_t line, TerminalLine& out) const {
  const int64_t top = screenTop();
  if (line >= top && line < top + rows_) {
    out = screenLine(static_cast<int>(line - top));
    return;
  }
  impl_->ring.read(static_cast<int>(std::clamp<int64_t>(line - firstLine(), -1, INT32_MAX)), out, cols_);
  // Lines that do not exist continue nothing, which also ends the walks that follow the wrapped
  // flag.
  if (line < firstLine() || line >= top) out.wrapped = false;
}

std::string TerminalEmulator::lineText(int64_t lineNo, int from, int to, bool keepTrailing) const {
  TerminalLine line;
  readLine(lineNo, line);
  return textOf(line, from, to, keepTrailing);
}

std::string TerminalEmulator::textOf(const TerminalLine& line, int from, int to, bool keepTrailing) {
  const int n = static_cast<int>(line.cells.size());
  // A negative `to` means up to the end of the line.
  if (to < 0 || to > n) to = n;
  from = std::clamp(from, 0, n);
  // Drops typed spaces as well as empty cells. A wide tail is blank to isBlankChar but belongs to
  // a glyph, so trimming stops there.
  while (!keepTrailing && to > from && isBlankChar(line.cells[static_cast<size_t>(to - 1)].ch) &&
         line.cells[static_cast<size_t>(to - 1)].ch != kWideTail)
    --to;
  std::string out;
  for (int c = from; c < to; ++c) {
    const char32_t ch = line.cells[static_cast<size_t>(c)].ch;
    if (ch == kWideTail) continue;
    // An empty cell between texts stands for a space, so columns keep their distance in the copied
    // text.
    terminal_text::appendUtf8(out, ch == 0 ? U' ' : ch);
    if (!line.combining.empty())
      if (const std::u32string* marks = line.combiningAt(c))
        for (char32_t m : *marks) terminal_text::appendUtf8(out, m);
  }
  return out;
}

// ---- selection ------------------------------------------------------------------------------

TextPos TerminalEmulator::clampPos(TextPos p) const {
  // The alternate screen has no scroll-back of its own, so positions above it are moved to its
  // top.
  const int64_t first = alt_ ? screenTop() : firstLine();
  if (p.line < first) return {first, 0};
  // Column cols_ is one past the last cell, so a range ending here includes the whole last line.
  if (p.line >= endLine()) return {endLine() - 1, cols_};
  p.col = std::clamp(p.col, 0, cols_);
  return p;
}

std::optional<TerminalEmulator::Match> TerminalEmulator::wordAt(TextPos at) const {
  TerminalLine line;
  readLine(at.line, line);
  const int n = static_cast<int>(line.cells.size());
  int col = std::clamp(at.col, 0, n - 1);
  // A click on the right half of a wide glyph means the glyph, whose character is in the cell
  // before.
  if (line.cells[static_cast<size_t>(col)].ch == kWideTail && col > 0) --col;
  // Selects a run of the same kind. In "ls (foo)" column 4 gives columns 4 to 7, end not included,
  // and a click on the space gives just the blanks around it.
  const bool breakClass = isWordBreak(line.cells[static_cast<size_t>(col)].ch);
  auto same = [&](int c) {
    const char32_t ch = line.cells[static_cast<size_t>(c)].ch;
    if (ch == kWideTail) return true;
    return isWordBreak(ch) == breakClass && (!breakClass || isBlankChar(ch) == isBlankChar(line.cells[col].ch));
  };
  int start = col;
  while (start > 0 && same(start - 1)) --start;
  int end = col + 1;
  while (end < n && same(end)) ++end;
  // A quote, bracket or similar is selected alone, even among others like it.
  if (breakClass && !isBlankChar(line.cells[static_cast<size_t>(col)].ch)) {
    start = col;
    end = col + 1;
  }
  return Match{{at.line, start}, {at.line, end}};
}

std::optional<TerminalEmulator::Match> TerminalEmulator::lineAt(TextPos at) const {
  const int64_t first = alt_ ? screenTop() : firstLine();
  TerminalLine line;
  int64_t start = at.line;
  // The flag on a row says that it continues the row above. The way up therefore tests the row
  // itself, the way down the row after it; from any of three rows written as one line, all three
  // are found.
  for (;;) {
    readLine(start, line);
    if (!line.wrapped || start <= first) break;
    --start;
  }
  int64_t end = at.line;
  while (end + 1 < endLine()) {
    readLine(end + 1, line);
    if (!line.wrapped) break;
    ++end;
  }
  return Match{{start, 0}, {end, cols_}};
}

namespace {
// The smallest range that covers both, with everything between. Dragging backwards by words thus
// keeps the whole word the drag began on.
void joinRanges(std::optional<TerminalEmulator::Match>& acc, const std::optional<TerminalEmulator::Match>& m) {
  if (!m) return;
  if (!acc) {
    acc = m;
    return;
  }
  acc->start = std::min(acc->start, m->start);
  acc->end = std::max(acc->end, m->end);
}
}  // namespace

void TerminalEmulator::startSelection(TextPos at, SelectionMode mode) {
  at = clampPos(at);
  selection_ = Selection{at, at, mode};
  // Word and line modes select something at once; character mode selects nothing until the head
  // moves.
  extendSelection(at);
}

void TerminalEmulator::extendSelection(TextPos to) {
  // Once output has ended the selection, further drag movements do nothing until startSelection is
  // called again.
  if (!selection_) return;
  selection_->head = clampPos(to);
  const Selection& s = *selection_;
  std::optional<Match> range;
  switch (s.mode) {
    case SelectionMode::Character: {
      const TextPos a = std::min(s.anchor, s.head);
      const TextPos b = std::max(s.anchor, s.head);
      if (a != b) range = Match{a, b};
      break;
    }
    case SelectionMode::Word:
      joinRanges(range, wordAt(s.anchor));
      joinRanges(range, wordAt(s.head));
      break;
    case SelectionMode::Line:
      joinRanges(range, lineAt(s.anchor));
      joinRanges(range, lineAt(s.head));
      break;
  }
  // Worked out anew from the anchor each time, so the range can shrink as well as grow.
  impl_->selectionRange = range;
  ++selectionSerial_;
}

void TerminalEmulator::selectAll() {
  const int64_t first = alt_ ? screenTop() : firstLine();
  selection_ = Selection{{first, 0}, {endLine() - 1, cols_}, SelectionMode::Character};
  impl_->selectionRange = Match{{first, 0}, {endLine() - 1, cols_}};
  ++selectionSerial_;
}

void TerminalEmulator::clearSelection() {
  // Either can be set without the other, as after a click in character mode. The serial changes
  // only when there was something to clear.
  if (!selection_ && !impl_->selectionRange) return;
  selection_.reset();
  impl_->selectionRange.reset();
  ++selectionSerial_;
}

std::optional<TerminalEmulator::Match> TerminalEmulator::selection() const { return impl_->selectionRange; }

bool TerminalEmulator::isSelected(int64_t line, int col) const {
  const auto& r = impl_->selectionRange;
  if (!r) return false;
  const TextPos p{line, col};
  return r->start <= p && p < r->end;
}

std::string TerminalEmulator::selectedText() const {
  const auto& r = impl_->selectionRange;
  if (!r) return {};
  std::string out;
  TerminalLine next;
  for (int64_t l = r->start.line; l <= r->end.line; ++l) {
    const int from = l == r->start.line ? r->start.col : 0;
    const int to = l == r->end.line ? r->end.col : cols_;
    // A row that runs on into the next keeps its blanks: they are part of the text.
    bool runsOn = false;
    if (l < r->end.line) {
      // With 5 columns, "abcdefgh" fills two rows and is copied as one word, because the second
      // row carries the flag. Without it the result would be "abcde", a line break and "fgh".
      readLine(l + 1, next);
      runsOn = next.wrapped && to == cols_;
    }
    out += lineText(l, from, to, runsOn);
    if (l < r->end.line && !runsOn) out.push_back('\n');
  }
  return out;
}

// ---- find -----------------------------------------------------------------------------------

std::optional<TerminalEmulator::Match> TerminalEmulator::find(std::string_view needleText,
                                                              std::optional<TextPos> from, bool backward,
                                                              bool caseSensitive) const {
  std::u32string needle = terminal_text::toUtf32(needleText);
  // An empty needle would match at every position.
  if (needle.empty()) return std::nullopt;
  if (!caseSensitive)
    for (char32_t& c : needle) c = terminal_text::foldCase(c);
  const int64_t first = alt_ ? screenTop() : firstLine();
  const int64_t end = endLine();
  const int64_t count = end - first;
  if (count <= 0) return std::nullopt;

  // Matches at the origin itself are skipped, so passing the last match's start moves on to the
  // next. Column -1 lets a forward search find a match at column 0, and cols_ does the same for
  // the end of a row going backward.
  TextPos origin = from.value_or(backward ? TextPos{end - 1, cols_} : TextPos{first, -1});
  if (origin.line < first || origin.line >= end) origin = backward ? TextPos{end - 1, cols_} : TextPos{first, -1};

  TerminalLine line;
  std::u32string text;
  std::vector<int> cols;
  // Visits every line once, starting and ending at the origin's line.
  for (int64_t step = 0; step <= count; ++step) {
    const int64_t offset = backward ? -step : step;
    const int64_t l = first + (((origin.line - first + offset) % count) + count) % count;
    readLine(l, line);
    text.clear();
    cols.clear();
    for (int c = 0; c < static_cast<int>(line.cells.size()); ++c) {
      const char32_t ch = line.cells[static_cast<size_t>(c)].ch;
      // Wide tails are left out, so an index into the text is not a column; `cols` translates it.
      // A wide glyph followed by "a" gives two characters at columns 0 and 2. Each row is searched
      // alone, so a match does not run across a wrap.
      if (ch == kWideTail) continue;
      text.push_back(caseSensitive ? (ch == 0 ? U' ' : ch) : terminal_text::foldCase(ch == 0 ? U' ' : ch));
      cols.push_back(c);
    }
    auto matchAt = [&](size_t i) {
      const int startCol = cols[i];
      const size_t last = i + needle.size() - 1;
      // The width of the last character is the distance to the next one's column, which makes the
      // match cover both cells of a wide glyph.
      const int endCol = cols[last] + (last + 1 < cols.size() ? cols[last + 1] - cols[last] : 1);
      return Match{{l, startCol}, {l, endCol}};
    };
    if (text.size() < needle.size()) continue;
    if (!backward) {
      for (size_t i = text.find(needle); i != std::u32string::npos; i = text.find(needle, i + 1)) {
        // The two checks split the origin's line without a gap: a sole match at the origin is
        // passed over in the first step and found again in the last.
        if (step == 0 && cols[i] <= origin.col) continue;
        if (step == count && cols[i] > origin.col) break;
        return matchAt(i);
      }
    } else {
      // At index 0 the search must stop: i - 1 would wrap round to the largest value, and rfind
      // would begin again from the end of the row.
      for (size_t i = text.rfind(needle); i != std::u32string::npos; i = i == 0 ? std::u32string::npos : text.rfind(needle, i - 1)) {
        if (step == 0 && cols[i] >= origin.col) continue;
        if (step == count && cols[i] < origin.col) break;
        return matchAt(i);
      }
    }
  }
  return std::nullopt;
}

// ---- links ----------------------------------------------------------------------------------

std::optional<TerminalEmulator::Link> TerminalEmulator::linkAt(TextPos at) const {
  // Newest first, since a later link may have been written over the same cells. The buffer is
  // compared because both screens use the same line numbers.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->alt != alt_ || at < it->start || !(at < it->end)) continue;
    // The text may have been overwritten since: the link holds only while it is there.
    if (cellsBetween(it->start, it->end) == it->text) return Link{it->uri, it->params};
  }

  TerminalLine line;
  // No marked link here, so the row's own text is searched for an address. A row is looked at
  // alone, without its continuation.
  readLine(at.line, line);
  const int n = static_cast<int>(line.cells.size());
  if (at.col < 0 || at.col >= n || endsUrl(line.cells[static_cast<size_t>(at.col)].ch)) return std::nullopt;
  int start = at.col;
  while (start > 0 && !endsUrl(line.cells[static_cast<size_t>(start - 1)].ch)) --start;
  int end = at.col + 1;
  while (end < n && !endsUrl(line.cells[static_cast<size_t>(end)].ch)) ++end;
  std::string token;
  std::vector<int> tokenCols;
  for (int c = start; c < end; ++c) {
    const size_t before = token.size();
    terminal_text::appendUtf8(token, line.cells[static_cast<size_t>(c)].ch);
    // One entry per byte, because find() below returns byte offsets: a two-byte character at
    // column 4 adds 4 twice.
    tokenCols.insert(tokenCols.end(), token.size() - before, c);
  }
  for (std::string_view scheme : {"https://", "http://", "mailto:"}) {
    const size_t pos = token.find(scheme);
    if (pos == std::string::npos) continue;
    // Punctuation at the end usually belongs to the sentence around the address, so "mailto:a)."
    // is taken as "mailto:a". strchr would also match a 0 byte, but empty cells end the token
    // before one gets in.
    size_t stop = token.size();
    while (stop > pos + scheme.size() && std::strchr(".,;:!?)]}", token[stop - 1]) != nullptr) --stop;
    // A scheme with nothing after it is no link.
    if (stop <= pos + scheme.size()) continue;
    // The scheme may begin in the middle of the token; text before it, and the punctuation cut off
    // after it, do not count as part of the link.
    if (at.col < tokenCols[pos] || at.col > tokenCols[stop - 1]) continue;
    return Link{token.substr(pos, stop - pos), {}};
  }
  return std::nullopt;
}
