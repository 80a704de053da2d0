// An output's screen-copy buffer turned as the output shows it: for each of wl_output's
// eight transforms, on buffers of odd sizes (and past the copy's tiles), the picture is
// the buffer's pixels each once, neighbours staying neighbours, with each of its corners
// showing the buffer's corner that the transform puts there (as grim composes outputs);
// rows upside down and red-first pixels are put right; the damage lands where its pixels
// do, and a position on the output where the buffer has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "media/OutputTransform.hpp"

namespace {
using namespace output_transform;

enum Corner { TL, TR, BL, BR };

struct TransformRow {
  const char* name;
  int transform;
  // The buffer's corner each corner of the shown picture shows: top left, top right,
  // bottom left, bottom right.
  Corner shows[4];
};

const TransformRow kRows[] = {
    {"normal", 0, {TL, TR, BL, BR}},     {"turned90", 1, {BL, TL, BR, TR}},
    {"turned180", 2, {BR, BL, TR, TL}},  {"turned270", 3, {TR, BR, TL, BL}},
    {"flipped", 4, {TR, TL, BR, BL}},    {"flipped90", 5, {TL, BL, TR, BR}},
    {"flipped180", 6, {BL, BR, TL, TR}}, {"flipped270", 7, {BR, TR, BL, TL}},
};

struct BufferSize {
  int width, height;
};
const BufferSize kSizes[] = {{1, 1}, {5, 3}, {3, 7}, {33, 65}, {67, 31}};

// A buffer whose every pixel tells where it is: x in blue and the red's low half, y in
// green and the red's high half. Rows of `stride` bytes, with slack at their ends.
struct Buffer {
  int width, height, stride;
  std::vector<uint8_t> bytes;
  Buffer(int w, int h) : width(w), height(h), stride(w * 4 + 12), bytes(static_cast<size_t>(stride) * h, 0xEE) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &bytes[static_cast<size_t>(y) * stride + x * 4];
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
        p[3] = 0;
      }
  }
  // The buffer with its rows upside down.
  Buffer upsideDown() const {
    Buffer b = *this;
    for (int y = 0; y < height; ++y)
      std::memcpy(&b.bytes[static_cast<size_t>(y) * stride], &bytes[static_cast<size_t>(height - 1 - y) * stride],
                  stride);
    return b;
  }
};

struct Where {
  int x, y;
  bool operator<(const Where& o) const { return x != o.x ? x < o.x : y < o.y; }
  bool operator==(const Where&) const = default;
};

// The picture as copyShown() makes it, rows with slack that must stay untouched.
struct Shown {
  Size size;
  int stride;
  std::vector<uint8_t> bytes;
  Shown(const Buffer& b, int transform, bool redFirst = false, bool yInvert = false)
      : size(shownSize(transform, b.width, b.height)), stride(size.width * 4 + 8) {
    bytes.assign(static_cast<size_t>(stride) * size.height, 0x5A);
    copyShown(b.bytes.data(), b.width, b.height, b.stride, redFirst, yInvert, transform, bytes.data(), stride);
  }
  const uint8_t* at(int x, int y) const { return &bytes[static_cast<size_t>(y) * stride + x * 4]; }
  // The buffer pixel shown at (x, y).
  Where from(int x, int y) const {
    const uint8_t* p = at(x, y);
    return {p[0] | ((p[2] & 0x0F) << 8), p[1] | ((p[2] >> 4) << 8)};
  }
};

Where cornerOf(Corner c, int width, int height) {
  return {c == TR || c == BR ? width - 1 : 0, c == BL || c == BR ? height - 1 : 0};
}

class OutputTransform : public ::testing::TestWithParam<TransformRow> {};

TEST_P(OutputTransform, ShowsEachBufferPixelOnceTurnedAsTheOutputShowsIt) {
  const auto& row = GetParam();
  for (const auto [w, h] : kSizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Buffer buffer(w, h);
    const Shown shown(buffer, row.transform);
    const bool quarter = row.transform % 2 == 1;
    ASSERT_EQ(shown.size, (Size{quarter ? h : w, quarter ? w : h}));
    std::set<Where> seen;
    for (int y = 0; y < shown.size.height; ++y) {
      for (int x = 0; x < shown.size.width; ++x) {
        const Where p = shown.from(x, y);
        ASSERT_TRUE(p.x >= 0 && p.x < w && p.y >= 0 && p.y < h) << x << "," << y;
        seen.insert(p);
        // One pixel across or down in the picture is one pixel of the buffer away.
        if (x > 0) {
          const Where left = shown.from(x - 1, y);
          ASSERT_EQ(std::abs(left.x - p.x) + std::abs(left.y - p.y), 1) << x << "," << y;
        }
        if (y > 0) {
          const Where up = shown.from(x, y - 1);
          ASSERT_EQ(std::abs(up.x - p.x) + std::abs(up.y - p.y), 1) << x << "," << y;
        }
      }
      for (int i = shown.size.width * 4; i < shown.stride; ++i)
        ASSERT_EQ(shown.bytes[static_cast<size_t>(y) * shown.stride + i], 0x5A) << "the row's slack was written";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(w) * h);
    const Corner corners[] = {TL, TR, BL, BR};
    for (int c = 0; c < 4; ++c) {
      const Where at = cornerOf(corners[c], shown.size.width, shown.size.height);
      EXPECT_EQ(shown.from(at.x, at.y), cornerOf(row.shows[c], w, h)) << "corner " << c;
    }
  }
}

TEST_P(OutputTransform, RowsUpsideDownAndRedFirstPixelsArePutRight) {
  const auto& row = GetParam();
  const Buffer buffer(33, 65);
  const Shown plain(buffer, row.transform);
  EXPECT_EQ(Shown(buffer.upsideDown(), row.transform, false, /*yInvert=*/true).bytes, plain.bytes);
  const Shown swapped(buffer, row.transform, /*redFirst=*/true);
  for (int y = 0; y < plain.size.height; ++y)
    for (int x = 0; x < plain.size.width; ++x) {
      const uint8_t *p = plain.at(x, y), *s = swapped.at(x, y);
      ASSERT_TRUE(s[0] == p[2] && s[1] == p[1] && s[2] == p[0] && s[3] == 0xFF) << x << "," << y;
    }
}

// A damaged rectangle of the buffer is, turned, the rectangle its pixels are shown in.
TEST_P(OutputTransform, DamageLandsWhereItsPixelsAreShown) {
  const auto& row = GetParam();
  const Buffer buffer(33, 65);
  for (bool yInvert : {false, true}) {
    SCOPED_TRACE(yInvert ? "upside down" : "right way up");
    const Shown shown(buffer, row.transform, false, yInvert);
    for (const PixelRect damage : {PixelRect{0, 0, 1, 1}, PixelRect{4, 9, 10, 3}, PixelRect{32, 60, 1, 5},
                                   PixelRect{0, 0, 33, 65}}) {
      SCOPED_TRACE(std::to_string(damage.x) + "," + std::to_string(damage.y) + " " + std::to_string(damage.width) +
                   "x" + std::to_string(damage.height));
      const PixelRect r = shownRect(damage, 33, 65, yInvert, row.transform);
      // The damage is in the buffer's stored rows, where each pixel says it is.
      auto damaged = [&](Where p) {
        return p.x >= damage.x && p.x < damage.x + damage.width && p.y >= damage.y &&
               p.y < damage.y + damage.height;
      };
      int inside = 0;
      for (int y = 0; y < shown.size.height; ++y)
        for (int x = 0; x < shown.size.width; ++x) {
          const bool in = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          ASSERT_EQ(in, damaged(shown.from(x, y))) << x << "," << y;
          inside += in;
        }
      EXPECT_EQ(inside, damage.width * damage.height);
    }
  }
}

// A position on the output (the pointer's) goes to the buffer's point under it: the
// shown picture's corners to the buffer's corners the picture shows there.
TEST_P(OutputTransform, PositionsGoToTheBufferPointUnderThem) {
  const auto& row = GetParam();
  constexpr int kW = 720, kH = 1280;  // the shown picture's, in any unit
  const Size buffer = shownSize(row.transform, kW, kH);  // a quarter turn back is one more
  const Corner corners[] = {TL, TR, BL, BR};
  for (int c = 0; c < 4; ++c) {
    const Where at = cornerOf(corners[c], kW + 1, kH + 1);
    const Where want = cornerOf(row.shows[c], buffer.width + 1, buffer.height + 1);
    EXPECT_EQ(bufferPoint(row.transform, at.x, at.y, kW, kH), (Point{want.x, want.y})) << "corner " << c;
  }
  // A point inside moves with it: one unit across is one unit along a buffer's side.
  const Point a = bufferPoint(row.transform, 100, 200, kW, kH), b = bufferPoint(row.transform, 101, 200, kW, kH);
  EXPECT_EQ(std::abs(a.x - b.x) + std::abs(a.y - b.y), 1);
}

INSTANTIATE_TEST_SUITE_P(Transforms, OutputTransform, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
