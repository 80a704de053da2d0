// Eternal Terminal client against the test server on loopback:
//  - output throughput drained with brolvane_et_read, beside plain TCP loopback of the
//    same bytes;
//  - keystroke latency: brolvane_et_write of one byte until the server has opened it;
//  - reconnect: from a reset of the link to the first caught-up byte at brolvane_et_read;
//  - how long a silently dropped link takes to be noticed (keep-alive).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "brolvane.h"
#include "brolvane_ffi/et.hpp"
#include "et_server.hpp"
#include "tcp_proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kVolume = 256u << 20;
constexpr size_t kPacket = 65536;

struct BenchSession {
  std::unique_ptr<et_server::EtServer> server;
  std::unique_ptr<et_server::TcpProxy> proxy;
  std::string id;
  BrolvaneEtHandle handle = nullptr;

  ~BenchSession() { brolvane_et_close(handle); }
};

std::unique_ptr<BenchSession> open_session(bool via_proxy) {
  static int counter = 0;
  auto b = std::make_unique<BenchSession>();
  b->server = et_server::EtServer::start();
  std::string n = std::to_string(++counter);
  b->id = "XXXbench" + std::string(8 - n.size(), '0') + n;
  const std::string passkey(32, 'b');
  b->server->add_session(b->id, passkey);
  uint16_t port = b->server->port();
  if (via_proxy) {
    b->proxy = std::make_unique<et_server::TcpProxy>(port);
    port = b->proxy->port();
  }
  auto s = et_client::EtSession::open("127.0.0.1", port, b->id, passkey);
  if (!s) return nullptr;
  b->handle = brolvane_ffi::et::into_handle(std::move(*s));
  return b;
}

size_t read_into_void(BrolvaneEtHandle h) {
  size_t len = 0;
  uint8_t* p = brolvane_et_read(h, &len);
  brolvane_bytes_free(p, len);
  return len;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_EtOutputThroughput(benchmark::State& state) {
  auto b = open_session(false);
  if (!b) return state.SkipWithError("cannot open the session");
  for (auto _ : state) {
    b->server->send_fill(b->id, kVolume, kPacket);
    size_t got = 0;
    const auto until = Clock::now() + 120s;
    while (got < kVolume && Clock::now() < until) {
      size_t n = read_into_void(b->handle);
      if (n == 0) std::this_thread::sleep_for(50us);
      got += n;
    }
    if (got < kVolume) return state.SkipWithError("output did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}
BENCHMARK(BM_EtOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same bytes over a plain TCP connection on loopback, read 64 KiB at a time.
void BM_TcpLoopbackThroughput(benchmark::State& state) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = ::accept(l, nullptr, nullptr);
  std::vector<char> block(kPacket, 'o');
  std::vector<char> buf(kPacket);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < kVolume;) {
        ssize_t n = ::send(s, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    for (size_t got = 0; got < kVolume;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
  ::close(s);
  ::close(c);
  ::close(l);
}
BENCHMARK(BM_TcpLoopbackThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One byte written until the idle server has opened its packet.
void BM_EtKeystroke(benchmark::State& state) {
  auto b = open_session(false);
  if (!b) return state.SkipWithError("cannot open the session");
  std::vector<double> us;
  const uint8_t key = 'k';
  size_t expected = 0;
  for (auto _ : state) {
    // Let the pump settle into its idle wait first.
    state.PauseTiming();
    std::this_thread::sleep_for(20ms);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    brolvane_et_write(b->handle, &key, 1);
    ++expected;
    while (b->server->received_bytes(b->id) < expected) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["median_us"] = median(us);
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
}
BENCHMARK(BM_EtKeystroke)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// A reset link: from the cut to the first byte that the catch-up brings back.
void BM_EtReconnect(benchmark::State& state) {
  auto b = open_session(true);
  if (!b) return state.SkipWithError("cannot open the session");
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    // Output stranded on the way: sent by the server, held by the silent link.
    b->proxy->blackhole();
    const uint64_t before = b->server->view(b->id).output_sent;
    b->server->send_output(b->id, "c");
    while (b->server->view(b->id).output_sent == before) std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(5ms);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    b->proxy->cut();
    size_t n = 0;
    while ((n = read_into_void(b->handle)) == 0 && Clock::now() - t0 < 20s) {
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (n == 0) return state.SkipWithError("no catch-up");
  }
  state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_EtReconnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// A link that drops everything without a word: noticed by the keep-alive rule.
void BM_EtBlackholeDetection(benchmark::State& state) {
  auto b = open_session(true);
  if (!b) return state.SkipWithError("cannot open the session");
  for (auto _ : state) {
    const int before = b->server->connections(b->id);
    b->proxy->blackhole();
    const auto t0 = Clock::now();
    while (b->server->connections(b->id) == before && Clock::now() - t0 < 30s) std::this_thread::sleep_for(1ms);
    state.counters["detect_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
}
BENCHMARK(BM_EtBlackholeDetection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
