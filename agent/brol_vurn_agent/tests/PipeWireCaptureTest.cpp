// Capture of a GNOME Wayland desktop through mutter's screen cast and PipeWire, in a
// headless GNOME session this test joins: pictures and what they report changed. The
// screen's content comes from an X client of the session's Xwayland: a striped background
// over the whole monitor and small squares that change colour.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "JoinedGnomeSession.hpp"
#include "media/I420Converter.hpp"
#include "platform/MutterSession.hpp"
#include "platform/PipeWireScreenGrabber.hpp"
#include "platform/X11DisplayModel.hpp"
// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>

namespace {
using namespace std::chrono_literals;
constexpr int kW = 1280, kH = 720;

// The Xwayland client drawing the screen.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    initX11();
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window root = DefaultRootWindow(d_);
    Window background = XCreateWindow(d_, root, 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect, &attrs);
    Pixmap stripes = XCreatePixmap(d_, background, kW, kH, DefaultDepth(d_, DefaultScreen(d_)));
    GC gc = XCreateGC(d_, stripes, 0, nullptr);
    for (int x = 0; x < kW; x += 40) {
      XSetForeground(d_, gc, 0x203040u + static_cast<unsigned>(x) * 0x010203u % 0xC0C0C0u);
      XFillRectangle(d_, stripes, gc, x, 0, 40, kH);
    }
    XSetWindowBackgroundPixmap(d_, background, stripes);
    XFreeGC(d_, gc);
    XFreePixmap(d_, stripes);
    XMapRaised(d_, background);
    XSync(d_, False);
  }
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // A square of `side` at (x, y) in `rgb`, above the background.
  Window square(int x, int y, int side, uint32_t rgb) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    Window w = XCreateWindow(d_, DefaultRootWindow(d_), x, y, side, side, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d_, w);
    XSync(d_, False);
    return w;
  }
  void paint(Window w, uint32_t rgb) {
    XSetWindowBackground(d_, w, rgb);
    XClearWindow(d_, w);
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
};

uint32_t rgbAt(const ScreenGrabber::Frame& f, int x, int y) {
  const uint8_t* p = f.bgrx + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// The picture's colours (BGR of each pixel, without the fourth byte).
std::vector<uint8_t> colours(const ScreenGrabber::Frame& f) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(f.width) * f.height * 3);
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      const uint8_t* p = f.bgrx + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
      out.insert(out.end(), p, p + 3);
    }
  return out;
}

std::vector<uint8_t> planes(const I420Buffer& b) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 3; ++i) {
    const int w = i ? (b.width + 1) / 2 : b.width, h = i ? (b.height + 1) / 2 : b.height;
    for (int y = 0; y < h; ++y) out.insert(out.end(), b.planes[i] + y * b.strides[i], b.planes[i] + y * b.strides[i] + w);
  }
  return out;
}

bool covers(const std::vector<PixelRect>& rects, int x, int y) {
  for (const auto& r : rects)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

class PipeWireCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = JoinedGnomeSession::start(kW, kH);
    if (!session) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + session.error());
    session_ = std::move(*session);
    painter_ = std::make_unique<Painter>(session_->gnome().x11Display());
    ASSERT_TRUE(painter_->ok()) << "Xwayland cannot be reached";
    auto displays = mutterDisplays();
    ASSERT_TRUE(displays && !displays->displays.empty()) << (displays ? "no monitor" : displays.error());
    monitor_ = displays->displays.front();
    ASSERT_EQ(monitor_.width, kW);
  }
  void TearDown() override {
    painter_.reset();
    session_.reset();
  }
  std::unique_ptr<PipeWireScreenGrabber> grabber() {
    auto session = MutterSession::open(monitor_.name, false);
    EXPECT_TRUE(session) << session.error();
    if (!session) return nullptr;
    auto g = PipeWireScreenGrabber::open(std::move(*session), monitor_);
    EXPECT_TRUE(g) << g.error();
    return g ? std::move(*g) : nullptr;
  }
  // Grabs until the pixel at (x, y) shows `rgb` (within 10 s); what the grabs reported
  // changed on the way is added to `changed` and `allChanged`.
  std::optional<ScreenGrabber::Frame> waitFor(ScreenGrabber& g, int x, int y, uint32_t rgb,
                                              std::vector<PixelRect>* changed = nullptr, bool* allChanged = nullptr) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (g.changedSinceLastGrab()) {
        auto f = g.grab();
        if (!f) return std::nullopt;
        if (allChanged) *allChanged = *allChanged || f->allChanged;
        if (changed) changed->insert(changed->end(), f->changed.begin(), f->changed.end());
        if (rgbAt(*f, x, y) == rgb) return *f;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<JoinedGnomeSession> session_;
  std::unique_ptr<Painter> painter_;
  CaptureDisplay monitor_;
};

// A small square changing colour, again and again, at places around the screen: each
// picture reports a small area that holds the square, its colours equal those of a new
// grabber's first picture (taken whole), and the region converter fed with what the
// grabber reported gives the same picture as a conversion of the whole screen.
TEST_F(PipeWireCapture, ReportsTheChangedRectangleAndEqualsAWholePicture) {
  struct Case {
    int x, y, side;
    uint32_t rgb;
  };
  const Case cases[] = {{600, 300, 48, 0xFF0000}, {0, 0, 32, 0x00FF00}, {kW - 40, kH - 24, 24, 0x0000FF},
                        {600, 300, 48, 0xFFFF00}, {301, 77, 17, 0xFFFFFF}};
  auto g = grabber();
  ASSERT_TRUE(g);
  std::vector<Window> squares;
  I420Converter converter(kW, kH, kW, kH);
  I420Buffer fedByReports(kW, kH);
  {
    auto first = g->grab();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->allChanged);
    converter.sourceChangedEverywhere();
    converter.update(first->bgrx, first->stride, fedByReports);
  }
  Window at600 = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << std::hex << c.rgb);
    Window w = 0;
    if (c.x == 600 && at600) {
      w = at600;
      painter_->paint(w, c.rgb);
    } else {
      w = painter_->square(c.x, c.y, c.side, c.rgb);
      if (c.x == 600) at600 = w;
    }
    std::vector<PixelRect> changed;
    bool all = false;
    const int cx = c.x + c.side / 2, cy = c.y + c.side / 2;
    auto f = waitFor(*g, cx, cy, c.rgb, &changed, &all);
    ASSERT_TRUE(f) << "the square never showed";
    // The screen settles: later frames (if any) are taken too.
    std::this_thread::sleep_for(300ms);
    if (g->changedSinceLastGrab()) {
      auto later = g->grab();
      ASSERT_TRUE(later);
      f = *later;
      all = all || f->allChanged;
      changed.insert(changed.end(), f->changed.begin(), f->changed.end());
    }
    EXPECT_FALSE(all) << "a small change counted as everywhere";
    EXPECT_TRUE(covers(changed, c.x, c.y) && covers(changed, c.x + c.side - 1, c.y + c.side - 1));
    double area = 0;
    for (const auto& r : changed) area += double(r.width) * r.height;
    EXPECT_LT(area, 0.05 * kW * kH) << "the reported change is larger than the square by far";
    converter.sourceChanged(changed);
    converter.update(f->bgrx, f->stride, fedByReports);
    const auto grabbed = colours(*f);

    auto fresh = grabber();
    ASSERT_TRUE(fresh);
    auto whole = waitFor(*fresh, cx, cy, c.rgb);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(grabbed == colours(*whole)) << "the picture differs from one taken whole";
    I420Converter full(kW, kH, kW, kH);
    I420Buffer wholeConverted(kW, kH);
    full.convert(whole->bgrx, whole->stride, wholeConverted);
    EXPECT_TRUE(planes(fedByReports) == planes(wholeConverted)) << "the converted picture differs";
  }

  // No new frame: the same picture, changed nowhere; a refresh: the same picture,
  // changed everywhere.
  std::this_thread::sleep_for(300ms);
  while (g->changedSinceLastGrab()) ASSERT_TRUE(g->grab());
  auto before = g->grab();
  ASSERT_TRUE(before);
  const auto picture = colours(*before);
  auto again = g->grab();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->allChanged);
  EXPECT_TRUE(again->changed.empty());
  EXPECT_TRUE(colours(*again) == picture);
  g->refreshAll();
  auto refreshed = g->grab();
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(refreshed->allChanged);
  EXPECT_TRUE(colours(*refreshed) == picture);
}
}  // namespace
