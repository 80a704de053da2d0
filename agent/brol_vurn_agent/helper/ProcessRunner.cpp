/*
 * Starts a program with its input from /dev/null and its output and errors on two pipes. run()
 * polls both pipes until they end, then polls for the exit, with one deadline over both phases.
 * Past the deadline the program is killed and still waited for, so that no zombie stays, and the
 * output gathered is discarded for an error.
 */
#include "helper/ProcessRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {
struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};
}  // namespace

std::expected<ProcessResult, std::string> SystemProcessRunner::run(const std::vector<std::string>& argv,
                                                                   std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  Pipe out, err;
  if (!out.open() || !err.open()) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipes are close-on-exec, but the copies made by dup2 are not, so the program keeps just
  // its standard streams.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; errno is not used.
  if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
  // While the parent holds a write end, read() would never report the end of the output. The -1
  // keeps the destructor from closing the descriptors again.
  close(out.fd[1]);
  close(err.fd[1]);
  out.fd[1] = err.fd[1] = -1;

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool overTime = false;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overTime = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        // With 1046528 bytes stored and 4096 read, 2048 are appended to reach the cap of 1048576.
        // Reading goes on after that, since a full pipe would block the program.
        if (sinks[i]->size() < kOutputCap) sinks[i]->append(buf, std::min(static_cast<size_t>(n), kOutputCap - sinks[i]->size()));
      } else if (n == 0 || errno != EINTR) {
        // poll() ignores negative descriptors, so the other stream is waited for alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (overTime) kill(pid, SIGKILL);
  int status = 0;
  // The pipes are closed: a program still running is waited for until the limit.
  for (;;) {
    // After a kill the wait may block, as SIGKILL ends the program; before it, WNOHANG lets the
    // deadline be checked about every 2 ms.
    const pid_t r = waitpid(pid, &status, overTime ? 0 : WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      overTime = true;
      kill(pid, SIGKILL);
      continue;
    }
    usleep(2000);
  }
  if (overTime) return std::unexpected(argv[0] + " did not finish in time");
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
