// The magnifier capture on a private 1920x1080 Xvfb screen: tiles decoded and checked.
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <mutex>

#include "X11TestSupport.hpp"
#include "XvfbSuite.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "platform/x11/X11MediaPlatform.hpp"

namespace {
using namespace std::chrono_literals;

// Judges the magnifier by the JPEG tiles it delivers: their size, their colours and the moments at
// which they come. TileLog keeps the tiles in order of arrival and decodes one only when a test
// waits for its index, so counting stays cheap. The fixture covers the screen with a grey window
// and the tests lay coloured windows over it, so the colour expected at a point of a tile follows
// from the source square. To catch the effect of a change, a test takes the count first and then
// waits for the tile with that index.
struct Tile {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    // Three bytes per pixel in rows without padding, returned as 0xRRGGBB. There is no bounds
    // check, so x and y must lie inside the tile.
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};

bool near(uint32_t got, uint32_t want) {
  // JPEG is lossy, so each channel may be off by up to 24: for a wanted 0x80 (128) the values 104
  // to 152 pass.
  for (int shift : {16, 8, 0})
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 24)
      return false;
  return true;
}

class TileLog {
 public:
  LoupeSource::JPEGCallback callback() {
    return [this](std::span<const uint8_t> jpeg) {
      std::lock_guard l(mutex_);
      jpegs_.emplace_back(jpeg.begin(), jpeg.end());
      cv_.notify_all();
    };
  }
  size_t count() {
    std::lock_guard l(mutex_);
    return jpegs_.size();
  }
  // Decodes tile `index` once it arrived (bounded wait).
  std::optional<Tile> wait(size_t index, std::chrono::milliseconds limit = 10s) {
    std::vector<uint8_t> jpeg;
    {
      std::unique_lock l(mutex_);
      if (!cv_.wait_for(l, limit, [&] { return jpegs_.size() > index; })) return std::nullopt;
      // Copied under the lock and decoded after it is released, so that decoding does not hold up
      // the callback.
      jpeg = jpegs_[index];
    }
    tjhandle h = tjInitDecompress();
    Tile t;
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &t.width, &t.height, &subsampling, &colourspace) != 0) {
      tjDestroy(h);
      return std::nullopt;
    }
    EXPECT_EQ(subsampling, TJSAMP_420);
    t.rgb.resize(static_cast<size_t>(t.width) * t.height * 3);
    // A pitch of 0 means rows without padding, which is the layout that Tile::at counts on.
    const int rc = tjDecompress2(h, jpeg.data(), jpeg.size(), t.rgb.data(), t.width, 0, t.height, TJPF_RGB, 0);
    tjDestroy(h);
    if (rc != 0) return std::nullopt;
    return t;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> jpegs_;
};

class X11LoupeTest : public XvfbSuite<1920, 1080> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto p = X11MediaPlatform::open(server_->display());
    ASSERT_TRUE(p) << p.error();
    platform_ = *p;
    auto content = platform_->shareableContent();
    ASSERT_TRUE(content) << content.error();
    monitor_ = content->displays.at(0);
    background_ = std::make_unique<TestWindow>(display_, 0, 0, 1920, 1080, 0x808080);
  }
  void TearDown() override {
    // The window belongs to this connection, so it has to go first. Left to the fixture's
    // destructor it would outlive the connection.
    background_.reset();
    if (display_) XCloseDisplay(display_);
  }

  Display* display_ = nullptr;
  std::shared_ptr<X11MediaPlatform> platform_;
  CaptureDisplay monitor_;
  std::unique_ptr<TestWindow> background_;
  TileLog tiles_;
};

TEST_F(X11LoupeTest, TilesAre480SquareJpegsOfTheSourceRectangleWhateverItsSize) {
  TestWindow red(display_, 100, 100, 900, 900, 0xFF0000);
  TestWindow green(display_, 1200, 100, 100, 100, 0x00FF00);
  struct Row {
    LoupeRect rect;
    uint32_t colour;
  };
  // The squares are scaled down (900 to 480), scaled up (100 to 480, a factor of 4.8) and placed
  // at a fractional position.
  const Row rows[] = {{{100, 100, 900, 900}, 0xFF0000}, {{1200, 100, 100, 100}, 0x00FF00}, {{10.4, 0, 60, 60}, 0x808080}};
  size_t index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rect.width);
    auto loupe = platform_->makeLoupe(tiles_.callback());
    ASSERT_TRUE(loupe->start(monitor_, row.rect));
    auto tile = tiles_.wait(index);
    loupe->stop();
    // The log is shared by all rows. Counted after stop, this is the index of the next loupe's
    // first tile.
    index = tiles_.count();
    ASSERT_TRUE(tile) << "no tile";
    EXPECT_EQ(tile->width, 480);
    EXPECT_EQ(tile->height, 480);
    // Points close to the corners reveal a square that is slightly misplaced: at a factor of 4.8
    // two tile pixels are less than half a screen pixel, and grey begins right outside.
    for (auto [x, y] : {std::pair{2, 2}, {240, 240}, {477, 2}, {2, 477}, {477, 477}})
      EXPECT_TRUE(near(tile->at(x, y), row.colour)) << x << "," << y << ": " << std::hex << tile->at(x, y);
  }
}

TEST_F(X11LoupeTest, NewTilesOnlyForChangesInTheSquareAndAfterMoves) {
  auto loupe = platform_->makeLoupe(tiles_.callback());
  loupe->updateSourceRect({0, 0, 100, 100});  // before start: nothing
  ASSERT_TRUE(loupe->start(monitor_, {400, 400, 200, 200}));
  ASSERT_TRUE(tiles_.wait(0));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tiles_.count(), 1u) << "a still screen gives one tile only";

  { TestWindow outside(display_, 1000, 800, 100, 100, 0x0000FF); }  // drawn and gone outside the square
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tiles_.count(), 1u) << "changes outside the square give no tile";

  // The square at 400,400 is enlarged 2.4 times, so this window fills 120 to 359 of the tile both
  // ways: blue in the middle, grey at 10,10.
  TestWindow inside(display_, 450, 450, 100, 100, 0x0000FF);
  auto changed = tiles_.wait(1);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(near(changed->at(240, 240), 0x0000FF));
  EXPECT_TRUE(near(changed->at(10, 10), 0x808080));

  // A move shows the new place in the next tile, even on a still screen.
  TestWindow yellow(display_, 1500, 700, 300, 300, 0xFFFF00);
  // Yellow lies outside the present square. The pause lets any tile still on its way be counted,
  // so the next index belongs to the move.
  std::this_thread::sleep_for(200ms);
  const size_t before = tiles_.count();
  loupe->updateSourceRect({1550, 750, 200, 200});
  auto moved = tiles_.wait(before);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(near(moved->at(240, 240), 0xFFFF00));
  EXPECT_TRUE(near(moved->at(2, 2), 0xFFFF00));

  loupe->stop();
  const size_t stopped = tiles_.count();
  loupe->updateSourceRect({0, 0, 100, 100});  // after stop: nothing
  // Drawn inside the square followed last, where it would bring a new tile if the loupe were still
  // running.
  TestWindow late(display_, 1550, 750, 50, 50, 0x00FFFF);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tiles_.count(), stopped);
}

TEST_F(X11LoupeTest, AtMostFifteenTilesASecondWhileTheSquareKeepsChanging) {
  TestWindow mover(display_, 0, 0, 50, 50, 0xFFFFFF);
  auto loupe = platform_->makeLoupe(tiles_.callback());
  ASSERT_TRUE(loupe->start(monitor_, {0, 0, 400, 400}));
  ASSERT_TRUE(tiles_.wait(0));
  const size_t first = tiles_.count();
  const auto end = std::chrono::steady_clock::now() + 1s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // The remainders stay below 350 and the window is 50 wide, so it never leaves the 400 x 400
    // square and each move changes the tile.
    XMoveWindow(display_, mover.window(), (i * 7) % 350, (i * 3) % 350);
    XSync(display_, False);
    std::this_thread::sleep_for(2ms);
  }
  const size_t made = tiles_.count() - first;
  loupe->stop();
  EXPECT_GE(made, 5u);
  // Fifteen tiles for the second, and one more because the measured span need not line up with the
  // tile intervals.
  EXPECT_LE(made, 16u);
}
}  // namespace
