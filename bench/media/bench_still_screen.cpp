// What the host costs while its desktop stands still: the real program in its headless
// host mode (brol-vurn-agent --headless, steered through its support folder) serving one
// QUIC viewer that decodes what it gets, on X11 (Xvfb: XShm with XDamage), on headless
// GNOME (mutter's screen cast through PipeWire) and on headless sway (wlroots' screen
// copy), each at 1920x1080. For each desktop, once the viewer shows the picture:
// kSeconds with nothing changing on the desktop, then kSeconds with a square that shows
// and hides 30 times a second. Counters: the host process's CPU time over all its
// threads in % of one core (cpu_pct) and its threads' context switches a second
// (wakeups_per_s), still and changing; while changing, the frames the viewer got a second
// and the host's CPU time per frame over what it takes while still (cpu_ms_per_frame;
// headless mutter composites in software and, on a busy machine, sends few frames). At the end a table of the three
// desktops, the goal for the still desktop (at most 1 % of a core) and the threads that
// woke most while it stood still, by name. BROLVURN_BENCH_AGENT names another
// brol-vurn-agent to measure (a build of another revision, for before and after).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "HeadlessSway.hpp"
#include "HeadlessHost.hpp"
#include "HelperTestSupport.hpp"
#include "JoinedGnomeSession.hpp"
#include "MediaHost.hpp"
// X11 last: its macros clash with names above.
#include "GlassScreen.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kWidth = GlassScreen::kWidth, kHeight = GlassScreen::kHeight;
constexpr auto kSeconds = 10s;
constexpr auto kSettle = 3s;       // after the first picture, before measuring
constexpr auto kChangeEvery = 33ms;  // the square shown or hidden
constexpr double kStillGoalPct = 1.0;

// What went wrong: the desktop's row is not measured (its peers are stopped on the way out).
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// One thread of the host as /proc tells it.
struct ThreadTimes {
  std::string name;
  uint64_t switches = 0;  // voluntary and involuntary context switches
  uint64_t runNs = 0;     // time on a CPU
};

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every live thread of `pid` by thread id.
std::map<int, ThreadTimes> threadsOf(pid_t pid) {
  std::map<int, ThreadTimes> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    ThreadTimes t;
    std::istringstream status(slurpFile(task + "/status"));
    for (std::string line; std::getline(status, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon), value = line.substr(colon + 1);
      if (key == "Name") t.name = value.substr(value.find_first_not_of(" \t"));
      if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") t.switches += std::stoull(value);
    }
    std::istringstream(slurpFile(task + "/schedstat")) >> t.runNs;
    out[std::atoi(e->d_name)] = t;
  }
  closedir(d);
  return out;
}

struct Phase {
  double cpuPct = 0, wakeupsPerSecond = 0, framesPerSecond = 0, cpuMsPerFrame = 0;
  std::vector<std::pair<double, std::string>> wakers;  // wake-ups a second, thread name; most first
};

// The host's threads over `span` while `frames` counts the viewer's frames.
Phase measure(pid_t pid, Clock::duration span, const std::atomic<int>& frames) {
  const auto before = threadsOf(pid);
  const int framesBefore = frames;
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = threadsOf(pid);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int got = frames - framesBefore;
  uint64_t switches = 0, runNs = 0;
  std::map<std::string, uint64_t> byName;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const uint64_t s = t.switches - (was != before.end() ? was->second.switches : 0);
    switches += s;
    runNs += t.runNs - (was != before.end() ? was->second.runNs : 0);
    byName[t.name] += s;
  }
  Phase p;
  p.cpuPct = 100.0 * static_cast<double>(runNs) / 1e9 / seconds;
  p.wakeupsPerSecond = static_cast<double>(switches) / seconds;
  p.framesPerSecond = got / seconds;
  for (const auto& [name, s] : byName)
    if (s > 0) p.wakers.emplace_back(static_cast<double>(s) / seconds, name);
  std::sort(p.wakers.rbegin(), p.wakers.rend());
  return p;
}

// The viewer, decoding every frame on a thread of its own and counting them.
class CountingViewer {
 public:
  explicit CountingViewer(const std::string& pairing) {
    std::string why;
    const auto end = Clock::now() + 60s;
    while (!viewer_ && Clock::now() < end) {
      auto v = TestViewer::open(pairing, kWidth, kHeight);
      if (v) viewer_ = std::move(*v);
      else {
        why = v.error();
        std::this_thread::sleep_for(500ms);
      }
    }
    if (!viewer_) fail("no viewer session: " + why);
    thread_ = std::thread([this] {
      H264TestDecoder decoder(0);
      while (!stop_) {
        auto f = viewer_->session().poll_frame(100);
        if (!f) continue;
        if (decoder.decode(f->data)) ++frames;
      }
    });
  }
  ~CountingViewer() {
    stop_ = true;
    thread_.join();
  }
  bool waitFirstPicture(std::chrono::milliseconds limit = 30s) {
    return helper_test::eventually([&] { return frames > 0; }, limit);
  }
  std::atomic<int> frames{0};

 private:
  std::unique_ptr<TestViewer> viewer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A desktop of the benchmark: what the host needs in its environment, and the square
// shown or hidden on it.
struct Desktop {
  virtual ~Desktop() = default;
  virtual std::vector<std::string> hostEnv() = 0;
  virtual void startChanging() = 0;
};

// A square of a GlassScreen (on Xvfb or on a Wayland desktop's Xwayland) flipped from a
// thread of ours.
class FlippingSquare {
 public:
  explicit FlippingSquare(GlassScreen& screen) : screen_(screen) {}
  ~FlippingSquare() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        screen_.flip();
        next += kChangeEvery;
        std::this_thread::sleep_until(next);
      }
    });
  }

 private:
  GlassScreen& screen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct X11Desktop final : Desktop {
  GlassScreen screen;
  FlippingSquare square{screen};
  std::vector<std::string> hostEnv() override { return {"DISPLAY=" + screen.server->display()}; }
  void startChanging() override { square.start(); }
};

struct GnomeDesktop final : Desktop {
  std::unique_ptr<JoinedGnomeSession> session;
  std::unique_ptr<GlassScreen> screen;
  std::unique_ptr<FlippingSquare> square;
  std::string missing;
  GnomeDesktop() {
    auto s = JoinedGnomeSession::start(kWidth, kHeight);
    if (!s) {
      missing = "no headless GNOME session (" + s.error() + ")";
      return;
    }
    session = std::move(*s);
    screen = std::make_unique<GlassScreen>(session->gnome().x11Display());
    if (!screen->ok()) {
      missing = "Xwayland cannot be reached";
      return;
    }
    square = std::make_unique<FlippingSquare>(*screen);
  }
  std::vector<std::string> hostEnv() override {
    std::vector<std::string> env;
    for (const auto& [name, value] : session->gnome().programEnvironment())
      if (name != "DISPLAY" && name != "XAUTHORITY") env.push_back(name + "=" + value);
    // The session's runtime folder, where its PipeWire listens.
    env.push_back(std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"));
    return env;
  }
  void startChanging() override { square->start(); }
  ~GnomeDesktop() override {
    square.reset();
    screen.reset();
  }
};

struct SwayDesktop final : Desktop {
  std::unique_ptr<HeadlessSway> sway;
  std::unique_ptr<helper_test::ChildProcess> client;
  helper_test::TempRoot home{"bv-still-client"};
  std::string missing;
  SwayDesktop() {
    auto s = HeadlessSway::start({.width = kWidth, .height = kHeight, .hiddenGlobals = {}});
    if (!s) {
      missing = "no headless sway (" + s.error() + ")";
      return;
    }
    sway = std::move(*s);
  }
  std::string socket() const { return (sway->runtimeDir() / sway->waylandDisplay()).string(); }
  std::vector<std::string> hostEnv() override {
    // Still until changing starts: the test client alone, all one colour.
    startClient({});
    return {"WAYLAND_DISPLAY=" + socket(), "SWAYSOCK=" + sway->ipcSocket().string(), "XDG_SESSION_TYPE=wayland",
            "XDG_CURRENT_DESKTOP=sway"};
  }
  void startClient(std::vector<std::string> blink) {
    std::vector<std::string> argv{BVT_WL_CLIENT_EXE};
    argv.insert(argv.end(), blink.begin(), blink.end());
    argv.push_back("3050A0");
    argv.push_back(fmt::format("{},{},{},{},FFFFFF", GlassScreen::kSquareX, GlassScreen::kSquareY, GlassScreen::kSquare,
                               GlassScreen::kSquare));
    auto env = home.environment();
    env.push_back("WAYLAND_DISPLAY=" + socket());
    client = std::make_unique<helper_test::ChildProcess>(argv, env, (home.path() / "client.log").string());
    if (!helper_test::eventually([&] { return helper_test::slurp(home.path() / "client.log").find("ready") != std::string::npos; }, 10s))
      fail("the Wayland client shows nothing: " + helper_test::slurp(home.path() / "client.log"));
  }
  void startChanging() override {
    client.reset();
    startClient({"--blink", std::to_string(std::chrono::milliseconds(kChangeEvery).count())});
  }
};

struct Row {
  Phase still, changing;
};
std::map<std::string, Row> rows;
std::map<std::string, std::string> notMeasured;

Row measureDesktop(Desktop& desktop) {
  HeadlessHost host(desktop.hostEnv(), "bv-still");
  CountingViewer viewer(host.pairing());
  if (!viewer.waitFirstPicture()) fail("the viewer got no picture:\n" + helper_test::slurp(host.log()));
  std::this_thread::sleep_for(kSettle);
  Row row;
  row.still = measure(host.pid(), kSeconds, viewer.frames);
  desktop.startChanging();
  std::this_thread::sleep_for(1s);
  row.changing = measure(host.pid(), kSeconds, viewer.frames);
  if (row.changing.framesPerSecond > 0)
    row.changing.cpuMsPerFrame =
        10.0 * std::max(row.changing.cpuPct - row.still.cpuPct, 0.0) / row.changing.framesPerSecond;
  return row;
}

void BM_StillScreen(benchmark::State& state, const char* name) {
  const std::string which = name;
  for (auto _ : state) {
    try {
      std::unique_ptr<Desktop> desktop;
      std::string missing;
      if (which == "x11") {
        desktop = std::make_unique<X11Desktop>();
      } else if (which == "gnome") {
        auto d = std::make_unique<GnomeDesktop>();
        missing = d->missing;
        desktop = std::move(d);
      } else {
        auto d = std::make_unique<SwayDesktop>();
        missing = d->missing;
        desktop = std::move(d);
      }
      if (!missing.empty()) fail(missing);
      rows[which] = measureDesktop(*desktop);
    } catch (const std::exception& e) {
      notMeasured[which] = e.what();
      state.SkipWithError((std::string("not measured: ") + e.what()).c_str());
      return;
    }
  }
  const Row& row = rows[which];
  state.counters["still_cpu_pct"] = row.still.cpuPct;
  state.counters["still_wakeups_per_s"] = row.still.wakeupsPerSecond;
  state.counters["changing_cpu_pct"] = row.changing.cpuPct;
  state.counters["changing_wakeups_per_s"] = row.changing.wakeupsPerSecond;
  state.counters["changing_fps"] = row.changing.framesPerSecond;
  state.counters["cpu_ms_per_frame"] = row.changing.cpuMsPerFrame;
}
BENCHMARK_CAPTURE(BM_StillScreen, x11, "x11")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StillScreen, gnome, "gnome")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StillScreen, sway, "sway")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void report() {
  std::printf("\nThe host with one viewer, %dx%d, still desktop beside a changing one (%d changes a second):\n", kWidth,
              kHeight, static_cast<int>(1000 / std::chrono::milliseconds(kChangeEvery).count()));
  std::printf("  %-28s %9s %11s   %9s %11s %7s %12s\n", "desktop", "still CPU", "wake-ups/s", "chg CPU", "wake-ups/s",
              "fps", "CPU/frame*");
  const std::pair<const char*, const char*> names[] = {{"x11", "X11 (Xvfb, XShm + XDamage)"},
                                                       {"gnome", "GNOME (mutter, PipeWire)"},
                                                       {"sway", "sway (wlroots screen copy)"}};
  for (const auto& [key, label] : names) {
    const auto r = rows.find(key);
    if (r == rows.end()) {
      const auto why = notMeasured.find(key);
      std::printf("  %-28s not measured: %s\n", label,
                  why != notMeasured.end() ? why->second.c_str() : "filtered out or failed");
      continue;
    }
    const Row& row = r->second;
    std::printf("  %-28s %8.2f%% %11.1f   %8.2f%% %11.1f %7.1f %9.2f ms  %s\n", label, row.still.cpuPct,
                row.still.wakeupsPerSecond, row.changing.cpuPct, row.changing.wakeupsPerSecond,
                row.changing.framesPerSecond, row.changing.cpuMsPerFrame,
                row.still.cpuPct <= kStillGoalPct ? "(still: within 1 %)" : "(still: over the 1 % goal)");
  }
  std::printf("  * the host's CPU time per frame over what it takes while still\n");
  std::printf("\nThreads that woke while the desktop stood still (wake-ups a second):\n");
  for (const auto& [key, label] : names) {
    const auto r = rows.find(key);
    if (r == rows.end()) continue;
    std::printf("  %s:", label);
    int shown = 0;
    for (const auto& [perSecond, thread] : r->second.still.wakers) {
      if (shown++ == 8) break;
      std::printf(" %s %.1f;", thread.c_str(), perSecond);
    }
    std::printf("\n");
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
