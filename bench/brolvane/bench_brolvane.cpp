// brolvane_vurn_poll_frame beside vurn_viewer_poll_frame against one host on loopback
// over QUIC: from vurn_agent_push_video_frame to the frame returned, 100 KiB frames at
// 60 per second; the brolvane face copies each frame into a buffer of its own. And
// brolvane_opus_decode of 20 ms 48 kHz stereo packets, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brolvane.h"
#include "vurn_agent.h"
#include "vurn_viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

// One host for every run of the process.
struct SharedHost {
  VurnAgent* agent = nullptr;
  std::string pairing;
  std::filesystem::path dir;
  // Starts the host without failing the process: if the start fails, agent stays null and the
  // benchmark skips itself.
  SharedHost() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("bench-brolvane-" + std::to_string(rd()));
    auto r = vurn_agent_start("127.0.0.1:0", dir.c_str(), "127.0.0.1", nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, false, nullptr, 0, nullptr, false);
    agent = r.handle;
    // Copied before the loop below frees the original. A null pointer becomes an empty string,
    // since std::string must not be built from null.
    pairing = r.pairing ? r.pairing : "";
    for (char* s : {r.pairing, r.relay_pairing, r.cloudflare_pairing, r.websocket_pairing, r.connection_key, r.error})
      vurn_agent_free_string(s);
    if (agent) vurn_agent_push_video_config(agent, 0, 1920, 1080);
  }
};

SharedHost& host() {
  // Created on the first call and kept until the process ends, so later runs meet the same host
  // and its earlier frames.
  static SharedHost* h = new SharedHost;
  return *h;
}

// The two faces behind one shape: poll returns the pts of a frame, or nothing.
struct ViewerFace {
  virtual ~ViewerFace() = default;
  virtual std::optional<uint64_t> poll(uint32_t timeout_ms) = 0;
};

struct VurnViewerFace : ViewerFace {
  VurnViewerSession* h = nullptr;
  explicit VurnViewerFace(const std::string& pairing) {
    h = vurn_viewer_open(pairing.c_str(), "bench-a", 1920, 1080, 10, nullptr, nullptr, nullptr, 1.0f).handle;
  }
  ~VurnViewerFace() override { vurn_viewer_close(h); }
  // Frees the frame before returning, so the cost of freeing is part of the measured time, as it
  // is in the other face.
  std::optional<uint64_t> poll(uint32_t timeout_ms) override {
    size_t len = 0;
    uint64_t pts = 0;
    uint8_t key = 0;
    uint8_t* p = vurn_viewer_poll_frame(h, timeout_ms, &len, &pts, &key);
    if (!p) return std::nullopt;
    vurn_viewer_free_bytes(p, len);
    return pts;
  }
};

struct BrolvaneFace : ViewerFace {
  BrolvaneVurnHandle h = nullptr;
  explicit BrolvaneFace(const std::string& pairing) {
    // Static and incremented before use, so each session opened by this face in the process has a
    // new key: 1001, 1002 and so on.
    static uint64_t key = 1000;
    h = static_cast<BrolvaneVurnHandle>(
        brolvane_vurn_open(pairing.c_str(), "bench-b", 1920, 1080, 10, nullptr, nullptr, nullptr, 1.0f, ++key).handle);
  }
  ~BrolvaneFace() override { brolvane_vurn_close(h); }
  std::optional<uint64_t> poll(uint32_t timeout_ms) override {
    size_t len = 0;
    uint64_t pts = 0;
    uint8_t key = 0;
    uint32_t display = 0;
    uint8_t* p = brolvane_vurn_poll_frame(h, timeout_ms, &len, &pts, &key, &display);
    if (!p) return std::nullopt;
    // The buffer goes back through the library that handed it out, not through
    // vurn_viewer_free_bytes.
    brolvane_bytes_free(p, len);
    return pts;
  }
};

void BM_PollFrameLatency(benchmark::State& state) {
  const bool brolvane = state.range(0) == 1;
  state.SetLabel(brolvane ? "brolvane_vurn_poll_frame" : "vurn_viewer_poll_frame");
  auto& h = host();
  if (h.agent == nullptr) {
    state.SkipWithError("host did not start");
    return;
  }
  std::unique_ptr<ViewerFace> face;
  if (brolvane)
    face = std::make_unique<BrolvaneFace>(h.pairing);
  else
    face = std::make_unique<VurnViewerFace>(h.pairing);

  std::vector<uint8_t> frame(100 * 1024);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x65;
  // Static because the runs share one host: the numbers keep rising from run to run and a pts is
  // not used twice.
  static uint64_t pts = 1;
  bool first = false;
  // The viewer may not be receiving yet right after opening, so frames are pushed until one comes
  // back. 300 polls of 16 ms bound this to about 4.8 s.
  for (int i = 0; i < 300 && !first; ++i) {
    vurn_agent_push_video_frame(h.agent, 0, frame.data(), frame.size(), pts++, true);
    first = face->poll(16).has_value();
  }
  if (!first) {
    state.SkipWithError("no frame arrived");
    return;
  }
  // Empties the queue of warm-up frames until 100 ms pass without one, so the first measured poll
  // does not meet old frames.
  while (face->poll(100)) {
  }

  std::vector<double> samples;
  const auto period = std::chrono::microseconds(16'667);
  auto next = Clock::now();
  for (auto _ : state) {
    // Sleeping to an absolute deadline holds the pace at 60 per second whatever each poll took,
    // and it lies outside the span from t0 to t1.
    std::this_thread::sleep_until(next);
    next += period;
    const uint64_t this_pts = pts++;
    const auto t0 = Clock::now();
    // The flag is true for every 60th pts, about once a second at this pace.
    vurn_agent_push_video_frame(h.agent, 0, frame.data(), frame.size(), this_pts, this_pts % 60 == 0);
    bool arrived = false;
    while (!arrived) {
      auto got = face->poll(1000);
      // A poll without a frame for 1 s ends the wait, and the sample then includes that second.
      if (!got) break;
      // Frames with another pts are passed over, and the time spent on them counts towards this
      // sample.
      arrived = *got == this_pts;
    }
    const auto t1 = Clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  // The registration fixes 600 iterations, so the list is not empty: the median is at index 300
  // and p99 at index 593.
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[static_cast<size_t>(0.99 * (samples.size() - 1))];
}

// Alternating faces so that both see the same machine load.
BENCHMARK(BM_PollFrameLatency)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->ArgName("brolvane")->UseManualTime()->Iterations(600)->Unit(benchmark::kMicrosecond);

void BM_OpusDecode(benchmark::State& state) {
  std::ifstream in(BROLVANE_OPUS_FIXTURE, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> packets;
  // The fixture is a row of packets, each after a two-byte length with the low byte first: 0x2C
  // 0x01 means 300 bytes, and the next length follows 302 bytes further on.
  for (size_t at = 0; at + 2 <= all.size();) {
    const size_t n = all[at] | (all[at + 1] << 8);
    packets.emplace_back(all.begin() + at + 2, all.begin() + at + 2 + n);
    at += 2 + n;
  }
  BrolvaneOpusDecoderHandle dec = brolvane_opus_decoder_new(48000, 2);
  // Holds exactly one packet: 20 ms at 48 kHz are 960 frames, times two channels.
  std::vector<int16_t> pcm(1920);
  size_t i = 0;
  for (auto _ : state) {
    // Packets are taken in file order and start over at the end, so the decoder sees a continuous
    // stream except at that seam.
    const auto& p = packets[i++ % packets.size()];
    benchmark::DoNotOptimize(brolvane_opus_decode(dec, p.data(), p.size(), pcm.data(), pcm.size(), 0));
  }
  brolvane_opus_decoder_free(dec);
  // 20 ms of audio per iteration: seconds of audio per second of decoding.
  state.counters["x_real_time"] =
      benchmark::Counter(0.020 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
