// Glass to glass into the viewer window at 1080p: from the moment a square on the host's
// private Xvfb changes colour to the moment the viewer window on a second Xvfb shows the
// change (its pixels read back with XShm), the picture fitted into the window's
// 1280 × 800 view. Two measurements:
//  - GlassToWindowStages: the host's steps one after the other on one thread (damage wait
//    and XShm grab, I420 conversion of the changed part, x264 encoding, push into the host
//    agent runtime), then the window as it runs: from the push to the frame's arrival
//    at the window's frame thread over QUIC, decoding and conversion, hand-over to the
//    GUI thread, painting up to the pixels on the server;
//  - GlassToWindowPipeline: the host as it runs (session controller, capture encoder with
//    its 60 Hz capture loop, runtime) into the window; the host's part is timed up to the
//    frame's arrival at the window, the window's stages as above.
// Each reports medians (and p90) over kSamples changes as counters in milliseconds.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QRectF>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ViewerBenchFigures.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerController.hpp"
#include "viewer/ViewerWorkers.hpp"
#include "viewer/VurnViewerView.hpp"
// Xlib (through the media harness) after the Qt and viewer headers: its macros clash
// with their names.
#include "MediaHost.hpp"
#include "GlassHostSteps.hpp"
#include "XShmPixelProbe.hpp"

namespace {
using viewer_bench::Clock;
using namespace std::chrono_literals;
constexpr int kW = GlassScreen::kWidth, kH = GlassScreen::kHeight;
constexpr int kSamples = 60;

using viewer_bench::fail;
using viewer_bench::ms;
using viewer_bench::quantile;

// When the window's frames arrived and were decoded, and when its view began painting.
class Timeline {
 public:
  struct Frame {
    Clock::time_point received, decoded;
  };
  void received(Clock::time_point t) {
    std::lock_guard l(m_);
    frames_.push_back({t, {}});
  }
  // The frame thread is back for the next frame: the last one has been rendered.
  void rendered(Clock::time_point t) {
    std::lock_guard l(m_);
    if (!frames_.empty() && frames_.back().decoded == Clock::time_point{}) frames_.back().decoded = t;
  }
  void paintBegan(Clock::time_point t) {
    std::lock_guard l(m_);
    paints_.push_back(t);
  }
  struct Explained {
    Frame frame;
    Clock::time_point paint;
  };
  // What put the pixels seen at `seen` on the screen: the last paint begun before, and
  // the last frame received before that paint began. The picture is handed to the view
  // just before the frame thread is back for the next frame, so a paint may begin
  // before that: such a frame counts as decoded when the paint began.
  std::optional<Explained> explain(Clock::time_point seen) {
    std::lock_guard l(m_);
    auto paint = std::find_if(paints_.rbegin(), paints_.rend(), [&](auto t) { return t <= seen; });
    if (paint == paints_.rend()) return std::nullopt;
    auto frame = std::find_if(frames_.rbegin(), frames_.rend(), [&](const Frame& f) { return f.received <= *paint; });
    if (frame == frames_.rend()) return std::nullopt;
    Frame f = *frame;
    if (f.decoded == Clock::time_point{} || f.decoded > *paint) f.decoded = *paint;
    return Explained{f, *paint};
  }

 private:
  std::mutex m_;
  std::vector<Frame> frames_;
  std::vector<Clock::time_point> paints_;
};

// The window's session, with the times of its frames noted on the way.
class TimedConnection final : public ViewerConnection {
 public:
  TimedConnection(std::shared_ptr<ViewerConnection> inner, std::shared_ptr<Timeline> timeline)
      : inner_(std::move(inner)), timeline_(std::move(timeline)) {}
  std::optional<Event> pollEvent(int64_t timeoutMs) override { return inner_->pollEvent(timeoutMs); }
  std::optional<Frame> pollFrame(int64_t timeoutMs) override {
    timeline_->rendered(Clock::now());
    auto frame = inner_->pollFrame(timeoutMs);
    if (frame) timeline_->received(Clock::now());
    return frame;
  }
  bool isClosed() const override { return inner_->isClosed(); }
  void requestStop() override { inner_->requestStop(); }
  bool isStopRequested() const override { return inner_->isStopRequested(); }
  void requestKeyframe() override { inner_->requestKeyframe(); }
  void sendKey(uint16_t keycode, uint8_t modifiers, bool down) override { inner_->sendKey(keycode, modifiers, down); }
  void sendText(const std::string& utf8) override { inner_->sendText(utf8); }
  void sendMouseButton(uint8_t button, bool down) override { inner_->sendMouseButton(button, down); }
  void sendMouseMove(double x, double y) override { inner_->sendMouseMove(x, y); }
  void sendScroll(double dx, double dy) override { inner_->sendScroll(dx, dy); }
  void setQuality(int level, bool autoDowngrade) override { inner_->setQuality(level, autoDowngrade); }

 private:
  std::shared_ptr<ViewerConnection> inner_;
  std::shared_ptr<Timeline> timeline_;
};

class PaintClock final : public QObject {
 public:
  explicit PaintClock(std::shared_ptr<Timeline> timeline) : timeline_(std::move(timeline)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) timeline_->paintBegan(Clock::now());
    return QObject::eventFilter(watched, event);
  }

 private:
  std::shared_ptr<Timeline> timeline_;
};

// The host's screen and the viewer's X server with the application on it.
struct Screens {
  GlassScreen host;
  std::unique_ptr<XvfbServer> viewer;
  QApplication* app = nullptr;
  QTemporaryDir dir;
  Screens() {
    auto v = XvfbServer::start({1600, 1000, 24, {"-br"}});
    if (!v) fail(v.error());
    viewer = std::move(*v);
    ::setenv("DISPLAY", viewer->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    static int argc = 1;
    static char name[] = "bench-viewer-glass";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
};
Screens& screens() {
  static Screens s;
  return s;
}

// Runs `work` on a thread of its own while this (the GUI) thread handles the window's
// events; returns when `work` has returned.
void whileGuiRuns(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  worker.join();
}
// Handles the window's events until `ready` holds or `limit` has passed.
bool guiWaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (ready()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

// A viewer window on `pairing` at the host's native size, its frames and paints timed.
struct TimedWindow {
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  PaintClock paints{timeline};
  std::unique_ptr<VurnViewerController> controller;

  explicit TimedWindow(const std::string& pairing) {
    auto services = VurnViewerController::standardServices();
    services.defaults = UserDefaults::open(screens().dir.filePath(QStringLiteral("defaults.json")));
    services.defaults->set(QStringLiteral("viewerQualityLevel"), 3);  // the host's full size
    services.defaults->set(QStringLiteral("viewerAutoDowngrade"), false);
    services.clientName = "bench-viewer-glass";
    services.allowHardwareDecoding = true;
    services.open = [open = services.open, timeline = timeline](const ViewerOpenRequest& request) -> ViewerOpenResult {
      auto opened = open(request);
      if (!opened) return opened;
      return std::make_shared<TimedConnection>(*opened, timeline);
    };
    controller = std::make_unique<VurnViewerController>(vurnHostEntryForPairing(pairing, "bench host"), std::nullopt,
                                                        std::nullopt, std::nullopt, services);
    controller->show();
    controller->view()->installEventFilter(&paints);
    if (!guiWaitFor([&] { return controller->attached(); }, 30s)) fail("the window did not connect");
  }
  ~TimedWindow() {
    controller->close();
    controller.reset();
    // Its attempt, loops and session close end before what they report to goes.
    ViewerWorkers::shared().finishAll();
  }
  // The screen point of the square's centre in the view (GUI thread).
  QPoint squareOnScreen() const {
    const QRectF r = controller->view()->videoRect();
    const QPointF local(r.left() + (GlassScreen::kSquareX + GlassScreen::kSquare / 2.0) * r.width() / kW,
                       r.top() + (GlassScreen::kSquareY + GlassScreen::kSquare / 2.0) * r.height() / kH);
    return controller->view()->mapToGlobal(local.toPoint());
  }
  bool showsNativeSize() const {
    const auto size = controller->renderer()->videoSize();
    return size.width == kW && size.height == kH;
  }
};

// The stages of one change on the window's side.
struct WindowStages {
  std::vector<double> receive, decode, handover, present;
  // Notes the window's stages of the change sent at `sent` whose pixels were seen at
  // `seen`; the time the frame reached the window, if known.
  std::optional<Clock::time_point> add(Timeline& timeline, Clock::time_point sent, Clock::time_point seen) {
    auto e = timeline.explain(seen);
    if (!e || e->frame.received < sent) return std::nullopt;
    receive.push_back(ms(e->frame.received - sent));
    decode.push_back(ms(e->frame.decoded - e->frame.received));
    handover.push_back(ms(e->paint - e->frame.decoded));
    present.push_back(ms(seen - e->paint));
    return e->frame.received;
  }
};

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  state.counters[name + "_ms"] = quantile(values, 0.5);
  state.counters[name + "_p90_ms"] = quantile(values, 0.9);
}

void BM_GlassToWindowStages(benchmark::State& state) {
  auto& sc = screens();
  GlassScreen& scr = sc.host;
  auto grabber = GlassHostSteps::x11Grabber(scr);
  if (!grabber) fail(grabber.error());
  GlassHostSteps steps(scr, std::move(*grabber));
  {
    TimedWindow window(steps.core().pairing());
    steps.pushConfig();
    XShmPixelProbe probe(sc.viewer->display());
    // Key frames until the window shows the square as it is: the window starts its
    // decoder over when it is activated, and waits for a key frame then.
    QPoint at;
    bool shown = false;
    for (int i = 0; i < 40 && !shown; ++i) {
      steps.change(true);
      shown = guiWaitFor([&] { return window.showsNativeSize() && !window.controller->view()->shownPicture().isNull(); },
                         500ms);
      if (shown) {
        at = window.squareOnScreen();
        shown = guiWaitFor(
            [&] {
              const int v = probe.at(at.x() - 1, at.y() - 1);
              return scr.white ? v > 200 : v < 50;
            },
            500ms);
      }
    }
    if (!shown) fail("the window did not show the host's screen");
    guiWaitFor([] { return false; }, 500ms);

    std::vector<double> capture, convert, encode, send, total;
    WindowStages windowStages;
    int misses = 0;
    for (auto _ : state) {
      whileGuiRuns([&] {
        for (int i = 0; i < kSamples; ++i) {
          const auto s = steps.change(false);
          auto seen = probe.waitFor(at.x(), at.y(), scr.white);
          if (!seen) {
            ++misses;
            steps.change(true);  // start the window's decoder over
            probe.waitFor(at.x(), at.y(), scr.white);
            continue;
          }
          // The frame may reach the window before the push call has returned.
          if (!windowStages.add(*window.timeline, s.encoded, *seen)) {
            ++misses;
            continue;
          }
          capture.push_back(ms(s.grabbed - s.flipped));
          convert.push_back(ms(s.converted - s.grabbed));
          encode.push_back(ms(s.encoded - s.converted));
          send.push_back(ms(s.pushed - s.encoded));
          total.push_back(ms(*seen - s.flipped));
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    state.SetLabel(window.controller->renderer()->hardware() ? "window decodes on VAAPI" : "window decodes in software");
    state.counters["misses"] = misses;
    state.counters["samples"] = static_cast<double>(total.size());
    report(state, "capture", capture);
    report(state, "convert", convert);
    report(state, "encode", encode);
    report(state, "push_call", send);  // part of push_to_window
    report(state, "push_to_window", windowStages.receive);
    report(state, "decode_convert", windowStages.decode);
    report(state, "handover", windowStages.handover);
    report(state, "paint_to_pixels", windowStages.present);
    report(state, "glass", total);
    if (total.size() < kSamples / 2) state.SkipWithError("the window showed too few of the changes");
  }
}
BENCHMARK(BM_GlassToWindowStages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlassToWindowPipeline(benchmark::State& state) {
  auto& sc = screens();
  GlassScreen& scr = sc.host;
  auto host = MediaHost::start(scr.server->display());
  if (!host) fail(host.error());
  {
    TimedWindow window((*host)->core().pairing());
    if (!guiWaitFor([&] { return window.showsNativeSize() && !window.controller->view()->shownPicture().isNull(); },
                    20s))
      fail("no native-size picture in the window");
    XShmPixelProbe probe(sc.viewer->display());
    const QPoint at = window.squareOnScreen();
    if (!guiWaitFor(
            [&] {
              const int v = probe.at(at.x() - 1, at.y() - 1);
              return scr.white ? v > 200 : v < 50;
            },
            10s))
      fail("the window did not show the host's screen");

    std::vector<double> hostPart, total;
    WindowStages windowStages;
    int misses = 0;
    for (auto _ : state) {
      whileGuiRuns([&] {
        for (int i = 0; i < kSamples; ++i) {
          scr.flip();
          const auto t0 = Clock::now();
          auto seen = probe.waitFor(at.x(), at.y(), scr.white, 5s);
          if (!seen) {
            ++misses;
            continue;
          }
          total.push_back(ms(*seen - t0));
          if (auto received = windowStages.add(*window.timeline, t0, *seen)) hostPart.push_back(ms(*received - t0));
          std::this_thread::sleep_for(30ms);  // let the capture loop go idle again
        }
      });
    }
    state.SetLabel(window.controller->renderer()->hardware() ? "window decodes on VAAPI" : "window decodes in software");
    state.counters["misses"] = misses;
    state.counters["samples"] = static_cast<double>(total.size());
    // The host's part: capture loop, conversion, encoding, runtime and QUIC delivery.
    report(state, "host_to_window", hostPart);
    report(state, "decode_convert", windowStages.decode);
    report(state, "handover", windowStages.handover);
    report(state, "paint_to_pixels", windowStages.present);
    report(state, "glass", total);
    std::printf("glass to window pixels, 1080p: median %.2f ms, p90 %.2f ms (host to window %.2f, decode+convert %.2f, "
                "hand-over %.2f, paint to pixels %.2f)\n",
                quantile(total, 0.5), quantile(total, 0.9), quantile(hostPart, 0.5), quantile(windowStages.decode, 0.5),
                quantile(windowStages.handover, 0.5), quantile(windowStages.present, 0.5));
    if (total.size() < kSamples / 2) state.SkipWithError("the window showed too few of the changes");
  }
  host->reset();
}
BENCHMARK(BM_GlassToWindowPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
