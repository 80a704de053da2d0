#include "ScrollbackRing.hpp"

#include <algorithm>
#include <cstring>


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
  dropped_ += size_;
  std::vector<Line>().swap(lines_);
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

namespace {
size_t utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF) return 3;  // U+FFFD for what is no character
  return 4;
}

char* putUtf8(char* p, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}
}  // namespace

// Every line that scrolls off passes through here: the text is measured first and then
// written in place, and a style run starts only where the style changes.
void ScrollbackRing::encode(const TerminalLine& in, Line& out) const {
  out.runs.clear();
  out.wrapped = in.wrapped;
  size_t n = std::min<size_t>(in.cells.size(), UINT16_MAX);
  while (n > 0 && isTrimmable(in.cells[n - 1]) && !in.combiningAt(static_cast<int>(n - 1))) --n;
  out.cells = static_cast<uint16_t>(n);
  const TerminalCell* cells = in.cells.data();

  size_t bytes = 0;
  size_t runs = 0;
  for (size_t col = 0; col < n; ++col) {
    const char32_t ch = cells[col].ch;
    bytes += ch < 0x80 ? 1 : ch == kWideTail ? 1 : utf8Length(ch);
    if (col == 0 || std::memcmp(&cells[col - 1].style, &cells[col].style, sizeof(CellStyle)) != 0) ++runs;
  }
  for (const auto& [col, marks] : in.combining) {
    if (col >= n || cells[col].ch == kWideTail) continue;  // a right half carries no marks
    for (char32_t m : marks) bytes += 1 + utf8Length(m);
  }
  out.runs.reserve(runs);
  out.text.resize(bytes);
  char* p = out.text.data();
  const bool hasMarks = !in.combining.empty();
  const CellStyle* last = nullptr;
  for (size_t col = 0; col < n; ++col) {
    const TerminalCell& cell = cells[col];
    if (last == nullptr || std::memcmp(last, &cell.style, sizeof(CellStyle)) != 0) {
      out.runs.push_back({static_cast<uint16_t>(col), cell.style});
      last = &cell.style;
    }
    const char32_t ch = cell.ch;
    if (ch < 0x80) {
      *p++ = static_cast<char>(ch);
    } else if (ch == kWideTail) {
      *p++ = static_cast<char>(kTailByte);
      continue;
    } else {
      p = putUtf8(p, ch);
    }
    if (hasMarks) {
      if (const std::u32string* marks = in.combiningAt(static_cast<int>(col))) {
        for (char32_t m : *marks) {
          *p++ = static_cast<char>(kMarkByte);
          p = putUtf8(p, m);
        }
      }
    }
  }
  out.text.resize(static_cast<size_t>(p - out.text.data()));
  // Keep memory in step with what the line needs: a reused slot that once held a
  // much longer line gives the surplus back.
  // much longer line gives the surplus back (slack is kept: lines of every length pass
  // through a slot, and each reallocation costs more than the bytes it saves).
  if (out.text.capacity() > 2 * out.text.size() + 64) out.text.shrink_to_fit();
  if (out.runs.capacity() > 2 * out.runs.size() + 4) out.runs.shrink_to_fit();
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
