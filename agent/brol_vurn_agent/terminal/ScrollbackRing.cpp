#include "ScrollbackRing.hpp"

#include <algorithm>

#include "TerminalText.hpp"

namespace {

constexpr unsigned char kTailByte = 0xFF;
constexpr unsigned char kMarkByte = 0xFE;

// Reads one character of text this class wrote itself.
char32_t readUtf8(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  while (extra-- > 0 && i < s.size()) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

bool isTrimmable(const TerminalCell& cell) {
  return cell.ch == 0 && cell.style == CellStyle{};
}

}  // namespace

ScrollbackRing::ScrollbackRing(int capacity) : capacity_(std::max(1, capacity)) {}

void ScrollbackRing::push(const TerminalLine& line) {
  if (lines_.size() < static_cast<size_t>(capacity_) && size_ == static_cast<int>(lines_.size())) {
    lines_.emplace_back();
  }
  int target;
  if (size_ < capacity_) {
    target = slot(size_);
    ++size_;
  } else {
    target = head_;
    head_ = (head_ + 1) % capacity_;
    ++dropped_;
  }
  encode(line, lines_[target]);
}

bool ScrollbackRing::popNewest(TerminalLine& out, int cols) {
  if (size_ == 0) return false;
  Line& line = lines_[slot(size_ - 1)];
  decode(line, out, cols);
  line.text.clear();
  line.runs.clear();
  line.cells = 0;
  --size_;
  return true;
}

void ScrollbackRing::read(int index, TerminalLine& out, int cols) const {
  if (index < 0 || index >= size_) {
    out.cells.assign(static_cast<size_t>(std::max(cols, 0)), TerminalCell{});
    out.combining.clear();
    out.wrapped = false;
    return;
  }
  decode(lines_[slot(index)], out, cols);
}

void ScrollbackRing::clear() {
  lines_.clear();
  head_ = 0;
  size_ = 0;
}

size_t ScrollbackRing::memoryUsage() const {
  size_t total = lines_.capacity() * sizeof(Line);
  for (const Line& line : lines_) {
    // the short-string buffer lives inside the object
    if (line.text.capacity() > 15) total += line.text.capacity() + 1;
    total += line.runs.capacity() * sizeof(StyleRun);
  }
  return total;
}

void ScrollbackRing::encode(const TerminalLine& in, Line& out) const {
  out.text.clear();
  out.runs.clear();
  out.wrapped = in.wrapped;
  size_t n = std::min<size_t>(in.cells.size(), UINT16_MAX);
  while (n > 0 && isTrimmable(in.cells[n - 1]) && !in.combiningAt(static_cast<int>(n - 1))) --n;
  out.cells = static_cast<uint16_t>(n);
  for (size_t col = 0; col < n; ++col) {
    const TerminalCell& cell = in.cells[col];
    if (out.runs.empty() || !(out.runs.back().style == cell.style))
      out.runs.push_back({static_cast<uint16_t>(col), cell.style});
    if (cell.ch == kWideTail) {
      out.text.push_back(static_cast<char>(kTailByte));
      continue;
    }
    terminal_text::appendUtf8(out.text, cell.ch);
    if (!in.combining.empty()) {
      if (const std::u32string* marks = in.combiningAt(static_cast<int>(col))) {
        for (char32_t m : *marks) {
          out.text.push_back(static_cast<char>(kMarkByte));
          terminal_text::appendUtf8(out.text, m);
        }
      }
    }
  }
  // Keep memory in step with what the line needs: a reused slot that once held a
  // much longer line gives the surplus back.
  if (out.text.capacity() > out.text.size() + out.text.size() / 4 + 16) out.text.shrink_to_fit();
  if (out.runs.capacity() > out.runs.size() + out.runs.size() / 4 + 1) out.runs.shrink_to_fit();
}

void ScrollbackRing::decode(const Line& in, TerminalLine& out, int cols) const {
  cols = std::max(cols, 0);
  out.cells.assign(static_cast<size_t>(cols), TerminalCell{});
  out.combining.clear();
  out.wrapped = in.wrapped;
  size_t run = 0;
  int col = -1;
  size_t i = 0;
  while (i < in.text.size()) {
    const auto b = static_cast<unsigned char>(in.text[i]);
    if (b == kMarkByte) {
      ++i;
      const char32_t mark = readUtf8(in.text, i);
      if (col >= 0 && col < cols) {
        if (out.combining.empty() || out.combining.back().first != col)
          out.combining.emplace_back(static_cast<uint16_t>(col), std::u32string());
        out.combining.back().second.push_back(mark);
      }
      continue;
    }
    ++col;
    char32_t ch;
    if (b == kTailByte) {
      ++i;
      ch = kWideTail;
    } else {
      ch = readUtf8(in.text, i);
    }
    if (col >= cols) break;
    while (run + 1 < in.runs.size() && in.runs[run + 1].startCol <= col) ++run;
    out.cells[static_cast<size_t>(col)] = {ch, in.runs.empty() ? CellStyle{} : in.runs[run].style};
  }
}
