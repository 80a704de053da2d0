// Capture and encoding of a private Xvfb screen, checked by decoding the stream.
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "X11TestSupport.hpp"
#include "XvfbSuite.hpp"
#include "media/CaptureEncoder.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XShmScreenGrabber.hpp"

namespace {
using namespace std::chrono_literals;

// Runs the capture stream and the screen grabber against a private X server and judges them by
// decoded pictures or raw pixels. Encoded frames enter FrameLog through its callback and keep
// their order of arrival, so a test takes them by index and feeds them to one decoder in turn, as
// delta frames build on earlier ones. The tests draw over their own display connection and call
// XSync after moving a window or the pointer, so that the server has handled the change before the
// capture is questioned. The grabber test goes round the encoder and compares copies of pictures
// pixel by pixel.
struct Collected {
  std::vector<uint8_t> bytes;
  uint64_t ptsMs;
  bool key;
};

class FrameLog {
 public:
  StreamEncoder::EncodedCallback callback() {
    // The bytes are copied under the lock, so a frame stays readable after the callback has
    // returned. The lambda holds a bare this, so the log must outlive the encoder that calls it;
    // the tests declare the log first.
    return [this](std::span<const uint8_t> b, uint64_t pts, bool key) {
      std::lock_guard l(mutex_);
      frames_.push_back({{b.begin(), b.end()}, pts, key});
      cv_.notify_all();
    };
  }
  // Waits (bounded) until more than `count` frames arrived; returns frame `count`.
  std::optional<Collected> waitFor(size_t index, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mutex_);
    // The predicate also covers a frame that arrived before the call, which returns at once, and
    // wakeups for earlier frames. The frame is returned as a copy, since the vector may grow while
    // the test uses it.
    if (!cv_.wait_for(l, limit, [&] { return frames_.size() > index; })) return std::nullopt;
    return frames_[index];
  }
  size_t size() {
    std::lock_guard l(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Collected> frames_;
};

bool startsWithParameterSets(const std::vector<uint8_t>& b) {
  // An H.264 stream in Annex B form: after the start code 00 00 00 01 the low five bits give the
  // NAL unit type, 7 for a sequence parameter set, so 0x67 & 0x1F = 7 passes. Ten bytes are the
  // least that hold two start codes with their type bytes.
  if (b.size() < 10 || b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 1 || (b[4] & 0x1F) != 7) return false;
  // The next four-byte start code decides: it must lead a picture parameter set (type 8), or the
  // answer is false. The bound i + 4 keeps the type byte inside the buffer.
  for (size_t i = 5; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return (b[i + 4] & 0x1F) == 8;
  return false;
}

class X11CaptureTest : public XvfbSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // Comes before this process opens its own connection below.
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto p = X11MediaPlatform::open(server_->display());
    ASSERT_TRUE(p) << p.error();
    platform_ = *p;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the connection may still be null.
    if (display_) XCloseDisplay(display_);
  }

  Display* display_ = nullptr;
  std::shared_ptr<X11MediaPlatform> platform_;
};

TEST_F(X11CaptureTest, DisplayModelListsTheScreenMonitor) {
  auto content = platform_->shareableContent();
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->displays.size(), 1u);
  const auto& d = content->displays[0];
  EXPECT_NE(d.id, 0u);
  EXPECT_EQ(content->mainDisplayID, d.id);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.width, 1280);
  EXPECT_EQ(d.height, 720);
  EXPECT_EQ(platform_->shareableContent()->displays[0].id, d.id);  // stable
}

TEST_F(X11CaptureTest, StreamShowsThePatternAtItsPlaceAndSize) {
  TestWindow white(display_, 200, 150, 320, 180, 0xFFFFFF);
  TestWindow red(display_, 800, 400, 200, 100, 0xFF0000);
  auto content = platform_->shareableContent();
  ASSERT_TRUE(content);

  FrameLog log;
  // The cast is not checked at run time, so makeEncoder must really hand out a CaptureEncoder
  // here. The bitrate and frame rate at the end are read through this type.
  auto encoder = std::static_pointer_cast<CaptureEncoder>(platform_->makeEncoder(log.callback()));
  ASSERT_TRUE(encoder->start(content->displays[0], 1280, 720, false));
  auto first = log.waitFor(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  EXPECT_TRUE(startsWithParameterSets(first->bytes));

  H264TestDecoder decoder;
  auto picture = decoder.decode(first->bytes);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 1280);
  ASSERT_EQ(picture->height, 720);
  // Only the white window reaches this luma range: white is 235 in limited range, the red window
  // about 63 and the empty screen 16. The edges are inclusive, so the right one is 200 + 320 - 1 =
  // 519 and the bottom one 150 + 180 - 1 = 329.
  Box box = lumaBox(*picture, 200, 255);
  EXPECT_NEAR(box.left, 200, 2);
  EXPECT_NEAR(box.top, 150, 2);
  EXPECT_NEAR(box.right, 519, 2);
  EXPECT_NEAR(box.bottom, 329, 2);
  // Pure red in BT.709 limited range: Y about 63 (BT.601 would give 82), Cr near 240.
  EXPECT_NEAR(picture->luma(900, 450), 63, 6);
  EXPECT_GT(picture->cr(900, 450), 220);
  EXPECT_NEAR(picture->luma(50, 50), 16, 4);

  // A key frame on request, with the parameter sets in front again.
  // (a delta frame for a late change on screen may come first).
  size_t index = log.size();
  encoder->forceKeyframe();
  std::optional<Collected> forced;
  // Delta frames on the way are decoded as well, to keep the decoder's reference picture current.
  // After the loop, index is that of the key frame, and the search below goes on from the one
  // behind it.
  for (; index < 40; ++index) {
    forced = log.waitFor(index);
    ASSERT_TRUE(forced);
    ASSERT_TRUE(forced->key || decoder.decode(forced->bytes));
    if (forced->key) break;
  }
  ASSERT_TRUE(forced->key);
  EXPECT_TRUE(startsWithParameterSets(forced->bytes));
  ASSERT_TRUE(decoder.decode(forced->bytes));

  // A change on screen arrives as a delta frame without parameter sets.
  XMoveWindow(display_, white.window(), 600, 100);
  XSync(display_, False);
  std::optional<DecodedPicture> moved;
  // Several frames may pass before the window shows at its new place, so each one is decoded until
  // the bright box starts at exactly 600. A wait that runs out ends the loop through the
  // assertion.
  for (size_t i = index + 1; !moved || lumaBox(*moved, 200, 255).left != 600; ++i) {
    auto next = log.waitFor(i);
    ASSERT_TRUE(next) << "the moved window never showed";
    // A further key frame may come in between and does carry parameter sets, so only delta frames
    // are held to this.
    if (!next->key) {
      EXPECT_FALSE(startsWithParameterSets(next->bytes));
    }
    if (auto p = decoder.decode(next->bytes)) moved = std::move(p);
  }
  EXPECT_NEAR(lumaBox(*moved, 200, 255).top, 100, 2);

  // Half quality halves the base rate: 0.5 x 4,000,000 = 2,000,000.
  encoder->applyQuality(0.5, 30);
  EXPECT_EQ(encoder->currentBitrate(), 2'000'000);  // 1280x720: base 4 Mbit/s
  EXPECT_EQ(encoder->currentFrameRate(), 30);
  encoder->stop();
}

// The stream scaled at its start and resized while it runs (the capture stays): after
// each size a key frame at that size, the window in proportion.
TEST_F(X11CaptureTest, ScaledStreamKeepsPlaceAndSizeInProportionAcrossResizes) {
  TestWindow white(display_, 200, 150, 320, 180, 0xFFFFFF);
  auto content = platform_->shareableContent();
  FrameLog log;
  auto encoder = platform_->makeEncoder(log.callback());
  ASSERT_TRUE(encoder->start(content->displays[0], 640, 360, false));
  H264TestDecoder decoder;
  size_t index = 0;
  // The first 640 is the size given to start, so no resize is made while index is 0. Each later
  // round has index above 0, because the round before took at least one frame. The sizes shrink,
  // grow and return to the first one.
  for (const int width : {640, 320, 1280, 640}) {
    SCOPED_TRACE(width);
    // For a width of 320 the scale is 0.25, so the window is expected from 50 to 520 x 0.25 - 1 =
    // 129 across.
    const double scale = width / 1280.0;
    if (index > 0) ASSERT_TRUE(encoder->resize(width, width * 9 / 16));
    std::optional<DecodedPicture> picture;
    // Frames of the former size may still come after a resize. They are decoded to keep the stream
    // in order, and the loop runs on until a picture has the new width.
    for (; !picture || picture->width != width; ++index) {
      auto next = log.waitFor(index);
      ASSERT_TRUE(next) << "no picture " << width << " wide";
      auto p = decoder.decode(next->bytes);
      // The loop ends with the first picture of the wanted width, so this looks at just that one.
      if (p && p->width == width) EXPECT_TRUE(next->key) << "the first picture of a size is no key frame";
      if (p) picture = std::move(p);
    }
    EXPECT_EQ(picture->height, width * 9 / 16);
    Box box = lumaBox(*picture, 200, 255);
    EXPECT_NEAR(box.left, 200 * scale, 2);
    EXPECT_NEAR(box.top, 150 * scale, 2);
    EXPECT_NEAR(box.right, 520 * scale - 1, 2);
    EXPECT_NEAR(box.bottom, 330 * scale - 1, 2);
  }
  encoder->stop();
}

TEST_F(X11CaptureTest, CursorIsDrawnOnlyWhenAsked) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 1000, 600);
  XSync(display_, False);
  auto content = platform_->shareableContent();
  // Counts the bright pixels in the 40 x 40 square around the pointer at 1000,600. Without a frame
  // or a picture it returns -1, which fails both expectations below.
  auto brightNearPointer = [&](bool showsCursor) {
    FrameLog log;
    auto encoder = platform_->makeEncoder(log.callback());
    EXPECT_TRUE(encoder->start(content->displays[0], 1280, 720, showsCursor));
    auto first = log.waitFor(0);
    encoder->stop();
    if (!first) return -1;
    H264TestDecoder decoder;
    auto p = decoder.decode(first->bytes);
    if (!p) return -1;
    int bright = 0;
    for (int y = 580; y < 620; ++y)
      for (int x = 980; x < 1020; ++x) bright += p->luma(x, y) > 128;
    return bright;
  };
  EXPECT_EQ(brightNearPointer(false), 0);
  EXPECT_GT(brightNearPointer(true), 10);
}

// One picture of a grabber, copied (the grabber reuses its image).
struct Grabbed {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // A failed grab returns these defaults, so a test that asserts allChanged to be false stops
  // there instead of comparing an empty picture.
  bool allChanged = true;
  std::vector<PixelRect> changed;
};

Grabbed grabCopy(ScreenGrabber& grabber) {
  auto f = grabber.grab();
  EXPECT_TRUE(f) << f.error();
  Grabbed g;
  if (!f) return g;
  g.width = f->width;
  g.height = f->height;
  for (int y = 0; y < f->height; ++y) {
    // The stride is in bytes and may be larger than width x 4, so rows are copied one by one and
    // the copy has no padding between them.
    const auto* row = reinterpret_cast<const uint32_t*>(f->bgrx + static_cast<size_t>(y) * f->stride);
    g.pixels.insert(g.pixels.end(), row, row + f->width);
  }
  g.allChanged = f->allChanged;
  g.changed.assign(f->changed.begin(), f->changed.end());
  return g;
}

// Pixels that differ between two pictures and lie outside every reported rectangle.
int unreportedChanges(const Grabbed& before, const Grabbed& after) {
  int missed = 0;
  for (int y = 0; y < after.height; ++y)
    for (int x = 0; x < after.width; ++x) {
      const size_t i = static_cast<size_t>(y) * after.width + x;
      // The fourth byte of a pixel holds no colour and is masked out. One index serves both
      // pictures, so they must have the same size.
      if ((before.pixels[i] & 0xFFFFFF) == (after.pixels[i] & 0xFFFFFF)) continue;
      bool covered = false;
      // Rectangles are half open: x = 10 with a width of 50 covers 10 to 59. With an empty list
      // every difference counts as missed.
      for (const auto& r : after.changed)
        covered = covered || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      missed += !covered;
    }
  return missed;
}

int differingPixels(const Grabbed& a, const Grabbed& b) {
  // Pictures of different sizes give -1, which fails a check for 0 and keeps the loop inside both
  // vectors.
  if (a.width != b.width || a.height != b.height) return -1;
  int n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) n += (a.pixels[i] & 0xFFFFFF) != (b.pixels[i] & 0xFFFFFF);
  return n;
}

TEST_F(X11CaptureTest, GrabberReportsEveryChangedPixelInItsRectangles) {
  auto content = platform_->shareableContent();
  ASSERT_TRUE(content);
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 100, 100);
  XSync(display_, False);
  // The last argument puts the cursor into the picture, so a mere move of the pointer counts as a
  // change below.
  auto grabber = XShmScreenGrabber::open(server_->display(), content->displays[0], true);
  ASSERT_TRUE(grabber) << grabber.error();
  Grabbed last = grabCopy(**grabber);
  EXPECT_TRUE(last.allChanged);

  // Both windows appear after the first grab, so the rectangles of the first change must cover
  // them too, besides the box at its new place.
  TestWindow box(display_, 10, 10, 50, 30, 0x00FF00);
  TestWindow edge(display_, 1250, 700, 100, 100, 0x0000FF);  // partly off the screen
  const std::function<void()> changes[] = {
      [&] { XMoveWindow(display_, box.window(), 333, 211); },
      [&] {
        XSetWindowBackground(display_, edge.window(), 0xFFFF00);
        XClearWindow(display_, edge.window());
      },
      [&] { XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 641, 359); },  // the cursor only
      [&] {
        // Box and cursor both reach over the edge: 1241 + 50 = 1291 lies beyond 1280, and the
        // pointer sits on the last pixel. The reported rectangles must still end at the screen's
        // border.
        XMoveWindow(display_, box.window(), 1241, 3);
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 1279, 719);
      },
      [&] { XUnmapWindow(display_, box.window()); },
  };
  int step = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE("change " + std::to_string(step));
    change();
    XSync(display_, False);
    // As the capture loop does: look for damage first (half of the time), then grab.
    if (step++ % 2 == 0) {
      // Steps 0, 2 and 4 poll for at most 5 s and then grab in any case. Steps 1 and 3 grab
      // without looking, so a grab must pick up the damage by itself.
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!(*grabber)->changedSinceLastGrab() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    }
    Grabbed now = grabCopy(**grabber);
    ASSERT_FALSE(now.allChanged);
    EXPECT_FALSE(now.changed.empty());
    for (const auto& r : now.changed) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= now.width &&
                  r.y + r.height <= now.height)
          << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    EXPECT_EQ(unreportedChanges(last, now), 0);
    // Only the changed rows were fetched again, yet the picture is the screen as it is.
    auto fresh = XShmScreenGrabber::open(server_->display(), content->displays[0], true);
    ASSERT_TRUE(fresh);
    // A new grabber has no earlier picture to build on, so a row that the old one wrongly kept
    // shows up here as a difference.
    EXPECT_EQ(differingPixels(now, grabCopy(**fresh)), 0);
    last = std::move(now);
  }
  // A forced refresh takes all of it again and says so.
  (*grabber)->refreshAll();
  EXPECT_TRUE(grabCopy(**grabber).allChanged);

  // A narrowed region starts over with a change everywhere, then reports in its own
  // coordinates.
  ASSERT_TRUE((*grabber)->setRegion(300, 200, 400, 300));
  last = grabCopy(**grabber);
  EXPECT_TRUE(last.allChanged);
  // The last step unmapped the box, so it is mapped again and moved into the region, which spans
  // 300 to 699 across and 200 to 499 down.
  XMapRaised(display_, box.window());
  XMoveWindow(display_, box.window(), 350, 250);
  XSync(display_, False);
  Grabbed now = grabCopy(**grabber);
  ASSERT_FALSE(now.allChanged);
  EXPECT_EQ(unreportedChanges(last, now), 0);
  auto fresh = XShmScreenGrabber::open(server_->display(), content->displays[0], true);
  // The comparison needs the same region, otherwise the sizes differ and the result is -1.
  ASSERT_TRUE(fresh && (*fresh)->setRegion(300, 200, 400, 300));
  EXPECT_EQ(differingPixels(now, grabCopy(**fresh)), 0);
  bool sawBox = false;
  // The box at 350,250 lies at 50,50 within the region and ends at 100 across. A rectangle in
  // screen coordinates would start at 350 and fail the test.
  for (const auto& r : now.changed) sawBox = sawBox || (r.x <= 50 && r.y <= 50 && r.x + r.width >= 100);
  EXPECT_TRUE(sawBox);
}
}  // namespace
