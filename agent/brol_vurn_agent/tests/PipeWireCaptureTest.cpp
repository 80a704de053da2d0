// Capture of a GNOME Wayland desktop through mutter's screen cast and PipeWire, in a
// headless GNOME session this test joins: pictures and what they report changed. The
// screen's content comes from an X client of the session's Xwayland: a striped background
// over the whole monitor and small squares that change colour. The compositor's damage
// reports, the pixel orders and the end of a stream are followed from a PipeWire source of
// the test's own (the session's mutter may send no damage and offers one order). The
// session bus shows whether the compositor's offer is watched or asked for.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "JoinedGnomeSession.hpp"
#include "media/I420Converter.hpp"
#include "media/SessionController.hpp"
#include "platform/DesktopSession.hpp"
#include "platform/wayland/mutter/MutterInput.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/pipewire/PipeWireThread.hpp"
#include "platform/x11/X11DisplayModel.hpp"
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
    auto g = PipeWireScreenGrabber::open(MutterSession::streamOf(std::move(*session)), monitor_);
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

// A PipeWire video source of the test's own that sends the frames it is given with the
// damage rectangles it is given, as a compositor that reports damage does. Its frames are
// in `format`; with `fastRates`, it offers a choice of rates up to 1000 frames a second,
// the fastest first, and keeps the rate agreed on.
class DamagingSource {
 public:
  static constexpr int kW = 256, kH = 128;
  explicit DamagingSource(spa_video_format format = SPA_VIDEO_FORMAT_BGRx, bool fastRates = false) {
    if (pw_.start("test-source")) {
      pw_.stream = pw_stream_new(pw_.core, "test source",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "bv-test-source", nullptr));
      static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = &DamagingSource::onParam;
        e.process = &DamagingSource::onProcess;
        return e;
      }();
      pw_stream_add_listener(pw_.stream, &listener_, &events, this);
      uint8_t buffer[512];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_rectangle size{kW, kH};
      spa_fraction rate{0, 1}, fastest{1000, 1}, sixty{60, 1}, thirty{30, 1};
      const spa_pod* params[1] = {static_cast<const spa_pod*>(
          fastRates ? spa_pod_builder_add_object(
                          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                          SPA_FORMAT_VIDEO_framerate,
                          SPA_POD_CHOICE_ENUM_Fraction(4, &fastest, &fastest, &sixty, &thirty))
                    : spa_pod_builder_add_object(
                          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format, SPA_POD_Id(format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
      pw_stream_connect(pw_.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                        params, 1);
      pw_thread_loop_unlock(pw_.loop);
    }
  }
  // The node's id once it is ready (0 until then).
  uint32_t node() {
    if (!pw_.stream) return 0;
    pw_thread_loop_lock(pw_.loop);
    const uint32_t id = pw_stream_get_node_id(pw_.stream);
    pw_thread_loop_unlock(pw_.loop);
    return id == SPA_ID_INVALID ? 0 : id;
  }
  // Sends `pixels` (BGRx, kW x kH) as the next frame with `damage` (empty: no damage
  // metadata filled in); true once a buffer took it.
  bool send(const std::vector<uint8_t>& pixels, const std::vector<PixelRect>& damage) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        pixels_ = pixels;
        damage_ = damage;
        pending_ = true;
        sent_ = false;
      }
      pw_thread_loop_lock(pw_.loop);
      pw_stream_trigger_process(pw_.stream);
      pw_thread_loop_unlock(pw_.loop);
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(mutex_);
        if (sent_) break;
      }
      if (std::lock_guard lock(mutex_); !sent_) continue;
      // The buffer queued reaches the consumer with the graph's next cycle.
      pw_thread_loop_lock(pw_.loop);
      pw_stream_trigger_process(pw_.stream);
      pw_thread_loop_unlock(pw_.loop);
      return true;
    }
    return false;
  }

  // The rate agreed on with the consumer (0/0 before).
  spa_fraction agreedRate() {
    std::lock_guard lock(mutex_);
    return agreedRate_;
  }
  // Ends the stream: its node goes.
  void end() {
    pw_thread_loop_lock(pw_.loop);
    pw_stream_disconnect(pw_.stream);
    pw_thread_loop_unlock(pw_.loop);
  }

 private:
  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<DamagingSource*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) >= 0) {
      std::lock_guard lock(self->mutex_);
      self->agreedRate_ = info.framerate;
    }
    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    constexpr int kRegion = sizeof(spa_meta_region);
    const spa_pod* params[2] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_Int(4),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kW * kH * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kW * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(kRegion * 16, kRegion, kRegion * 16)))};
    pw_stream_update_params(self->pw_.stream, params, 2);
  }
  static void onProcess(void* data) {
    auto* self = static_cast<DamagingSource*>(data);
    std::lock_guard lock(self->mutex_);
    if (!self->pending_) return;
    pw_buffer* b = pw_stream_dequeue_buffer(self->pw_.stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.maxsize >= self->pixels_.size()) {
      std::memcpy(d.data, self->pixels_.data(), self->pixels_.size());
      d.chunk->offset = 0;
      d.chunk->size = static_cast<uint32_t>(self->pixels_.size());
      d.chunk->stride = kW * 4;
      d.chunk->flags = 0;
      if (auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage)) {
        self->damageMeta_ = true;
        auto* r = static_cast<spa_meta_region*>(meta->data);
        const size_t room = meta->size / sizeof(spa_meta_region);
        size_t i = 0;
        for (; i < self->damage_.size() && i + 1 < room; ++i) {
          const PixelRect& p = self->damage_[i];
          r[i].region = SPA_REGION(p.x, p.y, static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height));
        }
        if (i < room) r[i].region = SPA_REGION(0, 0, 0, 0);
      }
      self->pending_ = false;
      self->sent_ = true;
    }
    pw_stream_queue_buffer(self->pw_.stream, b);
  }

  spa_hook listener_{};
  std::mutex mutex_;
  std::vector<uint8_t> pixels_;
  std::vector<PixelRect> damage_;
  bool pending_ = false, sent_ = false;
  spa_fraction agreedRate_{0, 0};

 public:
  bool damageMeta_ = false;  // whether the buffers carry damage metadata

 private:
  // Last: stopped and torn down first, before the members its callbacks use.
  PipeWireThread pw_;
};

void fill(std::vector<uint8_t>& pixels, const PixelRect& r, uint8_t value) {
  for (int y = r.y; y < r.y + r.height; ++y)
    std::memset(pixels.data() + (static_cast<size_t>(y) * DamagingSource::kW + r.x) * 4, value,
                static_cast<size_t>(r.width) * 4);
}

// A source that reports damage: each picture reports the damage of the frames since the
// picture before, only the damaged parts are taken out of the stream's buffers (a change
// the source did not report stays unseen), and the pictures equal the frames even though
// the grabber's two pictures take turns and skip frames.
// A grabber of the source's node, opened while the source sends `frame` (whole).
std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> grabberOf(DamagingSource& source,
                                                                             const std::vector<uint8_t>& frame) {
  uint32_t node = 0;
  for (int i = 0; i < 200 && !(node = source.node()); ++i) std::this_thread::sleep_for(10ms);
  if (node == 0) return std::unexpected(std::string("the test source has no node"));
  constexpr int W = DamagingSource::kW, H = DamagingSource::kH;
  std::optional<std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string>> g;
  std::thread opener([&] { g = PipeWireScreenGrabber::openNode(node, CaptureDisplay{0, "test", 0, 0, W, H}); });
  // Frames until the grabber has the first.
  for (int i = 0; i < 100 && !g; ++i) {
    source.send(frame, {{0, 0, W, H}});
    std::this_thread::sleep_for(20ms);
  }
  opener.join();
  if (!g) return std::unexpected(std::string("no grabber"));
  return std::move(*g);
}

TEST_F(PipeWireCapture, FollowsTheSourcesDamageReports) {
  DamagingSource source;
  constexpr int W = DamagingSource::kW, H = DamagingSource::kH;
  std::vector<uint8_t> frame(size_t{W} * H * 4, 0x40);
  auto g = grabberOf(source, frame);
  ASSERT_TRUE(g) << g.error();
  auto& grabber = *g;
  ASSERT_TRUE(source.damageMeta_) << "the buffers carry no damage metadata";
  // A frame sent is in the grabber once the graph's cycle ran; a moment is ample.
  auto settle = [] { std::this_thread::sleep_for(200ms); };
  auto first = grabber->grab();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->allChanged);
  settle();
  while (grabber->changedSinceLastGrab()) ASSERT_TRUE(grabber->grab());

  auto picture = [&](const ScreenGrabber::Frame& f) {
    std::vector<uint8_t> out;
    for (int y = 0; y < f.height; ++y)
      out.insert(out.end(), f.bgrx + static_cast<size_t>(y) * f.stride, f.bgrx + static_cast<size_t>(y) * f.stride + f.width * 4);
    return out;
  };
  struct Step {
    std::vector<std::vector<PixelRect>> frames;  // the damage of each frame sent before the grab
  };
  const Step steps[] = {{{{{10, 10, 20, 8}}}},
                        {{{{100, 50, 30, 30}}, {{0, 0, 4, 4}, {250, 120, 6, 8}}}},
                        {{{{10, 10, 20, 8}}, {{40, 60, 10, 10}}, {{200, 0, 56, 128}}}},
                        {{{{5, 100, 64, 28}}}}};
  uint8_t value = 0x50;
  for (const Step& step : steps) {
    std::vector<PixelRect> reported;
    for (const auto& damage : step.frames) {
      for (const PixelRect& r : damage) fill(frame, r, value += 0x11);
      ASSERT_TRUE(source.send(frame, damage));
      settle();
    }
    auto f = grabber->grab();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->allChanged);
    for (const auto& damage : step.frames)
      for (const PixelRect& r : damage) EXPECT_TRUE(covers({f->changed.begin(), f->changed.end()}, r.x, r.y));
    EXPECT_TRUE(picture(*f) == frame) << "the picture differs from the frame sent";
  }
  // A change the source did not report stays unseen: only damage is copied.
  const PixelRect told{0, 0, 8, 8}, untold{120, 60, 8, 8};
  fill(frame, told, 0xEE);
  std::vector<uint8_t> seen = frame;
  fill(frame, untold, 0xEE);
  ASSERT_TRUE(source.send(frame, {told}));
  settle();
  auto f = grabber->grab();
  ASSERT_TRUE(f);
  EXPECT_TRUE(picture(*f) == seen);
}

// Each 32-bit RGB order a portal may offer is taken, and the pictures hold the same
// colours in BGRx; the rate asked for is the encoder's, not the fastest the source offers.
TEST_F(PipeWireCapture, TakesEachRgbOrderAtTheEncodersRate) {
  struct Order {
    spa_video_format format;
    const char* name;
    int b, g, r;  // where each colour lies in the source's pixels
  };
  const Order orders[] = {{SPA_VIDEO_FORMAT_BGRx, "BGRx", 0, 1, 2}, {SPA_VIDEO_FORMAT_BGRA, "BGRA", 0, 1, 2},
                          {SPA_VIDEO_FORMAT_RGBx, "RGBx", 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBA, "RGBA", 2, 1, 0},
                          {SPA_VIDEO_FORMAT_xBGR, "xBGR", 1, 2, 3}, {SPA_VIDEO_FORMAT_xRGB, "xRGB", 3, 2, 1}};
  constexpr int W = DamagingSource::kW, H = DamagingSource::kH;
  auto colourAt = [](int x, int y) {
    return uint32_t(x & 0xFF) << 16 | uint32_t((y * 2) & 0xFF) << 8 | uint32_t((x + 3 * y) & 0xFF);
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    DamagingSource source(o.format, /*fastRates=*/true);
    std::vector<uint8_t> frame(size_t{W} * H * 4, 0x7F);  // the fourth byte: neither 0 nor 0xFF
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* p = frame.data() + (static_cast<size_t>(y) * W + x) * 4;
        const uint32_t rgb = colourAt(x, y);
        p[o.r] = uint8_t(rgb >> 16), p[o.g] = uint8_t(rgb >> 8), p[o.b] = uint8_t(rgb);
      }
    auto g = grabberOf(source, frame);
    ASSERT_TRUE(g) << g.error();
    auto f = (*g)->grab();
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->width, W);
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) wrong += rgbAt(*f, x, y) != colourAt(x, y);
    EXPECT_EQ(wrong, 0) << "pixels of another colour; at 10,20: " << std::hex << rgbAt(*f, 10, 20) << " for "
                        << colourAt(10, 20);
    const spa_fraction rate = source.agreedRate();
    EXPECT_EQ(rate.num, 60u) << rate.num << "/" << rate.denom;
    EXPECT_EQ(rate.denom, 1u);
  }
}

// The source's node goes while the grabber watches it: the grabber ends at once (within
// the next grab) instead of handing out its last picture again, and says that the stream
// was ended by its owner rather than failing.
TEST_F(PipeWireCapture, EndsWhenTheNodeGoes) {
  DamagingSource source;
  std::vector<uint8_t> frame(size_t{DamagingSource::kW} * DamagingSource::kH * 4, 0x40);
  auto g = grabberOf(source, frame);
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE((*g)->grab());
  EXPECT_FALSE((*g)->endedByDesktop());
  source.end();
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = !(*g)->grab().has_value();
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << "the grabber still hands out the picture of a node that went";
  EXPECT_TRUE((*g)->changedSinceLastGrab());
  EXPECT_TRUE((*g)->endedByDesktop());
}

// A second reader of a running stream (the magnifier's) reads its region of each newest
// frame, whether or not the stream's grabber took that frame yet, goes on after that
// grabber is gone, and ends with the stream; no second stream is opened for it.
TEST_F(PipeWireCapture, ASecondReaderSharesTheStream) {
  DamagingSource source;
  constexpr int W = DamagingSource::kW, H = DamagingSource::kH;
  std::vector<uint8_t> frame(size_t{W} * H * 4, 0x40);
  auto g = grabberOf(source, frame);
  ASSERT_TRUE(g) << g.error();
  auto readers = (*g)->readers();
  auto reader = readers();
  ASSERT_TRUE(reader);
  const PixelRect square{100, 40, 32, 16};
  ASSERT_TRUE(reader->setRegion(square.x, square.y, square.width, square.height));
  auto waitShowing = [&](uint8_t value) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (reader->changedSinceLastGrab()) {
        auto f = reader->grab();
        if (!f) return false;
        if (f->width == square.width && f->height == square.height && f->bgrx[0] == value &&
            f->bgrx[static_cast<size_t>(f->height - 1) * f->stride + (f->width - 1) * 4] == value)
          return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(waitShowing(0x40));
  // A frame the stream's grabber has not taken, then one it took.
  fill(frame, square, 0x90);
  ASSERT_TRUE(source.send(frame, {square}));
  EXPECT_TRUE(waitShowing(0x90)) << "the reader misses a frame not yet taken by the stream's grabber";
  fill(frame, square, 0xA0);
  ASSERT_TRUE(source.send(frame, {square}));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*g)->grab());
  EXPECT_TRUE(waitShowing(0xA0)) << "the reader misses a frame the stream's grabber took";
  // The stream's grabber gone: the reader keeps the stream.
  g->reset();
  EXPECT_FALSE(readers()) << "a reader of a grabber that is gone";
  fill(frame, square, 0xB0);
  ASSERT_TRUE(source.send(frame, {square}));
  EXPECT_TRUE(waitShowing(0xB0));
  source.end();
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = reader->changedSinceLastGrab() && !reader->grab().has_value();
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the reader outlives the stream";
}

// dbus-monitor on the session bus, writing the calls of `member` that it sees to a file.
class BusMonitor {
 public:
  explicit BusMonitor(const std::string& member) : member_(member) {
    char path[] = "/tmp/bv-monitor-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    file_ = path;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string rule = "type='method_call',member='" + member + "'";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      execlp("dbus-monitor", "dbus-monitor", "--address", address ? address : "", rule.c_str(), nullptr);
      _exit(127);
    }
    close(fd);
  }
  ~BusMonitor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!file_.empty()) unlink(file_.c_str());
  }
  // Whether it sees calls yet: a call of its member made for it comes within 10 s.
  bool watching() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen("bv.monitor.Probe") == 0 && std::chrono::steady_clock::now() < until) {
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "bv.monitor.Probe", member_.c_str(),
                         nullptr, nullptr, "");
      std::this_thread::sleep_for(100ms);
    }
    sd_bus_flush_close_unref(bus);
    return seen("bv.monitor.Probe") > 0;
  }
  // What was seen, as dbus-monitor writes it.
  std::string text() const {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // How many times `text` occurs in what was seen.
  size_t seen(const std::string& text) const {
    const std::string all = this->text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::string member_;
  pid_t pid_ = -1;
  std::string file_;
};

// Whether the compositor offers remote desktop is watched, not asked: after the first
// answer no check calls the bus (no NameHasOwner however often it is checked), and the
// compositor's going is seen all the same.
TEST_F(PipeWireCapture, TheCompositorsOfferIsWatchedNotAskedAtEachCheck) {
  BusMonitor monitor("NameHasOwner");
  ASSERT_TRUE(monitor.watching()) << "dbus-monitor sees nothing";

  EXPECT_EQ(waylandRemoteDesktop(), WaylandRemoteDesktop::mutter);
  std::this_thread::sleep_for(300ms);
  const size_t asked = monitor.seen("org.gnome.Mutter.");
  EXPECT_LE(asked, 3u) << "each name is asked once at most";
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(waylandRemoteDesktop(), WaylandRemoteDesktop::mutter);
    ASSERT_TRUE(mutterRemoteDesktopOffered());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(monitor.seen("org.gnome.Mutter."), asked) << "a check called the bus";

  // Xwayland's client first: the compositor takes Xwayland along.
  painter_.reset();
  session_->gnome().stopCompositor();
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (mutterRemoteDesktopOffered() && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(mutterRemoteDesktopOffered()) << "the compositor's going is not seen";
  EXPECT_EQ(monitor.seen("org.gnome.Mutter."), asked) << "a check called the bus";
}

// mutter slow to answer (stopped where it is): the input before any capture does not wait
// for its session, whose opening goes on once mutter answers; and while a capture waits
// for mutter to record its stream, input calls go out.
TEST_F(PipeWireCapture, InputGoesOutWhileMutterIsSlowToAnswer) {
  BusMonitor keys("NotifyKeyboardKeycode"), layouts("GetCurrentState");
  ASSERT_TRUE(keys.watching() && layouts.watching()) << "dbus-monitor sees nothing";
  const std::string keySent = "interface=org.gnome.Mutter.RemoteDesktop.Session; member=NotifyKeyboardKeycode";
  auto eventually = [](const std::function<bool()>& check, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return check();
  };
  // A key (A) pressed and released; whether it returned within a generous deadline.
  auto input = mutterInputBackend();
  auto typeA = [&] {
    auto typed = std::async(std::launch::async, [&] {
      input->postKey(0x00, true, 0);
      input->postKey(0x00, false, 0);
    });
    return typed.wait_for(30s) == std::future_status::ready;
  };
  ASSERT_TRUE(eventually([&] { return input->mainDisplayBounds().width > 0; })) << "no display list";
  ASSERT_EQ(MutterHostSession::running(), nullptr);

  session_->gnome().pauseCompositor(true);
  EXPECT_TRUE(typeA()) << "the key waits for mutter";
  session_->gnome().pauseCompositor(false);
  // No further input: the session opened for that key comes once mutter answers.
  EXPECT_TRUE(eventually([] { return MutterHostSession::running() != nullptr; }))
      << "the key's session was not opened on after it";
  ASSERT_TRUE(eventually([&] { return typeA() && keys.seen(keySent) > 0; })) << "no key went to mutter";

  session_->gnome().pauseCompositor(true);
  const size_t asked = layouts.seen("member=GetCurrentState");
  auto capture = std::async(std::launch::async, [&] { return MutterSession::open(monitor_.name, true); });
  // The capture asks for the monitor's place first, then records it.
  EXPECT_TRUE(eventually([&] { return layouts.seen("member=GetCurrentState") > asked; }));
  const size_t sent = keys.seen(keySent);
  EXPECT_TRUE(typeA());
  EXPECT_TRUE(eventually([&] { return keys.seen(keySent) >= sent + 2; })) << "the keys did not go out";
  EXPECT_EQ(capture.wait_for(0s), std::future_status::timeout) << "the keys waited for the capture";
  session_->gnome().pauseCompositor(false);
  capture.wait();
}

// The first input to a monitor that no capture records, handed on by the session
// controller as on the agent's event thread: the keys that come while mutter's session of
// the monitor is being opened reach mutter in their order once it is; and with mutter
// stopped, the controller hands them on at once, holding nothing while the session is
// being opened (its end returns at once).
TEST_F(PipeWireCapture, TheFirstInputWaitsForItsSessionWithoutHoldingTheController) {
  BusMonitor keys("NotifyKeyboardKeycode");
  ASSERT_TRUE(keys.watching()) << "dbus-monitor sees nothing";
  auto eventually = [](const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!check() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return check();
  };
  auto controllerWithInput = [&] {
    auto input = mutterInputBackend();
    EXPECT_TRUE(eventually([&] { return input->mainDisplayBounds().width > 0; })) << "no display list";
    SessionController::Services services;
    services.input = input;
    return SessionController::create(std::move(services), /*injectInput=*/true, /*showCursor=*/false);
  };
  // The keys mutter was told of since `from` characters of the monitor's text: evdev
  // code, pressed.
  auto keysSince = [&](size_t from) {
    std::vector<std::pair<unsigned, bool>> out;
    const std::string all = keys.text();
    for (size_t at = all.find("member=NotifyKeyboardKeycode", from); at != std::string::npos;
         at = all.find("member=NotifyKeyboardKeycode", at + 1)) {
      const size_t code = all.find("uint32 ", at), down = all.find("boolean ", at);
      if (code == std::string::npos || down == std::string::npos) break;
      out.emplace_back(std::stoul(all.substr(code + 7)), all.compare(down + 8, 4, "true") == 0);
    }
    return out;
  };

  // The host's session is open, as a viewer's arrival opens it; the monitor's stream for
  // input is recorded at the first key. A, S and D (evdev 30, 31, 32), each pressed and
  // let go.
  auto host = MutterHostSession::get();
  ASSERT_TRUE(host) << host.error();
  {
    auto controller = controllerWithInput();
    const size_t from = keys.text().size();
    for (uint16_t code : {0, 1, 2}) {
      controller->handle(AgentEvent::Input{RemoteInput::KeyDown{code, 0}});
      controller->handle(AgentEvent::Input{RemoteInput::KeyUp{code, 0}});
    }
    const std::vector<std::pair<unsigned, bool>> want{{30, true}, {30, false}, {31, true},
                                                      {31, false}, {32, true}, {32, false}};
    EXPECT_TRUE(eventually([&] { return keysSince(from).size() >= want.size(); })) << "the first keys did not land";
    EXPECT_EQ(keysSince(from), want);
  }

  // mutter stopped where it is: the input of a new controller, then its end.
  auto controller = controllerWithInput();
  host->reset();
  session_->gnome().pauseCompositor(true);
  const auto began = std::chrono::steady_clock::now();
  controller->handle(AgentEvent::Input{RemoteInput::KeyDown{0, 0}});
  controller->handle(AgentEvent::Input{RemoteInput::KeyUp{0, 0}});
  controller->shutdown();
  const auto took = std::chrono::steady_clock::now() - began;
  session_->gnome().pauseCompositor(false);
  EXPECT_LT(took, 1s) << "the input held the controller while mutter's session was being opened";
}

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
