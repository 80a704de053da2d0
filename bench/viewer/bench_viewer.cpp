// From vurn_agent_push_video_frame on the host to the frame returned by
// vurn_viewer_poll_frame, on loopback: 100 KiB frames at 60 per second, over QUIC, over
// WebRTC and over the sealed stream relay (the fake cloud as room and relay). Also the
// time from vurn_viewer_open to the first frame polled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.hpp"
#include "vurn_agent.h"
#include "vurn_viewer.h"
#include "vurn_webrtc/peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The values index kTransportNames and arrive as the benchmark's second argument, so the enum and
// the names must keep the same order.
enum Transport { kQuic = 0, kWebrtc = 1, kSealedRelay = 2 };
const char* const kTransportNames[] = {"quic", "webrtc", "sealed-relay"};

void BM_PushToPollLatency(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(1));
  state.SetLabel(kTransportNames[transport]);
  vurn_webrtc::set_ice_options({{"127.0.0.1"}, false});
  // Without presence notices the host's first frame from the viewer is its sealed Hello,
  // so the host seals too.
  fake_cloud::Options cloud_options;
  cloud_options.stream_presence = false;
  fake_cloud::FakeCloud cloud(cloud_options);
  const std::string base = cloud.base_url();
  // WebRTC and the sealed relay both need the fake cloud's URL and token, on the host and on the
  // viewer; QUIC gets null for them.
  const bool relayed = transport != kQuic;
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("bench-viewer-" + std::to_string(rd()));
  // Port 0 lets the system choose a free port, so the viewer has to use a pairing returned from
  // this start. The returned strings stay in use until the end, where they are freed.
  auto started = vurn_agent_start("127.0.0.1:0", dir.c_str(), "127.0.0.1", nullptr, nullptr,
                                  relayed ? base.c_str() : nullptr, relayed ? "test-token" : nullptr, nullptr,
                                  nullptr, false, nullptr, 0, nullptr, false);
  if (started.handle == nullptr) {
    state.SkipWithError("host did not start");
    return;
  }
  VurnAgent* host = started.handle;
  vurn_agent_push_video_config(host, 0, 1920, 1080);
  // The viewer is opened by the same call for all three transports; the pairing string chosen here
  // is what tells WebRTC from the sealed relay.
  const char* pairing = transport == kQuic ? started.pairing
                        : transport == kWebrtc ? started.cloudflare_pairing
                                               : started.websocket_pairing;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the relay listeners settle

  std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)) * 1024);
  // The cast keeps the low byte: i = 36 gives 253, i = 37 gives 260 and so 4. The pattern repeats
  // every 256 bytes.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x65;

  // Open, then push one frame every 16 ms until the first arrives.
  const auto opening = Clock::now();
  auto opened = vurn_viewer_open(pairing, "bench", 1920, 1080, 10, relayed ? base.c_str() : nullptr,
                                 relayed ? "test-token" : nullptr, nullptr, 1.0f);
  if (opened.handle == nullptr) {
    state.SkipWithError(opened.error_message ? opened.error_message : "viewer did not open");
    vurn_agent_stop(host);
    return;
  }
  VurnViewerSession* viewer = opened.handle;
  // A plain counter, not a time. It runs on from the warm-up into the timed loop, so no two frames
  // share a value and an arrival can be matched exactly.
  uint64_t pts = 0;
  // With polls of up to 16 ms, 300 rounds give the first frame about 4.8 s. If none comes, the
  // counter is left out and the run goes on.
  for (int i = 0; i < 300; ++i) {
    vurn_agent_push_video_frame(host, 0, frame.data(), frame.size(), pts++, true);
    size_t len = 0;
    uint64_t got = 0;
    uint8_t key = 0;
    if (uint8_t* p = vurn_viewer_poll_frame(viewer, 16, &len, &got, &key)) {
      vurn_viewer_free_bytes(p, len);
      state.counters["open_to_first_frame_ms"] =
          std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
      break;
    }
  }
  while (true) {  // drain what the warm-up left
    size_t len = 0;
    uint64_t got = 0;
    uint8_t key = 0;
    uint8_t* p = vurn_viewer_poll_frame(viewer, 100, &len, &got, &key);
    if (!p) break;
    vurn_viewer_free_bytes(p, len);
  }

  std::vector<double> samples;
  int64_t lost = 0;
  const auto period = std::chrono::microseconds(16'667);
  auto next = Clock::now();
  for (auto _ : state) {
    // The schedule is absolute: after a slow iteration the next sleeps return at once until the
    // pushes have caught up. The wait lies before t0, so it is not measured.
    std::this_thread::sleep_until(next);
    next += period;
    const uint64_t this_pts = pts++;
    const auto t0 = Clock::now();
    vurn_agent_push_video_frame(host, 0, frame.data(), frame.size(), this_pts, this_pts % 60 == 0);
    bool arrived = false;
    // A late frame from an earlier iteration is freed and passed over while the clock keeps
    // running from t0; an empty poll ends the wait.
    while (!arrived) {
      size_t len = 0;
      uint64_t got = 0;
      uint8_t key = 0;
      uint8_t* p = vurn_viewer_poll_frame(viewer, 1000, &len, &got, &key);
      if (!p) break;
      vurn_viewer_free_bytes(p, len);
      arrived = got == this_pts;
    }
    const auto t1 = Clock::now();
    if (arrived) {
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    } else {
      // A lost frame stays out of the samples, so the quantiles cover arrivals only. It still
      // counts as 1 s of iteration time: one loss in 600 adds about 1.7 ms to the reported mean.
      ++lost;
      state.SetIterationTime(1.0);
    }
  }

  std::sort(samples.begin(), samples.end());
  // Takes the sample at the rounded-down rank, which needs the sort above. With 600 samples the
  // median is index 299 and p99 is index 593.
  auto at = [&](double q) { return samples.empty() ? 0.0 : samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.empty() ? 0.0 : samples.back();
  state.counters["lost"] = static_cast<double>(lost);
  state.SetBytesProcessed(static_cast<int64_t>(samples.size() * frame.size()));

  // The viewer closes before its host stops, and the folder is removed once the host no longer
  // runs. The error code keeps a failed removal from throwing.
  vurn_viewer_close(viewer);
  for (char* s : {started.pairing, started.relay_pairing, started.cloudflare_pairing, started.websocket_pairing,
                  started.connection_key, started.error})
    vurn_agent_free_string(s);
  vurn_agent_stop(host);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// 100 KiB is the goal's size; 10 KiB shows the fixed cost of the path.
BENCHMARK(BM_PushToPollLatency)
    ->ArgsProduct({{100, 10}, {kQuic, kWebrtc, kSealedRelay}})
    ->ArgNames({"KiB", "transport"})
    ->UseManualTime()
    ->Iterations(600)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
