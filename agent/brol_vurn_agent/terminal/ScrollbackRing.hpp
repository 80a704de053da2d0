#pragma once
// The lines that scrolled off the top of the screen, kept compactly in a ring of fixed
// capacity: the text as UTF-8 with trailing blanks cut, and the styles as runs. A full
// ring overwrites its oldest line and reuses that line's memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TerminalCell.hpp"

class ScrollbackRing {
 public:
  static constexpr int kDefaultCapacity = 10000;

  explicit ScrollbackRing(int capacity = kDefaultCapacity);

  int capacity() const { return capacity_; }
  int size() const { return size_; }
  // Lines pushed out of the ring at the far end since it was made.
  int64_t dropped() const { return dropped_; }

  // Appends the newest line; when full, the oldest is dropped.
  void push(const TerminalLine& line);
  // Takes the newest line back (for a screen that grows taller); false when empty.
  bool popNewest(TerminalLine& out, int cols);
  // Line `index` counted from the oldest (0) to the newest (size() - 1), expanded to
  // `cols` cells (cut, or padded with blank cells).
  void read(int index, TerminalLine& out, int cols) const;
  // Drops every line; they count as dropped, so that later lines keep their numbers.
  void clear();

  // Bytes held by the lines (text, styles and their bookkeeping).
  size_t memoryUsage() const;

 private:
  struct StyleRun {
    uint16_t startCol;
    CellStyle style;
  };
  struct Line {
    // Cells in order: each a UTF-8 character; 0xFF marks the right half of a wide
    // character, 0xFE before a character appends it as a combining mark.
    std::string text;
    std::vector<StyleRun> runs;
    uint16_t cells = 0;  // stored cells (trailing blanks of the default style cut)
    bool wrapped = false;
  };

  void encode(const TerminalLine& in, Line& out) const;
  void decode(const Line& in, TerminalLine& out, int cols) const;
  int slot(int index) const { return (head_ + index) % capacity_; }

  int capacity_;
  int head_ = 0;  // slot of the oldest line
  int size_ = 0;
  int64_t dropped_ = 0;
  std::vector<Line> lines_;
};
