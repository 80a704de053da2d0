// The plug-in as alsa-lib loads it, in this process through a configuration of its own:
// hardware parameters, reads (plain and mapped), the device clock and poll wake-ups, an
// overrun, and one reader per opened PCM. These tests use the real ring name and hold the
// machine's lock for it.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <cmath>
#include <thread>

#include "MachineLock.hpp"
#include "RingTestWriter.hpp"
#include "ring_reader.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct AlsaConfig {
  snd_config_t* top = nullptr;
  AlsaConfig() {
    const std::string text = std::string("pcm_type.brolvanemic { lib \"") + BVM_PLUGIN_PATH +
                             "\" }\n"
                             "pcm.raw { type brolvanemic }\n";
    snd_input_t* in = nullptr;
    snd_config_top(&top);
    snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size()));
    snd_config_load(top, in);
    snd_input_close(in);
  }
  ~AlsaConfig() { snd_config_delete(top); }
};

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  int err = 0;
  Pcm(AlsaConfig& conf, const char* name, snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE) {
    err = snd_pcm_open_lconf(&pcm, name, stream, 0, conf.top);
  }
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
  // Returns 0 or the error of the first refused setting.
  int configure(snd_pcm_access_t access, snd_pcm_format_t format, unsigned channels, unsigned rate,
                snd_pcm_uframes_t period = 480, snd_pcm_uframes_t buffer = 4800) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int e;
    if ((e = snd_pcm_hw_params_any(pcm, hw)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_access(pcm, hw, access)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0) return e;
    if ((e = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return e;
    return snd_pcm_hw_params(pcm, hw);
  }
  // Reads until `got` is full (a failed read fails the test).
  template <class Sample>
  void readAll(std::vector<Sample>& got) {
    size_t done = 0;
    while (done < got.size()) {
      auto n = snd_pcm_readi(pcm, got.data() + done, got.size() - done);
      ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      done += static_cast<size_t>(n);
    }
  }
  snd_pcm_uframes_t bufferSize() {
    snd_pcm_uframes_t b = 0, p = 0;
    snd_pcm_get_params(pcm, &b, &p);
    return b;
  }
};

// Writes frames (value = frame number) at the real rate on a thread of its own, up to
// 100 ms ahead of time.
struct PacedWriter {
  RingTestWriter ring{BVM_RING_NAME};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread thread;
  explicit PacedWriter(uint64_t start = 0) {
    ring.writeUpTo(0, start);
    written = start;
    thread = std::thread([this, start] {
      const auto t0 = Clock::now();
      while (!stop) {
        const uint64_t due =
            start + 4800 + static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * 48000);
        if (due > written) {
          ring.writeUpTo(written, due);
          written = due;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PacedWriter() {
    stop = true;
    thread.join();
  }
};

// Frames are frame numbers. The device plays each frame at most once, in the writer's
// order: within a stretch of sound one after the other, and after a gap only later ones.
bool inOrder(const std::vector<float>& v) {
  float last = -1.0f;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == 0.0f) continue;
    const bool afterGap = i == 0 || v[i - 1] == 0.0f;
    if (afterGap ? v[i] <= last : v[i] != last + 1.0f) return false;
    last = v[i];
  }
  return true;
}

size_t silentFrames(const std::vector<float>& v) { return static_cast<size_t>(std::count(v.begin(), v.end(), 0.0f)); }
// Where the sound begins (the device waits for a cushion of new frames first).
size_t firstSound(const std::vector<float>& v) {
  return static_cast<size_t>(std::find_if(v.begin(), v.end(), [](float x) { return x != 0.0f; }) - v.begin());
}
// From the first sound on, a writer that keeps pace is heard without a gap (a writer
// thread held up on a busy machine may leave one: the recorder table judges gaps).
size_t silentAfterFirstSound(const std::vector<float>& v) {
  return static_cast<size_t>(std::count(v.begin() + static_cast<long>(firstSound(v)), v.end(), 0.0f));
}

class AlsaPlugin : public ::testing::Test {
 protected:
  MachineLock ringLock{"brolvane-mic-ring"};
  AlsaConfig conf;
};

TEST_F(AlsaPlugin, OffersFloatAndIntegerMonoAtFortyEightKilohertzAndAtMostOneSecondOfBuffer) {
  struct Row {
    snd_pcm_access_t access;
    snd_pcm_format_t format;
    unsigned channels, rate;
    bool ok;
  } rows[] = {
      {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, true},
      {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, true},
      {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S32_LE, 1, 48000, true},
      {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_FORMAT_S32_LE, 1, 48000, true},
      {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, 1, 48000, false},
      {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 2, 48000, false},
      {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 44100, false},
      {SND_PCM_ACCESS_RW_NONINTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, false},
  };
  for (const Row& r : rows) {
    Pcm p(conf, "raw");
    ASSERT_EQ(p.err, 0) << snd_strerror(p.err);
    EXPECT_EQ(p.configure(r.access, r.format, r.channels, r.rate) == 0, r.ok)
        << snd_pcm_access_name(r.access) << " " << snd_pcm_format_name(r.format) << " " << r.channels << " " << r.rate;
  }
  Pcm big(conf, "raw");
  ASSERT_EQ(big.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, 24000, 480000), 0);
  EXPECT_LE(big.bufferSize(), 48000u);

  snd_pcm_t* playback = nullptr;
  EXPECT_LT(snd_pcm_open_lconf(&playback, "raw", SND_PCM_STREAM_PLAYBACK, 0, conf.top), 0);
}

TEST_F(AlsaPlugin, ReadsFollowTheWriterAtTheDeviceClock) {
  for (snd_pcm_access_t access : {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED}) {
    SCOPED_TRACE(snd_pcm_access_name(access));
    PacedWriter writer(96000);
    Pcm p(conf, "raw");
    // Half a second of buffer, as a recorder asks for: a reader held up longer than the
    // buffer overruns, which is not what this case is about (an overrun has its own).
    ASSERT_EQ(p.configure(access, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, 480, 24000), 0);
    std::vector<float> got(24000);
    const auto t0 = Clock::now();
    size_t done = 0;
    while (done < got.size()) {
      snd_pcm_sframes_t n = access == SND_PCM_ACCESS_RW_INTERLEAVED
                                ? snd_pcm_readi(p.pcm, got.data() + done, got.size() - done)
                                : snd_pcm_mmap_readi(p.pcm, got.data() + done, got.size() - done);
      ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
      done += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Half a second of frames takes about half a second.
    EXPECT_GT(seconds, 0.4);
    EXPECT_LT(seconds, 2.0);
    // Silence while the device waits for a cushion of new frames; from then on every
    // frame once, in order, without a gap, and nothing the writer wrote before the start.
    const size_t first = firstSound(got);
    ASSERT_LT(first, got.size());
    EXPECT_LT(first, BVM_READER_CUSHION + 2400);
    EXPECT_GE(got[first], 96000.0f);
    EXPECT_TRUE(inOrder(got));
    EXPECT_LT(silentAfterFirstSound(got), got.size() / 10);
  }
}

// A sound server opens the device allowing no conversion and may take 32-bit integers:
// the same samples, full scale at 1.0, clipped beyond.
TEST_F(AlsaPlugin, IntegerReadsCarryTheSamplesAtFullScale) {
  RingTestWriter ring(BVM_RING_NAME);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const float values[] = {0.5f, -0.25f, 1.5f, -1.0f};
    const auto t0 = Clock::now();
    uint64_t written = 0;
    while (!stop) {
      const auto due = static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - t0).count() * 48000) + 4800;
      for (; written < due; ++written) ring.writeUpTo(written, written + 1, &values[(written / 4800) % 4]);
      std::this_thread::sleep_for(2ms);
    }
  });
  Pcm p(conf, "raw");
  ASSERT_EQ(p.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S32_LE, 1, 48000, 480, 24000), 0);
  std::vector<int32_t> got(48000);
  p.readAll(got);
  ASSERT_FALSE(HasFatalFailure());
  stop = true;
  writer.join();
  std::set<int32_t> seen(got.begin(), got.end());
  EXPECT_EQ(seen, (std::set<int32_t>{0, 1073741824, -536870912, 2147483647, -2147483647}));
}

TEST_F(AlsaPlugin, PollWakesOncePerPeriod) {
  PacedWriter writer;
  Pcm p(conf, "raw");
  ASSERT_EQ(p.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, 480, 4800), 0);
  ASSERT_EQ(snd_pcm_start(p.pcm), 0);
  std::vector<float> got(480);
  int wakes = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 300ms) {
    ASSERT_GE(snd_pcm_wait(p.pcm, 1000), 0);
    ++wakes;
    snd_pcm_sframes_t avail = snd_pcm_avail_update(p.pcm);
    ASSERT_GE(avail, 0);
    if (avail > 0) {
      ASSERT_GT(snd_pcm_readi(p.pcm, got.data(), std::min<snd_pcm_uframes_t>(avail, got.size())), 0);
    }
  }
  // 10 ms periods: about 30 wake-ups, neither a busy loop nor a stall.
  EXPECT_GT(wakes, 15);
  EXPECT_LT(wakes, 80);
}

TEST_F(AlsaPlugin, AnOverrunIsReportedAndRecovered) {
  PacedWriter writer;
  Pcm p(conf, "raw");
  ASSERT_EQ(p.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000, 480, 2400), 0);
  ASSERT_EQ(snd_pcm_start(p.pcm), 0);
  std::this_thread::sleep_for(150ms);  // three buffers' worth
  EXPECT_EQ(snd_pcm_avail_update(p.pcm), -EPIPE);
  ASSERT_EQ(snd_pcm_prepare(p.pcm), 0);
  std::this_thread::sleep_for(100ms);  // prepared, not started: no overrun
  EXPECT_GE(snd_pcm_avail_update(p.pcm), 0);
  // Sound again, in order; a busy machine may hold the reads up past the 50 ms buffer
  // once more, and that overrun is recovered the same way.
  std::vector<float> got, cycle(480);
  const auto end = Clock::now() + 5s;
  while (static_cast<size_t>(std::count_if(got.begin(), got.end(), [](float x) { return x != 0.0f; })) < 4800 &&
         Clock::now() < end) {
    const auto n = snd_pcm_readi(p.pcm, cycle.data(), cycle.size());
    if (n == -EPIPE) {
      ASSERT_EQ(snd_pcm_prepare(p.pcm), 0);
      continue;
    }
    ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
    got.insert(got.end(), cycle.begin(), cycle.begin() + n);
  }
  EXPECT_TRUE(inOrder(got));
  EXPECT_GE(static_cast<size_t>(std::count_if(got.begin(), got.end(), [](float x) { return x != 0.0f; })), 4800u);
}

TEST_F(AlsaPlugin, EachOpenedDeviceIsAReaderOfItsOwn) {
  PacedWriter writer(48000);
  Pcm a(conf, "raw"), b(conf, "raw");
  ASSERT_EQ(a.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000), 0);
  ASSERT_EQ(b.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000), 0);
  std::vector<float> fromA(14400), fromB(14400);
  std::thread other([&] {
    size_t done = 0;
    while (done < fromB.size()) {
      auto n = snd_pcm_readi(b.pcm, fromB.data() + done, fromB.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  a.readAll(fromA);
  ASSERT_FALSE(HasFatalFailure());
  other.join();
  for (auto* got : {&fromA, &fromB}) {
    EXPECT_TRUE(inOrder(*got));
    EXPECT_LT(firstSound(*got), BVM_READER_CUSHION + 2400);
    EXPECT_LT(silentAfterFirstSound(*got), got->size() / 10);
  }
  // Closing one reader leaves the other reading.
  snd_pcm_close(a.pcm);
  a.pcm = nullptr;
  std::vector<float> more(4800);
  b.readAll(more);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(inOrder(more));
  EXPECT_LT(silentFrames(more), more.size() / 10);
}

TEST_F(AlsaPlugin, SilentWithoutARingAndSoundOnceOneAppears) {
  shm_unlink(BVM_RING_NAME);
  Pcm p(conf, "raw");
  ASSERT_EQ(p.configure(SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_FLOAT_LE, 1, 48000), 0);
  std::vector<float> got(4800);
  ASSERT_EQ(snd_pcm_readi(p.pcm, got.data(), got.size()), 4800);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return x == 0.0f; }));
  PacedWriter writer(100);
  std::vector<float> later(9600);
  p.readAll(later);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(std::any_of(later.begin(), later.end(), [](float x) { return x != 0.0f; }));
}
}  // namespace
