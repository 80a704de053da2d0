/*
 * Starts a program with posix_spawnp, gathers its two output streams through pipes, and reaps it.
 * One deadline covers both phases: reading until both pipes end, then polling for the exit. Setup
 * failures return the result early with exitStatus still -1, as does overrunning the deadline,
 * though text gathered by then is kept.
 */
#include "platform/process/ProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {
constexpr size_t kCaptureCap = 64 * 1024;

// Setting -1 makes a second call harmless, ends the read loop once both are closed, and makes poll
// skip that entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

ProcessResult SpawnProcessRunner::run(const std::vector<std::string>& argv) {
  ProcessResult result;
  if (argv.empty()) return result;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the program; the copies dup2 puts on 1 and 2 lose the
  // flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    closeFd(out[0]);
    closeFd(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals survive exec, so the caller's mask and an ignored SIGPIPE would
  // otherwise carry over.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the reads below would never see end of file.
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit_;
  bool overran = false;
  while (out[0] >= 0 || err[0] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      overran = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeFd(i == 0 ? out[0] : err[0]);
        continue;
      }
      std::string& sink = i == 0 ? result.output : result.errors;
      // Past the cap, bytes are still read but dropped, so the program doesn't block on a full
      // pipe. With 65000 bytes held and 4096 read, 536 are added.
      if (sink.size() < kCaptureCap) sink.append(buffer, std::min(static_cast<size_t>(got), kCaptureCap - sink.size()));
    }
  }
  closeFd(out[0]);
  closeFd(err[0]);
  int status = 0;
  if (overran) {
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this blocking wait just reaps the process, leaving no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;  // exitStatus stays -1
  }
  // Output is closed; the program is ending. Give it what is left of the limit.
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return result;
    }
    ::usleep(2000);
  }
  // A program ended by a signal fails this test and keeps -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}
