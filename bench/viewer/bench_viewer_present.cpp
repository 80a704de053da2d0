// Decode to present on a private Xvfb: from the moment a polled 1080p access unit is
// handed to the viewer's renderer to the moment the viewer window's pixels on the X
// server show the change (read back with XShm), the picture fitted into 1280 × 800.
// A square in the middle of the picture flips between white and black from frame to
// frame over a textured, still background.
//
// The same access units, at the same pace, go to ffplay on stdin (its low-delay
// options) in a window of the same size at the same place, measured the same way:
// from the write of the unit that shows the change, and from the write of the next one
// (ffplay's raw H.264 parser ends a unit only when the next one begins, so that is the
// earliest it can decode it).
// Each reports medians (and p90) over kSamples changes, in milliseconds, with the
// stages of our path: decode and conversion, hand-over to the GUI thread, painting,
// and from the end of painting to the pixels on the server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QRect>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ViewerBenchFigures.hpp"
#include "XvfbServer.hpp"
#include "media/H264Encoder.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerView.hpp"
// Xlib last: its macros clash with Qt's names.
#include "XShmPixelProbe.hpp"

extern char** environ;

namespace {
using viewer_bench::Clock;
constexpr int kW = 1920, kH = 1080, kViewW = 1280, kViewH = 800;
constexpr int kSquareX = 900, kSquareY = 480, kSquare = 120;
constexpr int kSamples = 60;
// Units before the measured ones: ffplay takes a few seconds to open its window and
// settle on a stream read from a pipe.
constexpr int kWarmUp = 100;
// Key frames among the warm-up units. ffplay with "-fflags nobuffer" drops the packets
// it read while probing the stream, the first key frame with them; the P frames after
// it decode to nothing until the next key frame.
constexpr int kWarmUpKeyEvery = 20;
// 25 frames a second: the rate ffplay assumes for a raw H.264 stream.
constexpr auto kPace = std::chrono::milliseconds(40);

using viewer_bench::fail;
using viewer_bench::ms;
using viewer_bench::quantile;

// The encoded stream: a key frame, then frames whose square alternates white, black.
struct Stream {
  std::vector<std::vector<uint8_t>> units;  // units[i] shows white when i is odd
  Stream() {
    auto enc = H264Encoder::create(kW, kH);
    if (!enc) fail(enc.error());
    I420Buffer pictures[2] = {I420Buffer(kW, kH), I420Buffer(kW, kH)};
    std::mt19937 rng(3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const uint8_t luma = static_cast<uint8_t>(40 + ((x * 90 / kW) ^ (y * 60 / kH)) % 90 + (rng() & 7));
        pictures[0].planes[0][y * pictures[0].strides[0] + x] = luma;
      }
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < kH / 2; ++y) std::fill_n(pictures[0].planes[p] + y * pictures[0].strides[p], kW / 2, 128);
    for (int p = 0; p < 3; ++p)
      std::copy_n(pictures[0].planes[p], pictures[0].strides[p] * (p ? kH / 2 : kH), pictures[1].planes[p]);
    for (int i = 0; i < 2; ++i)
      for (int y = kSquareY; y < kSquareY + kSquare; ++y)
        std::fill_n(pictures[i].planes[0] + y * pictures[i].strides[0] + kSquareX, kSquare, i ? 235 : 16);
    for (int i = 0; i < kSamples + kWarmUp; ++i) {
      const bool key = i < kWarmUp && i % kWarmUpKeyEvery == 0;
      auto out = (*enc)->encode(pictures[i % 2], i * 16, key);
      if (!out || !*out) fail("encoder gave no frame");
      units.push_back(std::move((*out)->annexB));
    }
  }
};

using PixelProbe = XShmPixelProbe;

struct Screen {
  std::unique_ptr<XvfbServer> server;
  QApplication* app = nullptr;
  Stream stream;
  Screen() {
    auto s = XvfbServer::start({kViewW + 200, kViewH + 200, 24, {"-br"}});
    if (!s) fail(s.error());
    server = std::move(*s);
    XInitThreads();
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    static int argc = 1;
    static char name[] = "bench-viewer-present";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
};
Screen& screen() {
  static Screen s;
  return s;
}

// The view with its paint timed.
class TimedView final : public VurnViewerView {
 public:
  using VurnViewerView::VurnViewerView;
  std::mutex m;
  Clock::time_point paintStart, paintEnd;

 protected:
  void paintEvent(QPaintEvent* e) override {
    const auto start = Clock::now();
    VurnViewerView::paintEvent(e);
    std::lock_guard l(m);
    paintStart = start;
    paintEnd = Clock::now();
  }
};

// The square's centre on the screen when the picture fits `area` (aspect kept, centred).
QPoint squareOnScreen(QRect area) {
  const double s = std::min(double(area.width()) / kW, double(area.height()) / kH);
  const double left = (area.width() - kW * s) / 2, top = (area.height() - kH * s) / 2;
  return area.topLeft() + QPoint(int(left + (kSquareX + kSquare / 2) * s), int(top + (kSquareY + kSquare / 2) * s));
}

// Our medians (total), for the ratio printed beside ffplay's.
std::optional<double> oursMedian, oursP90;

void report(benchmark::State& state, const char* name, std::vector<double> values) {
  state.counters[std::string(name) + "_ms"] = quantile(values, 0.5);
  state.counters[std::string(name) + "_p90_ms"] = quantile(values, 0.9);
}

void BM_DecodeToPresent(benchmark::State& state) {
  auto& sc = screen();
  auto renderer = std::make_shared<VurnRenderer>(VurnRenderer::Options{.allowHardware = true, .threads = 0, .attachHardware = {}});
  TimedView view(renderer, {});
  view.setWindowFlag(Qt::FramelessWindowHint);
  view.setGeometry(0, 0, kViewW, kViewH);
  view.show();
  std::atomic<int64_t> handedOverNs{0};
  renderer->onPicture = [&, notify = view.pictureNotifier()] {
    handedOverNs = Clock::now().time_since_epoch().count();
    notify();
  };
  PixelProbe probe(sc.server->display());
  std::vector<double> total, decode, handover, paint, toPixels;
  std::atomic<bool> done{false};
  for (auto _ : state) {
    std::thread feeder([&] {
      const QPoint at = squareOnScreen(QRect(0, 0, kViewW, kViewH));
      for (size_t i = 0; i < sc.stream.units.size(); ++i) {
        const auto t0 = Clock::now();
        renderer->render(sc.stream.units[i], i * 16);
        const auto t1 = Clock::now();
        auto seen = probe.waitFor(at.x(), at.y(), i % 2 == 1);
        if (i >= kWarmUp && seen) {
          total.push_back(ms(*seen - t0));
          decode.push_back(ms(t1 - t0));
          std::lock_guard l(view.m);
          const auto handed = Clock::time_point(Clock::duration(handedOverNs.load()));
          handover.push_back(ms(view.paintStart - handed));
          paint.push_back(ms(view.paintEnd - view.paintStart));
          toPixels.push_back(ms(*seen - view.paintEnd));
        }
        std::this_thread::sleep_until(t0 + kPace);
      }
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    feeder.join();
  }
  state.SetLabel(renderer->hardware() ? "ours, VAAPI" : "ours, software");
  state.counters["samples"] = static_cast<double>(total.size());
  if (total.size() < kSamples / 2) state.SkipWithError("the window did not show the changes");
  report(state, "total", total);
  report(state, "decode_convert", decode);
  report(state, "handover", handover);
  report(state, "paint", paint);
  report(state, "to_pixels", toPixels);
  if (!total.empty()) {
    oursMedian = quantile(total, 0.5);
    oursP90 = quantile(total, 0.9);
  }
}
BENCHMARK(BM_DecodeToPresent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeToPresentFfplay(benchmark::State& state) {
  auto& sc = screen();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  const char* ffplayLog = std::getenv("BENCH_FFPLAY_LOG");  // ffplay's own messages, when asked for
  posix_spawn_file_actions_addopen(&actions, 2, ffplayLog ? ffplayLog : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{"ffplay", "-f", "h264", "-fflags", "nobuffer", "-flags", "low_delay", "-framedrop",
                                "-probesize", "32", "-analyzeduration", "0", "-an", "-noborder", "-left", "0",
                                "-top", "0", "-x", std::to_string(kViewW), "-y", std::to_string(kViewH), "-window_title", "ffplay",
                                "-loglevel", ffplayLog ? "info" : "quiet", "-i", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"DISPLAY=" + sc.server->display(), "SDL_AUDIODRIVER=dummy", "SDL_VIDEODRIVER=x11",
                               "PATH=/usr/bin:/bin", "HOME=/tmp"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffplay", &actions, nullptr, argv.data(), envp.data()) != 0) {
    state.SkipWithError("ffplay did not start");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  signal(SIGPIPE, SIG_IGN);
  PixelProbe probe(sc.server->display());
  std::vector<double> total, afterNext;
  for (auto _ : state) {
    // The units go out at the pace whatever ffplay shows (its parser ends an access unit
    // only when the next one begins); each change of the square is matched to the last
    // unit written that shows the new colour.
    const size_t n = sc.stream.units.size();
    std::vector<std::atomic<int64_t>> written(n);
    std::atomic<size_t> sent{0};
    std::thread writer([&] {
      for (size_t i = 0; i < n; ++i) {
        const auto& u = sc.stream.units[i];
        const auto t0 = Clock::now();
        written[i] = t0.time_since_epoch().count();
        if (write(pipeFds[1], u.data(), u.size()) != static_cast<ssize_t>(u.size())) break;
        sent = i + 1;
        std::this_thread::sleep_until(t0 + kPace);
      }
    });
    int shown = -1;  // 1 white, 0 black
    std::optional<QRect> window;
    const auto end = Clock::now() + kPace * n + std::chrono::seconds(2);
    while (Clock::now() < end) {
      // The window takes its title, size and place once the stream has opened.
      if (!window) window = probe.windowNamed("ffplay");
      if (!window || window->width() != kViewW) {
        window.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const QPoint at = squareOnScreen(*window);
      const int v = probe.at(at.x() - 1, at.y() - 1);
      const auto now = Clock::now();
      const int colour = v > 200 ? 1 : v < 50 ? 0 : -1;
      if (colour >= 0 && colour != shown) {
        shown = colour;
        const size_t last = sent.load();
        for (size_t i = last; i-- > kWarmUp;) {
          if (static_cast<int>(i % 2) != colour) continue;
          total.push_back(ms(now - Clock::time_point(Clock::duration(written[i].load()))));
          // From the moment the next unit began: the earliest its parser can end this one.
          if (i + 1 < last) afterNext.push_back(ms(now - Clock::time_point(Clock::duration(written[i + 1].load()))));
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    writer.join();
  }
  close(pipeFds[1]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  state.SetLabel("ffplay");
  state.counters["samples"] = static_cast<double>(total.size());
  if (total.size() < kSamples / 2) state.SkipWithError("ffplay's window did not show the changes");
  report(state, "total", total);
  report(state, "after_next_unit", afterNext);
  if (oursMedian && !total.empty()) {
    state.counters["ours_over_ffplay"] = *oursMedian / quantile(total, 0.5);
    if (!afterNext.empty()) state.counters["ours_over_ffplay_after_next_unit"] = *oursMedian / quantile(afterNext, 0.5);
    std::printf("decode to present: ours median %.2f ms (p90 %.2f), ffplay median %.2f ms (p90 %.2f), ours/ffplay %.2f; "
                "ffplay from the next unit median %.2f ms (p90 %.2f), ours/that %.2f\n",
                *oursMedian, *oursP90, quantile(total, 0.5), quantile(total, 0.9), *oursMedian / quantile(total, 0.5),
                quantile(afterNext, 0.5), quantile(afterNext, 0.9),
                afterNext.empty() ? 0.0 : *oursMedian / quantile(afterNext, 0.5));
  }
}
BENCHMARK(BM_DecodeToPresentFfplay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
