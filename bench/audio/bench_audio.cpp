// Host audio and the virtual microphone:
//   - an impulse played into the default output of a private PulseAudio server until the
//     packet carrying it is pushed, with the stage at which the capture sees it;
//   - encoding cost per second of audio, each codec;
//   - the feed's decode and ring write of one packet, and one 10 ms read cycle of the
//     device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <time.h>

#include "PulseAudioServer.hpp"
#include "brolvane_mic/ring.h"
#include "helper/MicDecoder.hpp"
#include "helper/MicRing.hpp"
#include "media/AudioCapture.hpp"
#include "media/AudioEncoder.hpp"
#include "platform/audio/PulseAudioSource.hpp"
#include "ring_reader.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Samples are interleaved, with the same value in every channel: 480 frames of 2 channels give 960
// floats. The rate is fixed at 48 kHz.
std::vector<float> sine(size_t frames, int channels, double hz) {
  std::vector<float> pcm(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) pcm[i * channels + c] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * i / 48000.0));
  return pcm;
}

// ---- impulse to pushed packet ----

// Passes the capture's chunks on and notes when one holds the impulse.
class WatchedSource final : public SystemAudioSource {
 public:
  explicit WatchedSource(std::function<void()> onImpulse) : onImpulse_(std::move(onImpulse)) {}
  std::expected<void, std::string> start(ChunkCallback onChunk) override {
    return inner_.start([this, onChunk = std::move(onChunk)](const PcmChunk& c) {
      for (float s : c.samples)
        if (s > 0.9f) {
          // Called before the chunk is passed on, so the capture time is noted before the encoder
          // gets the data. Leaving the loop limits it to one call per chunk.
          onImpulse_();
          break;
        }
      onChunk(c);
    });
  }
  void stop() override { inner_.stop(); }

 private:
  PulseAudioSource inner_;
  std::function<void()> onImpulse_;
};

void BM_ImpulseToPushedPacket(benchmark::State& state) {
  const bool opus = state.range(0) == 1;
  auto server = PulseAudioServer::start();
  if (!server) return state.SkipWithError(server.error().c_str());
  (*server)->useFromThisProcess();
  auto player = TonePlayer::start((*server)->serverString(), "null", 0);
  if (!player) return state.SkipWithError(player.error().c_str());

  // Guards the three time points and armed, which this thread shares with the capture and player
  // callbacks.
  std::mutex mutex;
  std::condition_variable cv;
  Clock::time_point written{}, captured{}, pushed{};
  bool armed = false;
  auto aac = MicDecoder::open(48000, 2, std::vector<uint8_t>{0x11, 0x90});
  int err = 0;
  OpusDecoder* opusDecoder = opus_decoder_create(48000, 2, &err);
  // Room for 120 ms at 48 kHz in stereo, the longest packet Opus allows.
  std::vector<float> opusPcm(5760 * 2);
  auto onPacket = [&](std::span<const uint8_t> packet, uint64_t) {
    // Each packet is decoded, armed or not, because both decoders carry state from one packet to
    // the next.
    float peak = 0;
    if (opus) {
      const int n = opus_decode_float(opusDecoder, packet.data(), static_cast<opus_int32>(packet.size()), opusPcm.data(), 5760, 0);
      // A decoding error gives a negative n, so the loop does not run and the peak stays 0.
      for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::abs(opusPcm[i]));
    } else {
      for (float s : aac->decode(packet)) peak = std::max(peak, std::abs(s));
    }
    std::lock_guard l(mutex);
    // Requiring a capture time keeps a packet from before the impulse from ending the measurement.
    // The pushed time is taken after decoding, so it includes that cost.
    if (armed && captured != Clock::time_point{} && peak > 0.05f) {
      pushed = Clock::now();
      armed = false;
      cv.notify_all();
    }
  };
  auto capture = AudioCapture::create(opus, nullptr, onPacket, std::make_unique<WatchedSource>([&] {
                                        std::lock_guard l(mutex);
                                        // Only the first chunk with the impulse sets the time;
                                        // later ones leave it alone.
                                        if (armed && captured == Clock::time_point{}) captured = Clock::now();
                                      }));
  if (auto s = capture->start(CaptureDisplay{}); !s) return state.SkipWithError(s.error().c_str());
  std::this_thread::sleep_for(500ms);

  std::vector<double> totalMs, captureMs, encodeMs;
  // The fixed seed gives the same sequence of pauses in every run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter(0, 43000);
  for (auto _ : state) {
    {
      std::lock_guard l(mutex);
      // The old times are cleared under the same lock that arms the measurement, so a callback
      // cannot combine a new state with old times.
      written = captured = pushed = {};
      armed = true;
    }
    // The callback locks the mutex itself, so the lock must not be held around this call.
    player.value()->impulse([&] {
      std::lock_guard l(mutex);
      written = Clock::now();
    });
    std::unique_lock l(mutex);
    // onPacket clears armed when it sets pushed. The predicate also covers a packet that came
    // through before the wait began.
    if (!cv.wait_for(l, 3s, [&] { return !armed; })) {
      state.SkipWithError("the impulse did not come through");
      break;
    }
    // The total is the sum of the two stages: written at 0 ms, captured at 12 and pushed at 30
    // gives 30, split into 12 and 18.
    const double total = std::chrono::duration<double>(pushed - written).count();
    state.SetIterationTime(total);
    totalMs.push_back(total * 1000.0);
    captureMs.push_back(std::chrono::duration<double, std::milli>(captured - written).count());
    encodeMs.push_back(std::chrono::duration<double, std::milli>(pushed - captured).count());
    // Without this the lock would be held through the sleep below and block the audio callbacks.
    l.unlock();
    // Let the decoders settle on silence again; the random part spreads the impulses
    // over the encoders' packet grid (a fixed spacing would lock onto one phase).
    std::this_thread::sleep_for(150ms + std::chrono::microseconds(jitter(random)));
  }
  // Capture stops first, since onPacket uses the Opus decoder that is destroyed next.
  capture->stop();
  opus_decoder_destroy(opusDecoder);
  // Takes its argument by value because nth_element reorders it. For 60 values it returns the one
  // at index 30, the upper of the middle two.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["median_ms"] = median(totalMs);
  state.counters["played_to_captured_ms"] = median(captureMs);
  state.counters["captured_to_pushed_ms"] = median(encodeMs);
}
BENCHMARK(BM_ImpulseToPushedPacket)
    ->ArgName("opus")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60)
    ->Repetitions(1);

// ---- encoding cost ----

void BM_EncodeOneSecond(benchmark::State& state) {
  const bool opus = state.range(0) == 1;
  const auto pcm = sine(48000, 2, 440);
  size_t bytes = 0;
  AudioEncoder encoder(opus, nullptr, [&](std::span<const uint8_t> p, uint64_t) { bytes += p.size(); });
  // Counts CPU time of the calling thread only, so waiting and other processes do not add to the
  // encoding cost.
  auto threadCpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double cpu0 = threadCpu();
  for (auto _ : state) {
    // 960 floats are 480 stereo frames. One second holds 96000 floats, so it splits into 100 full
    // chunks with no remainder.
    for (size_t off = 0; off < pcm.size(); off += 960)  // 10 ms chunks
      encoder.encode(PcmChunk{std::span<const float>(pcm).subspan(off, 960), 48000, 2, 1000});
  }
  // For example, 0.004 s of CPU time per iteration is reported as 0.4 percent of a core.
  const double cpuPerSecond = (threadCpu() - cpu0) / static_cast<double>(state.iterations());
  // One iteration is one second of audio: the share of one core it takes.
  state.counters["core_percent"] = cpuPerSecond * 100.0;
  // For example, 16000 bytes per iteration are 128 kbit/s.
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeOneSecond)->ArgName("opus")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- the microphone feed ----

void BM_FeedDecodeAndRingWrite(benchmark::State& state) {
  std::vector<uint8_t> asc;
  std::vector<std::vector<uint8_t>> packets;
  // The first callback stores the codec configuration that MicDecoder::open needs below; the
  // second collects the packets. Both are filled by the one encode call, before any timing.
  AudioEncoder encoder(
      false, [&](uint8_t, int, int, std::span<const uint8_t> c) { asc.assign(c.begin(), c.end()); },
      [&](std::span<const uint8_t> p, uint64_t) { packets.emplace_back(p.begin(), p.end()); });
  const auto pcm = sine(48000 * 2, 1, 1000);
  encoder.encode(PcmChunk{pcm, 48000, 1, 0});
  auto decoder = MicDecoder::open(48000, 1, asc);
  if (!decoder || packets.empty()) return state.SkipWithError("no stream");
  // Ordinary memory of the ring's full size, header included, stands in for the shared mapping, so
  // only decoding and writing are measured.
  std::vector<uint8_t> ring(BVM_RING_BYTES);
  MicRingWriter writer(ring.data());
  size_t i = 0;
  for (auto _ : state) {
    writer.write(decoder->decode(packets[i]));
    // Starts over after the last packet, so two seconds of audio serve any number of iterations.
    i = (i + 1) % packets.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedDecodeAndRingWrite)->Unit(benchmark::kMicrosecond);

void BM_DeviceReadCycle10ms(benchmark::State& state) {
  // The process id keeps benchmarks running at the same time from using the same shared-memory
  // object.
  const std::string name = "/bvm-bench-" + std::to_string(getpid());
  auto ring = SharedMicRing::create(name);
  if (!ring) return state.SkipWithError(ring.error().c_str());
  std::vector<float> frames(480, 0.25f);
  bvm_reader reader;
  // The reader finds the ring by name, so the ring is created first.
  bvm_reader_init(&reader, name.c_str());
  bvm_reader_start(&reader);
  // A cycle and the reader's cushion past its start: it plays from the first cycle on.
  for (uint64_t k = 0; k < (480 + BVM_READER_CUSHION) / 480; ++k) (*ring)->writer().write(frames);
  std::vector<float> out(480);
  for (auto _ : state) {
    bvm_reader_read(&reader, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    // Refilling is kept out of the timing. Each read takes 480 frames and each write adds 480, so
    // the distance between the two stays constant.
    state.PauseTiming();
    (*ring)->writer().write(frames);  // the writer keeps one period ahead
    state.ResumeTiming();
  }
  bvm_reader_stop(&reader);
}
BENCHMARK(BM_DeviceReadCycle10ms)->Unit(benchmark::kNanosecond);
}  // namespace

BENCHMARK_MAIN();
