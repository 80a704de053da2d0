#include "Pty.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr int kKillDelayMs = 2000;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kReadPerWakeup = 256 * 1024;

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

winsize toWinsize(const Pty::Size& s) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(std::max(1, s.rows));
  ws.ws_col = static_cast<unsigned short>(std::max(1, s.cols));
  ws.ws_xpixel = static_cast<unsigned short>(std::max(0, s.pixelWidth));
  ws.ws_ypixel = static_cast<unsigned short>(std::max(0, s.pixelHeight));
  return ws;
}

std::optional<int> exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// A child that outlives its Pty: SIGHUP was sent; SIGKILL follows after the delay unless
// it ends first, and it is reaped in either case.
void reapInBackground(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, kKillDelayMs) <= 0) kill(pid, SIGKILL);
      close(pidfd);
    } else {
      for (int waited = 0; waited < kKillDelayMs; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        usleep(20 * 1000);
      }
      kill(pid, SIGKILL);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

struct Pty::Impl {
  explicit Impl(Pty& o) : owner(o) {}

  void onReadable();
  void onWritable();
  void onChildEnded();
  void drain();
  void deliver(const char* data, size_t n) {
    if (owner.onData) owner.onData(std::string_view(data, n));
  }
  void closeMaster();

  Pty& owner;
  pid_t pid = -1;
  int master = -1;
  int pidfd = -1;
  bool exited = false;
  bool paused = false;
  bool masterClosedBySlave = false;  // every holder of the terminal closed it (EIO)
  std::string pendingInput;
  std::unique_ptr<QSocketNotifier> readNotifier;
  std::unique_ptr<QSocketNotifier> writeNotifier;
  std::unique_ptr<QSocketNotifier> exitNotifier;
  std::unique_ptr<QTimer> exitPoll;  // without pidfd support
  std::unique_ptr<QTimer> killTimer;
  std::vector<char> buffer = std::vector<char>(kReadChunk);
};

Pty::Pty() : impl_(std::make_unique<Impl>(*this)) {}

Pty::~Pty() {
  Impl& d = *impl_;
  d.readNotifier.reset();
  d.writeNotifier.reset();
  d.exitNotifier.reset();
  d.exitPoll.reset();
  d.killTimer.reset();
  if (d.pid > 0 && !d.exited) {
    int status = 0;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
      if (d.pidfd >= 0) close(d.pidfd);
    } else {
      kill(d.pid, SIGHUP);
      reapInBackground(d.pid, d.pidfd);
    }
    d.pidfd = -1;
  } else if (d.pidfd >= 0) {
    close(d.pidfd);
  }
  d.closeMaster();
}

std::optional<std::string> Pty::start(const std::string& executable, const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment, Size size,
                                      const std::string& workingDirectory) {
  Impl& d = *impl_;
  if (d.pid > 0) return std::string("a process is already running");

  // Everything the child needs is made before the fork: after it, only calls that are
  // safe in a copy of a threaded process.
  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(executable);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(environment);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string failurePrefix = "cannot execute " + executable + ": ";

  winsize ws = toWinsize(size);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return std::string("cannot create a pseudo-terminal: ") + strerror(errno);
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0u, 0);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
      [[maybe_unused]] const int ignored = chdir("/");
    }
    execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    const char* reason = strerrordesc_np(err);
    [[maybe_unused]] ssize_t w = ::write(2, failurePrefix.data(), failurePrefix.size());
    if (reason != nullptr) w = ::write(2, reason, strlen(reason));
    w = ::write(2, "\r\n", 2);
    _exit(127);
  }

  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  d.pid = pid;
  d.master = master;
  d.exited = false;
  d.masterClosedBySlave = false;
  d.pendingInput.clear();

  d.readNotifier = std::make_unique<QSocketNotifier>(master, QSocketNotifier::Read);
  QObject::connect(d.readNotifier.get(), &QSocketNotifier::activated, [&d] { d.onReadable(); });
  d.readNotifier->setEnabled(!d.paused);
  d.writeNotifier = std::make_unique<QSocketNotifier>(master, QSocketNotifier::Write);
  d.writeNotifier->setEnabled(false);
  QObject::connect(d.writeNotifier.get(), &QSocketNotifier::activated, [&d] { d.onWritable(); });

  d.pidfd = openPidfd(pid);
  if (d.pidfd >= 0) {
    fcntl(d.pidfd, F_SETFD, FD_CLOEXEC);
    d.exitNotifier = std::make_unique<QSocketNotifier>(d.pidfd, QSocketNotifier::Read);
    QObject::connect(d.exitNotifier.get(), &QSocketNotifier::activated, [&d] { d.onChildEnded(); });
  } else {
    d.exitPoll = std::make_unique<QTimer>();
    d.exitPoll->setInterval(50);
    QObject::connect(d.exitPoll.get(), &QTimer::timeout, [&d] { d.onChildEnded(); });
    d.exitPoll->start();
  }
  return std::nullopt;
}

bool Pty::running() const { return impl_->pid > 0 && !impl_->exited; }

pid_t Pty::pid() const { return impl_->pid; }

void Pty::write(std::string_view bytes) {
  Impl& d = *impl_;
  if (d.master < 0 || bytes.empty()) return;
  if (!d.pendingInput.empty()) {
    d.pendingInput.append(bytes);
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(d.master, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      d.pendingInput.assign(bytes);
      d.writeNotifier->setEnabled(true);
    }
    // anything else: the terminal is gone, and so is the input
    return;
  }
}

void Pty::Impl::onWritable() {
  while (!pendingInput.empty()) {
    const ssize_t n = ::write(master, pendingInput.data(), pendingInput.size());
    if (n > 0) {
      pendingInput.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    pendingInput.clear();
  }
  writeNotifier->setEnabled(false);
}

void Pty::resize(Size size) {
  if (impl_->master < 0) return;
  const winsize ws = toWinsize(size);
  ioctl(impl_->master, TIOCSWINSZ, &ws);
}

void Pty::terminate() {
  Impl& d = *impl_;
  if (d.pid <= 0 || d.exited) return;
  kill(d.pid, SIGHUP);
  if (!d.killTimer) {
    d.killTimer = std::make_unique<QTimer>();
    d.killTimer->setSingleShot(true);
    QObject::connect(d.killTimer.get(), &QTimer::timeout, [&d] {
      if (d.pid > 0 && !d.exited) kill(d.pid, SIGKILL);
    });
  }
  if (!d.killTimer->isActive()) d.killTimer->start(kKillDelayMs);
}

void Pty::setReadingPaused(bool paused) {
  Impl& d = *impl_;
  d.paused = paused;
  if (d.readNotifier && !d.masterClosedBySlave) d.readNotifier->setEnabled(!paused);
}

void Pty::Impl::onReadable() {
  size_t total = 0;
  while (total < kReadPerWakeup && !paused) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      total += static_cast<size_t>(n);
      deliver(buffer.data(), static_cast<size_t>(n));
      if (master < 0) return;  // the callback ended the terminal
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EIO or end of file: every holder of the terminal's other end has closed it. The
    // end of the child is reported by its own notice.
    masterClosedBySlave = true;
    readNotifier->setEnabled(false);
    return;
  }
}

void Pty::Impl::drain() {
  if (master < 0) return;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      deliver(buffer.data(), static_cast<size_t>(n));
      if (master < 0) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void Pty::Impl::onChildEnded() {
  if (exited || pid <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;  // not yet (a spurious wake-up)
  exited = true;
  exitNotifier.reset();
  exitPoll.reset();
  if (killTimer) killTimer->stop();
  if (pidfd >= 0) {
    close(pidfd);
    pidfd = -1;
  }
  // Whatever the child wrote before it ended is read before its end is told.
  drain();
  closeMaster();
  const std::optional<int> code = r == pid ? exitStatusOf(status) : std::nullopt;
  if (owner.onExit) {
    auto callback = owner.onExit;  // the owner may destroy this Pty from inside
    callback(code);
  }
}

void Pty::Impl::closeMaster() {
  readNotifier.reset();
  writeNotifier.reset();
  pendingInput.clear();
  if (master >= 0) {
    close(master);
    master = -1;
  }
}
