// QUIC transport speed on loopback: one unidirectional stream of 256 KiB frames
// (against a plain TCP transfer of the same bytes, also timed inside the QUIC figure so the
// ratio comes from one run), the write-to-read latency of one
// 100 KiB frame, and the memory an idle connection costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vurn_net/frames.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_net/quic.hpp"

namespace asio = boost::asio;
using namespace vurn_net;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One io_context served by two threads, shared by all the benchmarks here through env(). The
// benchmark thread stays outside it and hands coroutines in with run().
struct Env {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  AgentIdentity id;
  std::filesystem::path dir;
  Env() {
    // The process id keeps two simultaneous runs from sharing, and deleting, one identity
    // directory.
    dir = std::filesystem::temp_directory_path() / ("bench-quic-" + std::to_string(::getpid()));
    id = *AgentIdentity::load_or_create(dir);
    // The guard has to exist before the threads start: io.run() returns at once when there is no
    // work, and the threads would be gone before the first coroutine.
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    // stop() ends run() even with handlers pending. The joins must come before the members are
    // destroyed, because destroying a joinable std::thread terminates the program.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);
  }
  template <class T>
  T run(asio::awaitable<T> t) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. Call it from outside
    // the io threads, since a blocked one could not help to run the coroutine.
    return asio::co_spawn(io, std::move(t), asio::use_future).get();
  }
};

Env& env() {
  static Env e;
  return e;
}

struct QuicPair {
  Endpoint server, client;
  Connection sc, cc;
};

asio::awaitable<QuicPair> make_pair() {
  auto& e = env();
  QuicPair p;
  auto ex = co_await asio::this_coro::executor;
  ServerTlsConfig stls{e.id.cert_der, e.id.key_der, "bench/1"};
  // Port 0 lets the system choose, for server and client alike; the client learns the server's
  // real port from local_address().
  auto addr = *SocketAddr::parse("127.0.0.1:0");
  p.server = *Endpoint::server(ex, addr, stls);
  p.client = *Endpoint::client(ex, addr);
  // The verifier is built from the fingerprint of the same identity whose certificate the server
  // is given, and both sides name the same protocol string.
  ClientTlsConfig tls{*FingerprintVerifier::create(e.id.fingerprint), "bench/1", "brol-vurn"};
  auto cc = co_await p.client.connect(p.server.local_address(), tls);
  auto sc = co_await p.server.accept();
  p.cc = *cc;
  p.sc = *sc;
  // The endpoints travel with the connections, so the caller holds all four for as long as the
  // pair is in use.
  co_return p;
}

// Seconds a plain TCP loopback connection takes for `frames` writes of `payload`: the peer
// measured beside the QUIC stream in the same run.
double tcp_seconds(const std::vector<uint8_t>& payload, size_t frames, int rounds) {
  auto& e = env();
  asio::ip::tcp::acceptor acc(e.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(e.io), b(e.io);
  // One thread can do both steps: the kernel completes the connection from the listen backlog
  // before accept() is called.
  b.connect(acc.local_endpoint());
  acc.accept(a);
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    // Both ends use blocking calls, so the writer needs its own thread; 100 MiB does not fit in
    // the socket buffers, and a write with no reader would never return.
    std::thread w([&] {
      for (size_t i = 0; i < frames; ++i) asio::write(a, asio::buffer(payload));
    });
    std::vector<uint8_t> buf(payload.size());
    for (size_t i = 0; i < frames; ++i) asio::read(b, asio::buffer(buf));
    w.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_QuicUniStream256KiBFrames(benchmark::State& state) {
  auto& e = env();
  auto pair = e.run(make_pair());
  const size_t frame = 256 * 1024;
  const size_t frames = 400;  // 100 MiB per iteration
  // Four bytes of length, then the body: 262,148 bytes per frame, and 104,859,200 per iteration of
  // 400 frames. The reader below relies on the fixed size and does not interpret the length.
  std::vector<uint8_t> payload(frame + 4, 0x5a);
  uint32_t len = frame;
  std::memcpy(payload.data(), &len, 4);
  auto stream = e.run([&]() -> asio::awaitable<std::pair<SendStream, RecvStream>> {
    auto s = co_await pair.sc.open_uni();
    std::vector<uint8_t> probe(payload);
    // A QUIC peer learns of a new stream only when data arrives on it, so something must be sent
    // before accept_uni() can return. The probe is read in full, so that the timed loop starts on
    // a frame boundary.
    co_await s->write_all(probe);
    auto r = co_await pair.cc.accept_uni();
    std::vector<uint8_t> sink(frame + 4);
    co_await r->read_exact(sink);
    co_return std::make_pair(*s, *r);
  }());
  bool printed = false;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The coroutine refers to locals and to the lambda's captures; these stay alive because run()
    // returns only when it has finished.
    e.run([&]() -> asio::awaitable<void> {
      auto writer = [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < frames; ++i) co_await stream.first.write_all(payload);
      };
      auto reader = [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> hdr(4), body(frame);
        for (size_t i = 0; i < frames; ++i) {
          co_await stream.second.read_exact(hdr);
          co_await stream.second.read_exact(body);
        }
      };
      // Both halves must run at once: flow control would stop a writer whose data nobody reads.
      co_await (writer() && reader());
    }());
    if (!printed) {
      // Whether the window, not the engine, is the limit: once, at the end of a full transfer.
      const auto st = pair.sc.stats();
      std::fprintf(stderr, "quic sender: cwnd %llu B, in flight %llu B, smoothed rtt %lld us\n",
                   static_cast<unsigned long long>(st.cwnd), static_cast<unsigned long long>(st.bytes_in_flight),
                   static_cast<long long>(st.smoothed_rtt.count()));
      printed = true;
    }
  }
  const double quic_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Runs after the QUIC time is taken and for the same number of iterations, so both times cover
  // the same bytes.
  const double tcp_s = tcp_seconds(payload, frames, static_cast<int>(state.iterations()));
  const double bits = static_cast<double>(state.iterations() * frames * (frame + 4) * 8);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * (frame + 4)));
  // kIsRate divides by the measured time, while the TCP figure is divided by hand.
  state.counters["Mbit/s"] = benchmark::Counter(bits / 1e6, benchmark::Counter::kIsRate);
  state.counters["tcp_Mbit/s"] = bits / 1e6 / tcp_s;
  // Equal bytes make the ratio of rates the inverse ratio of times: 0.1 s for TCP and 0.4 s for
  // QUIC give 0.25, a quarter of TCP's speed.
  state.counters["ratio_to_tcp"] = tcp_s / quic_s;
  pair.cc.close(0, "");
}
// Real time, because the transfer runs on the io threads and the benchmark thread's CPU time would
// miss it.
BENCHMARK(BM_QuicUniStream256KiBFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TcpLoopback256KiBFrames(benchmark::State& state) {
  auto& e = env();
  const size_t frame = 256 * 1024, frames = 400;
  std::vector<uint8_t> payload(frame + 4, 0x5a);
  asio::ip::tcp::acceptor acc(e.io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(e.io), b(e.io);
  b.connect(acc.local_endpoint());
  acc.accept(a);
  for (auto _ : state) {
    // Same exchange as one round of tcp_seconds(), but timed by the benchmark library; thread
    // start and buffer allocation count too.
    std::thread w([&] {
      for (size_t i = 0; i < frames; ++i) asio::write(a, asio::buffer(payload));
    });
    std::vector<uint8_t> buf(frame + 4);
    for (size_t i = 0; i < frames; ++i) asio::read(b, asio::buffer(buf));
    w.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames * (frame + 4)));
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(state.iterations() * frames * (frame + 4) * 8) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TcpLoopback256KiBFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_QuicFrameLatency100KiB(benchmark::State& state) {
  auto& e = env();
  auto pair = e.run(make_pair());
  std::vector<uint8_t> frame(100 * 1024, 1);
  auto stream = e.run([&]() -> asio::awaitable<std::pair<SendStream, RecvStream>> {
    auto s = co_await pair.sc.open_uni();
    // Sends and drains one frame untimed, so that the stream is already accepted when the loop
    // starts.
    co_await s->write_all(frame);
    auto r = co_await pair.cc.accept_uni();
    std::vector<uint8_t> sink(frame.size());
    co_await r->read_exact(sink);
    co_return std::make_pair(*s, *r);
  }());
  std::vector<uint8_t> sink(frame.size());
  for (auto _ : state) {
    e.run([&]() -> asio::awaitable<void> {
      // Ends when the last byte is read and write_all() has returned; the hand-over to the io
      // thread and back is included.
      co_await (stream.first.write_all(frame) && stream.second.read_exact(sink));
    }());
  }
  pair.cc.close(0, "");
}
BENCHMARK(BM_QuicFrameLatency100KiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_IdleConnectionMemory(benchmark::State& state) {
  auto& e = env();
  const int n = 50;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    std::vector<QuicPair> pairs;
    for (int i = 0; i < n; ++i) pairs.push_back(e.run(make_pair()));
    // Gives work left over from the handshakes time to finish before the heap is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t after = mallinfo2().uordblks;
    // Growth of 5,120,000 bytes over 50 pairs gives 100 KiB each. Every pair has its own two
    // endpoints, so their memory is included.
    state.counters["KiB_per_conn_both_ends"] = static_cast<double>(after - before) / n / 1024.0;
    for (auto& p : pairs) p.cc.close(0, "");
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
