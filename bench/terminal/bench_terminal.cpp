// The terminal view on a private Xvfb screen, beside xterm and a bare libvterm screen:
//  - cat of a large text file (100 MB; BENCH_TERMINAL_MB to change) into a shown view at
//    80×24 and 200×50, the same file through `xterm -e cat`, and the same bytes through a
//    bare libvterm screen and through the engine alone;
//  - a key typed through XTest to its echo painted on the screen (pixels polled through
//    MIT-SHM), for the view and for xterm;
//  - Ctrl+C during `yes` in bash to the prompt shown again;
//  - a full repaint of 200×50 cells with a colour in every cell;
//  - the scroll-back's memory when full at 200 columns.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QScrollBar>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "XvfbServer.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/TerminalEmulator.hpp"

#include <vterm.h>

// Xlib last: its macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct BenchEnv {
  std::unique_ptr<XvfbServer> x;
  QApplication* app = nullptr;
  std::filesystem::path file;
  size_t fileBytes = 0;
  std::string bytes;  // the file's content, for the in-process runs
};

BenchEnv& benchEnv() {
  static BenchEnv* env = [] {
    auto* e = new BenchEnv;
    XvfbServer::Options options;
    options.width = 1920;
    options.height = 1200;
    auto x = XvfbServer::start(options);
    if (!x) {
      std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
      std::exit(1);
    }
    e->x = std::move(*x);
    // The environment lives to the end of the program; its X server must not outlive it.
    std::atexit([] { benchEnv().x.reset(); });
    setenv("DISPLAY", e->x->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "bench_terminal";
    static char* argv[] = {name, nullptr};
    e->app = new QApplication(argc, argv);

    // Lines of words of every length up to a little over 100 characters.
    const char* mb = std::getenv("BENCH_TERMINAL_MB");
    const size_t size = static_cast<size_t>(mb ? std::max(1, std::atoi(mb)) : 100) * 1000 * 1000;
    e->bytes.reserve(size);
    std::mt19937 rng(7);
    while (e->bytes.size() < size) {
      const int len = static_cast<int>(rng() % 104);
      for (int i = 0; i < len; ++i) e->bytes.push_back(i % 7 == 6 ? ' ' : static_cast<char>('a' + rng() % 26));
      e->bytes.push_back('\n');
    }
    e->bytes.resize(size);
    e->file = std::filesystem::temp_directory_path() / ("bench-terminal-" + std::to_string(getpid()) + ".txt");
    std::ofstream(e->file, std::ios::binary).write(e->bytes.data(), static_cast<std::streamsize>(e->bytes.size()));
    e->fileBytes = size;
    std::atexit([] { std::filesystem::remove(benchEnv().file); });
    return e;
  }();
  return *env;
}

void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct EndWatch final : LocalProcessTerminalViewDelegate {
  bool ended = false;
  void processTerminated(LocalProcessTerminalView&, std::optional<int>) override { ended = true; }
};

// A shown view of exactly rows × cols at the top-left corner of the screen.
std::unique_ptr<LocalProcessTerminalView> shownView(int rows, int cols) {
  auto view = std::make_unique<LocalProcessTerminalView>(QRect(0, 0, 800, 500));
  TerminalViewOptions options;
  options.font = QFont(QStringLiteral("DejaVu Sans Mono"));
  options.font.setPixelSize(14);
  options.background = Qt::black;
  options.foreground = QColor(235, 235, 235);
  view->setOptions(options);
  const QSize cell = view->cellSize();
  const int sbw = view->findChild<QScrollBar*>()->sizeHint().width();
  view->setWindowFlag(Qt::FramelessWindowHint);
  view->resize(cols * cell.width() + sbw, rows * cell.height());
  view->move(0, 0);
  view->show();
  view->activateWindow();
  spin(300);
  return view;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ViewCat(benchmark::State& state) {
  BenchEnv& env = benchEnv();
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto view = shownView(rows, cols);
    EndWatch watch;
    view->setProcessDelegate(&watch);
    if (view->rows() != rows || view->cols() != cols) state.SkipWithError("view has another size");
    const auto start = Clock::now();
    view->startProcess(QStringLiteral("/bin/cat"), {QString::fromStdString(env.file.string())},
                       LocalProcessTerminalView::standardEnvironment());
    while (!watch.ended) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double s = seconds(Clock::now() - start);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = env.fileBytes / s / 1e6;
  }
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void BM_XtermCat(benchmark::State& state) {
  BenchEnv& env = benchEnv();
  const std::string geometry = std::to_string(state.range(1)) + "x" + std::to_string(state.range(0)) + "+0+0";
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = spawn({"xterm", "-geometry", geometry, "-e", "cat", env.file.string()});
    if (pid < 0) {
      state.SkipWithError("cannot start xterm");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = seconds(Clock::now() - start);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = env.fileBytes / s / 1e6;
  }
}

void BM_BareLibvtermScreen(benchmark::State& state) {
  BenchEnv& env = benchEnv();
  for (auto _ : state) {
    VTerm* vt = vterm_new(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_reset(screen, 1);
    const auto start = Clock::now();
    for (size_t i = 0; i < env.bytes.size(); i += 4096) {
      vterm_input_write(vt, env.bytes.data() + i, std::min<size_t>(4096, env.bytes.size() - i));
      vterm_screen_flush_damage(screen);
    }
    const double s = seconds(Clock::now() - start);
    vterm_free(vt);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = env.fileBytes / s / 1e6;
  }
}

void BM_EngineAlone(benchmark::State& state) {
  BenchEnv& env = benchEnv();
  for (auto _ : state) {
    TerminalEmulator emu(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto start = Clock::now();
    for (size_t i = 0; i < env.bytes.size(); i += 4096) {
      emu.write(std::string_view(env.bytes).substr(i, 4096));
      (void)emu.takeDamage();
    }
    const double s = seconds(Clock::now() - start);
    state.SetIterationTime(s);
    state.counters["MB_per_s"] = env.fileBytes / s / 1e6;
  }
}

// ---- key to painted echo ------------------------------------------------------------------

// Types keys through XTest and polls a small rectangle of the screen through MIT-SHM
// until it changes; runs on a thread of its own with its own connection.
class EchoProbe {
 public:
  EchoProbe(QRect area) : area_(area) {
    dpy_ = XOpenDisplay(benchEnv().x->display().c_str());
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr, &shm_,
                             area.width(), area.height());
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(dpy_, &shm_);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // keys go to the window under the pointer
    XTestFakeMotionEvent(dpy_, screen, area.x() + 2, area.y() + 2, 0);
    XSync(dpy_, False);
  }
  ~EchoProbe() {
    XShmDetach(dpy_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    XCloseDisplay(dpy_);
  }

  std::string grab() {
    XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, area_.x(), area_.y(), AllPlanes);
    return std::string(image_->data, static_cast<size_t>(image_->bytes_per_line) * image_->height);
  }

  // Milliseconds from the key to a changed picture; negative on time-out.
  double typeAndWait(KeySym sym) {
    const std::string before = grab();
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    const auto start = Clock::now();
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    XFlush(dpy_);
    while (Clock::now() - start < std::chrono::seconds(2)) {
      if (grab() != before) return seconds(Clock::now() - start) * 1000;
      // a pause between pictures, so that the probe does not keep the server (or the
      // terminal under test) from its work
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
  }

 private:
  Display* dpy_;
  XImage* image_;
  XShmSegmentInfo shm_{};
  QRect area_;
};

void reportLatencies(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) {
    state.SkipWithError("no echo seen");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(ms.size());
}

// 'a', then Backspace, alternately: cat's terminal echoes each at the first cell.
std::vector<double> measureEcho(QRect firstCell, int samples, const std::function<void()>& pump) {
  std::vector<double> ms;
  std::atomic<bool> done{false};
  std::thread probe([&] {
    EchoProbe p(firstCell);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < samples; ++i) {
      const double t = p.typeAndWait(i % 2 == 0 ? XK_a : XK_BackSpace);
      if (t >= 0) ms.push_back(t);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    // wake an event loop that waits for events
    QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
  });
  while (!done) pump();
  probe.join();
  return ms;
}

void BM_ViewKeyToEcho(benchmark::State& state) {
  benchEnv();
  for (auto _ : state) {
    auto view = shownView(24, 80);
    view->startProcess(QStringLiteral("/bin/cat"), {}, LocalProcessTerminalView::standardEnvironment());
    spin(300);
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    const QSize cell = view->cellSize();
    auto ms = measureEcho(QRect(origin, cell), 200, [] { QApplication::processEvents(QEventLoop::WaitForMoreEvents); });
    reportLatencies(state, ms);
    view->terminate();
    spin(100);
  }
}

void BM_XtermKeyToEcho(benchmark::State& state) {
  benchEnv();
  for (auto _ : state) {
    const pid_t pid = spawn({"xterm", "-geometry", "80x24+0+0", "-e", "cat"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // xterm's first cell: inside its border, at the top-left
    auto ms = measureEcho(QRect(2, 2, 6, 13), 200, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    reportLatencies(state, ms);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// ---- Ctrl+C during a flood ------------------------------------------------------------------

void BM_InterruptDuringYes(benchmark::State& state) {
  benchEnv();
  auto view = shownView(24, 80);
  EndWatch watch;
  view->setProcessDelegate(&watch);
  QStringList env = LocalProcessTerminalView::standardEnvironment();
  env << QStringLiteral("PS1=READY$ ");
  view->startProcess(QStringLiteral("/bin/bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-i")},
                     env);
  auto promptShown = [&] {
    const auto& t = view->terminal();
    return t.lineText(t.screenTop() + t.cursor().row).starts_with("READY$");
  };
  while (!promptShown()) QApplication::processEvents(QEventLoop::AllEvents, 5);
  std::vector<double> ms;
  for (auto _ : state) {
    view->send("yes\r");
    spin(1000);
    const auto start = Clock::now();
    view->send("\x03");
    while (!promptShown() || view->pendingOutputBytes() != 0) QApplication::processEvents(QEventLoop::AllEvents, 1);
    const double s = seconds(Clock::now() - start);
    ms.push_back(s * 1000);
    state.SetIterationTime(s);
  }
  reportLatencies(state, ms);
  view->send("exit\r");
  while (!watch.ended) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// ---- painting and memory ----------------------------------------------------------------------

// 200 × 50 characters, each in a colour of its own, the cursor hidden.
std::string colourfulScreen() {
  std::string screen = "\x1b[?25l";
  for (int r = 0; r < 50; ++r) {
    screen += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c < 200; ++c)
      screen += "\x1b[38;2;" + std::to_string((r * 5) % 256) + ";" + std::to_string(c % 256) + ";" +
                std::to_string((r * c) % 256) + "m" + static_cast<char>('!' + (r + c) % 90);
  }
  return screen;
}

void BM_FullRepaint200x50(benchmark::State& state) {
  benchEnv();
  auto view = shownView(50, 200);
  view->feed(colourfulScreen());
  view->processPendingOutput();
  view->repaint();
  bool flip = false;
  for (auto _ : state) {
    // a new default colour makes every row paint again
    view->setNativeBackgroundColor(flip ? QColor(0, 0, 0) : QColor(0, 0, 1));
    flip = !flip;
    const auto start = Clock::now();
    view->repaint();
    state.SetIterationTime(seconds(Clock::now() - start));
  }
}

// The same rows painted into an image of their own (no trip to the X server).
void BM_FullRenderOffscreen200x50(benchmark::State& state) {
  benchEnv();
  auto view = shownView(50, 200);
  view->feed(colourfulScreen());
  view->processPendingOutput();
  QImage target(view->size(), QImage::Format_RGB32);
  view->render(&target);
  bool flip = false;
  for (auto _ : state) {
    view->setNativeBackgroundColor(flip ? QColor(0, 0, 0) : QColor(0, 0, 1));
    flip = !flip;
    view->render(&target);
  }
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_ScrollbackMemory200Columns(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = residentBytes();
    auto emu = std::make_unique<TerminalEmulator>(50, 200);
    std::mt19937 rng(3);
    std::string line;
    for (int i = 0; i < 12000; ++i) {
      line.clear();
      for (int c = 0; c < 199; ++c) line.push_back(c % 9 == 8 ? ' ' : static_cast<char>('a' + rng() % 26));
      line += "\r\n";
      emu->write(line);
    }
    state.counters["scrollback_lines"] = emu->scrollbackLines();
    state.counters["scrollback_MB"] = emu->scrollbackMemory() / 1e6;
    state.counters["rss_growth_MB"] = (residentBytes() - before) / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_EngineAlone)->Args({24, 80})->Args({50, 200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BareLibvtermScreen)->Args({24, 80})->Args({50, 200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ViewCat)->Args({24, 80})->Args({50, 200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_XtermCat)->Args({24, 80})->Args({50, 200})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ViewKeyToEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XtermKeyToEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterruptDuringYes)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRepaint200x50)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRenderOffscreen200x50)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollbackMemory200Columns)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
