#include "platform/input/ReleaseWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <brolvane/common/log.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace {
// The watcher's command line: the program itself with this argument, its kind and the
// desktop.
constexpr const char* kWatcherArgument = "--brol-vurn-release-watcher";
// Where the watcher finds its end of the host's socket.
constexpr int kHostSocket = 3;
// A message of the host: what it says, a zero, and the key code or button (16 bits, low
// byte first).
constexpr char kKeyDown = 'K', kKeyUp = 'k', kButtonDown = 'B', kButtonUp = 'b';
constexpr size_t kMessageSize = 4;
// The signals of a stop aimed at the host's group or service, which the watcher ignores.
// They are blocked from its start until it ignores them, so that one that comes while it
// is still starting is dropped too.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP};

// The watcher's whole life: connected to the desktop, it keeps what the host's messages
// say is held until the host's socket ends, then lets go of it and ends; it ends at once
// when the desktop goes.
[[noreturn]] void watch(ReleaseWatcher::Connect connect, const std::string& target) {
  for (int s : kStopSignals) ::signal(s, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  auto desktop = connect(target);
  if (!desktop) ::_exit(0);
  ReleaseWatcher::Held held;
  pollfd watched[2] = {{kHostSocket, POLLIN, 0}, {desktop->fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents && !desktop->dispatch()) ::_exit(0);
    if (!watched[0].revents) continue;
    unsigned char message[kMessageSize];
    const ssize_t n = ::recv(kHostSocket, message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the host ended
    if (n != static_cast<ssize_t>(kMessageSize)) continue;
    const unsigned code = message[2] | (static_cast<unsigned>(message[3]) << 8);
    switch (static_cast<char>(message[0])) {
      case kKeyDown: held.keys.insert(code); break;
      case kKeyUp: held.keys.erase(code); break;
      case kButtonDown: held.buttons.insert(code); break;
      case kButtonUp: held.buttons.erase(code); break;
      default: break;
    }
  }
  if (!held.keys.empty() || !held.buttons.empty()) {
    desktop->letGo(held);
    char line[160];
    const int length = std::snprintf(line, sizeof line,
                                     "brol-vurn: the host ended without letting go; let go of what it held on the "
                                     "desktop (keys: %zu, buttons: %zu)\n",
                                     held.keys.size(), held.buttons.size());
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, static_cast<size_t>(length));
  }
  desktop.reset();
  ::_exit(0);
}
}  // namespace

void ReleaseWatcher::becomeIfStartedAs(const char* kind, Connect connect, int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kWatcherArgument) == 0 && std::strcmp(argv[2], kind) == 0)
    watch(connect, argv[3]);
}

std::unique_ptr<ReleaseWatcher> ReleaseWatcher::start(const std::string& kind, const std::string& target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    brolvane::common::log::warn("input", "no watcher of held input ({}): a killed host leaves it held",
                                std::strerror(errno));
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[0], kHostSocket);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHostSocket + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stops, all;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &stops);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = "brol-vurn-release-watcher", argument = kWatcherArgument, watcherKind = kind,
              desktop = target;
  char* argv[] = {program.data(), argument.data(), watcherKind.data(), desktop.data(), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[0]);
  if (failed) {
    ::close(pair[1]);
    brolvane::common::log::warn("input", "no watcher of held input ({}): a killed host leaves it held",
                                std::strerror(failed));
    return nullptr;
  }
  return std::unique_ptr<ReleaseWatcher>(new ReleaseWatcher(pid, pair[1]));
}

ReleaseWatcher::~ReleaseWatcher() {
  ::close(socket_);
  // It ends at once (or as soon as it has started); one that does not within two seconds
  // (stopped, or waiting on a desktop that stopped) is ended.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  brolvane::common::log::warn("input", "the watcher of held input did not end; ending it");
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void ReleaseWatcher::pressed(bool key, unsigned code) { tell(key ? kKeyDown : kButtonDown, code); }
void ReleaseWatcher::released(bool key, unsigned code) { tell(key ? kKeyUp : kButtonUp, code); }

void ReleaseWatcher::tell(char what, unsigned code) {
  if (code > 0xFFFF) return;
  const char message[kMessageSize] = {what, 0, static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
  // Never waited for: the host's input goes on even when the watcher cannot keep up (one
  // still waiting on a desktop that stopped answering).
  while (::send(socket_, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}
