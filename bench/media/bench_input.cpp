// Remote input to the moment a client of the desktop gets it: pointer motions to
// alternating places, on X11 (Xvfb, XTest; an X client's MotionNotify) and on a Wayland
// desktop (a headless GNOME session, mutter's remote-desktop interfaces; a Wayland
// client's wl_pointer.motion, which bvt-wl-client prints), in one run. Two paths: from
// the viewer's send (a host agent runtime on loopback, a viewer opened with its pairing,
// and the application's event thread handing the runtime's events to its session
// controller, whose injector drives the backend), and from the input backend's call on
// its own, which tells how much of the first the desktop takes. Each reports the median
// and the 99th percentile of the latency, and the CPU time per motion of the thread that
// calls the backend (the agent's one event thread, or the benchmark's). The end prints
// Wayland beside X11 for both paths.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vurn_agent.h>
#include <vurn_viewer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "WaylandDesktop.hpp"
#include "runtime/AgentEventThread.hpp"
#include "media/SessionController.hpp"
#include "platform/wayland/mutter/MutterInput.hpp"
// X11 after the others: its macros clash with their names.
#include "DesktopXvfb.hpp"
#include "platform/x11/XTestInputBackend.hpp"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720;
constexpr int kSamples = 400;
enum Path { kBackendCall = 0, kViewerSend = 1 };

struct Figures {
  double medianMs = 0, p99Ms = 0, cpuUsPerMotion = 0;
};
std::map<std::string, Figures> figures;
WaylandDesktop wayland;

double cpuUs(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Where the client saw the pointer last, and when.
class Receipts {
 public:
  void saw(int x, int y) {
    std::lock_guard lock(mutex_);
    last_ = {x, y};
    at_ = Clock::now();
    changed_.notify_all();
  }
  std::optional<Clock::time_point> waitFor(int x, int y, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return last_ == std::pair{x, y}; })) return std::nullopt;
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::pair<int, int> last_{-1, -1};
  Clock::time_point at_;
};

// The application's host on loopback, with the application's own classes as its state
// starts them: a runtime, a session controller whose injector drives `input`, and the
// event thread that polls the runtime's events, decodes them and hands them to the
// controller; and a viewer opened with the runtime's pairing, which sends the motions.
class ViewerHost {
 public:
  explicit ViewerHost(std::shared_ptr<InputBackend> input) {
    if (!mkdtemp(dir_.data())) return;
    AgentStartOptions options;
    options.listenAddress = "127.0.0.1:0";
    options.dataDir = dir_;
    options.advertiseHost = "127.0.0.1";
    auto core = AgentCore::start(options);
    if (!core) {
      why_ = core.error().description;
      return;
    }
    core_ = *core;
    SessionController::Services services;
    services.input = std::move(input);
    services.log = [](const std::string&) {};
    auto controller = SessionController::create(std::move(services), /*injectInput=*/true, /*showCursor=*/false);
    AgentEventThread::Handlers handlers;
    handlers.handle = [this, controller](const AgentEvent::Event& e) {
      if (!clockKnown_.load(std::memory_order_relaxed)) {
        pthread_getcpuclockid(pthread_self(), &clock_);
        clockKnown_ = true;
      }
      controller->handle(e);
    };
    handlers.loopEnded = [controller] { controller->shutdown(); };
    events_ = AgentEventThread::start(core_, std::move(handlers));
    auto opened =
        vurn_viewer_open(core_->pairing().c_str(), "bench", kWidth, kHeight, 10, nullptr, nullptr, nullptr, 1.0f);
    viewer_ = opened.handle;
    if (opened.error_message) why_ = opened.error_message;
    vurn_agent_free_string(opened.error_message);
  }
  ~ViewerHost() {
    if (viewer_) vurn_viewer_close(viewer_);
    if (events_) {
      events_->requestStop();
      vurn_agent_shutdown(core_->handle());
      events_->join();
    }
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ViewerHost(const ViewerHost&) = delete;
  ViewerHost& operator=(const ViewerHost&) = delete;

  bool open() const { return viewer_ != nullptr; }
  // Why the viewer is not open.
  const std::string& whyNotOpen() const { return why_; }
  // The middle of the pixel, so that rounding either way lands on it.
  void move(int x, int y) { vurn_viewer_send_mouse_move(viewer_, (x + 0.5) / kWidth, (y + 0.5) / kHeight); }
  // The CPU clock of the event thread, once it has handled an event.
  std::optional<clockid_t> eventThreadClock() const {
    if (!clockKnown_) return std::nullopt;
    return clock_;
  }

 private:
  std::string dir_ = (std::filesystem::temp_directory_path() / "bench-input-XXXXXX").string();
  std::shared_ptr<AgentCore> core_;
  std::unique_ptr<AgentEventThread> events_;
  VurnViewerSession* viewer_ = nullptr;
  std::string why_ = "the host's folder could not be made";
  std::atomic<bool> clockKnown_{false};
  clockid_t clock_{};
};

// Moves the pointer with `move` to alternating places kSamples times, each once the last
// reached the client. `handler`: the CPU clock of the thread that calls the backend, read
// over all the motions; none: `move` calls it, and the calling thread's clock is read
// around each call.
void measure(benchmark::State& state, const std::string& name, const std::function<void(int, int)>& move,
             Receipts& receipts, const std::function<std::optional<clockid_t>()>& handler = {}) {
  std::vector<double> latencies;
  double cpu = 0;
  for (auto _ : state) {
    // The first motions open what the backend needs (the compositor's session).
    for (int i = 0; i < 20; ++i) {
      move(10 + i, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::optional<clockid_t> known = handler ? handler() : std::nullopt;
    if (handler && !known) return state.SkipWithError((name + ": no event reached the event thread").c_str());
    const clockid_t clock = known.value_or(CLOCK_THREAD_CPUTIME_ID);
    const double handlerBefore = cpuUs(clock);
    for (int i = 0; i < kSamples; ++i) {
      const int x = 200 + (i % 2) * 600 + i % 7, y = 150 + (i % 3) * 150;
      const auto start = Clock::now();
      const double before = cpuUs();
      move(x, y);
      cpu += cpuUs() - before;
      const auto got = receipts.waitFor(x, y, std::chrono::seconds(2));
      if (!got) return state.SkipWithError((name + ": a motion did not reach the client").c_str());
      latencies.push_back(std::chrono::duration<double, std::milli>(*got - start).count());
    }
    if (handler) cpu = cpuUs(clock) - handlerBefore;
  }
  Figures f{percentile(latencies, 0.5), percentile(latencies, 0.99), cpu / kSamples};
  figures[name] = f;
  state.counters["median_ms"] = f.medianMs;
  state.counters["p99_ms"] = f.p99Ms;
  state.counters["cpu_us_per_motion"] = f.cpuUsPerMotion;
}

// The motions of the benchmark's path (its argument) into `backend` on `desktop`.
void measurePath(benchmark::State& state, const std::string& desktop, std::shared_ptr<InputBackend> backend,
                 Receipts& receipts) {
  if (state.range(0) == kBackendCall) {
    const DisplayBounds screen{0, 0, kWidth, kHeight};
    measure(state, desktop, [&](int x, int y) { backend->postPointerMove(x, y, PointerEventKind::Moved, screen); },
            receipts);
    return;
  }
  ViewerHost host(std::move(backend));
  if (!host.open()) return state.SkipWithError(("the viewer did not open the host: " + host.whyNotOpen()).c_str());
  measure(state, desktop + " viewer", [&](int x, int y) { host.move(x, y); }, receipts,
          [&] { return host.eventThreadClock(); });
}

// Each desktop measured from the backend's call and from the viewer's send, once each.
void bothPaths(benchmark::internal::Benchmark* b) {
  b->ArgName("from_viewer")
      ->Arg(kBackendCall)
      ->Arg(kViewerSend)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void BM_PointerMotionToClient_X11(benchmark::State& state) {
  auto desktop = startDesktopXvfb(kWidth, kHeight);
  // An X client with a window over the screen that listens for the pointer.
  Display* client = XOpenDisplay(desktop.server->display().c_str());
  const Window window = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, kWidth, kHeight, 0, 0, 0);
  XSelectInput(client, window, PointerMotionMask);
  XMapRaised(client, window);
  XSync(client, False);
  Receipts receipts;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      while (XPending(client)) {
        XEvent e;
        XNextEvent(client, &e);
        if (e.type == MotionNotify) receipts.saw(e.xmotion.x, e.xmotion.y);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  measurePath(state, "x11", std::make_shared<XTestInputBackend>(desktop.server->display()), receipts);
  done = true;
  reader.join();
  XCloseDisplay(client);
  XCloseDisplay(desktop.display);
}
BENCHMARK(BM_PointerMotionToClient_X11)->Apply(bothPaths);

void BM_PointerMotionToClient_Wayland(benchmark::State& state) {
  if (!wayland.get(kWidth, kHeight)) {
    state.SkipWithError(wayland.whyNotMeasured());
    return;
  }
  // A Wayland client over the screen that prints the pointer's motions.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char colour[] = "336699";
  char* argv[] = {const_cast<char*>(BVT_WL_CLIENT_EXE), colour, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, BVT_WL_CLIENT_EXE, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return state.SkipWithError("cannot start bvt-wl-client");
  }
  Receipts receipts;
  std::atomic<bool> ready{false};
  std::thread reader([&] {
    FILE* lines = fdopen(out[0], "r");
    char line[128];
    while (fgets(line, sizeof line, lines)) {
      int x, y;
      if (std::sscanf(line, "motion %d %d", &x, &y) == 2) receipts.saw(x, y);
      else if (std::string(line) == "ready\n") ready = true;
    }
    fclose(lines);
  });
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!ready && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ready) measurePath(state, "wayland", mutterInputBackend(), receipts);
  else state.SkipWithError("the Wayland client shows nothing");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  reader.join();
}
BENCHMARK(BM_PointerMotionToClient_Wayland)->Apply(bothPaths);

void printWaylandBesideX11() {
  std::printf("\nPointer motion to the client's receipt (%d motions), Wayland beside X11:\n", kSamples);
  for (const auto& [path, suffix, cpuOf] :
       {std::tuple{"from the viewer's send", " viewer", "event thread"},
        std::tuple{"from the input backend's call", "", "calling thread"}}) {
    std::printf("  %s:\n", path);
    for (const char* desktop : {"x11", "wayland"}) {
      const auto f = figures.find(desktop + std::string(suffix));
      if (f == figures.end()) {
        std::printf("    %-8s not measured%s%s\n", desktop, std::string(desktop) == "wayland" ? ": " : "",
                    std::string(desktop) == "wayland" ? wayland.whyNotMeasured() : "");
        continue;
      }
      std::printf("    %-8s median %.3f ms, p99 %.3f ms; %s's CPU %.1f us per motion\n", desktop, f->second.medianMs,
                  f->second.p99Ms, cpuOf, f->second.cpuUsPerMotion);
    }
    const auto x = figures.find("x11" + std::string(suffix)), w = figures.find("wayland" + std::string(suffix));
    if (x != figures.end() && w != figures.end() && x->second.medianMs > 0)
      std::printf("    Wayland / X11: median %.2f, p99 %.2f (goal <= 1.2); CPU %.2f\n",
                  w->second.medianMs / x->second.medianMs, w->second.p99Ms / x->second.p99Ms,
                  w->second.cpuUsPerMotion / x->second.cpuUsPerMotion);
  }
}
}  // namespace

int main(int argc, char** argv) { return runWithWaylandReport(argc, argv, wayland, printWaylandBesideX11, [] {}); }
