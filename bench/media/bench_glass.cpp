// Glass to glass on loopback at 1080p: from the moment a square on a private Xvfb
// screen changes colour to the moment a QUIC viewer holds a decoded picture that shows
// it. Two measurements:
//  - GlassToGlassStages: the pipeline's steps run one after the other on one thread
//    (damage wait and XShm grab, I420 conversion, x264 encoding, push into the host
//    agent runtime, QUIC delivery to the viewer, libavcodec decoding), each timed;
//  - GlassToGlassPipeline: the host as it runs (session controller, capture encoder
//    with its 60 Hz capture loop, runtime, viewer), end to end only.
// Each reports medians over kSamples changes as counters in milliseconds.
#include <benchmark/benchmark.h>

#include "MediaHost.hpp"
// X11 after the media headers: its macros (None) clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <vurn_agent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <stdlib.h>

#include "XvfbServer.hpp"
#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "platform/X11DisplayModel.hpp"
#include "platform/X11MediaPlatform.hpp"
#include "platform/XShmScreenGrabber.hpp"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kSamples = 60;
constexpr int kSquareX = 900, kSquareY = 500, kSquare = 64;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A 1080p screen with a textured background and a square that flips between white and
// black.
struct Screen {
  std::unique_ptr<XvfbServer> server;
  Display* display = nullptr;
  Window square = 0;
  bool white = false;

  Screen() {
    auto s = XvfbServer::start({kWidth, kHeight, 24, {}});
    if (!s) fail(s.error());
    server = std::move(*s);
    initX11();
    display = XOpenDisplay(server->display().c_str());
    Window root = DefaultRootWindow(display);
    XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                                 static_cast<char*>(std::malloc(size_t{kWidth} * kHeight * 4)), kWidth, kHeight, 32, 0);
    std::mt19937 rng(7);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        XPutPixel(image, x, y,
                  ((x * 255 / kWidth) << 16) | ((y * 255 / kHeight) << 8) | ((x ^ y) & 0xE0) | (rng() & 0x1F));
    Pixmap pixmap = XCreatePixmap(display, root, kWidth, kHeight, 24);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    square = XCreateWindow(display, root, kSquareX, kSquareY, kSquare, kSquare, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display, square);
    XSync(display, False);
  }
  ~Screen() { XCloseDisplay(display); }

  // Flips the square; returns when the X server has drawn it.
  void flip() {
    white = !white;
    XSetWindowBackground(display, square, white ? 0xFFFFFF : 0x000000);
    XClearWindow(display, square);
    XSync(display, False);
  }
  bool shows(const DecodedPicture& p) const {
    if (p.width != kWidth || p.height != kHeight) return false;
    const int l = p.luma(kSquareX + kSquare / 2, kSquareY + kSquare / 2);
    return white ? l > 200 : l < 40;
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

void BM_GlassToGlassStages(benchmark::State& state) {
  Screen& scr = screen();
  auto platform = X11MediaPlatform::open(scr.server->display());
  if (!platform) fail(platform.error());
  const CaptureDisplay monitor = (*platform)->shareableContent()->displays.at(0);
  auto grabber = XShmScreenGrabber::open(scr.server->display(), monitor, false);
  if (!grabber) fail(grabber.error());
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer picture(kWidth, kHeight);
  auto encoder = H264Encoder::create(kWidth, kHeight);
  if (!encoder) fail(encoder.error());

  std::string dir = "/tmp/bench-glass-XXXXXX";
  if (!mkdtemp(dir.data())) fail("mkdtemp");
  AgentStartOptions options;
  options.listenAddress = "127.0.0.1:0";
  options.dataDir = dir;
  options.advertiseHost = "127.0.0.1";
  auto core = AgentCore::start(options);
  if (!core) fail(core.error().description);
  auto viewer = TestViewer::open((*core)->pairing(), kWidth, kHeight);
  if (!viewer) fail(viewer.error());
  auto& session = (*viewer)->session();
  vurn_agent_push_video_config((*core)->handle(), 0, kWidth, kHeight);
  H264TestDecoder decoder;

  std::vector<double> capture, convert, encode, send, receive, decode, total;
  const auto origin = Clock::now();
  for (auto _ : state) {
    int misses = 0;
    for (int i = 0; i < kSamples + 1; ++i) {  // the first sample (key frame, connection warm-up) is not counted
      (void)grabber.value()->changedSinceLastGrab();
      scr.flip();
      const auto t0 = Clock::now();
      while (!grabber.value()->changedSinceLastGrab()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      auto frame = grabber.value()->grab();
      if (!frame) fail(frame.error());
      const auto t1 = Clock::now();
      converter.convert(frame->bgrx, frame->stride, picture);
      const auto t2 = Clock::now();
      auto out = encoder.value()->encode(picture, static_cast<int64_t>(ms(t2 - origin)), i == 0);
      if (!out || !*out) fail("encoder gave no picture");
      const auto t3 = Clock::now();
      vurn_agent_push_video_frame((*core)->handle(), 0, (*out)->annexB.data(), (*out)->annexB.size(),
                                  static_cast<uint64_t>(ms(t2 - origin)), (*out)->key);
      const auto t4 = Clock::now();
      std::optional<vurn_proto::VideoFrame> got;
      while (!got && Clock::now() - t4 < std::chrono::seconds(5)) got = session.poll_frame(1000);
      if (!got) fail("the viewer received nothing");
      const auto t5 = Clock::now();
      auto decoded = decoder.decode(got->data);
      const auto t6 = Clock::now();
      if (!decoded || !scr.shows(*decoded)) {
        ++misses;
        continue;
      }
      if (i == 0) continue;
      capture.push_back(ms(t1 - t0));
      convert.push_back(ms(t2 - t1));
      encode.push_back(ms(t3 - t2));
      send.push_back(ms(t4 - t3));
      receive.push_back(ms(t5 - t4));
      decode.push_back(ms(t6 - t5));
      total.push_back(ms(t6 - t0));
    }
    state.counters["misses"] = misses;
  }
  state.counters["capture_ms"] = median(capture);
  state.counters["convert_ms"] = median(convert);
  state.counters["encode_ms"] = median(encode);
  state.counters["send_ms"] = median(send);
  state.counters["receive_ms"] = median(receive);
  state.counters["decode_ms"] = median(decode);
  state.counters["glass_ms"] = median(total);
  viewer->reset();
  core->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GlassToGlassStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlassToGlassPipeline(benchmark::State& state) {
  Screen& scr = screen();
  auto host = MediaHost::start(scr.server->display());
  if (!host) fail(host.error());
  auto viewer = TestViewer::open((*host)->core().pairing(), kWidth, kHeight);
  if (!viewer) fail(viewer.error());
  auto& v = **viewer;
  v.session().send_set_quality(3, false);  // native size
  if (!v.waitPicture(0, [](const DecodedPicture& p) { return p.width == kWidth; })) fail("no native stream");

  std::vector<double> total;
  int misses = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      scr.flip();
      const auto t0 = Clock::now();
      auto p = v.waitPicture(0, [&](const DecodedPicture& pic) { return scr.shows(pic); }, std::chrono::seconds(5));
      if (!p) {
        ++misses;
        continue;
      }
      total.push_back(ms(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the capture loop go idle again
    }
  }
  state.counters["misses"] = misses;
  state.counters["glass_ms"] = median(total);
  if (!total.empty()) {
    std::sort(total.begin(), total.end());
    state.counters["glass_p90_ms"] = total[total.size() * 9 / 10];
  }
  viewer->reset();
  host->reset();
}
BENCHMARK(BM_GlassToGlassPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
