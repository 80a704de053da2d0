// SFTP and shell throughput on loopback against OpenSSH's sshd, beside OpenSSH's own
// clients (sftp, ssh -tt) run in the same process with the same cipher; the SFTP
// browser's pattern (32 KiB per call) also through a relay that delays each direction by
// 10 ms; and the keystroke echo round trip of a shell.
//
// OpenSSH's clients are timed as whole programs; the time of a run that only connects
// and logs in (measured the same way) is subtracted, so that their figures are for the
// transfer alone. Both raw and net rates are reported.
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "DelayRelay.hpp"
#include "brolvane.h"
#include "sshd_fixture.hpp"

// OpenSSH's sftp for one batch line (below).
double openssh_sftp(const std::string& line, uint16_t port = 0);

namespace {

namespace fs = std::filesystem;
using sshd_fixture::Environment;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBig = 256u << 20;
constexpr uint64_t kBrowser = 64u << 20;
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
  double sftp(const std::string& batch_line, uint16_t port = 0) const {
    const fs::path batch = Environment::get().dir / "bench.batch";
    std::ofstream(batch) << batch_line << "\n";
    if (port == 0) port = Environment::get().target->port();
    return run("sftp -q -b " + batch.string() + " -P " + std::to_string(port) + " " + ssh_options() + " " + user +
               "@127.0.0.1");
  }
  double ssh(const std::string& command) const {
    return run("ssh -tt -p " + std::to_string(Environment::get().target->port()) + " " + ssh_options() + " " + user +
               "@127.0.0.1 '" + command + "'");
  }
};

BrolvaneSftpHandle open_sftp(uint16_t port = 0) {
  auto& env = Environment::get();
  if (port == 0) port = env.target->port();
  auto r = brolvane_sftp_open("127.0.0.1", port, env.user->name.c_str(), 1, nullptr,
                              env.user->keys.ed25519.c_str(), nullptr, nullptr, 30, nullptr, 0, nullptr, 0, nullptr,
                              nullptr, nullptr, nullptr);
  brolvane_free_string(r.error_message);
  return static_cast<BrolvaneSftpHandle>(r.handle);
}

// Ours and OpenSSH's, one after the other in every round, so that both see the same load;
// the ratio is the median of the rounds' ratios.
template <typename Ours, typename Theirs>
void paired(benchmark::State& state, uint64_t bytes, Ours ours, Theirs theirs) {
  std::vector<double> ratios, our_rates, their_rates;
  for (auto _ : state) {
    const double a = ours();
    const double b = theirs();
    if (a <= 0 || b <= 0) return state.SkipWithError("a transfer failed");
    state.SetIterationTime(a);
    our_rates.push_back(static_cast<double>(bytes) / a / 1e6);
    their_rates.push_back(static_cast<double>(bytes) / b / 1e6);
    ratios.push_back(b / a);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours MB/s"] = median(our_rates);
  state.counters["OpenSSH MB/s"] = median(their_rates);
  state.counters["ratio"] = median(ratios);
}



// The link of a browser benchmark: loopback (argument 0), or a relay that delays each
// direction by the argument in milliseconds.
struct Link {
  std::unique_ptr<DelayRelay> relay;
  explicit Link(int64_t delayMs) {
    if (delayMs > 0)
      relay = std::make_unique<DelayRelay>(Environment::get().target->port(), std::chrono::milliseconds(delayMs));
  }
  uint16_t port() const { return relay ? relay->port() : Environment::get().target->port(); }
};

// The SFTP browser's pattern, 32 KiB per call: reads in order from the start, and the
// parts of an upload (each sent without waiting for its answer, the last one waiting
// for all), beside OpenSSH's sftp over the same link.
void BM_SftpBrowserDownload(benchmark::State& state) {
  auto& peer = Peer::get();
  Link link(state.range(0));
  auto h = open_sftp(link.port());
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  const std::string path = (peer.dir / "down.bin").string();
  const fs::path local = Environment::get().dir / "got-browser.bin";
  paired(
      state, kBrowser,
      [&] {
        const auto t = Clock::now();
        uint64_t got = 0;
        for (uint64_t off = 0; off < kBrowser; off += 32768) {
          auto r = brolvane_sftp_read_range(h, path.c_str(), off, 32768);
          if (r.error_code == 0) got += r.len;
          brolvane_sftp_free_data(r.data, r.len);
          brolvane_free_string(r.error_message);
        }
        return got == kBrowser ? seconds_since(t) : -1;
      },
      [&] { return openssh_sftp("get " + path + " " + local.string(), link.port()); });
  brolvane_sftp_free(h);
}

void BM_SftpBrowserUpload(benchmark::State& state) {
  auto& peer = Peer::get();
  Link link(state.range(0));
  auto h = open_sftp(link.port());
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  std::vector<uint8_t> data(kBrowser, 0x5a);
  const std::string path = (peer.dir / "up-browser.bin").string();
  const fs::path local = Environment::get().dir / "up.bin";
  paired(
      state, kBrowser,
      [&] {
        const auto t = Clock::now();
        bool ok = true;
        for (uint64_t off = 0; off < kBrowser; off += 32768) {
          auto r = brolvane_sftp_write_part(h, path.c_str(), off, data.data() + off, 32768, off == 0,
                                            off + 32768 >= kBrowser);
          ok = ok && r.error_code == 0;
          brolvane_free_string(r.error_message);
        }
        return ok ? seconds_since(t) : -1;
      },
      [&] { return openssh_sftp("put " + local.string() + " " + (peer.dir / "put-browser.bin").string(), link.port()); });
  brolvane_sftp_free(h);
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

// OpenSSH's sftp for one batch line: seconds for the transfer alone (the time of a
// session that only logs in is subtracted).
double openssh_sftp(const std::string& line, uint16_t port) {
  auto& peer = Peer::get();
  const double login = peer.sftp("pwd", port);
  const double total = peer.sftp(line, port);
  return login < 0 || total < 0 ? -1 : total - login;
}

void BM_PairedDownload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  const std::string path = (peer.dir / "down.bin").string();
  const fs::path local = Environment::get().dir / "got.bin";
  paired(
      state, kBig,
      [&] {
        const auto t = Clock::now();
        auto r = brolvane_sftp_read_range(h, path.c_str(), 0, kBig);
        const double secs = seconds_since(t);
        const bool ok = r.error_code == 0 && r.len == kBig;
        brolvane_sftp_free_data(r.data, r.len);
        brolvane_free_string(r.error_message);
        return ok ? secs : -1;
      },
      [&] { return openssh_sftp("get " + path + " " + local.string()); });
  brolvane_sftp_free(h);
}

void BM_PairedUpload(benchmark::State& state) {
  auto& peer = Peer::get();
  auto h = open_sftp();
  if (h == nullptr) return state.SkipWithError("sftp open failed");
  std::vector<uint8_t> data(kBig, 0x5a);
  const std::string path = (peer.dir / "up.bin").string();
  const fs::path local = Environment::get().dir / "up.bin";
  paired(
      state, kBig,
      [&] {
        const auto t = Clock::now();
        auto r = brolvane_sftp_write(h, path.c_str(), 0, data.data(), data.size(), true);
        const double secs = seconds_since(t);
        brolvane_free_string(r.error_message);
        return r.error_code == 0 ? secs : -1;
      },
      [&] { return openssh_sftp("put " + local.string() + " " + (peer.dir / "put.bin").string()); });
  brolvane_sftp_free(h);
}

void BM_PairedShellCat(benchmark::State& state) {
  auto& peer = Peer::get();
  auto sh = open_shell();
  if (sh == nullptr) return state.SkipWithError("shell open failed");
  const std::string setup = "stty -echo; echo RE''ADY\n";
  brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(setup.data()), setup.size());
  drain_until(sh, "READY");
  const std::string file = (peer.dir / "shell.txt").string();
  const std::string cmd = "cat " + file + "; echo DO''NE\n";
  paired(
      state, kShellBytes,
      [&] {
        const auto t = Clock::now();
        brolvane_ssh_shell_write(sh, reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size());
        const uint64_t got = drain_until(sh, "DONE");
        return got >= kShellBytes ? seconds_since(t) : -1;
      },
      [&] {
        const double login = peer.ssh("true");
        const double total = peer.ssh("cat " + file);
        return login < 0 || total < 0 ? -1 : total - login;
      });
  brolvane_ssh_shell_close(sh);
}

BENCHMARK(BM_PairedDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PairedUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PairedShellCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SftpBrowserDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(10);
BENCHMARK(BM_SftpBrowserUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(0)->Arg(10);
BENCHMARK(BM_ShellKeystrokeEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

BENCHMARK_MAIN();
