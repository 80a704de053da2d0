// Capture, conversion and encoding of a 1920x1080 monitor on a private Xvfb screen:
// each stage alone, the three in sequence, and the capture encoder's own pipeline.
#include <benchmark/benchmark.h>
// X11 after the benchmark header: its macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "XvfbServer.hpp"
#include "media/CaptureEncoder.hpp"
#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "platform/X11MediaPlatform.hpp"
#include "platform/XShmScreenGrabber.hpp"

namespace {
constexpr int kWidth = 1920, kHeight = 1080;

// A screen with a textured background and a window that moves on every step, so that
// every frame differs from the last.
struct Screen {
  std::unique_ptr<XvfbServer> server;
  Display* display = nullptr;
  Window mover = 0;
  int step = 0;
  CaptureDisplay monitor;

  Screen() {
    auto s = XvfbServer::start({kWidth, kHeight, 24, {}});
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      std::exit(1);
    }
    server = std::move(*s);
    initX11();
    display = XOpenDisplay(server->display().c_str());
    Window root = DefaultRootWindow(display);
    // Background: gradients with some noise, like a desktop with text and pictures.
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                                 static_cast<char*>(std::malloc(size_t{kWidth} * kHeight * 4)), kWidth, kHeight, 32, 0);
    std::mt19937 rng(7);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const unsigned noise = (rng() & 0x1F);
        XPutPixel(image, x, y, ((x * 255 / kWidth) << 16) | ((y * 255 / kHeight) << 8) | ((x ^ y) & 0xE0) | noise);
      }
    Pixmap pixmap = XCreatePixmap(display, root, kWidth, kHeight, 24);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0xF0F0F0;
    mover = XCreateWindow(display, root, 0, 0, 480, 320, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display, mover);
    XSync(display, False);
    auto platform = X11MediaPlatform::open(server->display());
    monitor = (*platform)->shareableContent()->displays.at(0);
  }
  void change() {
    step = (step + 7) % 1400;
    XMoveWindow(display, mover, step, (step * 3) % 700);
    XSync(display, False);
  }
  ~Screen() { XCloseDisplay(display); }
};

Screen& screen() {
  static Screen s;
  return s;
}

void BM_Grab1080p(benchmark::State& state) {
  auto& s = screen();
  auto grabber = XShmScreenGrabber::open(s.server->display(), s.monitor, true);
  for (auto _ : state) {
    s.change();
    auto frame = (*grabber)->grab();
    benchmark::DoNotOptimize(frame->bgrx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Grab1080p)->Unit(benchmark::kMillisecond);

void BM_ConvertI420_1080p(benchmark::State& state) {
  std::vector<uint8_t> bgrx(size_t{kWidth} * kHeight * 4);
  std::mt19937 rng(1);
  for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer out(kWidth, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(converter.convert(bgrx.data(), kWidth * 4, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertI420_1080p)->Unit(benchmark::kMillisecond);

// Encoding alone, per libx264 preset (superfast is the one streams use).
void BM_Encode1080p(benchmark::State& state, const char* preset) {
  auto& s = screen();
  auto grabber = XShmScreenGrabber::open(s.server->display(), s.monitor, false);
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  std::vector<I420Buffer> pictures;
  for (int i = 0; i < 8; ++i) {
    s.change();
    pictures.emplace_back(kWidth, kHeight);
    auto frame = (*grabber)->grab();
    converter.convert(frame->bgrx, frame->stride, pictures.back());
  }
  auto encoder = H264Encoder::create(kWidth, kHeight, preset);
  int64_t pts = 0;
  for (auto _ : state) {
    auto out = (*encoder)->encode(pictures[static_cast<size_t>(pts / 16) % pictures.size()], pts, false);
    pts += 16;
    benchmark::DoNotOptimize(out);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Encode1080p, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode1080p, superfast, "superfast")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode1080p, veryfast, "veryfast")->Unit(benchmark::kMillisecond)->UseRealTime();

// Capture, convert and encode one changed picture after the other on one thread.
void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  auto& s = screen();
  auto grabber = XShmScreenGrabber::open(s.server->display(), s.monitor, true);
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer picture(kWidth, kHeight);
  auto encoder = H264Encoder::create(kWidth, kHeight);
  int64_t pts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    s.change();
    auto frame = (*grabber)->grab();
    converter.convert(frame->bgrx, frame->stride, picture);
    auto out = (*encoder)->encode(picture, pts += 16, false);
    if (out && *out) bytes += (*out)->annexB.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// The capture encoder as the session controller runs it (capture thread + encoder
// queue), at 60 fps with full bitrate, while the screen changes continuously.
void BM_CaptureEncoderPipeline1080p(benchmark::State& state) {
  auto& s = screen();
  auto platform = *X11MediaPlatform::open(s.server->display());
  std::atomic<int64_t> frames{0};
  auto encoder = platform->makeEncoder([&](std::span<const uint8_t>, uint64_t, bool) { ++frames; });
  if (!encoder->start(s.monitor, kWidth, kHeight, true)) {
    state.SkipWithError("start failed");
    return;
  }
  encoder->applyQuality(1.0, 60);
  std::atomic<bool> run{true};
  std::thread changer([&] {
    while (run) {
      s.change();
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t counted = 0;
  for (auto _ : state) {
    const int64_t before = frames;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    counted += frames - before;
  }
  run = false;
  changer.join();
  encoder->stop();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CaptureEncoderPipeline1080p)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
