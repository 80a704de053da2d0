#include <gtest/gtest.h>

#include "terminal/ScrollbackRing.hpp"

namespace {

TerminalLine makeLine(const std::u32string& text, int cols, CellStyle style = {}) {
  TerminalLine line;
  line.cells.assign(static_cast<size_t>(cols), TerminalCell{});
  for (size_t i = 0; i < text.size() && i < line.cells.size(); ++i) line.cells[i] = {text[i], style};
  return line;
}

TEST(ScrollbackRing, LinesComeBackExactly) {
  ScrollbackRing ring(8);
  CellStyle red;
  red.fg = TerminalColor::rgb(255, 0, 0);
  red.flags = CellStyle::Bold;
  CellStyle bg;
  bg.bg = TerminalColor::indexed(4);

  TerminalLine line = makeLine(U"ab  c", 12);
  line.cells[1].style = red;
  line.cells[5] = {U'\u4e2d', red};  // a wide character and its right half
  line.cells[6] = {kWideTail, red};
  line.cells[7] = {U'e', {}};
  line.combining.emplace_back(7, U"\u0301\u0302");
  line.cells[10] = {0, bg};  // an erased cell with a background colour
  line.wrapped = true;
  ring.push(line);

  TerminalLine out;
  ring.read(0, out, 12);
  EXPECT_EQ(out.cells, line.cells);
  ASSERT_EQ(out.combining.size(), 1u);
  EXPECT_EQ(out.combining[0].first, 7);
  EXPECT_EQ(out.combining[0].second, U"\u0301\u0302");
  EXPECT_TRUE(out.wrapped);

  // A narrower read cuts, a wider one pads with blank cells.
  ring.read(0, out, 4);
  EXPECT_EQ(out.cells.size(), 4u);
  EXPECT_EQ(out.cells[1].style, red);
  ring.read(0, out, 20);
  EXPECT_EQ(out.cells[15], TerminalCell{});
}

TEST(ScrollbackRing, FullRingDropsTheOldest) {
  ScrollbackRing ring(3);
  for (char32_t c = U'a'; c <= U'e'; ++c) ring.push(makeLine(std::u32string(1, c), 4));
  EXPECT_EQ(ring.size(), 3);
  EXPECT_EQ(ring.dropped(), 2);
  TerminalLine out;
  ring.read(0, out, 4);
  EXPECT_EQ(out.cells[0].ch, U'c');
  ring.read(2, out, 4);
  EXPECT_EQ(out.cells[0].ch, U'e');
  // the newest comes back first
  ASSERT_TRUE(ring.popNewest(out, 4));
  EXPECT_EQ(out.cells[0].ch, U'e');
  EXPECT_EQ(ring.size(), 2);
  ring.push(makeLine(U"f", 4));
  ring.read(2, out, 4);
  EXPECT_EQ(out.cells[0].ch, U'f');
  // reads outside the ring are blank
  ring.read(7, out, 4);
  EXPECT_EQ(out.cells[0], TerminalCell{});
}

TEST(ScrollbackRing, TenThousandFullLinesAtTwoHundredColumnsStayCompact) {
  ScrollbackRing ring(10000);
  TerminalLine line = makeLine(std::u32string(200, U'x'), 200);
  for (int i = 0; i < 10000; ++i) {
    line.cells[static_cast<size_t>(i % 200)].ch = U'a' + static_cast<char32_t>(i % 26);
    ring.push(line);
  }
  EXPECT_LT(ring.memoryUsage(), 8u << 20);
  // a colour in every cell costs a style run per cell and still fits
  ScrollbackRing colourful(10000);
  for (int c = 0; c < 200; ++c) line.cells[static_cast<size_t>(c)].style.fg = TerminalColor::rgb(static_cast<uint8_t>(c), 1, 2);
  for (int i = 0; i < 10000; ++i) colourful.push(line);
  EXPECT_LT(colourful.memoryUsage(), 32u << 20);
}

}  // namespace
