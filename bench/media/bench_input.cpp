// Remote input, from the input backend's call on the agent's thread (where a viewer's
// event is handed to the desktop) to the moment a client of the desktop gets it: pointer
// motions to alternating places, on X11 (Xvfb, XTest; an X client's MotionNotify) and on
// a Wayland desktop (a headless GNOME session, mutter's remote-desktop interfaces; a
// Wayland client's wl_pointer.motion, which bvt-wl-client prints), in one run. Each
// reports the median and the 99th percentile of the latency, and the CPU time the
// calling thread spent per motion (what the agent's one event thread pays for it). The
// end prints Wayland beside X11.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WaylandDesktop.hpp"
#include "platform/wayland/RemoteDesktopInputBackend.hpp"
// X11 after the others: its macros clash with their names.
#include "DesktopXvfb.hpp"
#include "platform/x11/XTestInputBackend.hpp"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 720;
constexpr int kSamples = 400;

struct Figures {
  double medianMs = 0, p99Ms = 0, cpuUsPerMotion = 0;
};
std::map<std::string, Figures> figures;
WaylandDesktop wayland;

double threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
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

// Moves the pointer through `backend` to alternating places kSamples times, each once the
// last reached the client.
void measure(benchmark::State& state, const char* name, InputBackend& backend, Receipts& receipts) {
  const DisplayBounds screen{0, 0, kWidth, kHeight};
  std::vector<double> latencies;
  double cpu = 0;
  for (auto _ : state) {
    // The first motions open what the backend needs (the compositor's session).
    for (int i = 0; i < 20; ++i) {
      backend.postPointerMove(10 + i, 10, PointerEventKind::Moved, screen);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < kSamples; ++i) {
      const int x = 200 + (i % 2) * 600 + i % 7, y = 150 + (i % 3) * 150;
      const auto start = Clock::now();
      const double before = threadCpuUs();
      backend.postPointerMove(x, y, PointerEventKind::Moved, screen);
      cpu += threadCpuUs() - before;
      const auto got = receipts.waitFor(x, y, std::chrono::seconds(2));
      if (!got) {
        state.SkipWithError((std::string(name) + ": a motion did not reach the client").c_str());
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(*got - start).count());
    }
  }
  Figures f{percentile(latencies, 0.5), percentile(latencies, 0.99), cpu / kSamples};
  figures[name] = f;
  state.counters["median_ms"] = f.medianMs;
  state.counters["p99_ms"] = f.p99Ms;
  state.counters["cpu_us_per_motion"] = f.cpuUsPerMotion;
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
  {
    XTestInputBackend backend(desktop.server->display());
    measure(state, "x11", backend, receipts);
  }
  done = true;
  reader.join();
  XCloseDisplay(client);
  XCloseDisplay(desktop.display);
}
BENCHMARK(BM_PointerMotionToClient_X11)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  {
    RemoteDesktopInputBackend backend;
    if (ready) measure(state, "wayland", backend, receipts);
    else state.SkipWithError("the Wayland client shows nothing");
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  reader.join();
}
BENCHMARK(BM_PointerMotionToClient_Wayland)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void printWaylandBesideX11() {
  std::printf("\nPointer motion, input backend call to the client's receipt (%d motions):\n", kSamples);
  for (const char* name : {"x11", "wayland"}) {
    const auto f = figures.find(name);
    if (f == figures.end()) {
      std::printf("  %-8s not measured%s%s\n", name, std::string(name) == "wayland" ? ": " : "",
                  std::string(name) == "wayland" ? wayland.whyNotMeasured() : "");
      continue;
    }
    std::printf("  %-8s median %.3f ms, p99 %.3f ms; calling thread's CPU %.1f us per motion\n", name,
                f->second.medianMs, f->second.p99Ms, f->second.cpuUsPerMotion);
  }
  const auto x = figures.find("x11"), w = figures.find("wayland");
  if (x != figures.end() && w != figures.end() && x->second.medianMs > 0)
    std::printf("  Wayland / X11: median %.2f, p99 %.2f (goal <= 1.2)\n", w->second.medianMs / x->second.medianMs,
                w->second.p99Ms / x->second.p99Ms);
}
}  // namespace

int main(int argc, char** argv) { return runWithWaylandReport(argc, argv, wayland, printWaylandBesideX11, [] {}); }
