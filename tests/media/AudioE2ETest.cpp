// Host audio end to end: a tone played into the default output of a private PulseAudio
// server reaches a QUIC test viewer through the runtime and the session controller, as
// AAC-LC and, when the runtime picks it, as Opus; switching audio off ends the capture.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "MediaHost.hpp"
#include "PulseAudioServer.hpp"
#include "XvfbServer.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "helper/MicDecoder.hpp"
#include "helper/VirtualMicFeed.hpp"
#include "media/AudioCapture.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/audio/PulseAudioSource.hpp"

namespace {
using namespace std::chrono_literals;
using vurn_client::SessionEvent;

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Decoded sound and where packets were missing (sample positions at which the packet
// times jump): a viewer that falls behind is allowed to miss packets, which would
// squeeze the tone.
struct HeardSound {
  std::vector<float> samples;
  std::vector<size_t> gaps;
};

// The tone's frequency, from the decoder's start on (the first `skip` samples left out);
// no period across a missing packet.
double toneFrequency(const HeardSound& sound, int rate, size_t skip) {
  return tonePitch(sound.samples, rate, sound.gaps, skip);
}

// The session controller's services for audio as the application gives them.
void withHostAudio(SessionController::Services& s) {
  s.audioPublisher = std::dynamic_pointer_cast<RuntimePublisher>(s.publisher);
  s.makeAudioCapture = [](bool opus, SystemAudioCapture::ConfigCallback c, SystemAudioCapture::EncodedCallback e) {
    return AudioCapture::create(opus, std::move(c), std::move(e), std::make_unique<PulseAudioSource>());
  };
  s.makeMicFeed = [] { return VirtualMicFeed::create(); };
}

class HostAudioE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = XvfbServer::start();
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    initX11();
    auto p = PulseAudioServer::start();
    ASSERT_TRUE(p) << p.error();
    pulse_ = std::move(*p);
    pulse_->useFromThisProcess();
    auto t = TonePlayer::start(pulse_->serverString(), "null", 440);
    ASSERT_TRUE(t) << t.error();
    tone_ = std::move(*t);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    tone_.reset();
    pulse_.reset();
    unsetenv("BROLVANE_VURN_OPUS");
  }
  void connect() {
    auto h = MediaHost::start(xvfb_->display(), withHostAudio);
    ASSERT_TRUE(h) << h.error();
    host_ = std::move(*h);
    auto v = TestViewer::open(host_->core().pairing(), 1280, 720);
    ASSERT_TRUE(v) << v.error();
    viewer_ = std::move(*v);
  }
  // Audio is asked for at once, so its first packet may leave before the first video
  // frame: the screen's frames must still come on the viewer's video stream.
  void expectVideo() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::optional<vurn_proto::VideoFrame> frame;
    while (!frame && std::chrono::steady_clock::now() < end) frame = viewer_->session().poll_frame(100);
    ASSERT_TRUE(frame) << "no video frame";
    EXPECT_FALSE(frame->data.empty());
  }
  // Decodes audio frames until `seconds` of sound came out; checks their times and notes
  // where a packet of `packetMs` is missing.
  template <typename Decode>
  HeardSound listen(double seconds, double packetMs, Decode decode) {
    HeardSound out;
    std::optional<uint64_t> lastPts;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (out.samples.size() < seconds * 48000 && std::chrono::steady_clock::now() < end) {
      auto frame = viewer_->session().poll_audio(100);
      if (!frame) continue;
      if (lastPts) {
        EXPECT_GE(frame->pts + 30, *lastPts);
        if (static_cast<double>(frame->pts) > static_cast<double>(*lastPts) + 1.5 * packetMs)
          out.gaps.push_back(out.samples.size());
      }
      EXPECT_LE(frame->pts, static_cast<uint64_t>(steadyNowMs()));
      EXPECT_GT(frame->pts + 3000, static_cast<uint64_t>(steadyNowMs()));
      lastPts = frame->pts;
      decode(frame->data, out.samples);
    }
    return out;
  }
  // Switching audio off stops the controller's capture and the server's recording.
  void expectAudioEnds() {
    viewer_->session().send_set_audio(false);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (host_->controller().audioRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(host_->controller().audioRunning());
    auto outputs = pulse_->pactl({"list", "short", "source-outputs"});
    ASSERT_TRUE(outputs);
    EXPECT_EQ(*outputs, "");
  }

  static XvfbServer* xvfb_;
  std::unique_ptr<PulseAudioServer> pulse_;
  std::unique_ptr<TonePlayer> tone_;
  std::unique_ptr<MediaHost> host_;
  std::unique_ptr<TestViewer> viewer_;
};
XvfbServer* HostAudioE2E::xvfb_ = nullptr;

TEST_F(HostAudioE2E, ToneArrivesAsAacLc) {
  connect();
  viewer_->session().send_set_audio(true);
  auto cfg = viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::AudioConfig>(); });
  ASSERT_TRUE(cfg) << fmt::format("{}", fmt::join(host_->logLines(), "\n"));
  const auto& config = *cfg->get_if<SessionEvent::AudioConfig>();
  EXPECT_EQ(config.codec, vurn_proto::AudioCodec::AacLc);
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_EQ(config.channels, 2);
  EXPECT_EQ(config.asc, (std::vector<uint8_t>{0x11, 0x90}));
  auto decoder = MicDecoder::open(48000, 2, config.asc);
  ASSERT_TRUE(decoder);
  auto sound = listen(1.5, 1024 * 1000.0 / 48000, [&](const std::vector<uint8_t>& packet, std::vector<float>& out) {
    auto pcm = decoder->decode(packet);
    out.insert(out.end(), pcm.begin(), pcm.end());
  });
  ASSERT_GE(sound.samples.size(), 1.5 * 48000);
  EXPECT_NEAR(toneFrequency(sound, 48000, 4800), 440, 10) << describeSound(sound.samples, 48000, sound.gaps);
  expectVideo();
  expectAudioEnds();
}

TEST_F(HostAudioE2E, ToneArrivesAsOpusWhenTheRuntimePicksIt) {
  setenv("BROLVANE_VURN_OPUS", "1", 1);
  connect();
  viewer_->session().send_set_audio(true);
  auto cfg = viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::AudioConfig>(); });
  ASSERT_TRUE(cfg) << fmt::format("{}", fmt::join(host_->logLines(), "\n"));
  const auto& config = *cfg->get_if<SessionEvent::AudioConfig>();
  EXPECT_EQ(config.codec, vurn_proto::AudioCodec::Opus);
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_EQ(config.channels, 2);
  EXPECT_TRUE(config.asc.empty());
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> pcm(5760 * 2);
  auto sound = listen(1.5, 20.0, [&](const std::vector<uint8_t>& packet, std::vector<float>& out) {
    const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) out.push_back(pcm[2 * i]);
  });
  opus_decoder_destroy(decoder);
  ASSERT_GE(sound.samples.size(), 1.5 * 48000);
  EXPECT_NEAR(toneFrequency(sound, 48000, 4800), 440, 10) << describeSound(sound.samples, 48000, sound.gaps);
  expectVideo();
  expectAudioEnds();
}
}  // namespace
