// SFTP and shell throughput on loopback against OpenSSH's sshd, beside OpenSSH's own
// clients (sftp, ssh -tt) run in the same process with the same cipher; and the
// keystroke echo round trip of a shell.
//
// OpenSSH's clients are timed as whole programs; the time of a run that only connects
// and logs in (measured the same way) is subtracted, so that their figures are for the
// transfer alone. Both raw and net rates are reported.
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "brolvane.h"
#include "sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using sshd_fixture::Environment;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBig = 256u << 20;
constexpr uint64_t kBrowser = 32u << 20;
constexpr uint64_t kShellBytes = 100'000'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The cipher libssh negotiates with this server by default (the library never sets one).
std::string negotiated_cipher() {
  auto& env = Environment::get();
  ssh_session s = ssh_new();
  unsigned int port = env.target->port();
  int off = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  std::string cipher = "?";
  if (ssh_connect(s) == SSH_OK) cipher = ssh_get_cipher_out(s);
  ssh_disconnect(s);
  ssh_free(s);
  return cipher;
}

struct Peer {
  std::string cipher;
  fs::path key;
  fs::path dir;
  std::string user;

  static Peer& get() {
    static Peer p = [] {
      auto& env = Environment::get();
      Peer p;
      p.cipher = negotiated_cipher();
      std::fprintf(stderr, "[bench] negotiated cipher: %s (OpenSSH clients are told to use it)\n", p.cipher.c_str());
      p.key = env.dir / "bench_key";
      std::ofstream(p.key) << env.user->keys.ed25519;
      fs::permissions(p.key, fs::perms::owner_read | fs::perms::owner_write);
      p.user = env.user->name;
      p.dir = env.user->home / "bench";
      fs::create_directories(p.dir);
      passwd* pw = ::getpwnam(p.user.c_str());
      ::chown(p.dir.c_str(), pw->pw_uid, pw->pw_gid);
      // The file downloads read, made once.
      std::vector<char> data(kBig);
      std::mt19937_64 rng(1);
      for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
      }
      std::ofstream(p.dir / "down.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      ::chown((p.dir / "down.bin").c_str(), pw->pw_uid, pw->pw_gid);
      std::ofstream(env.dir / "up.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      // Terminal text for the shell: lines of 79 letters.
      std::string line(79, 'a');
      line += '\n';
      std::ofstream text(p.dir / "shell.txt", std::ios::binary);
      for (uint64_t n = 0; n < kShellBytes; n += line.size()) text << line;
      return p;
    }();
    return p;
  }

  std::string ssh_options() const {
    return "-i " + key.string() + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes" +
           " -o Ciphers=" + cipher + " -o LogLevel=ERROR";
  }
  // Seconds that one OpenSSH client run takes (the command line must succeed).
  double run(const std::string& cmd) const {
    const auto t = Clock::now();
    const int rc = std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
    const double s = seconds_since(t);
    return rc == 0 ? s : -1;
  }
  double sftp(const std::string& batch_line) const {
    const fs::path batch = Environment::get().dir / "bench.batch";
    std::ofstream(batch) << batch_line << "\n";
    return run("sftp -q -b " + batch.string() + " -P " + std::to_string(Environment::get().target->port()) + " " +
               ssh_options() + " " + user + "@127.0.0.1");
  }
  double ssh(const std::string& command) const {
    return run("ssh -tt -p " + std::to_string(Environment::get().target->port()) + " " + ssh_options() + " " + user +
               "@127.0.0.1 '" + command + "'");
  }
};

BrolvaneSftpHandle open_sftp() {
  auto& env = Environment::get();
  auto r = brolvane_sftp_open("127.0.0.1", env.target->port(), env.user->name.c_str(), 1, nullptr,
                              env.user->keys.ed25519.c_str(), nullptr, nullptr, 30, nullptr, 0, nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr);
  brolvane_free_string(r.error_message);
  return static_cast<BrolvaneSftpHandle>(r.handle);
}

void report(benchmark::State& state, uint64_t bytes, double secs) {
  state.SetIterationTime(secs);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / secs / 1e6);
}

void BM_SftpDownload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  const std::string path = (peer.dir / "down.bin").string();
  for (auto _ : state) {
    const auto t = Clock::now();
    auto r = brolvane_sftp_read_range(h, path.c_str(), 0, kBig);
    const double secs = seconds_since(t);
    if (r.error_code != 0 || r.len != kBig) state.SkipWithError("read failed");
    brolvane_sftp_free_data(r.data, r.len);
    brolvane_free_string(r.error_message);
    report(state, kBig, secs);
  }
  brolvane_sftp_free(h);
}

void BM_SftpUpload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  std::vector<uint8_t> data(kBig, 0x5a);
  const std::string path = (peer.dir / "up.bin").string();
  for (auto _ : state) {
    const auto t = Clock::now();
    auto r = brolvane_sftp_write(h, path.c_str(), 0, data.data(), data.size(), true);
    const double secs = seconds_since(t);
    if (r.error_code != 0) state.SkipWithError("write failed");
    brolvane_free_string(r.error_message);
    report(state, kBig, secs);
  }
  brolvane_sftp_free(h);
}

// The SFTP browser's pattern: one call (open, request, close) per 32 KiB.
void BM_SftpBrowserDownload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  const std::string path = (peer.dir / "down.bin").string();
  for (auto _ : state) {
    const auto t = Clock::now();
    for (uint64_t off = 0; off < kBrowser; off += 32768) {
      auto r = brolvane_sftp_read_range(h, path.c_str(), off, 32768);
      brolvane_sftp_free_data(r.data, r.len);
      brolvane_free_string(r.error_message);
    }
    report(state, kBrowser, seconds_since(t));
  }
  brolvane_sftp_free(h);
}

void BM_SftpBrowserUpload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  std::vector<uint8_t> data(32768, 0x5a);
  const std::string path = (peer.dir / "up-browser.bin").string();
  for (auto _ : state) {
    const auto t = Clock::now();
    for (uint64_t off = 0; off < kBrowser; off += 32768) {
      auto r = brolvane_sftp_write(h, path.c_str(), off, data.data(), data.size(), off == 0);
      brolvane_free_string(r.error_message);
    }
    report(state, kBrowser, seconds_since(t));
  }
  brolvane_sftp_free(h);
}

void BM_OpenSshSftp(benchmark::State& state, bool upload) {
  auto& peer = Peer::get();
  const fs::path local = Environment::get().dir / (upload ? "up.bin" : "got.bin");
  for (auto _ : state) {
    const double login = peer.sftp("pwd");
    const double total = upload ? peer.sftp("put " + local.string() + " " + (peer.dir / "put.bin").string())
                                : peer.sftp("get " + (peer.dir / "down.bin").string() + " " + local.string());
    if (login < 0 || total < 0) return state.SkipWithError("sftp failed");
    report(state, kBig, total - login);
    state.counters["raw MB/s"] = benchmark::Counter(static_cast<double>(kBig) / total / 1e6);
  }
}

BrolvaneShellHandle open_shell() {
  auto& env = Environment::get();
  auto r = brolvane_ssh_shell_open("127.0.0.1", env.target->port(), env.user->name.c_str(), 1, nullptr,
                                   env.user->keys.ed25519.c_str(), nullptr, nullptr, nullptr, 80, 24, 30);
  brolvane_free_string(r.error_message);
  brolvane_free_string(r.host_key_fingerprint);
  return static_cast<BrolvaneShellHandle>(r.handle);
}

// Reads until `marker` has arrived; the count of bytes read.
uint64_t drain_until(BrolvaneShellHandle sh, std::string_view marker) {
  uint64_t total = 0;
  std::string tail;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    size_t len = 0;
    uint8_t* p = brolvane_ssh_shell_read(sh, &len);
    if (p == nullptr) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    total += len;
    tail.append(reinterpret_cast<char*>(p) + (len > 64 ? len - 64 : 0), len > 64 ? 64 : len);
    brolvane_bytes_free(p, len);
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    if (tail.find(marker) != std::string::npos) break;
  }
  return total;
}

void BM_ShellCat(benchmark::State& state) {
  auto& peer = Peer::get();
  auto sh = open_shell();
  if (sh == nullptr) return state.SkipWithError("shell open failed");
  const std::string setup = "stty -echo; echo RE''ADY\n";
  brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(setup.data()), setup.size());
  drain_until(sh, "READY");
  const std::string cmd = "cat " + (peer.dir / "shell.txt").string() + "; echo DO''NE\n";
  for (auto _ : state) {
    const auto t = Clock::now();
    brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size());
    const uint64_t got = drain_until(sh, "DONE");
    report(state, got, seconds_since(t));
  }
  brolvane_ssh_shell_close(sh);
}

void BM_OpenSshShellCat(benchmark::State& state) {
  auto& peer = Peer::get();
  for (auto _ : state) {
    const double login = peer.ssh("true");
    const double total = peer.ssh("cat " + (peer.dir / "shell.txt").string());
    if (login < 0 || total < 0) return state.SkipWithError("ssh failed");
    report(state, kShellBytes, total - login);
    state.counters["raw MB/s"] = benchmark::Counter(static_cast<double>(kShellBytes) / total / 1e6);
  }
}

// One keystroke to its echo by the remote terminal, read by polling the shell.
void BM_ShellKeystrokeEcho(benchmark::State& state) {
  auto sh = open_shell();
  if (sh == nullptr) return state.SkipWithError("shell open failed");
  // Raw mode with echo on: the terminal echoes each key at once; cat swallows it.
  const std::string setup = "stty raw; cat >/dev/null\n";
  brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(setup.data()), setup.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t len = 0;
  brolvane_bytes_free(brolvane_ssh_shell_read(sh, &len), len);
  const uint8_t key = 'k';
  for (auto _ : state) {
    const auto t = Clock::now();
    brolvane_ssh_shell_write(sh, &key, 1);
    bool echoed = false;
    while (!echoed && seconds_since(t) < 5) {
      uint8_t* p = brolvane_ssh_shell_read(sh, &len);
      if (p != nullptr) {
        echoed = true;
        brolvane_bytes_free(p, len);
      }
    }
    state.SetIterationTime(seconds_since(t));
  }
  brolvane_ssh_shell_close(sh);
}

}  // namespace

BENCHMARK(BM_SftpDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OpenSshSftp, get, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SftpUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_OpenSshSftp, put, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SftpBrowserDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SftpBrowserUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ShellCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenSshShellCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShellKeystrokeEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

BENCHMARK_MAIN();
