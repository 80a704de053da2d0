// The H.264 renderer: the Annex-B splitter and AVCC writer, the parameter-set rules, and
// real pictures from libx264 decoded, converted and painted by the viewer's view.
#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "QtTestEnvironment.hpp"
#include "media/H264Encoder.hpp"
#include "viewer/H264AnnexB.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerView.hpp"

namespace {
using Bytes = std::vector<uint8_t>;

TEST(H264AnnexBSplit, FollowsTheStartCodeTable) {
  struct Case {
    Bytes in;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC}, {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
      {{0xFF, 0, 0, 1, 0x09, 0x10}, {{0x09, 0x10}}},
      {{0, 0, 0, 1, 0x41}, {{0x41}}},
      {{0, 0, 1}, {}},
      {{0, 1}, {}},
      {{0x41, 0x42, 0x43}, {}},
      {{0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x42}, {{0x41, 0}, {0x42}}},
      {{0, 0, 1, 0x41, 0, 0}, {{0x41, 0, 0}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(H264AnnexB::nalUnits(c.in), c.want);
  }
}

TEST(H264AnnexBSplit, WritesFourByteBigEndianLengths) {
  EXPECT_EQ(H264AnnexB::avccPayload({{0x65, 0x88}, {0x41}}), (Bytes{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}));
  EXPECT_TRUE(H264AnnexB::avccPayload({}).empty());
  Bytes big(0x10203, 7);
  const Bytes out = H264AnnexB::avccPayload({big});
  ASSERT_EQ(out.size(), big.size() + 4);
  EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{0, 1, 2, 3}));
}

// Four bars (red, green, blue, white) over a picture of `w` × `h`, as BT.709 limited
// range I420.
I420Buffer colourBars(int w, int h) {
  I420Buffer b(w, h);
  const double rgb[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  auto yuv = [&](int bar, int plane) {
    const double r = rgb[bar][0], g = rgb[bar][1], bl = rgb[bar][2];
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    if (plane == 0) return static_cast<uint8_t>(std::lround(16 + 219 * y));
    if (plane == 1) return static_cast<uint8_t>(std::lround(128 + 224 * (bl - y) / 1.8556));
    return static_cast<uint8_t>(std::lround(128 + 224 * (r - y) / 1.5748));
  };
  for (int plane = 0; plane < 3; ++plane) {
    const int pw = plane == 0 ? w : (w + 1) / 2, ph = plane == 0 ? h : (h + 1) / 2;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) b.planes[plane][y * b.strides[plane] + x] = yuv(x * 4 / pw, plane);
  }
  return b;
}

// The Annex-B access units of `count` pictures of colour bars, the first a key frame.
std::vector<H264Encoder::Output> encodeBars(int w, int h, int count) {
  auto enc = H264Encoder::create(w, h);
  EXPECT_TRUE(enc) << (enc ? "" : enc.error());
  std::vector<H264Encoder::Output> out;
  if (!enc) return out;
  const I420Buffer bars = colourBars(w, h);
  for (int i = 0; i < count; ++i) {
    auto r = (*enc)->encode(bars, i * 16, i == 0);
    EXPECT_TRUE(r);
    if (r && *r) out.push_back(std::move(**r));
  }
  return out;
}

// The units of an access unit by type, reassembled into Annex-B.
Bytes unitsOfTypes(const Bytes& au, std::initializer_list<int> types) {
  Bytes out;
  for (const auto& u : H264AnnexB::nalUnits(au)) {
    if (std::find(types.begin(), types.end(), H264AnnexB::nalType(u)) == types.end()) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

VurnRenderer::Options softwareOnly() { return {.allowHardware = false, .threads = 1, .attachHardware = {}}; }

class RendererPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    units_ = encodeBars(640, 360, 3);
    ASSERT_EQ(units_.size(), 3u);
    ASSERT_TRUE(units_[0].key);
  }
  std::vector<H264Encoder::Output> units_;
};

TEST_F(RendererPictures, ColourBarsArePaintedAspectFitOnBlack) {
  auto renderer = std::make_shared<VurnRenderer>(softwareOnly());
  int sizeCalls = 0;
  renderer->onVideoSizeChanged = [&] { ++sizeCalls; };
  renderer->render(units_[0].annexB, 0);
  EXPECT_FALSE(renderer->requiresFlush());
  EXPECT_EQ(renderer->videoSize(), (VurnRenderer::Size{640, 360}));
  EXPECT_EQ(sizeCalls, 1);

  VurnViewerView view(renderer, {});
  view.resize(1280, 800);
  view.showLatestPicture();
  ASSERT_FALSE(view.shownPicture().isNull());
  EXPECT_EQ(view.videoRect(), QRectF(0, 40, 1280, 720));
  const QImage grab = grabWidget(view);
  // Bars above and below the picture.
  for (int x : {5, 640, 1275}) {
    EXPECT_TRUE(near(grab.pixelColor(x, 10), Qt::black, 0)) << x;
    EXPECT_TRUE(near(grab.pixelColor(x, 790), Qt::black, 0)) << x;
  }
  const QColor want[4] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 255)};
  for (int bar = 0; bar < 4; ++bar) {
    const QColor got = grab.pixelColor(bar * 320 + 160, 400);
    EXPECT_TRUE(near(got, want[bar], 24)) << "bar " << bar << ": " << qPrintable(got.name());
  }

  // The end of the session: the same picture in grey.
  view.setGreyed(true);
  const QImage grey = grabWidget(view);
  const QColor red = grey.pixelColor(160, 400);
  EXPECT_EQ(red.red(), red.green());
  EXPECT_EQ(red.green(), red.blue());
  EXPECT_GT(red.red(), 40);
}

// One-pixel black lines on white every `gap` pixels: across the top half of the
// picture, down its bottom half (luma only).
I420Buffer onePixelLines(int w, int h, int gap) {
  I420Buffer b(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool line = y < h / 2 ? y % gap == gap / 2 : x % gap == gap / 2;
      b.planes[0][y * b.strides[0] + x] = line ? 16 : 235;
    }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < (h + 1) / 2; ++y) std::memset(b.planes[plane] + y * b.strides[plane], 128, (w + 1) / 2);
  return b;
}

// A picture larger than the view is shown at the view's size with every one of its
// one-pixel lines still there: no row or column of it is dropped. Each line's darkest
// row (or column) in the window, among those that cover it, is well below white.
TEST(RendererScaling, OnePixelLinesScaledDownKeepEveryLineVisible) {
  qtTestApp();
  struct Case {
    int w, h, gap;
    QSize view;
  };
  const Case cases[] = {
      {960, 540, 5, {640, 360}},    // two thirds
      {1366, 768, 6, {928, 522}},   // a 1366-wide desktop in a 928-pixel window
      {1920, 1080, 7, {928, 522}},  // a 1920-wide one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto enc = H264Encoder::create(c.w, c.h);
    ASSERT_TRUE(enc) << enc.error();
    auto unit = (*enc)->encode(onePixelLines(c.w, c.h, c.gap), 0, true);
    ASSERT_TRUE(unit && *unit);
    auto renderer = std::make_shared<VurnRenderer>(softwareOnly());
    VurnViewerView view(renderer, {});
    view.resize(c.view);
    view.show();  // the view tells the renderer its area
    renderer->render((*unit)->annexB, 0);
    view.showLatestPicture();
    ASSERT_FALSE(view.shownPicture().isNull());
    EXPECT_EQ(view.shownPicture().size(), c.view) << "converted at the size it is shown at";
    const QImage grab = grabWidget(view);
    const QRectF r = view.videoRect();
    const double f = r.width() / c.w;
    auto grey = [&](int x, int y) { return qGray(grab.pixel(x, y)); };
    // Rows along the middle column of the top half, columns along the middle row of the
    // bottom half.
    const int midX = static_cast<int>(r.center().x()), midY = static_cast<int>(r.top() + r.height() * 3 / 4);
    int lines = 0, lost = 0;
    auto check = [&](bool row, int at) {
      const double origin = row ? r.top() : r.left();
      const int first = std::max(0, static_cast<int>(std::floor(origin + at * f)) - 1);
      const int last = std::min((row ? grab.height() : grab.width()) - 1, static_cast<int>(std::floor(origin + (at + 1) * f)) + 1);
      int darkest = 255;
      for (int p = first; p <= last; ++p) darkest = std::min(darkest, row ? grey(midX, p) : grey(p, midY));
      ++lines;
      if (darkest <= 200) return;
      if (++lost <= 5)
        ADD_FAILURE() << (row ? "row " : "column ") << at << " lost: darkest " << darkest << " in " << first << ".." << last;
    };
    for (int row = c.gap / 2; row < c.h / 2; row += c.gap) check(true, row);
    for (int column = c.gap / 2; column < c.w; column += c.gap) check(false, column);
    EXPECT_EQ(lost, 0) << "of " << lines << " lines";
    EXPECT_GT(lines, 100);
  }
}

TEST_F(RendererPictures, ParameterSetsOpenOneDecoderUntilReset) {
  VurnRenderer r(softwareOnly());
  const Bytes& key = units_[0].annexB;
  const Bytes slicesOnly = unitsOfTypes(key, {1, 5, 6, 9});
  // Slices (and an SEI) before any parameter sets are dropped.
  r.render(slicesOnly, 0);
  EXPECT_FALSE(r.hasDecoder());
  EXPECT_EQ(r.picturesDecoded(), 0u);
  // SPS and PPS alone open the decoder and show nothing.
  r.render(unitsOfTypes(key, {7, 8}), 1);
  EXPECT_TRUE(r.hasDecoder());
  EXPECT_EQ(r.picturesDecoded(), 0u);
  r.render(slicesOnly, 2);
  EXPECT_EQ(r.picturesDecoded(), 1u);
  r.render(units_[1].annexB, 3);
  EXPECT_EQ(r.picturesDecoded(), 2u);

  // After a reset every frame is dropped until SPS and PPS come again; the size stays.
  r.reset();
  r.render(units_[2].annexB, 4);
  EXPECT_FALSE(r.hasDecoder());
  EXPECT_EQ(r.picturesDecoded(), 2u);
  EXPECT_EQ(r.videoSize(), (VurnRenderer::Size{640, 360}));
  r.render(unitsOfTypes(key, {8}), 5);
  EXPECT_FALSE(r.hasDecoder());
  r.render(unitsOfTypes(key, {7, 5}), UINT64_MAX);  // the time is clamped, not wrapped
  EXPECT_TRUE(r.hasDecoder());
  EXPECT_EQ(r.picturesDecoded(), 3u);
  EXPECT_FALSE(r.requiresFlush());
}

TEST_F(RendererPictures, TheLatestPictureReplacesAnUntakenOne) {
  VurnRenderer r(softwareOnly());
  int pictures = 0;
  r.onPicture = [&] { ++pictures; };
  for (const auto& u : units_) r.render(u.annexB, 0);
  EXPECT_EQ(pictures, 3);
  EXPECT_FALSE(r.takePicture().isNull());
  EXPECT_TRUE(r.takePicture().isNull());
}

// Only the rows that changed are converted (many of them shared with the helper thread):
// every picture taken is the same as the whole picture converted afresh (a second
// renderer, which converts each picture at another size first), and every row outside
// the bands the renderer names is the same as in the picture taken before (so the view
// may repaint the bands alone), also across pictures replaced before they were taken,
// and in pictures scaled down for the view.
TEST_F(RendererPictures, OnlyTheChangedRowsAreConvertedAndNamed) {
  constexpr int w = 640, h = 360;
  // The view's area, and the size the pictures come at.
  const std::pair<QSize, QSize> areas[] = {
      {QSize(), QSize(w, h)},
      {QSize(426, 240), QSize(426, 240)},
      {QSize(333, 400), QSize(333, 187)},
      {QSize(200, 400), QSize(200, 113)}};
  for (const auto& [area, out] : areas) {
    SCOPED_TRACE("area " + std::to_string(area.width()) + "x" + std::to_string(area.height()));
    auto enc = H264Encoder::create(w, h);
    ASSERT_TRUE(enc);
    I420Buffer picture = colourBars(w, h);
    VurnRenderer r(softwareOnly()), whole(softwareOnly());
    r.setViewArea(area);
    QImage shown;
    int taken = 0, small = 0;
    for (int i = 0; i < 40; ++i) {
      // A square moves down the picture; its chroma alone flips on odd pictures. Every
      // fourth picture a tall stripe changes too: many rows to convert.
      const PixelRect square{40 + 8 * i, 4 + 8 * i, 32, 32};
      const PixelRect stripe{400, 60, 64, i % 4 == 3 ? 200 : 0};
      for (const PixelRect& r : {square, stripe}) {
        for (int y = r.y; y < r.y + r.height; ++y)
          std::memset(picture.planes[0] + y * picture.strides[0] + r.x, 120 + i, r.width);
        for (int plane = 1; plane < 3; ++plane)
          for (int y = r.y / 2; y < (r.y + r.height) / 2; ++y)
            std::memset(picture.planes[plane] + y * picture.strides[plane] + r.x / 2, i % 2 ? 60 : 190, r.width / 2);
      }
      ChangedArea changes = ChangedArea::nowhere();
      changes.add(std::span<const PixelRect>(&square, 1));
      if (stripe.height) changes.add(std::span<const PixelRect>(&stripe, 1));
      auto encoded = (*enc)->encode(picture, i * 16, i == 0, changes);
      ASSERT_TRUE(encoded && *encoded);
      r.render((*encoded)->annexB, static_cast<uint64_t>(i * 16));
      whole.setViewArea(QSize(100, 100));
      whole.render((*encoded)->annexB, static_cast<uint64_t>(i * 16));
      whole.setViewArea(area);
      whole.refresh();
      const QImage afresh = whole.takePicture();
      if (i % 3 == 2) continue;  // this picture is replaced before it is taken
      QRegion bands;
      const QImage got = r.takePicture(&bands);
      ASSERT_FALSE(got.isNull()) << i;
      ASSERT_EQ(got.size(), out);
      ASSERT_EQ(afresh.size(), out);
      const size_t line = static_cast<size_t>(out.width()) * 4;
      for (int y = 0; y < out.height(); ++y)
        ASSERT_EQ(std::memcmp(got.constScanLine(y), afresh.constScanLine(y), line), 0)
            << "picture " << i << ", row " << y << " not as converted afresh";
      if (shown.isNull()) {
        EXPECT_EQ(bands, QRegion(0, 0, out.width(), out.height()));
      } else {
        ++taken;
        int rows = 0;
        for (const QRect& b : bands) {
          EXPECT_TRUE(b.left() == 0 && b.width() == out.width()) << i;
          rows += b.height();
        }
        if (rows < out.height() / 4) ++small;
        for (int y = 0; y < out.height(); ++y) {
          if (bands.contains(QPoint(0, y))) continue;
          ASSERT_EQ(std::memcmp(got.constScanLine(y), shown.constScanLine(y), line), 0)
              << "picture " << i << ", row " << y << " outside the bands";
        }
      }
      shown = got;
    }
    EXPECT_GT(taken, 20);
    EXPECT_GT(small, taken / 2);  // most changes are a small part of the picture
  }
}

// A view resized while the host's screen is still (no picture comes): the last picture
// is converted again for the new size at the frame loop's next turn.
TEST_F(RendererPictures, ANewAreaConvertsTheLastPictureAgainOnRefresh) {
  VurnRenderer r(softwareOnly());
  r.setViewArea(QSize(320, 400));
  r.render(units_[0].annexB, 0);
  EXPECT_EQ(r.takePicture().size(), QSize(320, 180));
  r.refresh();
  EXPECT_TRUE(r.takePicture().isNull()) << "nothing new to show";
  r.setViewArea(QSize(1280, 800));
  r.refresh();
  QRegion bands;
  const QImage again = r.takePicture(&bands);
  EXPECT_EQ(again.size(), QSize(640, 360)) << "never enlarged";
  EXPECT_EQ(bands, QRegion(0, 0, 640, 360));
  EXPECT_EQ(r.picturesDecoded(), 1u);
  const QColor want[4] = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 255)};
  for (int bar = 0; bar < 4; ++bar) EXPECT_TRUE(near(again.pixelColor(bar * 160 + 80, 180), want[bar], 24)) << bar;
}

// A hardware decoder that fails on the stream: after the one reset the failure asks for,
// the next key frame opens a software decoder, and the device is not tried again.
TEST_F(RendererPictures, AFailingHardwareDecoderGivesWayToSoftwareAfterOneReset) {
  int attached = 0;
  VurnRenderer::Options o;
  o.threads = 1;
  o.attachHardware = [&](AVCodecContext* c) {
    ++attached;
    // A device that offers no usable picture format, as a broken VAAPI driver does.
    c->get_format = [](AVCodecContext*, const AVPixelFormat*) { return AV_PIX_FMT_NONE; };
    return true;
  };
  VurnRenderer r(o);
  r.render(units_[0].annexB, 0);
  EXPECT_TRUE(r.requiresFlush());
  EXPECT_EQ(r.picturesDecoded(), 0u);
  EXPECT_EQ(attached, 1);

  r.reset();
  r.render(units_[0].annexB, 1);
  EXPECT_FALSE(r.requiresFlush());
  EXPECT_EQ(r.picturesDecoded(), 1u);
  EXPECT_FALSE(r.hardware());
  r.render(units_[1].annexB, 2);
  EXPECT_EQ(r.picturesDecoded(), 2u);
  r.reset();
  r.render(units_[0].annexB, 3);
  EXPECT_EQ(r.picturesDecoded(), 3u);
  EXPECT_EQ(attached, 1);
  EXPECT_FALSE(r.decoderError());
}

// A decoder that cannot be opened gives its reason once, and none once one opens.
TEST_F(RendererPictures, ADecoderThatCannotOpenSaysWhy) {
  VurnRenderer r(softwareOnly());
  std::vector<std::string> reasons;
  r.onDecoderError = [&](const std::string& why) { reasons.push_back(why); };
  const Bytes unusable{0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x01, 0, 0, 1, 0x65, 0x88};
  r.render(unusable, 0);
  r.render(unusable, 1);
  EXPECT_EQ(reasons, (std::vector<std::string>{"the stream's parameter sets are unusable"}));
  EXPECT_EQ(r.decoderError(), std::optional<std::string>("the stream's parameter sets are unusable"));
  EXPECT_FALSE(r.hasDecoder());
  r.render(units_[0].annexB, 2);
  EXPECT_TRUE(r.hasDecoder());
  EXPECT_FALSE(r.decoderError());
  EXPECT_EQ(r.picturesDecoded(), 1u);
}

// Every reset is counted, whichever thread makes it.
TEST(RendererLimits, ResetsAreCounted) {
  VurnRenderer r(softwareOnly());
  EXPECT_EQ(r.resets(), 0u);
  std::thread other([&] { r.reset(); });
  other.join();
  r.reset();
  EXPECT_EQ(r.resets(), 2u);
}

TEST(RendererLimits, GarbageNeverCrashesAndAResetClearsTheErrorFlag) {
  VurnRenderer r(softwareOnly());
  // A parameter set too short for a decoder configuration: retried, never opened.
  r.render(Bytes{0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x01, 0, 0, 1, 0x65, 0x88}, 0);
  EXPECT_FALSE(r.hasDecoder());
  Bytes noise{0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  for (int i = 0; i < 200; ++i) noise.push_back(static_cast<uint8_t>(i * 37 + 11));
  noise.insert(noise.end(), {0, 0, 1, 0x65, 0xFF, 0x00, 0x12});
  for (int i = 0; i < 3; ++i) r.render(noise, static_cast<uint64_t>(i));
  r.reset();
  EXPECT_FALSE(r.requiresFlush());
}
}  // namespace
