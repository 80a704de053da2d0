// What a host holds through XTest on a private Xvfb screen is let go when the host dies:
// a host process (this program started again, which holds A, Shift and the left button
// through the X11 backend) is ended each way a host ends, and within 2 s the X server
// holds nothing, and its watcher has ended. The watcher stands apart from the host: its
// own session, none of the host's files. What a host and its watcher both killed left
// held is let go by the next host as it starts.
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "XHeldInput.hpp"
#include "XvfbSuite.hpp"
#include "media/InputInjector.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "platform/x11/XTestInputBackend.hpp"

extern char** environ;

namespace {
using namespace std::chrono_literals;

constexpr const char* kHostDisplay = "BVA_XTEST_HOST_DISPLAY";
// A file the host holds open (and would hand to a program it starts) that its watcher
// must not hold.
constexpr const char* kHostFile = "BVA_XTEST_HOST_FILE";

// The host of the cases below, before any test of the program runs: holds A, Shift and
// the left button, says so on its output, and ends cleanly once its input ends.
class HostHoldingKeys : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv(kHostDisplay);
    if (!display) return;
    // Well above the descriptors a program starts with, as a host's sockets are.
    const int opened = ::open(std::getenv(kHostFile), O_RDONLY);
    [[maybe_unused]] const int file = ::fcntl(opened, F_DUPFD, 20);
    ::close(opened);
    initX11();
    {
      XTestInputBackend backend(display);
      InputInjector injector(backend);
      injector.apply(RemoteInput::MouseMove{0.5, 0.5});
      injector.apply(RemoteInput::MouseDown{0});
      injector.apply(RemoteInput::KeyDown{0x38, 1});  // Shift by itself
      injector.apply(RemoteInput::KeyDown{0x00, 1});  // A
      backend.sync();
      std::printf("holding\n");
      std::fflush(stdout);
      char c = 0;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
      }
    }
    std::exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kHost = ::testing::AddGlobalTestEnvironment(new HostHoldingKeys);

// What the X server holds: key codes and buttons.
struct Held {
  std::set<unsigned> keys, buttons;
  bool nothing() const { return keys.empty() && buttons.empty(); }
  std::string describe() const {
    std::string out = "keys";
    for (unsigned k : keys) out += " " + std::to_string(k);
    out += ", buttons";
    for (unsigned b : buttons) out += " " + std::to_string(b);
    return out;
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter and parent of a process (Z: ended, not yet waited for).
std::optional<std::pair<char, pid_t>> stateOf(pid_t pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return std::make_pair(state, static_cast<pid_t>(ppid));
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    if (const auto state = stateOf(pid); state && state->second == parent) children.push_back(pid);
  }
  return children;
}

// A host process holding the three, and its watcher. This process takes in the
// watcher once the host is gone, so that the watcher's end can be waited for. What the
// two say goes to a file (a crash's report too), shown when a case fails.
class HeldHost {
 public:
  HeldHost(const std::string& display, const std::filesystem::path& file)
      : log_(file.string() + ".log") {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env{std::string(kHostDisplay) + "=" + display, std::string(kHostFile) + "=" + file.string()};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, as a started program has
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (::posix_spawn(&pid_, self.c_str(), &actions, &attributes, argv, envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~HeldHost() {
    for (pid_t p : {pid_, watcher_})
      if (p > 0 && ::kill(p, 0) == 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::filesystem::remove(log_);
  }
  std::string log() const {
    std::ifstream in(log_);
    return "the host and its watcher said:\n" +
           std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Once the host says it holds the three: its watcher.
  bool holding() {
    std::string said;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (said.find("holding\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      said.append(buffer, static_cast<size_t>(n));
    }
    const auto children = childrenOf(pid_);
    if (children.size() != 1) return false;
    watcher_ = children[0];
    return true;
  }
  pid_t pid() const { return pid_; }
  pid_t watcher() const { return watcher_; }
  void endInput() {
    ::close(input_);
    input_ = -1;
  }
  // The exit status of the host (128 + signal) once it ended within `limit`.
  std::optional<int> waitHost(std::chrono::milliseconds limit) { return waitFor(pid_, limit); }
  std::optional<int> waitWatcher(std::chrono::milliseconds limit) { return waitFor(watcher_, limit); }

 private:
  static std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return result;
  }
  std::filesystem::path log_;
  pid_t pid_ = -1, watcher_ = -1;
  int input_ = -1, output_ = -1;
};

class XTestReleaseWatcherTest : public XvfbSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    file_ = std::filesystem::temp_directory_path() / ("bva-xtest-host-" + std::to_string(::getpid()));
    std::ofstream(file_) << "the host's\n";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    std::filesystem::remove(file_);
  }

  Held held() {
    const XHeldInput x = heldOnXServer(display_);
    return {x.keys, x.buttons};
  }
  Held theThree() {
    return {{XKeysymToKeycode(display_, XK_a), XKeysymToKeycode(display_, XK_Shift_L)}, {1}};
  }

  // The watcher has a session of its own and holds none of the host's files: its input
  // and output are /dev/null, and no file of its names the host's.
  void standsApart(const HeldHost& host) {
    EXPECT_EQ(::getsid(host.watcher()), host.watcher()) << "the watcher is in the host's session";
    const auto fds = std::filesystem::path("/proc") / std::to_string(host.watcher()) / "fd";
    EXPECT_EQ(std::filesystem::read_symlink(fds / "0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fds / "1"), "/dev/null");
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec))
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), file_) << "the watcher holds the host's file";
  }

  Display* display_ = nullptr;
  std::filesystem::path file_;
};

// The ways a host ends without letting go, as they reach its processes.
struct Ending {
  const char* name;
  std::function<void(const HeldHost&)> end;
};

TEST_F(XTestReleaseWatcherTest, WhatADeadHostHeldIsLetGoAndItsWatcherEnds) {
  const Ending endings[] = {
      {"killed", [](const HeldHost& h) { ::kill(h.pid(), SIGKILL); }},
      {"crashed", [](const HeldHost& h) { ::kill(h.pid(), SIGSEGV); }},
      // A terminal's Ctrl+C or hang-up, a kill of the group: the host's group alone.
      {"its process group killed", [](const HeldHost& h) { ::kill(-h.pid(), SIGKILL); }},
      // A service manager's stop signals every process of the service, and kills the
      // host that does not end at once.
      {"a service stop that kills it",
       [](const HeldHost& h) {
         ::kill(h.watcher(), SIGTERM);
         ::kill(h.watcher(), SIGINT);
         ::kill(h.watcher(), SIGHUP);
         ::kill(h.pid(), SIGKILL);
       }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    HeldHost host(server_->display(), file_);
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(host.holding()) << "the host did not come to hold the three with one watcher\n" << host.log();
    ASSERT_TRUE(eventually([&] { return held().keys == theThree().keys && held().buttons == theThree().buttons; }, 5s))
        << "the X server holds " << held().describe() << "\n" << host.log();
    standsApart(host);
    ending.end(host);
    ASSERT_TRUE(host.waitHost(10s).has_value());
    Held h;
    EXPECT_TRUE(eventually(
        [&] {
          h = held();
          return h.nothing();
        },
        2s))
        << "2 s after the host ended the X server holds " << h.describe() << "\n" << host.log();
    EXPECT_EQ(host.waitWatcher(2s), std::optional<int>(0)) << "the watcher did not end after letting go\n" << host.log();
  }
}

// At a clean end the host lets go itself, and its watcher has ended (and was waited for)
// by the time the host's process has.
TEST_F(XTestReleaseWatcherTest, ACleanEndLeavesNoWatcherBehind) {
  HeldHost host(server_->display(), file_);
  ASSERT_GT(host.pid(), 0);
  ASSERT_TRUE(host.holding()) << host.log();
  host.endInput();
  EXPECT_EQ(host.waitHost(20s), std::optional<int>(0)) << host.log();
  EXPECT_TRUE(held().nothing()) << held().describe() << "\n" << host.log();
  errno = 0;
  EXPECT_EQ(::kill(host.watcher(), 0), -1) << "the watcher is still there (or its zombie)";
  EXPECT_EQ(errno, ESRCH);
}

// A host killed together with its watcher (a whole service killed at once) leaves the
// three held; the next host lets go of them as it starts, before any input.
TEST_F(XTestReleaseWatcherTest, TheNextHostLetsGoOfWhatADeadHostAndItsWatcherLeftHeld) {
  {
    HeldHost host(server_->display(), file_);
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(host.holding()) << host.log();
    // The watcher has ended before the host does.
    ::kill(host.watcher(), SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
          const auto state = stateOf(host.watcher());
          return state && state->first == 'Z';
        },
        10s));
    ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(host.waitHost(10s).has_value());
    ASSERT_EQ(host.waitWatcher(10s), std::optional<int>(128 + SIGKILL));
  }
  ASSERT_EQ(held().keys, theThree().keys) << held().describe();
  ASSERT_EQ(held().buttons, theThree().buttons) << held().describe();
  XTestInputBackend next(server_->display());
  next.sync();
  EXPECT_TRUE(held().nothing()) << "the next host's start left " << held().describe();
}
}  // namespace
