// Every libswscale conversion into memory of ours stays inside it, for every picture
// width: each destination (and each source the tests make) ends right before a page that
// cannot be touched, so a single byte written past it faults. libswscale's assembly
// writes whole vectors past the end of a line, which neither the sanitizers nor valgrind
// see; this is the only place such a write shows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <QImage>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "media/LoupeCapture.hpp"
#include "media/PictureMemory.hpp"
#include "viewer/VurnRenderer.hpp"

namespace {
// Memory whose last byte sits right before a PROT_NONE page.
class GuardedPages {
 public:
  static void* allocate(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (bytes + 63) / 64 * 64;
    const size_t usable = (rounded + page - 1) / page * page;
    void* base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* guard = static_cast<uint8_t*>(base) + usable;
    if (mprotect(guard, page, PROT_NONE) != 0) {
      munmap(base, usable + page);
      return nullptr;
    }
    void* p = guard - rounded;
    std::lock_guard lock(mutex());
    mappings()[p] = {base, usable + page};
    return p;
  }
  static void release(void* p) {
    std::pair<void*, size_t> m;
    {
      std::lock_guard lock(mutex());
      auto it = mappings().find(p);
      if (it == mappings().end()) return;
      m = it->second;
      mappings().erase(it);
    }
    munmap(m.first, m.second);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<void*, std::pair<void*, size_t>>& mappings() {
    static std::map<void*, std::pair<void*, size_t>> m;
    return m;
  }
};

// A buffer of exactly `bytes` that ends at a guard page, for the tests' own sources.
struct GuardedBuffer {
  explicit GuardedBuffer(size_t n) : bytes(n) {
    // Exactly n bytes before the guard (not rounded to 64): a source read past its
    // last pixel faults too.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mapped = (n + page - 1) / page * page + page;
    base = static_cast<uint8_t*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + mapped - page, page, PROT_NONE);
    data = base + mapped - page - n;
  }
  ~GuardedBuffer() { munmap(base, mapped); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  size_t bytes, mapped;
  uint8_t* base;
  uint8_t* data;
};

class PictureConversionGuard : public ::testing::Test {
 protected:
  void SetUp() override { PictureMemory::setAllocator({&GuardedPages::allocate, &GuardedPages::release}); }
  void TearDown() override { PictureMemory::setAllocator({}); }
};

// Every even width from 320 to 1200 and a few odd ones.
std::vector<int> widths(bool withOdd) {
  std::vector<int> out;
  for (int w = 320; w <= 1200; w += 2) out.push_back(w);
  if (withOdd)
    for (int w : {321, 553, 555, 639, 1023, 1199}) out.push_back(w);
  return out;
}

// A BGRX picture of `w` × `h`, tightly packed, in as many bytes as a captured picture is
// held in and ending at a guard page: left half one colour, right half another, so a
// conversion that loses or shifts columns shows.
struct TwoColourSource {
  static constexpr uint8_t kLeft[3] = {200, 40, 30};   // B, G, R
  static constexpr uint8_t kRight[3] = {20, 180, 90};  // B, G, R
  TwoColourSource(int w, int h) : width(w), height(h), stride(w * 4), buffer(PictureMemory::size(w * 4, h)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = buffer.data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
        const uint8_t* c = x < w / 2 ? kLeft : kRight;
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
        p[3] = 0xFF;
      }
  }
  int width, height, stride;
  GuardedBuffer buffer;
};

// BT.709 limited-range luma of a BGR colour, as the host's converter writes it.
int luma709(const uint8_t bgr[3]) {
  return static_cast<int>(std::lround(16 + 219 * (0.2126 * bgr[2] + 0.7152 * bgr[1] + 0.0722 * bgr[0]) / 255.0));
}

// The conversion the viewer's picture took before its lines were padded: a destination
// of exactly width × height × 4 bytes, for every width in turn.
void convertIntoTightDestinations() {
  for (int w : widths(false)) {
    const int h = 8;
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 64);
    for (int p = 0; p < 3; ++p) std::memset(f->data[p], 128, static_cast<size_t>(f->linesize[p]) * (p ? h / 2 : h));
    SwsContext* c =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    GuardedBuffer out(static_cast<size_t>(w) * 4 * h);
    uint8_t* dst[4] = {out.data, nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 4, 0, 0, 0};
    sws_scale(c, f->data, f->linesize, 0, h, dst, dstStride);
    sws_freeContext(c);
    av_frame_free(&f);
  }
}

// On this machine's libswscale that faults for some widths, which shows that the tables
// below would catch such a write.
TEST(PictureConversionGuardCanary, ATightDestinationFaultsForSomeWidth) {
  EXPECT_DEATH(convertIntoTightDestinations(), "");
}

// The viewer: H.264 pictures of every width decoded and converted for the window, at
// their own size and scaled down to two thirds of it.
TEST_F(PictureConversionGuard, TheViewersPictureOfEveryWidth) {
  for (int w : widths(false)) {
    SCOPED_TRACE("width " + std::to_string(w));
    const int h = 16;
    auto encoder = H264Encoder::create(w, h);
    ASSERT_TRUE(encoder) << encoder.error();
    // Left half dark grey, right half light grey (luma only: no chroma rounding).
    I420Buffer picture(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) picture.planes[0][y * picture.strides[0] + x] = x < w / 2 ? 60 : 200;
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y) std::memset(picture.planes[p] + y * picture.strides[p], 128, (w + 1) / 2);
    auto unit = (*encoder)->encode(picture, 0, true);
    ASSERT_TRUE(unit && *unit);
    for (const QSize area : {QSize(), QSize(w * 2 / 3, h)}) {
      VurnRenderer renderer(VurnRenderer::Options{.allowHardware = false, .threads = 1, .attachHardware = {}});
      renderer.setViewArea(area);
      renderer.render((*unit)->annexB, 0);
      const QImage shown = renderer.takePicture();
      ASSERT_FALSE(shown.isNull());
      const int sw = shown.width(), sh = shown.height();
      ASSERT_EQ(sw, area.isEmpty() ? w : w * 2 / 3);
      const int left = qGray(shown.pixel(sw / 4, sh / 2)), right = qGray(shown.pixel(sw - 1, sh - 1));
      EXPECT_NEAR(left, (60 - 16) * 255 / 219, 12);
      EXPECT_NEAR(right, (200 - 16) * 255 / 219, 12);
    }
  }
}

// The host: captured pictures converted for the encoder, whole, in changed cells, and
// scaled down for a lower quality.
TEST_F(PictureConversionGuard, TheHostsConversionForTheEncoderOfEveryWidth) {
  for (int w : widths(true)) {
    SCOPED_TRACE("width " + std::to_string(w));
    const int h = 32;
    TwoColourSource source(w, h);
    const int wantLeft = luma709(TwoColourSource::kLeft), wantRight = luma709(TwoColourSource::kRight);

    I420Converter whole(w, h, w, h);
    ASSERT_TRUE(whole.valid());
    I420Buffer out(w, h);
    ASSERT_TRUE(whole.convert(source.buffer.data, source.stride, out));
    EXPECT_NEAR(out.planes[0][w / 4], wantLeft, 2);
    EXPECT_NEAR(out.planes[0][static_cast<size_t>(h - 1) * out.strides[0] + w - 1], wantRight, 2);

    // A change in the last cells of the last row: converted in parts.
    whole.sourceChanged(std::vector<PixelRect>{{w - 3, h - 3, 3, 3}});
    ASSERT_TRUE(whole.update(source.buffer.data, source.stride, out));
    EXPECT_NEAR(out.planes[0][static_cast<size_t>(h - 1) * out.strides[0] + w - 1], wantRight, 2);

    const int ow = (w * 2 / 3) & ~1, oh = (h * 2 / 3) & ~1;
    I420Converter scaled(w, h, ow, oh);
    I420Buffer small(ow, oh);
    ASSERT_TRUE(scaled.convert(source.buffer.data, source.stride, small));
    EXPECT_NEAR(small.planes[0][static_cast<size_t>(oh - 1) * small.strides[0] + ow - 1], wantRight, 3);
  }
}

// The host's magnifier: a crop of every width scaled into tiles of every size.
TEST_F(PictureConversionGuard, TheMagnifiersTilesOfEverySize) {
  tjhandle decompressor = tjInitDecompress();
  for (int w : widths(true)) {
    SCOPED_TRACE("width " + std::to_string(w));
    TwoColourSource source(w, 24);
    TileEncoder tile(w, 90);
    ScreenGrabber::Frame frame;
    frame.bgrx = source.buffer.data;
    frame.stride = source.stride;
    frame.width = source.width;
    frame.height = source.height;
    const auto jpeg = tile.encode(frame);
    ASSERT_FALSE(jpeg.empty());
    int jw = 0, jh = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(decompressor, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &space), 0);
    ASSERT_EQ(jw, w);
    std::vector<uint8_t> rgb(static_cast<size_t>(jw) * jh * 3);
    ASSERT_EQ(tjDecompress2(decompressor, jpeg.data(), jpeg.size(), rgb.data(), jw, 0, jh, TJPF_RGB, 0), 0);
    // The halves' colours (R, G, B against B, G, R), away from where they meet.
    for (const auto& [x, want] : {std::pair{jw / 8, TwoColourSource::kLeft}, std::pair{jw * 7 / 8, TwoColourSource::kRight}}) {
      const uint8_t* p = rgb.data() + (static_cast<size_t>(jh - 2) * jw + x) * 3;
      EXPECT_NEAR(p[0], want[2], 16) << "at x " << x;
      EXPECT_NEAR(p[1], want[1], 16) << "at x " << x;
      EXPECT_NEAR(p[2], want[0], 16) << "at x " << x;
    }
  }
  tjDestroy(decompressor);
}
}  // namespace
