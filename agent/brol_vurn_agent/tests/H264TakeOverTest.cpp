// The encoder takes the macroblocks a picture did not change over from the previous
// picture: checked through the real encoder and decoder that no change is lost for
// good, whether the caller reported it or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "X11TestSupport.hpp"
#include "media/H264Encoder.hpp"

namespace {
constexpr int kW = 640, kH = 368;

// A textured still picture (the encoder cannot code it perfectly in one go).
void paintBackground(I420Buffer& p) {
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      p.planes[0][static_cast<size_t>(y) * p.strides[0] + x] = static_cast<uint8_t>(((x * 7) ^ (y * 13)) & 0x7F) + 40;
  for (int i = 1; i < 3; ++i)
    for (int y = 0; y < kH / 2; ++y) std::memset(p.planes[i] + static_cast<size_t>(y) * p.strides[i], 128, kW / 2);
}

void paintSquare(I420Buffer& p, const PixelRect& r, uint8_t luma) {
  for (int y = r.y; y < r.y + r.height; ++y)
    std::memset(p.planes[0] + static_cast<size_t>(y) * p.strides[0] + r.x, luma, static_cast<size_t>(r.width));
}

// Whether the decoded picture shows the square in `luma` (within a margin, away from
// its edges, which deblocking blends with the background).
bool shows(const DecodedPicture& d, const PixelRect& r, uint8_t luma) {
  for (int y = r.y + 2; y < r.y + r.height - 2; ++y)
    for (int x = r.x + 2; x < r.x + r.width - 2; ++x)
      if (std::abs(d.luma(x, y) - luma) > 24) return false;
  return true;
}

class Stream {
 public:
  Stream() {
    auto e = H264Encoder::create(kW, kH);
    if (e) encoder_ = std::move(*e);
    paintBackground(picture_);
  }
  bool ok() const { return encoder_ != nullptr; }
  I420Buffer& picture() { return picture_; }
  // Encodes the picture as it stands, saying it changed only in `changes`; the decoded
  // picture.
  std::optional<DecodedPicture> send(const ChangedArea& changes, bool key = false) {
    pts_ += 16;
    auto out = encoder_->encode(picture_, pts_, key, changes);
    if (!out || !*out) return std::nullopt;
    return decoder_.decode((*out)->annexB);
  }

 private:
  std::unique_ptr<H264Encoder> encoder_;
  I420Buffer picture_{kW, kH};
  H264TestDecoder decoder_;
  int64_t pts_ = 0;
};

ChangedArea only(const PixelRect& r) {
  ChangedArea a = ChangedArea::nowhere();
  a.add(std::span<const PixelRect>(&r, 1));
  return a;
}

TEST(H264TakeOver, EveryChangeReachesTheDecodedPictureReportedOrNot) {
  struct Case {
    std::string name;
    PixelRect square;
    bool reported;
    int withinPictures;  // the decoded picture shows the change at the latest after this many
  };
  const int bound = H264Encoder::kRefineEvery;
  const Case cases[] = {
      {"reported: at once", {200, 96, 48, 48}, true, 1},
      {"reported, across macroblock edges: at once", {301, 171, 70, 37}, true, 1},
      {"reported nowhere: within the refresh rows' round", {40, 40, 32, 32}, false, bound},
      {"reported nowhere, over several rows: within the round", {480, 200, 96, 120}, false, bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send({}, true));
    // A still screen for a while: the encoder refines it and takes it over.
    for (int i = 0; i < 3 * bound; ++i) ASSERT_TRUE(s.send(ChangedArea::nowhere()));
    for (const uint8_t luma : {uint8_t{235}, uint8_t{16}}) {
      paintSquare(s.picture(), c.square, luma);
      const ChangedArea changes = c.reported ? only(c.square) : ChangedArea::nowhere();
      int shownAfter = 0;
      for (int i = 1; i <= bound + 2 && shownAfter == 0; ++i) {
        auto d = s.send(i == 1 ? changes : ChangedArea::nowhere());
        ASSERT_TRUE(d);
        if (shows(*d, c.square, luma)) shownAfter = i;
      }
      EXPECT_GE(shownAfter, 1) << "never shown (luma " << int(luma) << ")";
      EXPECT_LE(shownAfter, c.withinPictures) << "luma " << int(luma);
      // Once shown it stays, however long the screen is still.
      for (int i = 0; i < 2 * bound; ++i) {
        auto d = s.send(ChangedArea::nowhere());
        ASSERT_TRUE(d);
        EXPECT_TRUE(shows(*d, c.square, luma)) << "lost after " << i << " still pictures";
      }
    }
  }
}

TEST(H264TakeOver, TooManyReportedRectanglesCountAsEverywhere) {
  ChangedArea a = ChangedArea::nowhere();
  std::vector<PixelRect> many(ChangedArea::kMaxRects, PixelRect{0, 0, 1, 1});
  a.add(many);
  EXPECT_FALSE(a.everywhere);
  a.add(std::span<const PixelRect>(many.data(), 1));
  EXPECT_TRUE(a.everywhere);
  EXPECT_TRUE(a.rects.empty());
  ChangedArea b = ChangedArea::nowhere();
  b.add(ChangedArea{});
  EXPECT_TRUE(b.everywhere);
}
}  // namespace
