// Throughput of 64 KiB video frames over a loopback WebRTC data channel (chunk format)
// and over the fake stream relay, plain and sealed.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <thread>

#include "fake_cloud.hpp"
#include "vurn_webrtc/webrtc.hpp"
#include "vurn_webrtc/ws_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vurn_webrtc;

// Two threads share one io_context, and the work guard keeps io.run() from returning while no
// handler is queued, so coroutines can be started at any time until destruction.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    // stop() makes both run() calls return even with handlers still pending. The joins must come
    // before the vector goes, because destroying a joinable std::thread terminates the process.
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. The fresh strand
    // keeps one coroutine's handlers from overlapping on the two threads, which the || of a
    // receive and a timer below relies on.
    return asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future).get();
  }
};

constexpr size_t kFrame = 64 * 1024;
constexpr int kWindow = 8;

vurn_proto::VideoFrame frame(uint64_t pts) { return vurn_proto::VideoFrame{pts, false, std::vector<uint8_t>(kFrame, 0x5a), 0}; }

void BM_WebrtcVideoChunks(benchmark::State& state) {
  set_ice_options({{"127.0.0.1"}, false});
  // Declared before rt, so the io threads have been joined by the time the cloud is destroyed.
  fake_cloud::FakeCloud cloud;
  Runtime rt;
  auto hs = rt.run(ws::WsSignaling::connect(cloud.base_url(), "bench", false, "test-token"));
  auto vs = rt.run(ws::WsSignaling::connect(cloud.base_url(), "bench", true, "test-token"));
  if (!hs || !vs) return state.SkipWithError("signalling failed");
  // Started without waiting, since the viewer's connect below has to run at the same time.
  // host.get() comes before the failure check, so the references the lambda captured outlive its
  // use of them.
  auto host = asio::co_spawn(
      asio::make_strand(rt.io),
      [&]() -> asio::awaitable<Result<WebrtcAgent>> {
        co_return co_await WebrtcAgent::serve_one(**hs, "bench", {}, 30s, 30s);
      },
      asio::use_future);
  auto viewer = rt.run(WebrtcViewer::connect(**vs, "bench", {}, 30s));
  auto agent = host.get();
  if (!viewer || !agent) return state.SkipWithError("connect failed");
  int64_t received = 0, lost = 0;
  uint64_t pts = 0;
  for (auto _ : state) {
    // The coroutine uses its closure by reference; the temporary lives long enough because run()
    // blocks within the same full expression.
    rt.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      int in_flight = 0;
      for (int i = 0; i < 64; ++i) {
        co_await agent->send_frame(frame(pts++));
        // The first 8 sends go out without a receive. The 9th raises the count to 9 and one
        // receive brings it back to 8, so 56 receives happen here and 8 in the drain below, 64 in
        // total.
        if (++in_flight > kWindow) {
          asio::steady_timer t(co_await asio::this_coro::executor, 2s);
          auto r = co_await (viewer->recv_frame() || t.async_wait(asio::use_awaitable));
          // Index 0 means the receive finished before the 2 s timer. A timeout counts as lost but
          // still frees its place in the window, so a missing frame cannot stall the run.
          if (r.index() == 0) ++received;
          else ++lost;
          --in_flight;
        }
      }
      while (in_flight-- > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, 2s);
        auto r = co_await (viewer->recv_frame() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) ++received;
        else ++lost;
      }
    }());
  }
  // Lost frames add nothing: 64 received frames make 4,194,304 bytes.
  state.SetBytesProcessed(received * static_cast<int64_t>(kFrame));
  state.counters["lost"] = static_cast<double>(lost);
  rt.run(viewer->close());
  rt.run(agent->close());
}
// Real time, because the work runs on the io threads while the benchmark thread mostly blocks.
BENCHMARK(BM_WebrtcVideoChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Arg: 0 plain, 1 sealed.
void BM_WsRelayVideo(benchmark::State& state) {
  bool sealed = state.range(0) == 1;
  fake_cloud::FakeCloud cloud(fake_cloud::Options{.stream_presence = false});
  Runtime rt;
  std::optional<std::string> secret;
  if (sealed) secret = "relay-secret";
  auto pending = asio::co_spawn(asio::make_strand(rt.io), WebsocketAgent::accept(cloud.base_url(), "bench", "test-token", secret),
                                asio::use_future);
  while (cloud.connections("bench", "stream", "agent") == 0) std::this_thread::sleep_for(5ms);
  auto viewer = rt.run(WebsocketViewer::connect(cloud.base_url(), "bench", "test-token", secret));
  if (!viewer) return state.SkipWithError("connect failed");
  (void)viewer->send_client_msg(vurn_proto::ClientMsg(vurn_proto::ClientMsg::RequestKeyframe{}));
  auto agent = pending.get();
  // Checks that the agent's sealing matches the argument, so a plain run is not reported as a
  // sealed one or the reverse.
  if (!agent || agent->seals() != sealed) return state.SkipWithError("accept failed");
  int64_t received = 0;
  uint64_t pts = 0;
  for (auto _ : state) {
    rt.run([&]() -> asio::awaitable<void> {
      int in_flight = 0;
      for (int i = 0; i < 64; ++i) {
        (void)agent->send_frame(frame(pts++));
        if (++in_flight > kWindow) {
          // No timer here: an empty result goes uncounted, yet the window still moves on.
          if (co_await viewer->recv_frame()) ++received;
          --in_flight;
        }
      }
      while (in_flight-- > 0)
        if (co_await viewer->recv_frame()) ++received;
    }());
  }
  state.SetBytesProcessed(received * static_cast<int64_t>(kFrame));
}
BENCHMARK(BM_WsRelayVideo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
