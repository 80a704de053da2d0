#pragma once
// The terminal engine: libvterm's state layer parses the program's output; the screen
// (a grid of rows that scroll by rotation), the scroll-back ring, the damage, selection,
// find and the links are kept here. No Qt: the view paints from it and feeds it.
#include <vterm_keycodes.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCell.hpp"

class TerminalEmulator {
 public:
  // What the emulator reports. Called synchronously from inside write(), the keyboard,
  // mouse and paste calls; a client must not call write() or resize() from them.
  class Client {
   public:
    virtual ~Client() = default;
    // Bytes for the program: key and mouse reports, pastes and replies to queries.
    virtual void output(std::string_view bytes) {}
    virtual void titleChanged(const std::string& title) {}
    // OSC 7: the program's working directory, as the URL it sent.
    virtual void currentDirectoryChanged(const std::string& url) {}
    // OSC 52: text the program asks to put on the clipboard (at most 1 MiB, valid
    // UTF-8). Requests to read the clipboard are never answered.
    virtual void clipboardCopy(std::string_view text) {}
    virtual void bell() {}
  };

  enum class MouseMode { None = 0, Click = 1, Drag = 2, Move = 3 };
  enum class CursorShape { Block = 1, Underline = 2, BarLeft = 3 };
  enum class SelectionMode { Character, Word, Line };

  struct Cursor {
    int row = 0;
    int col = 0;
    bool visible = true;
    bool blink = true;
    CursorShape shape = CursorShape::Block;
  };

  // Rows of the screen changed since the last takeDamage(), and lines that entered the
  // scroll-back meanwhile.
  struct Damage {
    std::vector<uint8_t> rows;  // one flag per screen row
    // Per screen row, the columns [first, second) whose cells changed; empty for a row
    // that is flagged only because the cursor moved on it or changed its look.
    std::vector<std::pair<uint16_t, uint16_t>> cells;
    bool any = false;
    int64_t linesScrolledOff = 0;
    bool scrollbackErased = false;  // the program erased the scroll-back (CSI 3 J)
  };

  struct Link {
    std::string uri;
    std::string params;  // the OSC 8 parameters ("id=…"), empty for a link found in text
  };

  struct Match {
    TextPos start;  // first cell
    TextPos end;    // one past the last cell, on the same line
  };

  static constexpr int kMaxSize = 1000;  // rows and columns are clamped to 1 … kMaxSize

  TerminalEmulator(int rows, int cols, Client* client = nullptr,
                   int scrollbackLines = 10000);
  ~TerminalEmulator();
  TerminalEmulator(const TerminalEmulator&) = delete;
  TerminalEmulator& operator=(const TerminalEmulator&) = delete;

  void setClient(Client* client) { client_ = client; }

  // Program output; any bytes.
  void write(std::string_view bytes);
  void resize(int rows, int cols);
  // A full reset (RIS), keeping the scroll-back.
  void reset();

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Cursor cursor() const { return cursor_; }
  bool altScreen() const { return alt_; }
  bool reverseVideo() const { return reverse_; }
  MouseMode mouseMode() const { return mouseMode_; }
  // Read from the keyboard layer, which is the only one that knows this mode.
  bool applicationCursorKeys();

  // Keyboard, paste and mouse; what they produce goes to Client::output.
  void key(VTermKey key, VTermModifier mods);
  void character(char32_t c, VTermModifier mods);
  // Bracketed when the program asked for it; an end marker inside the text is removed
  // so that the text cannot end the bracket early.
  void paste(std::string_view text);
  void mouseMove(int row, int col, VTermModifier mods);
  void mouseButton(int button, bool pressed, VTermModifier mods);
  void focusChanged(bool focused);
  // What a key sends, without sending it.
  std::string keySequence(VTermKey key, VTermModifier mods);

  Damage takeDamage();
  // Palette entry 0 … 255 as RGB.
  void paletteColor(int index, uint8_t& r, uint8_t& g, uint8_t& b) const;

  // Lines: the scroll-back from firstLine() up to screenTop(), then the screen's rows.
  int64_t firstLine() const;
  int64_t screenTop() const;
  int64_t endLine() const { return screenTop() + rows_; }
  int scrollbackLines() const;
  // A copy of a line (screen or scroll-back); a line outside the text reads as blank.
  void readLine(int64_t line, TerminalLine& out) const;
  // The screen's rows without copying.
  const TerminalLine& screenLine(int row) const;
  // Text of a line's cells [from, to), trailing blanks cut unless `keepTrailing`.
  std::string lineText(int64_t line, int from = 0, int to = -1, bool keepTrailing = false) const;
  static std::string textOf(const TerminalLine& line, int from = 0, int to = -1, bool keepTrailing = false);
  size_t scrollbackMemory() const;

  // Selection, in text positions.
  void startSelection(TextPos at, SelectionMode mode);
  void extendSelection(TextPos to);
  void selectAll();
  void clearSelection();
  bool hasSelection() const { return selection_.has_value(); }
  // Normalised: start before end; end is one past the last selected cell.
  std::optional<Match> selection() const;
  bool isSelected(int64_t line, int col) const;
  std::string selectedText() const;
  // Counts every change of the selection, for views that repaint on change.
  uint64_t selectionSerial() const { return selectionSerial_; }

  // Next (or previous) occurrence of `needle` after (or before) `from`; wraps around.
  std::optional<Match> find(std::string_view needle, std::optional<TextPos> from, bool backward,
                            bool caseSensitive) const;

  // The link at a cell: an OSC 8 link, else an http, https or mailto URL in the text.
  std::optional<Link> linkAt(TextPos at) const;

 private:
  struct Impl;
  friend struct Impl;

  void markRow(int row);
  void markRows(int from, int to);
  void markCells(int row, int from, int to);
  void markEverything();
  void touchSelection(int64_t fromLine, int64_t toLine);
  TerminalLine& rowLine(int row) { return buffer()[static_cast<size_t>(order()[static_cast<size_t>(row)])]; }
  std::vector<TerminalLine>& buffer() { return alt_ ? altLines_ : lines_; }
  const std::vector<TerminalLine>& buffer() const { return alt_ ? altLines_ : lines_; }
  std::vector<int>& order() { return alt_ ? altOrder_ : order_; }
  const std::vector<int>& order() const { return alt_ ? altOrder_ : order_; }
  void blankLine(TerminalLine& line, const CellStyle& style, int cols);
  void scrollRegion(int top, int bottom, int left, int right, int downward, int rightward);
  void eraseRect(int top, int bottom, int left, int right, bool selective);
  void copyRect(int destTop, int destLeft, int srcTop, int srcLeft, int height, int width);
  void pushScrollback(int row);
  void eraseScrollback();
  void onResize(int rows, int cols, int& cursorRowDelta);
  void finishLink();
  void keepCursorOnScreen();
  std::u32string cellsBetween(TextPos start, TextPos end) const;
  std::optional<Match> wordAt(TextPos at) const;
  std::optional<Match> lineAt(TextPos at) const;
  TextPos clampPos(TextPos p) const;

  std::unique_ptr<Impl> impl_;
  Client* client_ = nullptr;
  int rows_;
  int cols_;
  std::vector<TerminalLine> lines_;
  std::vector<int> order_;  // screen row → index in lines_
  std::vector<TerminalLine> altLines_;
  std::vector<int> altOrder_;
  bool alt_ = false;
  bool reverse_ = false;
  MouseMode mouseMode_ = MouseMode::None;
  Cursor cursor_;
  CellStyle pen_;

  std::vector<uint8_t> dirty_;
  std::vector<std::pair<uint16_t, uint16_t>> changedCells_;  // per row, as in Damage::cells
  bool anyDirty_ = true;
  int64_t scrolledOff_ = 0;
  bool scrollbackErased_ = false;

  // Wrap detection: the last glyph filled the last column and the cursor has not moved
  // since, so a glyph at the start of the next row continues its line.
  bool wrapPending_ = false;
  int wrapRow_ = 0;

  struct Selection {
    TextPos anchor;
    TextPos head;
    SelectionMode mode;
  };
  std::optional<Selection> selection_;
  uint64_t selectionSerial_ = 0;

  struct LinkSpan {
    TextPos start;
    TextPos end;
    bool alt;
    std::string uri;
    std::string params;
    std::u32string text;
  };
  std::vector<LinkSpan> links_;
  std::optional<LinkSpan> openLink_;
};
