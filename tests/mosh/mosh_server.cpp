/*
 * Launches a mosh-server on a free loopback port, learns its key and pid from what it prints, and
 * ends it again. start() picks a port and hands it to try_start(), which spawns the program and
 * reads both its output pipes; the results land in the object's fields. The pid is stored even
 * when a later step fails, so that the destructor can end a server whose key was not obtained.
 */
#include "mosh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "brolvane/common/encoding.hpp"

extern char** environ;

namespace mosh_e2e {

uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

// Reads a pipe until EOF or the deadline.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[512];
  for (;;) {
    // Worked out anew each round, so the deadline bounds the whole read and not each wait. Text
    // read before a timeout or error is still returned.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool try_start(uint16_t port, std::vector<uint8_t>& key, pid_t& server_pid) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe descriptors out of the child; the copies that dup2 makes as 1 and
  // 2 do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args{"mosh-server", "new", "-s", "-c", "256", "-i", "127.0.0.1", "-p", port_text,
                                "-l", "LANG=C.UTF-8", "--", "/bin/bash", "--norc", "--noprofile", "-i"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"LANG=C.UTF-8", "PATH=/usr/local/bin:/usr/bin:/bin", "PS1=$ ", "HOME=/tmp",
                               "TERM=xterm-256color", "SSH_CONNECTION=127.0.0.1 40000 127.0.0.1 22"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  const int rc = posix_spawnp(&child, "mosh-server", &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next: while it held them, read_all would never see EOF.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string stdout_text = read_all(out[0], deadline);
  const std::string stderr_text = read_all(err[0], deadline);
  ::close(out[0]);
  ::close(err[0]);
  // Reaps only the process spawned here. The detached server runs on under another pid, taken from
  // stderr below.
  int status = 0;
  ::waitpid(child, &status, 0);

  // "[mosh-server detached, pid = N]" on stderr, "MOSH CONNECT <port> <key>" on stdout.
  const std::string pid_marker = "detached, pid = ";
  if (auto at = stderr_text.find(pid_marker); at != std::string::npos)
    server_pid = static_cast<pid_t>(std::atoi(stderr_text.c_str() + at + pid_marker.size()));
  const std::string connect_marker = "MOSH CONNECT " + std::to_string(port) + " ";
  const auto at = stdout_text.find(connect_marker);
  if (at == std::string::npos) return false;
  // 22 base64 characters carry 132 bits, enough for a 16-byte key (128 bits); "==" pads them to
  // the full 24.
  const std::string key_text = stdout_text.substr(at + connect_marker.size(), 22);
  auto decoded = brolvane::common::base64_decode(key_text + "==");
  if (!decoded || decoded->size() != 16) return false;
  key = *decoded;
  return true;
}

}  // namespace

std::unique_ptr<MoshServer> MoshServer::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<MoshServer> s(new MoshServer());
    s->port_ = free_udp_port();
    const bool ok = try_start(s->port_, s->key_, s->pid_);
    if (ok && s->pid_ > 0) return s;
    // s's destructor ends a half-started server
  }
  return nullptr;
}

// The pid check matters because kill with 0 or -1 would signal a whole group of processes. Signal
// 0 only tests for existence: up to 100 checks 20 ms apart give the server about 2 seconds after
// SIGTERM before SIGKILL.
MoshServer::~MoshServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
}

}  // namespace mosh_e2e
