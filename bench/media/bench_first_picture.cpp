// How soon a viewer sees the desktop: the real program in its headless host mode serving a
// QUIC viewer it lets in without a question, on X11 (Xvfb) and on headless GNOME (mutter's
// screen cast through PipeWire, whose sessions open as the viewer comes), each at
// 1920x1080. Each sample starts a host of its own; the viewer asks for the HD level at
// once, as the viewer window does with its stored choice, and the time runs from its
// session standing (the host let it in) to the first picture it decodes. Counters: the
// median and the slowest of kSamples (first_picture_ms, slowest_ms). The goal: within
// 1.5 s on both. BROLVURN_BENCH_AGENT names another brol-vurn-agent to measure (a build
// of another revision, for before and after).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "HeadlessHost.hpp"
#include "JoinedGnomeSession.hpp"
#include "MediaHost.hpp"
// X11 last: its macros clash with names above.
#include "DesktopXvfb.hpp"
#include "X11TestSupport.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kSamples = 5;
constexpr double kGoalMs = 1500;
constexpr uint8_t kHDLevel = 0;

// The time from the viewer's session standing to its first decoded picture, in ms.
double firstPicture(const std::vector<std::string>& desktopEnv) {
  HeadlessHost host(desktopEnv, "bv-first");
  const std::string pairing = host.pairing();
  std::unique_ptr<TestViewer> viewer;
  std::string why;
  for (const auto end = Clock::now() + 60s; !viewer && Clock::now() < end;) {
    auto v = TestViewer::open(pairing, kWidth, kHeight);
    if (v) viewer = std::move(*v);
    else {
      why = v.error();
      std::this_thread::sleep_for(200ms);
    }
  }
  if (!viewer) throw std::runtime_error("no viewer session: " + why);
  const auto letIn = Clock::now();
  viewer->session().send_set_quality(kHDLevel, true);
  H264TestDecoder decoder(0);
  while (Clock::now() - letIn < 30s) {
    auto f = viewer->session().poll_frame(20);
    if (f && decoder.decode(f->data)) return std::chrono::duration<double, std::milli>(Clock::now() - letIn).count();
  }
  throw std::runtime_error("the viewer got no picture:\n" + helper_test::slurp(host.log()));
}

struct Row {
  double medianMs = 0, slowestMs = 0;
};
std::map<std::string, Row> rows;
std::map<std::string, std::string> notMeasured;

Row sample(const std::vector<std::string>& desktopEnv) {
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) ms.push_back(firstPicture(desktopEnv));
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

void BM_FirstPicture(benchmark::State& state, const char* name) {
  const std::string which = name;
  for (auto _ : state) {
    try {
      if (which == "x11") {
        auto desktop = startDesktopXvfb(kWidth, kHeight);
        rows[which] = sample({"DISPLAY=" + desktop.server->display()});
        XCloseDisplay(desktop.display);
      } else {
        auto session = JoinedGnomeSession::start(kWidth, kHeight);
        if (!session) throw std::runtime_error("no headless GNOME session (" + session.error() + ")");
        std::vector<std::string> env;
        for (const auto& [key, value] : (*session)->gnome().programEnvironment())
          if (key != "DISPLAY" && key != "XAUTHORITY") env.push_back(key + "=" + value);
        // The session's runtime folder, where its PipeWire listens.
        env.push_back(std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"));
        rows[which] = sample(env);
      }
    } catch (const std::exception& e) {
      notMeasured[which] = e.what();
      state.SkipWithError((std::string("not measured: ") + e.what()).c_str());
      return;
    }
  }
  state.counters["first_picture_ms"] = rows[which].medianMs;
  state.counters["slowest_ms"] = rows[which].slowestMs;
}
BENCHMARK_CAPTURE(BM_FirstPicture, x11, "x11")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FirstPicture, gnome, "gnome")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void report() {
  std::printf("\nViewer let in -> first decoded picture, %dx%d, %d samples (goal: within %.1f s):\n", kWidth, kHeight,
              kSamples, kGoalMs / 1000);
  const std::pair<const char*, const char*> names[] = {{"x11", "X11 (Xvfb)"}, {"gnome", "GNOME (mutter, PipeWire)"}};
  for (const auto& [key, label] : names) {
    const auto r = rows.find(key);
    if (r == rows.end()) {
      const auto why = notMeasured.find(key);
      std::printf("  %-26s not measured: %s\n", label,
                  why != notMeasured.end() ? why->second.c_str() : "filtered out or failed");
      continue;
    }
    std::printf("  %-26s median %6.0f ms, slowest %6.0f ms  %s\n", label, r->second.medianMs, r->second.slowestMs,
                r->second.slowestMs <= kGoalMs ? "(within the goal)" : "(over the goal)");
  }
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}
