// Conversion of changed rectangles only: after any sequence of changes, each picture
// buffer holds exactly what a conversion of the whole picture gives.
#include "media/I420Converter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

struct Source {
  int width, height, stride;
  std::vector<uint8_t> bgrx;
  Source(int w, int h) : width(w), height(h), stride(w * 4 + 32), bgrx(static_cast<size_t>(stride) * h + 64) {}
  // Noise in the rectangle (a cheap generator seeded from `rng`).
  void paint(const PixelRect& r, std::mt19937& rng) {
    uint32_t v = static_cast<uint32_t>(rng());
    for (int y = r.y; y < r.y + r.height; ++y) {
      uint8_t* row = bgrx.data() + static_cast<size_t>(y) * stride;
      for (int x = r.x; x < r.x + r.width; ++x) {
        v = v * 1664525u + 1013904223u;
        std::memcpy(row + x * 4, &v, 4);
      }
    }
  }
};

// The visible bytes of the three planes (no stride padding); the first differing place.
std::string firstDifference(const I420Buffer& a, const I420Buffer& b) {
  const int cw = (a.width + 1) / 2, ch = (a.height + 1) / 2;
  const int widths[3] = {a.width, cw, cw}, heights[3] = {a.height, ch, ch};
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < heights[p]; ++y) {
      if (std::memcmp(a.planes[p] + static_cast<size_t>(y) * a.strides[p],
                      b.planes[p] + static_cast<size_t>(y) * b.strides[p], static_cast<size_t>(widths[p])) == 0)
        continue;
      for (int x = 0; x < widths[p]; ++x) {
        const uint8_t va = a.planes[p][static_cast<size_t>(y) * a.strides[p] + x];
        const uint8_t vb = b.planes[p][static_cast<size_t>(y) * b.strides[p] + x];
        if (va != vb)
          return "plane " + std::to_string(p) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                 std::to_string(va) + " vs " + std::to_string(vb);
      }
    }
  return {};
}

// A rectangle of random size and place, often odd and often touching an edge; now and
// then partly outside the picture or empty.
PixelRect randomRect(std::mt19937& rng, int w, int h) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  PixelRect r{pick(0, w - 1), pick(0, h - 1), pick(1, w / 3 + 1), pick(1, h / 3 + 1)};
  switch (pick(0, 7)) {
    case 0: r.x = w - r.width; break;                 // right edge
    case 1: r.y = h - r.height; break;                // bottom edge
    case 2: r.x = 0; r.y = 0; break;                   // top left corner
    case 3: r.width = 1; r.height = pick(1, 3); break;  // a pixel or a thin line
    default: break;
  }
  r.width = std::min(r.width, w - r.x);
  r.height = std::min(r.height, h - r.y);
  return r;
}

// A sequence of pictures changed in random rectangles, each converted in parts into one
// of `buffers` buffers taken in turn (as a capture pipeline with pictures in flight
// does), some pictures dropped without a buffer, and compared with a whole conversion.
void checkSequence(int w, int h, int buffers, unsigned seed) {
  SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(buffers) + " buffers");
  std::mt19937 rng(seed);
  Source source(w, h);
  source.paint({0, 0, w, h}, rng);
  I420Converter parts(w, h, w, h), whole(w, h, w, h);
  ASSERT_TRUE(parts.valid());
  std::vector<I420Buffer> pool;
  for (int i = 0; i < buffers; ++i) pool.emplace_back(w, h);
  I420Buffer expected(w, h);
  for (int step = 0; step < 60; ++step) {
    std::vector<PixelRect> changed;
    const int count = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < count; ++i) {
      changed.push_back(randomRect(rng, w, h));
      source.paint(changed.back(), rng);
    }
    // Reported rectangles may reach outside the picture; the converter clips them.
    if (step % 11 == 5) changed.push_back({-5, h - 3, 20, 10});
    if (step % 17 == 9) {
      parts.sourceChangedEverywhere();
    } else {
      parts.sourceChanged(changed);
    }
    if (step % 7 == 3) continue;  // dropped: no buffer for this picture
    I420Buffer& out = pool[static_cast<size_t>(step) % pool.size()];
    ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
    ASSERT_TRUE(whole.convert(source.bgrx.data(), source.stride, expected));
    ASSERT_EQ(firstDifference(out, expected), "") << "step " << step;
  }
}

TEST(I420Converter, ChangedRectanglesGiveTheWholeConversionByteForByte) {
  const struct {
    int w, h, buffers;
  } cases[] = {
      {1920, 1080, 3},  // a common screen; three pictures in flight
      {333, 202, 2},    // odd width, height not a multiple of the cell height
      {64, 16, 1},      // one cell
      {1366, 768, 5},   // more buffers than are followed at once
      {2, 2, 1},
  };
  unsigned seed = 1;
  for (const auto& c : cases) checkSequence(c.w, c.h, c.buffers, seed++);
}

TEST(I420Converter, SizesThatCannotBeSplitAreConvertedWhole) {
  // Scaled, and unscaled with an odd height: update() converts all of it each time.
  const struct {
    int sw, sh, ow, oh;
  } cases[] = {{640, 480, 320, 240}, {301, 201, 301, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    std::mt19937 rng(9);
    Source source(c.sw, c.sh);
    source.paint({0, 0, c.sw, c.sh}, rng);
    I420Converter parts(c.sw, c.sh, c.ow, c.oh), whole(c.sw, c.sh, c.ow, c.oh);
    I420Buffer out(c.ow, c.oh), expected(c.ow, c.oh);
    ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
    const PixelRect r{10, 10, 7, 5};
    source.paint({0, 0, c.sw, c.sh / 2}, rng);  // more than the reported rectangle changed
    parts.sourceChanged({&r, 1});
    ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
    ASSERT_TRUE(whole.convert(source.bgrx.data(), source.stride, expected));
    EXPECT_EQ(firstDifference(out, expected), "");
  }
}

TEST(I420Converter, OnlyReportedChangesReachAKnownBuffer) {
  // A change that was not reported stays out of a buffer the converter knows, and a
  // buffer it does not know (or after a change everywhere) gets the whole picture.
  std::mt19937 rng(3);
  Source source(256, 64);
  source.paint({0, 0, 256, 64}, rng);
  I420Converter parts(256, 64, 256, 64), whole(256, 64, 256, 64);
  I420Buffer out(256, 64), before(256, 64), fresh(256, 64), expected(256, 64);
  ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
  ASSERT_TRUE(whole.convert(source.bgrx.data(), source.stride, before));
  source.paint({200, 40, 8, 8}, rng);  // not reported
  parts.sourceChanged({});
  ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
  EXPECT_EQ(firstDifference(out, before), "");
  ASSERT_TRUE(whole.convert(source.bgrx.data(), source.stride, expected));
  ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, fresh));
  EXPECT_EQ(firstDifference(fresh, expected), "");
  parts.sourceChangedEverywhere();
  ASSERT_TRUE(parts.update(source.bgrx.data(), source.stride, out));
  EXPECT_EQ(firstDifference(out, expected), "");
}

}  // namespace
