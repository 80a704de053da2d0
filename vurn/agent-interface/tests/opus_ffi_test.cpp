/*
 * Drives the C interface of the Opus encoder as a caller would: create a handle, push interleaved
 * float samples, then drain packets until none is left. Samples are buffered until a 20 ms frame
 * is full, so one push may yield no packet or several.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <vector>

#include "vurn_agent.h"

namespace {

struct Enc {
  // May be null when creation fails; the destructor can still pass it on, since freeing null is
  // accepted.
  VurnOpusEncoder* e = vurn_agent_opus_encoder_new(48000, 2, 0);
  ~Enc() { vurn_agent_opus_encoder_free(e); }
};

TEST(OpusFfi, CreationRefusesUnsupportedRates) {
  EXPECT_EQ(vurn_agent_opus_encoder_new(44100, 2, 0), nullptr);
  vurn_agent_opus_encoder_free(nullptr);
}

TEST(OpusFfi, PacketsStampedTwentyMillisecondsFromFirstPush) {
  Enc enc;
  ASSERT_NE(enc.e, nullptr);
  std::vector<float> pcm(3840, 0.1f);
  // A 20 ms stereo frame at 48 kHz is 960 * 2 = 1920 floats, so 1000 leave the queue empty.
  ASSERT_EQ(vurn_agent_opus_encode_push(enc.e, pcm.data(), 1000, 5000), 0);
  std::uint8_t out[4000];
  std::uint64_t pts = 77;
  EXPECT_EQ(vurn_agent_opus_encode_next(enc.e, out, sizeof out, &pts), 0);
  EXPECT_EQ(pts, 77u);  // untouched on an empty queue
  // 1000 + 920 completes the first frame; the next 3840 add two more. Stamps count on from 5000,
  // and the later 9000 and 9999 are ignored.
  ASSERT_EQ(vurn_agent_opus_encode_push(enc.e, pcm.data(), 920, 9000), 0);
  ASSERT_EQ(vurn_agent_opus_encode_push(enc.e, pcm.data(), 3840, 9999), 0);
  std::vector<std::uint64_t> stamps;
  for (;;) {
    auto n = vurn_agent_opus_encode_next(enc.e, out, sizeof out, &pts);
    if (n < 1) break;
    stamps.push_back(pts);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{5000, 5020, 5040}));
}

TEST(OpusFfi, SmallBufferKeepsPacketQueued) {
  Enc enc;
  std::vector<float> pcm(1920);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i % 37) / 40.0f;
  ASSERT_EQ(vurn_agent_opus_encode_push(enc.e, pcm.data(), pcm.size(), 0), 0);
  std::uint8_t small[1];
  std::uint8_t big[4000];
  std::uint64_t pts = 0;
  // The refused packet must stay queued, or the larger buffer below would get 0.
  EXPECT_EQ(vurn_agent_opus_encode_next(enc.e, small, 1, &pts), -1);
  auto n = vurn_agent_opus_encode_next(enc.e, big, sizeof big, &pts);
  EXPECT_GT(n, 1);
  EXPECT_EQ(vurn_agent_opus_encode_next(enc.e, big, sizeof big, &pts), 0);
}

TEST(OpusFfi, ArgumentChecks) {
  Enc enc;
  std::uint8_t out[10];
  std::uint64_t pts;
  EXPECT_EQ(vurn_agent_opus_encode_push(nullptr, nullptr, 0, 0), 1);
  // A null pointer is an error only with a nonzero length.
  EXPECT_EQ(vurn_agent_opus_encode_push(enc.e, nullptr, 4, 0), 1);
  EXPECT_EQ(vurn_agent_opus_encode_push(enc.e, nullptr, 0, 0), 0);
  EXPECT_EQ(vurn_agent_opus_encode_next(nullptr, out, 10, &pts), -1);
  EXPECT_EQ(vurn_agent_opus_encode_next(enc.e, nullptr, 10, &pts), -1);
  EXPECT_EQ(vurn_agent_opus_encode_next(enc.e, out, 10, nullptr), -1);
}

TEST(OpusFfi, ProfilesFollowVoiceFlag) {
  for (int voice : {0, 1}) {
    VurnOpusEncoder* e = vurn_agent_opus_encoder_new(48000, 2, voice);
    ASSERT_NE(e, nullptr);
    // The handle's first member after the pts fields is the encoder; read its settings
    // back through a push/encode round instead of poking inside: a 64 kbit/s music
    // stream yields larger packets than a 24 kbit/s voice one for the same noise.
    std::vector<float> pcm(1920 * 10);
    // Reseeded for each profile, so both encode identical noise.
    unsigned s = 1;
    for (auto& x : pcm) x = ((s = s * 1103515245 + 12345) >> 16) % 2000 / 2000.0f - 0.5f;
    ASSERT_EQ(vurn_agent_opus_encode_push(e, pcm.data(), pcm.size(), 0), 0);
    std::uint8_t out[4000];
    std::uint64_t pts;
    std::int64_t total = 0, n;
    while ((n = vurn_agent_opus_encode_next(e, out, sizeof out, &pts)) > 0) total += n;
    // 10 frames of 20 ms: about bitrate / 8 / 5 bytes in all.
    if (voice == 0) {
      // 64000 / 8 / 5 = 1600 bytes against 24000 / 8 / 5 = 600; 1000 separates them.
      EXPECT_GT(total, 1000);
    } else {
      EXPECT_LT(total, 1000);
    }
    vurn_agent_opus_encoder_free(e);
  }
}

}  // namespace
