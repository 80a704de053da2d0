// System audio from a private PulseAudio server: the monitor of the default output,
// its format and capture times, switching outputs, and the capture object on top.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "PulseAudioServer.hpp"
#include "media/AudioCapture.hpp"
#include "platform/audio/PulseAudioSource.hpp"

namespace {
using namespace std::chrono_literals;

struct Captured {
  std::mutex mutex;
  std::vector<float> left;  // channel 0
  std::vector<PcmChunk> shapes;
  std::vector<int64_t> lagMs;  // read time minus capture time
  SystemAudioSource::ChunkCallback sink() {
    return [this](const PcmChunk& c) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      std::lock_guard l(mutex);
      for (size_t i = 0; i < c.samples.size(); i += static_cast<size_t>(c.channels)) left.push_back(c.samples[i]);
      shapes.push_back(PcmChunk{{}, c.sampleRate, c.channels, c.captureMs});
      lagMs.push_back(now - c.captureMs);
    };
  }
  // Frequency of the last `seconds` captured. A tone player starved by a loaded machine
  // leaves gaps of silence, which would read as a lower pitch if crossings were counted.
  double recentFrequency(double seconds) {
    std::lock_guard l(mutex);
    const size_t n = std::min(left.size(), static_cast<size_t>(seconds * 48000));
    return tonePitch(std::span<const float>(left).last(n), 48000);
  }
  size_t frames() {
    std::lock_guard l(mutex);
    return left.size();
  }
  std::string lastSecond() {
    std::lock_guard l(mutex);
    return describeSound(std::span<const float>(left).last(std::min<size_t>(left.size(), 48000)), 48000);
  }
};

bool waitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class PulseAudioSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PulseAudioServer::start({{"speakers", "headphones"}});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->useFromThisProcess();
  }
  std::unique_ptr<PulseAudioServer> server;
};

TEST(PulseAudioSourceWithoutServer, StartFailsWithTheLibrarysText) {
  setenv("PULSE_SERVER", "unix:/nonexistent/brol-vurn/native", 1);
  PulseAudioSource source;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = source.start([](const PcmChunk&) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
}

TEST_F(PulseAudioSourceTest, RecordsTheDefaultOutputAsFortyEightKilohertzStereoInShortChunks) {
  auto tone = TonePlayer::start(server->serverString(), "speakers", 440);
  ASSERT_TRUE(tone) << tone.error();
  Captured got;
  PulseAudioSource source;
  ASSERT_TRUE(source.start(got.sink()));
  ASSERT_TRUE(waitUntil([&] { return got.frames() > 48000; }));
  source.stop();
  const size_t after = got.frames();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.frames(), after);  // nothing after stop
  EXPECT_NEAR(got.recentFrequency(0.5), 440, 20);
  std::lock_guard l(got.mutex);
  for (const auto& c : got.shapes) {
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.channels, 2);
  }
  // About 10 ms fragments: a second arrives in some tens of chunks, not a handful.
  EXPECT_GT(got.shapes.size(), 40u);
  // Capture times lie a little before the chunks were read.
  for (int64_t lag : got.lagMs) {
    EXPECT_GE(lag, 0);
    EXPECT_LT(lag, 500);
  }
}

TEST_F(PulseAudioSourceTest, FollowsTheDefaultOutputWhenTheUserSwitches) {
  auto low = TonePlayer::start(server->serverString(), "speakers", 300);
  auto high = TonePlayer::start(server->serverString(), "headphones", 1200);
  ASSERT_TRUE(low && high);
  Captured got;
  PulseAudioSource source;
  ASSERT_TRUE(source.start(got.sink()));
  ASSERT_TRUE(waitUntil([&] { return got.frames() > 24000 && std::abs(got.recentFrequency(0.25) - 300) < 20; }));
  // The sound server moves the streams of the old default output to the new one, so the
  // low tone would follow to the headphones: it ends first, and only what the capture
  // hears on the new default's monitor is the high tone.
  low->reset();
  ASSERT_TRUE(server->pactl({"set-default-sink", "headphones"}));
  EXPECT_TRUE(waitUntil([&] { return std::abs(got.recentFrequency(0.25) - 1200) < 20; }))
      << got.recentFrequency(0.25) << " Hz; the last second: " << got.lastSecond();
}

TEST_F(PulseAudioSourceTest, CaptureAnnouncesAgainAfterARestartAndStopsItsStream) {
  auto tone = TonePlayer::start(server->serverString(), "speakers", 440);
  ASSERT_TRUE(tone);
  std::mutex mutex;
  int configs = 0;
  std::vector<uint64_t> pts;
  auto capture = AudioCapture::create(
      false,
      [&](uint8_t codec, int rate, int channels, std::span<const uint8_t> asc) {
        std::lock_guard l(mutex);
        ++configs;
        EXPECT_EQ(codec, 0);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(channels, 2);
        EXPECT_EQ(std::vector<uint8_t>(asc.begin(), asc.end()), (std::vector<uint8_t>{0x11, 0x90}));
      },
      [&](std::span<const uint8_t>, uint64_t t) {
        std::lock_guard l(mutex);
        pts.push_back(t);
      },
      std::make_unique<PulseAudioSource>());
  auto count = [&] {
    std::lock_guard l(mutex);
    return pts.size();
  };
  ASSERT_TRUE(capture->start(CaptureDisplay{}));
  ASSERT_TRUE(waitUntil([&] { return count() > 20; }));
  capture->stop();
  // The stream is gone from the server.
  EXPECT_TRUE(waitUntil([&] {
    auto outputs = server->pactl({"list", "short", "source-outputs"});
    return outputs && outputs->empty();
  }));
  ASSERT_TRUE(capture->start(CaptureDisplay{}));
  const size_t before = count();
  ASSERT_TRUE(waitUntil([&] { return count() > before + 20; }));
  capture->stop();
  std::lock_guard l(mutex);
  EXPECT_EQ(configs, 2);
  // Packet times run forward on the steady clock, at most a chunk's jitter backwards.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GE(pts[i] + 30, pts[i - 1]);
  EXPECT_LE(pts.back(), static_cast<uint64_t>(now));
  EXPECT_GT(pts.back() + 2000, static_cast<uint64_t>(now));
}
}  // namespace
