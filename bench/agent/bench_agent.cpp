// The host agent's push path and its delivery to QUIC viewers on loopback:
//   BM_PushVideoFrame/N       vurn_agent_push_video_frame of 100 KiB with N viewers
//   BM_PushToViewer/N         push until every viewer holds the complete frame (median)
//   BM_LoadRun                16 viewers, 30 frames/s of 100 KiB for 30 s; resident memory
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vurn_agent.h"
#include "vurn_net/client.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_proto/pairing.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrame = 100 * 1024;

// The byte depends on both the pts and the offset, so shifted data shows up as a mismatch: pts 2
// at offset 3 gives 62 + 21 = 83. The pattern repeats every 256 steps of either value.
std::uint8_t payload_byte(std::uint64_t pts, std::size_t j) { return static_cast<std::uint8_t>((pts * 31u + j * 7u) & 0xffu); }

// Pushing this value as the pts lets view subtract it from the arrival time, since both ends run
// in one process on the same steady clock.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The kernel gives VmRSS in kB, so a line with 204800 returns 200. Without such a line the result
// is 0.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// What the viewers saw.
struct Tally {
  std::mutex mu;
  // Guarded by mu, because the viewers' coroutines run on several threads; the counters below are
  // atomic and need no lock.
  std::vector<double> latency_us;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> corrupt{0};
  std::atomic<std::uint64_t> out_of_order{0};
  // A plain bool is enough: Rig sets it before its threads start, and afterwards it is only read.
  bool check_payload = false;
};

// Takes the connection by value, so the coroutine owns it until a stream or frame read fails and
// the coroutine returns.
asio::awaitable<void> view(vurn_net::ClientConn c, std::shared_ptr<Tally> tally) {
  auto s = co_await c.conn.accept_uni();
  if (!s) co_return;
  std::uint64_t last = 0;
  for (;;) {
    auto f = co_await vurn_net::read_frame<vurn_proto::VideoFrame>(*s);
    if (!f) co_return;
    const std::uint64_t arrived = now_ns();
    // A repeated pts counts too: 5, 7, 7 adds one. Since last starts at 0, pts values must start
    // at 1 or higher.
    if (f->pts <= last) tally->out_of_order++;
    last = f->pts;
    if (tally->check_payload) {
      // The size is checked first, and the loop ends at the first wrong byte, so a frame counts as
      // corrupt at most once.
      bool ok = f->data.size() == kFrame;
      for (std::size_t j = 0; ok && j < f->data.size(); ++j) ok = f->data[j] == payload_byte(f->pts, j);
      if (!ok) tally->corrupt++;
    }
    {
      std::lock_guard lk(tally->mu);
      // This is a latency only when the pts came from now_ns. BM_PushVideoFrame pushes small
      // counters instead and does not read these values.
      tally->latency_us.push_back(static_cast<double>(arrived - f->pts) / 1000.0);
    }
    // Counted last, so whoever sees the new count also finds this frame's latency in the list.
    tally->frames++;
  }
}

// Named values only: g++ 12 mishandles prvalue arguments of by-value coroutine parameters.
asio::awaitable<vurn_net::Result<vurn_net::ClientConn>> connect(const vurn_proto::Pairing& p,
                                                               const vurn_net::HelloValues& hv) {
  vurn_proto::Pairing pairing = p;
  vurn_net::HelloValues hello = hv;
  co_return co_await vurn_net::VurnClient::connect(std::move(pairing), std::move(hello));
}

// A host on loopback with `n` viewers reading its display 0.
class Rig {
 public:
  // The work guard keeps io_.run from returning while no coroutine is pending, as is the case
  // before the first connection.
  explicit Rig(int n, bool check_payload = false) : guard_(asio::make_work_guard(io_)) {
    tally_->check_payload = check_payload;
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vurn-bench-agent-" + std::to_string(rd()));
    auto r = vurn_agent_start("127.0.0.1:0", dir_.c_str(), "127.0.0.1", nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, false, nullptr, 0, nullptr, false);
    if (r.status != 0) std::abort();
    agent_ = r.handle;
    // Has to come before the loop below, which frees the string being parsed.
    auto pairing = *vurn_proto::Pairing::parse(r.pairing);
    for (char* s : {r.pairing, r.relay_pairing, r.cloudflare_pairing, r.websocket_pairing, r.connection_key})
      vurn_agent_free_string(s);
    for (int i = 0; i < n; ++i) {
      vurn_net::HelloValues hv;
      hv.token = pairing.token;
      hv.name = "bench";
      hv.width = 1280;
      hv.height = 720;
      // Gives each viewer a session key of its own: 1000, 1001 and so on.
      hv.session_key = 1000u + static_cast<std::uint64_t>(i);
      // connect takes pairing and hv by reference; blocking on the future keeps both alive until
      // it has finished.
      auto c = asio::co_spawn(io_, connect(pairing, hv), asio::use_future).get();
      if (!c) std::abort();
      asio::co_spawn(io_, view(std::move(*c), tally_), asio::detached);
    }
    // Every viewer is subscribed to display 0 right after its "connected" event.
    for (int seen = 0; seen < n;) {
      char* ev = vurn_agent_poll_event(agent_, 5000);
      if (ev == nullptr) std::abort();
      // Only the start of the event text is compared. Other events are freed and passed over, and
      // the 5 s limit applies to each poll, not to the whole wait.
      if (std::string(ev).rfind(R"({"type":"connected")", 0) == 0) ++seen;
      vurn_agent_free_string(ev);
    }
    // The subscription follows the event, so this pause gives the last viewer time to be
    // subscribed before the first push.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Rig() {
    // The agent goes first, while the viewers' threads still run. The threads must be joined
    // before the members are destroyed, because they run io_.
    vurn_agent_shutdown(agent_);
    vurn_agent_stop(agent_);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  VurnAgent* agent() { return agent_; }
  Tally& tally() { return *tally_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  VurnAgent* agent_ = nullptr;
  // Destroyed before io_, which may still hold suspended view coroutines; their own shared_ptr
  // keeps the tally alive until then.
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

std::vector<std::uint8_t> frame_bytes(std::uint64_t pts) {
  std::vector<std::uint8_t> v(kFrame);
  for (std::size_t j = 0; j < kFrame; ++j) v[j] = payload_byte(pts, j);
  return v;
}

// Only the call itself is timed: the pause between pushes (about the pace of capture) is
// outside the timing, with no PauseTiming/ResumeTiming cost inside it either.
void BM_PushVideoFrame(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)));
  // The bytes match pts 1 only and are reused for every push, which is fine because this Rig
  // leaves the payload check off.
  auto data = frame_bytes(1);
  std::uint64_t pts = 1;
  std::vector<double> took_us;
  took_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The last argument is true for pts 1, 31, 61 and so on, thus also for the very first push.
    benchmark::DoNotOptimize(vurn_agent_push_video_frame(rig.agent(), 0, data.data(), data.size(), pts, pts % 30 == 1));
    const std::chrono::duration<double> took = Clock::now() - t0;
    state.SetIterationTime(took.count());
    took_us.push_back(took.count() * 1e6);
    ++pts;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::sort(took_us.begin(), took_us.end());
  // With 2000 sorted samples the median is the one at index 1000 and p99 the one at index 1980.
  state.counters["median_us"] = took_us.empty() ? 0 : took_us[took_us.size() / 2];
  state.counters["p99_us"] = took_us.empty() ? 0 : took_us[took_us.size() * 99 / 100];
}
BENCHMARK(BM_PushVideoFrame)->Arg(1)->Arg(8)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PushToViewer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  std::vector<std::uint8_t> data(kFrame);
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    // Read before the push, so no arrival is missed: with 8 viewers and 40 frames counted so far,
    // the iteration ends at 48.
    const std::uint64_t before = rig.tally().frames.load();
    // Taken before the push, so the latencies include the time spent in the call itself.
    const std::uint64_t pts = now_ns();
    vurn_agent_push_video_frame(rig.agent(), 0, data.data(), data.size(), pts, true);
    ++pushed;
    while (rig.tally().frames.load() < before + static_cast<std::uint64_t>(n)) std::this_thread::yield();
  }
  std::vector<double> lat;
  {
    // The viewers are still running, so the list is copied under the lock and sorted outside it.
    std::lock_guard lk(rig.tally().mu);
    lat = rig.tally().latency_us;
  }
  std::sort(lat.begin(), lat.end());
  state.counters["median_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
  state.counters["p99_us"] = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
}
BENCHMARK(BM_PushToViewer)->Arg(1)->Arg(8)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadRun(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(16, /*check_payload=*/true);
    const auto period = std::chrono::microseconds(1'000'000 / 30);
    const int total = 30 * 30;
    double rss_early = 0;
    // Deadlines advance by a fixed period from here, so a slow frame shortens the next sleep and
    // does not shift the whole schedule. 900 frames of 33333 us make about 30 s.
    auto next = Clock::now();
    std::vector<std::uint8_t> data(kFrame);
    for (int i = 0; i < total; ++i) {
      const std::uint64_t pts = now_ns();
      // The payload depends on the pts, so filling comes after the time stamp and counts towards
      // the latency.
      for (std::size_t j = 0; j < kFrame; ++j) data[j] = payload_byte(pts, j);
      vurn_agent_push_video_frame(rig.agent(), 0, data.data(), data.size(), pts, i % 30 == 0);
      // Frame 150 is 5 s into the run. The figure covers the whole process, host and viewers
      // together.
      if (i == 30 * 5) rss_early = rss_mib();
      next += period;
      std::this_thread::sleep_until(next);
    }
    // Lets the last frames arrive before the counters are read; 16 viewers of 900 frames make
    // 14400 expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["rss_5s_mib"] = rss_early;
    state.counters["rss_30s_mib"] = rss_mib();
    state.counters["frames_received"] = static_cast<double>(rig.tally().frames.load());
    state.counters["frames_expected"] = 16.0 * total;
    state.counters["corrupt"] = static_cast<double>(rig.tally().corrupt.load());
    state.counters["out_of_order"] = static_cast<double>(rig.tally().out_of_order.load());
    std::vector<double> lat;
    {
      std::lock_guard lk(rig.tally().mu);
      lat = rig.tally().latency_us;
    }
    std::sort(lat.begin(), lat.end());
    state.counters["median_us"] = lat.empty() ? 0 : lat[lat.size() / 2];
  }
}
BENCHMARK(BM_LoadRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
