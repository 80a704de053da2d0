// Capture, conversion and encoding of a 1920x1080 monitor on a private Xvfb screen:
// each stage alone, the three in sequence, and the capture encoder's own pipeline,
// without and with the magnifier running; the pipeline beside ffmpeg's x11grab and libx264
// on the same two cores; magnifier tiles; reading the clipboard against `xclip -o`.
// Capture to encoded picture on X11 and on a Wayland desktop (a headless GNOME session,
// mutter's screen cast through PipeWire) on the same content, CPU time per picture of
// both and their ratio.
#include <benchmark/benchmark.h>
// X11 after the benchmark header: its macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <random>
#include <sstream>
#include <thread>

#include "XclipProcess.hpp"
#include "DesktopXvfb.hpp"
#include "WaylandDesktop.hpp"
#include "XvfbServer.hpp"
#include "media/CaptureEncoder.hpp"
#include "media/H264Encoder.hpp"
#include "media/I420Converter.hpp"
#include "media/LoupeCapture.hpp"
#include "platform/x11/X11Clipboard.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XShmScreenGrabber.hpp"

namespace {
constexpr int kWidth = 1920, kHeight = 1080;

// A window that moves on every step over a textured background, so that every frame
// differs from the last.
struct MovingWindow {
  Display* display = nullptr;
  Window mover = 0;
  int step = 0;

  explicit MovingWindow(Display* d) : display(d) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0xF0F0F0;
    mover = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 480, 320, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display, mover);
    XSync(display, False);
  }
  void change() {
    step = (step + 7) % 1400;
    XMoveWindow(display, mover, step, (step * 3) % 700);
    XSync(display, False);
  }
  // Where the moving window is now.
  std::pair<int, int> moverAt() const { return {step, (step * 3) % 700}; }
};

// The X11 screen: a private Xvfb whose root is the background.
struct Screen {
  std::unique_ptr<XvfbServer> server;
  Display* display = nullptr;
  std::unique_ptr<MovingWindow> window;
  CaptureDisplay monitor;

  Screen() {
    auto desktop = startDesktopXvfb(kWidth, kHeight);
    server = std::move(desktop.server);
    display = desktop.display;
    window = std::make_unique<MovingWindow>(display);
    auto platform = X11MediaPlatform::open(server->display());
    monitor = (*platform)->shareableContent()->displays.at(0);
  }
  void change() { window->change(); }
  std::pair<int, int> moverAt() const { return window->moverAt(); }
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

// A 1080p BGRX picture of noise.
std::vector<uint8_t> noisePicture() {
  std::vector<uint8_t> bgrx(size_t{kWidth} * kHeight * 4);
  std::mt19937 rng(1);
  for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
  return bgrx;
}

void BM_ConvertI420_1080p(benchmark::State& state) {
  const std::vector<uint8_t> bgrx = noisePicture();
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer out(kWidth, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(converter.convert(bgrx.data(), kWidth * 4, out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertI420_1080p)->Unit(benchmark::kMillisecond);

// Conversion of the changed part only: a window-sized rectangle (the argument: its
// width; height two thirds of it) changes before each picture.
void BM_ConvertChangedI420_1080p(benchmark::State& state) {
  const std::vector<uint8_t> bgrx = noisePicture();
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer out(kWidth, kHeight);
  converter.update(bgrx.data(), kWidth * 4, out);
  const int w = static_cast<int>(state.range(0)), h = w * 2 / 3;
  int step = 0;
  for (auto _ : state) {
    step = (step + 7) % (kWidth - w);
    const PixelRect changed{step, (step * 3) % (kHeight - h), w, h};
    converter.sourceChanged({&changed, 1});
    benchmark::DoNotOptimize(converter.update(bgrx.data(), kWidth * 4, out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertChangedI420_1080p)->Arg(64)->Arg(508)->Unit(benchmark::kMillisecond);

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

// Capture, convert (what changed) and encode one changed picture after the other on one thread.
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
    if (frame->allChanged)
      converter.sourceChangedEverywhere();
    else
      converter.sourceChanged(frame->changed);
    converter.update(frame->bgrx, frame->stride, picture);
    auto out = (*encoder)->encode(picture, pts += 16, false);
    if (out && *out) bytes += (*out)->annexB.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// One magnifier tile: grab of the square, scaling to 480x480 and JPEG, on one thread,
// the screen changing before each; the argument is the square's side.
void BM_LoupeTile(benchmark::State& state) {
  auto& s = screen();
  const int side = static_cast<int>(state.range(0));
  auto grabber = XShmScreenGrabber::open(s.server->display(), s.monitor, false);
  if (!grabber || !(*grabber)->setRegion((kWidth - side) / 2, (kHeight - side) / 2, side, side)) {
    state.SkipWithError("no grabber");
    return;
  }
  TileEncoder encoder(LoupeCapture::kOutputPixels, LoupeCapture::kJpegQuality);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.change();
    state.ResumeTiming();
    auto frame = (*grabber)->grab();
    bytes += encoder.encode(*frame).size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoupeTile)
    ->Arg(227)
    ->Arg(1080)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The capture encoder as the session controller runs it (capture thread + encoder
// queue), at 60 fps with full bitrate, while the screen changes continuously; with
// argument 1 the magnifier runs beside it, following the moving window.
void BM_CaptureEncoderPipeline1080p(benchmark::State& state) {
  auto& s = screen();
  auto platform = *X11MediaPlatform::open(s.server->display());
  std::atomic<int64_t> frames{0}, tiles{0};
  auto encoder = platform->makeEncoder([&](std::span<const uint8_t>, uint64_t, bool) { ++frames; });
  if (!encoder->start(s.monitor, kWidth, kHeight, true)) {
    state.SkipWithError("start failed");
    return;
  }
  encoder->applyQuality(1.0, 60);
  std::shared_ptr<LoupeSource> loupe;
  if (state.range(0) == 1) {
    loupe = platform->makeLoupe([&](std::span<const uint8_t>) { ++tiles; });
    if (!loupe->start(s.monitor, {816, 396, 288, 288})) {
      state.SkipWithError("magnifier start failed");
      return;
    }
  }
  std::atomic<bool> run{true};
  std::thread changer([&] {
    while (run) {
      s.change();
      if (loupe) {
        auto [x, y] = s.moverAt();
        loupe->updateSourceRect({static_cast<double>(x), static_cast<double>(y), 288, 288});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t counted = 0, tilesCounted = 0;
  for (auto _ : state) {
    const int64_t before = frames, tilesBefore = tiles;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    counted += frames - before;
    tilesCounted += tiles - tilesBefore;
  }
  run = false;
  changer.join();
  if (loupe) loupe->stop();
  encoder->stop();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
  if (loupe)
    state.counters["tiles_per_s"] =
        benchmark::Counter(static_cast<double>(tilesCounted) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CaptureEncoderPipeline1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Two of the cores this process may run on, "a,b" for taskset, and as a mask.
std::pair<std::string, cpu_set_t> twoCores() {
  cpu_set_t allowed, two;
  CPU_ZERO(&allowed);
  CPU_ZERO(&two);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::string list;
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      list += (n++ ? "," : "") + std::to_string(c);
    }
  return {list, two};
}

// CPU time of this process, and of its children that have been waited for, in ms.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
double childrenCpuMs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto ms = [](const timeval& v) { return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct PeerRun {
  double fps = 0;
  double cpuMsPerFrame = 0;  // over the whole run, start-up included
};

// Frames per second of `ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast` on the
// bench's screen, pinned to `cores`, over about `seconds` after one second of warm-up;
// and ffmpeg's CPU time per frame.
// x11grab delivers BGR0, for which libx264 would choose 4:4:4 and refuse the main
// profile: the picture is converted to 4:2:0, as the capture encoder does.
PeerRun ffmpegRun(const std::string& display, const std::string& cores, int seconds) {
  const std::string cmd = "taskset -c " + cores +
                          " ffmpeg -hide_banner -nostdin -loglevel error -nostats -progress pipe:1 -f x11grab"
                          " -framerate 60 -video_size 1920x1080 -i " +
                          display +
                          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -profile:v main -bf 0 -t " +
                          std::to_string(seconds + 1) + " -f null - 2>/dev/null";
  const double cpuBefore = childrenCpuMs();
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return {};
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::optional<std::pair<Clock::time_point, long>> first, last;
  long frames = 0;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    long frame = 0;
    if (std::sscanf(line, "frame=%ld", &frame) != 1) continue;
    frames = frame;
    const auto now = Clock::now();
    if (now - started < std::chrono::seconds(1)) continue;
    if (!first) first.emplace(now, frame);
    last.emplace(now, frame);
  }
  ::pclose(out);
  if (!first || last->first <= first->first) return {};
  PeerRun run;
  run.fps = static_cast<double>(last->second - first->second) /
            std::chrono::duration<double>(last->first - first->first).count();
  if (frames > 0) run.cpuMsPerFrame = (childrenCpuMs() - cpuBefore) / static_cast<double>(frames);
  return run;
}

// The capture encoder and its peer, ffmpeg's x11grab with libx264 ultrafast, in turn on
// the same two cores, the same screen and the same moving window. The screen changer
// runs on those cores too.
void BM_PipelineVsFfmpeg1080p2Cores(benchmark::State& state) {
  auto& s = screen();
  const auto [cores, mask] = twoCores();
  cpu_set_t saved;
  sched_getaffinity(0, sizeof saved, &saved);
  double ours = 0, theirs = 0, ourCpu = 0, theirCpu = 0;
  for (auto _ : state) {
    // Threads started from here on inherit the two cores.
    sched_setaffinity(0, sizeof mask, &mask);
    std::atomic<bool> run{true};
    std::thread changer([&] {
      while (run) {
        s.change();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
    auto platform = *X11MediaPlatform::open(s.server->display());
    std::atomic<int64_t> frames{0};
    auto encoder = platform->makeEncoder([&](std::span<const uint8_t>, uint64_t, bool) { ++frames; });
    if (!encoder->start(s.monitor, kWidth, kHeight, true)) {
      state.SkipWithError("start failed");
      run = false;
      changer.join();
      break;
    }
    encoder->applyQuality(1.0, 60);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t before = frames;
    const double cpu0 = processCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t counted = frames - before;
    ours += static_cast<double>(counted) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // CPU of the whole process (the screen changer included) per delivered frame.
    if (counted > 0) ourCpu += (processCpuMs() - cpu0) / static_cast<double>(counted);
    encoder->stop();
    encoder.reset();
    platform.reset();
    sched_setaffinity(0, sizeof saved, &saved);
    const PeerRun peer = ffmpegRun(s.server->display(), cores, 5);
    theirs += peer.fps;
    theirCpu += peer.cpuMsPerFrame;
    run = false;
    changer.join();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fps"] = ours / n;
  state.counters["ffmpeg_fps"] = theirs / n;
  state.counters["ratio_to_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
  // CPU time per frame (ms; without the X server's), which a loaded machine disturbs less.
  state.counters["cpu_ms_per_frame"] = ourCpu / n;
  state.counters["ffmpeg_cpu_ms_per_frame"] = theirCpu / n;
}
BENCHMARK(BM_PipelineVsFfmpeg1080p2Cores)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same screen on a Wayland desktop: a headless GNOME session with a 1080p virtual
// monitor; the background and the moving window are windows of its Xwayland, drawn by
// the same X requests as on Xvfb, so that both compositors show the same pictures.
struct WaylandScreen {
  Display* display = nullptr;
  std::unique_ptr<MovingWindow> window;
  CaptureDisplay monitor;
  ~WaylandScreen() {
    window.reset();
    if (display) XCloseDisplay(display);
  }
};

WaylandDesktop wayland;
std::unique_ptr<WaylandScreen> waylandScreenHeld;

WaylandScreen* waylandScreen() {
  if (wayland.tried) return waylandScreenHeld.get();
  JoinedGnomeSession* session = wayland.get(kWidth, kHeight);
  if (!session) return nullptr;
  auto s = std::make_unique<WaylandScreen>();
  s->display = openDesktopWindow(session->gnome().x11Display(), kWidth, kHeight);
  if (!s->display) {
    wayland.fail("Xwayland cannot be reached");
    return nullptr;
  }
  s->window = std::make_unique<MovingWindow>(s->display);
  auto displays = mutterDisplays();
  if (!displays || displays->displays.empty()) {
    wayland.fail("mutter lists no monitor" + (displays ? std::string() : " (" + displays.error() + ")"));
    return nullptr;
  }
  s->monitor = displays->displays.front();
  if (s->monitor.width != kWidth || s->monitor.height != kHeight) {
    wayland.fail("mutter's monitor is not 1920x1080");
    return nullptr;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the windows shown
  waylandScreenHeld = std::move(s);
  return waylandScreenHeld.get();
}

// CPU time (ms) of every process this one started and of their children, still running
// or not: the X server, or the compositor, Xwayland and PipeWire.
double descendantsCpuMs() {
  std::map<int, int> parent;
  std::map<int, double> cpu;
  const double tick = 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      std::vector<std::string> f;
      while (fields >> field) f.push_back(field);
      // state ppid ... utime(14) stime(15) cutime(16) cstime(17), counted from the state as 3
      if (f.size() < 15) continue;
      parent[pid] = std::atoi(f[1].c_str());
      cpu[pid] = (std::atof(f[11].c_str()) + std::atof(f[12].c_str()) + std::atof(f[13].c_str()) +
                  std::atof(f[14].c_str())) * tick;
    }
    closedir(proc);
  }
  const int self = getpid();
  double sum = 0;
  for (const auto& [pid, ms] : cpu) {
    int p = parent[pid];
    for (int hops = 0; p > 1 && p != self && hops < 16; ++hops) p = parent.count(p) ? parent[p] : 0;
    if (p == self) sum += ms;
  }
  return sum;
}

struct CpuPerPicture {
  double ownMs = 0;          // this process: changing the screen, capture, conversion, encoding
  double withServersMs = 0;  // and the display server's side
  double wallMs = 0;          // from the change to the encoded picture
};
std::map<std::string, CpuPerPicture> cpuPerPicture;

// Capture to encoded picture on one thread, as the capture encoder takes a change: the
// screen changes, the grabber is waited for (news of the change from the display server),
// grabs, the changed part is converted and the picture encoded. CPU time per picture.
void BM_CaptureToEncodedCpu1080p(benchmark::State& state, const char* backend) {
  const bool onWayland = std::string(backend) == "wayland";
  std::function<void()> change;
  std::unique_ptr<ScreenGrabber> grabber;
  if (onWayland) {
    WaylandScreen* w = waylandScreen();
    if (!w) {
      state.SkipWithError(("not measured: " + wayland.missing).c_str());
      return;
    }
    auto session = MutterSession::open(w->monitor.name, false);
    if (!session) {
      state.SkipWithError(("not measured: " + session.error()).c_str());
      return;
    }
    auto g = PipeWireScreenGrabber::open(MutterSession::streamOf(std::move(*session)), w->monitor);
    if (!g) {
      state.SkipWithError(("not measured: " + g.error()).c_str());
      return;
    }
    grabber = std::move(*g);
    change = [w] { w->window->change(); };
  } else {
    auto& s = screen();
    auto g = XShmScreenGrabber::open(s.server->display(), s.monitor, false);
    if (!g) {
      state.SkipWithError(g.error().c_str());
      return;
    }
    grabber = std::move(*g);
    change = [&s] { s.change(); };
  }
  I420Converter converter(kWidth, kHeight, kWidth, kHeight);
  I420Buffer picture(kWidth, kHeight);
  auto encoder = H264Encoder::create(kWidth, kHeight);
  // Asleep until the display server's news of the change (both grabbers' descriptors
  // tell of every change), so that the time the compositor takes costs no CPU here.
  auto waitForChange = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!grabber->changedSinceLastGrab() && std::chrono::steady_clock::now() < end) {
      if (grabber->changeNewsWaiting()) continue;
      pollfd news{grabber->changeDescriptor(), POLLIN, 0};
      (void)::poll(&news, 1, 50);
    }
  };
  int64_t pts = 0;
  double changedPixels = 0;
  auto one = [&] {
    change();
    waitForChange();
    auto frame = grabber->grab();
    if (!frame) return false;
    if (frame->allChanged) {
      converter.sourceChangedEverywhere();
      changedPixels += double(kWidth) * kHeight;
    } else {
      converter.sourceChanged(frame->changed);
      for (const PixelRect& r : frame->changed) changedPixels += double(r.width) * r.height;
    }
    converter.update(frame->bgrx, frame->stride, picture);
    auto out = (*encoder)->encode(picture, pts += 16, false);
    return out.has_value();
  };
  for (int i = 0; i < 10; ++i) one();  // warm-up: the first picture is taken whole
  changedPixels = 0;
  // One picture every 100 ms on both: the headless compositor renders in software and
  // takes longer than the X server for a picture, and the encoder's threads cost more per
  // picture when they sleep between pictures; at the same pace that counts alike.
  constexpr int kPictures = 200;
  constexpr auto kPace = std::chrono::milliseconds(100);
  CpuPerPicture r;
  for (auto _ : state) {
    const double own0 = processCpuMs(), servers0 = descendantsCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration busy{};
    for (int i = 0; i < kPictures; ++i) {
      std::this_thread::sleep_until(t0 + i * kPace);
      const auto started = std::chrono::steady_clock::now();
      if (!one()) {
        state.SkipWithError("capture failed");
        return;
      }
      busy += std::chrono::steady_clock::now() - started;
    }
    const double own = processCpuMs() - own0, servers = descendantsCpuMs() - servers0;
    r.ownMs = own / kPictures;
    r.withServersMs = (own + servers) / kPictures;
    r.wallMs = std::chrono::duration<double, std::milli>(busy).count() / kPictures;
  }
  state.counters["cpu_ms_per_picture"] = r.ownMs;
  state.counters["with_server_cpu_ms_per_picture"] = r.withServersMs;
  state.counters["wall_ms_per_picture"] = r.wallMs;  // from the change to the encoded picture
  // The share of the picture the grabber reported changed, on average.
  state.counters["changed_share"] = changedPixels / kPictures / (double(kWidth) * kHeight);
  cpuPerPicture[backend] = r;
}
BENCHMARK_CAPTURE(BM_CaptureToEncodedCpu1080p, x11, "x11")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CaptureToEncodedCpu1080p, wayland, "wayland")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reading a 4 MiB text that xclip serves: our clipboard backend, and `xclip -o` itself.
const std::string& clipboardText() {
  static const std::string text = [] {
    std::string t;
    while (t.size() < (4u << 20)) t += "Grüße ✓ clipboard ";
    t.resize(4u << 20);
    return t;
  }();
  return text;
}

void BM_ClipboardRead4MiB(benchmark::State& state) {
  auto& s = screen();
  auto owner = XclipOwner::start(s.server->display(), clipboardText());
  auto clipboard = X11Clipboard::open(s.server->display());
  if (!owner || !clipboard) {
    state.SkipWithError("no xclip or clipboard");
    return;
  }
  for (auto _ : state) {
    auto text = (*clipboard)->readText(8u << 20);
    if (!std::holds_alternative<std::string>(text) || std::get<std::string>(text).size() != clipboardText().size()) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clipboardText().size()));
}
BENCHMARK(BM_ClipboardRead4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_XclipOutput4MiB(benchmark::State& state) {
  auto& s = screen();
  auto owner = XclipOwner::start(s.server->display(), clipboardText());
  if (!owner) {
    state.SkipWithError("no xclip");
    return;
  }
  for (auto _ : state) {
    auto text = xclipRead(s.server->display());
    if (!text || text->size() != clipboardText().size()) {
      state.SkipWithError("xclip -o failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clipboardText().size()));
}
BENCHMARK(BM_XclipOutput4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// Wayland beside X11, after all benchmarks ran.
void printWaylandBesideX11() {
  std::printf("\nCapture to encoded picture, 1080p, the same moving window (CPU ms per picture):\n");
  const auto x = cpuPerPicture.find("x11"), w = cpuPerPicture.find("wayland");
  if (x != cpuPerPicture.end())
    std::printf("  X11 (Xvfb, XShm + XDamage):      %.2f ms, %.2f ms with the X server\n", x->second.ownMs,
                x->second.withServersMs);
  if (w == cpuPerPicture.end()) {
    std::printf("  Wayland: not measured: %s\n",
                wayland.whyNotMeasured());
    return;
  }
  std::printf("  Wayland (mutter, PipeWire):      %.2f ms, %.2f ms with mutter, Xwayland and PipeWire\n",
              w->second.ownMs, w->second.withServersMs);
  if (x != cpuPerPicture.end() && x->second.ownMs > 0)
    std::printf("  Wayland / X11: %.2f (goal <= 1.1), with the servers %.2f\n", w->second.ownMs / x->second.ownMs,
                w->second.withServersMs / x->second.withServersMs);
}
}  // namespace

int main(int argc, char** argv) {
  return runWithWaylandReport(argc, argv, wayland, printWaylandBesideX11, [] { waylandScreenHeld.reset(); });
}
