// A typed key to its confirmed echo: the mosh window beside Debian's mosh-client, each
// talking to its own mosh-server (started over SSH by the sshd fixture's user, as the
// window starts it) through a user-space UDP relay that holds every datagram back by the
// first argument in milliseconds each way.
//
// A key counts as confirmed once its cell shows the typed character as the server sent
// it, without the prediction's underline over it: in the window, the screen cell holds
// the character and no predicted cell is drawn there; for mosh-client (run on a
// pseudo-terminal), the cell of a libvterm screen fed its output holds the character,
// not underlined. mosh-client predicts in its default (adaptive) mode, except without
// delay: over so short a round trip it draws its predictions without underline, so
// there it runs with predictions off and its figure is its server's echo on its screen.
//
// Keys go to the two sessions in turn, on the shell's prompt line: with the second
// argument 0, one key each, typed once the previous one was confirmed and a pause of
// 200 to 700 ms passed (the same pauses for both); else a word of 10 keys each, one key
// every that many milliseconds. BENCH_MOSH_KEYS keys each (20 by default). Printed:
// median and p90 of both, how many keys showed predicted (underlined) at once, and the
// load average.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <vterm.h>

#include "RelayedMoshServer.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/MoshTerminalController.hpp"
#include "terminal/TerminalSettings.hpp"

namespace {

namespace bb = brolvane_bootstrap;
using Clock = std::chrono::steady_clock;
constexpr auto kKeyLimit = std::chrono::seconds(10);
constexpr auto kStartLimit = std::chrono::seconds(60);

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

QApplication& benchApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_mosh_echo";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until `done` holds or `limit` passed (a timer wakes it meanwhile).
template <class Done>
bool runUntil(Done done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

struct PasswordLogin final : MoshHostServices {
  std::string password;
  SshLogins logins(const MoshHost&) override { return {{{bb::ssh_authentication::password{password}, std::nullopt}}}; }
  void askPassphrase(QWidget*, const QString&, std::function<void(std::optional<QString>)> answer) override {
    answer(std::nullopt);
  }
  void confirmHostKey(QWidget*, const MoshHost&, const QString&, std::function<void(bool)> answer) override {
    answer(true);
  }
  void storeHostKey(const QUuid&, const QString&) override {}
};

struct NoDesktop final : TerminalDesktopServices {
  void openUrl(const QString&) override {}
  void setClipboardText(const QString&) override {}
  void beep() override {}
};

// One session the benchmark types into.
class EchoSession {
 public:
  virtual ~EchoSession() = default;
  // Sends one key.
  virtual void type(char key) = 0;
  // Whether the cell `col` of the prompt line shows `key` predicted (underlined, not
  // yet confirmed by the server).
  virtual bool predicted(int col, char key) = 0;
  // Whether the cell `col` of the prompt line shows `key` as the server sent it.
  virtual bool confirmed(int col, char key) = 0;
  // Handles what arrived meanwhile without waiting.
  virtual void poll() = 0;
  // Column of the cursor on the prompt line, at the start.
  virtual int cursorCol() = 0;
};

// The mosh window, as the application opens it for a saved host.
class WindowSession final : public EchoSession {
 public:
  explicit WindowSession(std::chrono::milliseconds delay) {
    auto& env = sshd_fixture::Environment::get();
    server_ = std::make_unique<RelayedMoshServer>(env, delay);
    services_->password = env.user->password;
    settings_ = std::make_shared<TerminalSettings>(UserDefaults::open(dir_.filePath(QStringLiteral("d.json"))));
    MoshHost host;
    host.id = QUuid::createUuid();
    host.name = QStringLiteral("bench");
    host.hostname = QStringLiteral("localhost");
    host.port = env.target->port();
    host.user = QString::fromStdString(env.user->name);
    host.predictionMode = QStringLiteral("adaptive");
    host.moshServerPath = QString::fromStdString(server_->serverPath());
    window_ = std::make_unique<MoshTerminalController>(host, services_, settings_, &desktop_);
    window_->show();
    if (!runUntil([&] { return window_->connection() != nullptr && promptShown(); }, kStartLimit)) {
      std::fprintf(stderr, "the mosh window did not show the prompt\n");
      std::exit(1);
    }
    row_ = view().terminal().screenTop() + view().terminal().cursor().row;
  }
  ~WindowSession() override {
    window_->terminal()->send("exit\r");
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    window_->window()->close();
    runUntil([&] { return window_->finished(); }, std::chrono::seconds(5));
  }

  void type(char key) override { view().send(std::string(1, key)); }
  bool predicted(int col, char key) override {
    const TerminalOverlayCell cell{{row_, col}, static_cast<char32_t>(key)};
    const auto& overlay = view().overlay();
    return std::find(overlay.begin(), overlay.end(), cell) != overlay.end();
  }
  bool confirmed(int col, char key) override {
    const TerminalEmulator& screen = view().terminal();
    const auto& cells = screen.screenLine(static_cast<int>(row_ - screen.screenTop())).cells;
    if (col >= static_cast<int>(cells.size()) || cells[static_cast<size_t>(col)].ch != static_cast<char32_t>(key))
      return false;
    const auto& overlay = view().overlay();
    return std::none_of(overlay.begin(), overlay.end(), [&](const TerminalOverlayCell& c) {
      return c.pos.line == row_ && c.pos.col == col;
    });
  }
  void poll() override { QApplication::processEvents(QEventLoop::AllEvents); }
  int cursorCol() override { return view().terminal().cursor().col; }

 private:
  TerminalView& view() { return *window_->terminal(); }
  bool promptShown() {
    const TerminalEmulator& t = view().terminal();
    return t.lineText(t.screenTop() + t.cursor().row).rfind("$", 0) == 0;
  }

  QTemporaryDir dir_;
  std::unique_ptr<RelayedMoshServer> server_;
  std::shared_ptr<PasswordLogin> services_ = std::make_shared<PasswordLogin>();
  std::shared_ptr<TerminalSettings> settings_;
  NoDesktop desktop_;
  std::unique_ptr<MoshTerminalController> window_;
  int64_t row_ = 0;
};

// mosh-client on a pseudo-terminal of 80 x 24, its output on a libvterm screen.
class MoshClientSession final : public EchoSession {
 public:
  MoshClientSession(std::chrono::milliseconds delay, bool predictions) {
    auto& env = sshd_fixture::Environment::get();
    server_ = std::make_unique<RelayedMoshServer>(env, delay);
    const std::string key = (env.dir / "bench_mosh_echo_key").string();
    std::ofstream(key) << env.user->keys.ed25519;
    ::chmod(key.c_str(), 0600);
    // The server started as the window starts it, with the locale the window passes on.
    const auto reply = sshd_fixture::run("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                                           "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " + key + " -p " +
                                           std::to_string(env.target->port()) + " " + env.user->name +
                                           "@127.0.0.1 '" + server_->serverPath() + " new -s -c 256 -l LANG=C.UTF-8'");
    const std::string marker = "MOSH CONNECT ";
    const auto at = reply.output.find(marker);
    if (at == std::string::npos) {
      std::fprintf(stderr, "mosh-server did not start: %s\n", reply.output.c_str());
      std::exit(1);
    }
    int port = 0;
    char sessionKey[64] = {};
    std::sscanf(reply.output.c_str() + at + marker.size(), "%d %63s", &port, sessionKey);

    winsize size{24, 80, 0, 0};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("MOSH_KEY", sessionKey, 1);
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      if (predictions) unsetenv("MOSH_PREDICTION_DISPLAY");
      else setenv("MOSH_PREDICTION_DISPLAY", "never", 1);
      const std::string portText = std::to_string(port);
      ::execlp("mosh-client", "mosh-client", "127.0.0.1", portText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readOutput(); });
    vt_ = vterm_new(24, 80);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    const bool started = runUntil(
        [&] {
          poll();
          return promptShown();
        },
        kStartLimit);
    if (!started) {
      std::fprintf(stderr, "mosh-client did not show the prompt\n");
      std::exit(1);
    }
    row_ = cursor().row;
  }
  ~MoshClientSession() override {
    (void)!::write(fd_, "exit\r", 5);
    const bool ended = runUntil(
        [&] {
          poll();
          return ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        std::chrono::seconds(5));
    if (!ended) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    notifier_.reset();
    ::close(fd_);
    vterm_free(vt_);
  }

  void type(char key) override { (void)!::write(fd_, &key, 1); }
  bool predicted(int col, char key) override {
    const VTermScreenCell c = cell(col);
    return c.chars[0] == static_cast<uint32_t>(key) && c.attrs.underline;
  }
  bool confirmed(int col, char key) override {
    const VTermScreenCell c = cell(col);
    return c.chars[0] == static_cast<uint32_t>(key) && !c.attrs.underline;
  }
  void poll() override {
    readOutput();
    QApplication::processEvents(QEventLoop::AllEvents);
  }
  int cursorCol() override { return cursor().col; }

 private:
  void readOutput() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) vterm_input_write(vt_, buf, static_cast<size_t>(n));
  }
  VTermPos cursor() {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  VTermScreenCell cell(int col) {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, {row_, col}, &c);
    return c;
  }
  bool promptShown() {
    const VTermPos pos = cursor();
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, {pos.row, 0}, &c);
    return pos.col >= 2 && c.chars[0] == '$';
  }

  std::unique_ptr<RelayedMoshServer> server_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int row_ = 0;
};

struct Figures {
  std::vector<double> ms;
  int predicted = 0;
  int lost = 0;
  double percentile(double p) const {
    std::vector<double> v = ms;
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
  }
};

// Types `keys` into `s` from the cell `col` on: with `pace` 0 each key once the previous
// one's echo is confirmed and a pause from `pause` has passed, else one key every `pace`.
// Adds the time from each key to its confirmed echo to `f`.
void typeKeys(EchoSession& s, int col, std::string_view keys, std::chrono::milliseconds pace,
              const std::function<std::chrono::milliseconds()>& pause, Figures& f) {
  struct Typed {
    int col;
    char key;
    Clock::time_point at;
    bool predicted = false;
    bool confirmed = false;
  };
  std::vector<Typed> typed;
  auto next = Clock::now();
  const auto allConfirmed = [&] {
    return std::all_of(typed.begin(), typed.end(), [](const Typed& t) { return t.confirmed; });
  };
  while (typed.size() < keys.size() || !allConfirmed()) {
    const auto now = Clock::now();
    if (typed.size() < keys.size() && now >= next && (pace.count() > 0 || allConfirmed())) {
      const char key = keys[typed.size()];
      typed.push_back({col + static_cast<int>(typed.size()), key, Clock::now()});
      s.type(key);
      next = pace.count() > 0 ? next + pace : Clock::time_point::max();
    }
    if (!typed.empty() && now - typed.back().at > kKeyLimit) break;
    s.poll();
    for (Typed& t : typed) {
      if (t.confirmed) continue;
      // A prediction drawn within 50 ms of the key counts as shown at once.
      if (!t.predicted && Clock::now() - t.at < std::chrono::milliseconds(50)) t.predicted = s.predicted(t.col, t.key);
      if (!s.confirmed(t.col, t.key)) continue;
      t.confirmed = true;
      f.ms.push_back(msSince(t.at));
      f.predicted += t.predicted ? 1 : 0;
      if (pace.count() == 0) next = Clock::now() + pause();
    }
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  for (const Typed& t : typed) f.lost += t.confirmed ? 0 : 1;
  f.lost += static_cast<int>(keys.size() - typed.size());
  // The pause after the last key too.
  if (pace.count() == 0) runUntil([&] { return s.poll(), Clock::now() >= next; }, kKeyLimit);
}

double loadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void BM_KeyToConfirmedEcho(benchmark::State& state) {
  benchApp();
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  const std::chrono::milliseconds delay(state.range(0)), pace(state.range(1));
  const char* keysEnv = std::getenv("BENCH_MOSH_KEYS");
  const int keys = keysEnv != nullptr ? std::clamp(std::atoi(keysEnv), 1, 70) : 20;  // on one line
  const double loadBefore = loadAverage();
  QTimer tick;  // wakes the event loop while waiting
  tick.start(2);
  WindowSession window(delay);
  MoshClientSession client(delay, delay.count() > 0);
  const int windowCol = window.cursorCol(), clientCol = client.cursorCol();
  // Both sessions settle before the first key (their start-up exchanges end).
  runUntil(
      [&] {
        window.poll();
        client.poll();
        return false;
      },
      std::chrono::seconds(2));
  Figures ours, theirs;
  // The same pauses for both.
  std::mt19937 rng(52);
  std::uniform_int_distribution<int> pauses(200, 700);
  std::vector<std::chrono::milliseconds> pauseList;
  for (int i = 0; i < keys; ++i) pauseList.emplace_back(pauses(rng));
  const std::string text = std::string("thequickbrownfoxjumpsoverthelazydog").substr(0, 35);
  // Turn by turn: a key each (pace 0), or a word of up to 10 keys each.
  const int turn = pace.count() == 0 ? 1 : 10;
  for (auto _ : state) {
    for (int i = 0; i < keys; i += turn) {
      std::string chunk;
      for (int k = i; k < std::min(keys, i + turn); ++k) chunk += text[static_cast<size_t>(k) % text.size()];
      for (auto [session, col, figures] :
           {std::tuple<EchoSession*, int, Figures*>{&window, windowCol + i, &ours}, {&client, clientCol + i, &theirs}}) {
        size_t p = static_cast<size_t>(i);
        typeKeys(*session, col, chunk, pace, [&] { return pauseList[p++ % pauseList.size()]; }, *figures);
        if (pace.count() > 0) runUntil([&] { return session->poll(), false; }, std::chrono::milliseconds(500));
      }
    }
  }
  state.SetIterationTime(ours.percentile(0.5) / 1000);
  state.counters["window_median_ms"] = ours.percentile(0.5);
  state.counters["window_p90_ms"] = ours.percentile(0.9);
  state.counters["mosh_client_median_ms"] = theirs.percentile(0.5);
  state.counters["mosh_client_p90_ms"] = theirs.percentile(0.9);
  state.counters["window_predicted"] = ours.predicted;
  state.counters["mosh_client_predicted"] = theirs.predicted;
  state.counters["keys"] = keys;
  state.counters["lost"] = ours.lost + theirs.lost;
  state.counters["load"] = std::max(loadBefore, loadAverage());
  if (std::getenv("BENCH_MOSH_VERBOSE") != nullptr) {
    for (const auto* f : {&ours, &theirs}) {
      for (double ms : f->ms) std::fprintf(stderr, " %.0f", ms);
      std::fprintf(stderr, "\n");
    }
  }
}
BENCHMARK(BM_KeyToConfirmedEcho)
    ->Args({200, 0})
    ->Args({200, 80})
    ->Args({0, 80})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
