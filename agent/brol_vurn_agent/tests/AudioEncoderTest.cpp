// AAC-LC and Opus encoding of captured PCM: announcements, packet times, restarts.
#include <gtest/gtest.h>

#include <cmath>

#include "media/AudioEncoder.hpp"
#include "media/AudioSpecificConfig.hpp"

namespace {

struct Announcement {
  uint8_t codec;
  int rate;
  int channels;
  std::vector<uint8_t> config;
  bool operator==(const Announcement&) const = default;
};

struct EncoderOutput {
  std::vector<Announcement> configs;
  std::vector<std::pair<size_t, uint64_t>> packets;  // size, pts
  AudioEncoder make(bool opus) {
    return AudioEncoder(
        opus,
        [this](uint8_t codec, int rate, int channels, std::span<const uint8_t> c) {
          configs.push_back({codec, rate, channels, std::vector<uint8_t>(c.begin(), c.end())});
        },
        [this](std::span<const uint8_t> p, uint64_t pts) { packets.emplace_back(p.size(), pts); });
  }
};

std::vector<float> tone(size_t frames, int rate, int channels, double hz = 440) {
  std::vector<float> pcm(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[i * channels + c] = static_cast<float>(0.4 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return pcm;
}

TEST(AudioSpecificConfig, TableOfRatesAndChannels) {
  struct Row {
    int rate, channels;
    std::array<uint8_t, 2> bytes;
  } rows[] = {
      {48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}, {50000, 2, {0x11, 0x90}}, {48000, 0, {0x11, 0x88}},
      {48000, 8, {0x11, 0xB8}}, {96000, 1, {0x10, 0x08}}, {7350, 2, {0x16, 0x10}},  {16000, -3, {0x14, 0x08}},
  };
  for (const Row& r : rows) EXPECT_EQ(aacAudioSpecificConfig(r.rate, r.channels), r.bytes) << r.rate << "/" << r.channels;
}

TEST(AudioEncoder, AacAnnouncesOnceAndStampsThePacketsOfAChunkFromItsCaptureTime) {
  EncoderOutput out;
  AudioEncoder enc = out.make(false);
  auto pcm = tone(5 * 1024, 48000, 2);
  enc.encode(PcmChunk{pcm, 48000, 2, 1000});
  ASSERT_EQ(out.configs, (std::vector<Announcement>{{0, 48000, 2, {0x11, 0x90}}}));
  ASSERT_GE(out.packets.size(), 3u);
  EXPECT_EQ(out.packets[0].second, 1000u);
  EXPECT_EQ(out.packets[1].second, 1021u);
  EXPECT_EQ(out.packets[2].second, 1042u);
  for (auto& [size, pts] : out.packets) EXPECT_GT(size, 0u);

  // The next chunk's packets count from its own time; no second announcement.
  const size_t before = out.packets.size();
  auto more = tone(2048, 48000, 2);
  enc.encode(PcmChunk{more, 48000, 2, 5000});
  ASSERT_GT(out.packets.size(), before);
  EXPECT_EQ(out.packets[before].second, 5000u);
  EXPECT_EQ(out.configs.size(), 1u);
}

TEST(AudioEncoder, AacCollectsSmallChunksIntoWholeFrames) {
  EncoderOutput out;
  AudioEncoder enc = out.make(false);
  auto pcm = tone(480, 44100, 1);  // 10 ms chunks
  for (int i = 0; i < 20; ++i) enc.encode(PcmChunk{pcm, 44100, 1, 100 + 10 * i});
  EXPECT_EQ(out.configs, (std::vector<Announcement>{{0, 44100, 1, {0x12, 0x08}}}));
  // 9600 frames make 9 whole frames; the encoder holds one back.
  EXPECT_GE(out.packets.size(), 7u);
  EXPECT_LE(out.packets.size(), 9u);
}

TEST(AudioEncoder, ANegativeCaptureTimeIsStampedZero) {
  for (bool opus : {false, true}) {
    EncoderOutput out;
    AudioEncoder enc = out.make(opus);
    auto pcm = tone(4096, 48000, 2);
    enc.encode(PcmChunk{pcm, 48000, 2, -250});
    ASSERT_FALSE(out.packets.empty()) << opus;
    EXPECT_EQ(out.packets[0].second, 0u) << opus;
  }
}

TEST(AudioEncoder, OpusAnnouncesFortyEightKilohertzStereoWhateverItIsGiven) {
  EncoderOutput out;
  AudioEncoder enc = out.make(true);
  auto pcm = tone(44100 / 10, 44100, 1);
  for (int i = 0; i < 5; ++i) enc.encode(PcmChunk{pcm, 44100, 1, 2000 + 100 * i});
  EXPECT_EQ(out.configs, (std::vector<Announcement>{{1, 48000, 2, {}}}));
  // 0.5 s in 20 ms packets, 20 ms apart from the first chunk's time.
  ASSERT_GE(out.packets.size(), 20u);
  EXPECT_EQ(out.packets[0].second, 2000u);
  for (size_t i = 1; i < out.packets.size(); ++i) EXPECT_EQ(out.packets[i].second - out.packets[i - 1].second, 20u);
}

// Opus packets run 20 ms apart from the first chunk's time. A chunk's time is the latest
// its sound can have been captured (it is taken when the chunk arrives), so a first chunk
// that came late must not leave every later packet stamped ahead of its sound.
TEST(AudioEncoder, OpusTimesFollowTheEarliestChunkTimesAndNeverRunBackwards) {
  struct Chunk {
    size_t frames;
    int64_t t;
  };
  auto steady = [](std::vector<Chunk> chunks, int64_t t, int n) {
    for (int i = 0; i < n; ++i, t += 10) chunks.push_back({480, t});
    return chunks;
  };
  struct Row {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<uint64_t> expected;  // the first packets
  } rows[] = {
      {"in step", steady({}, 1000, 12), {1000, 1020, 1040, 1060, 1080, 1100}},
      // A chunk that arrived late later on leaves the times alone.
      {"one late chunk later", [&] {
         auto c = steady({}, 1000, 12);
         c[5].t += 40;
         return c;
       }(),
       {1000, 1020, 1040, 1060, 1080, 1100}},
      // The first 10 ms came 60 ms late: the next chunk puts the first packet in step.
      {"first chunk late", steady({{480, 1060}}, 1010, 12), {1000, 1020, 1040, 1060, 1080, 1100}},
      // A 50 ms backlog stamped as if it had just been captured: its two packets are out
      // already when the next chunk shows they were 60 ms ahead; the times hold still
      // until the sound catches up with them.
      {"late backlog", steady({{2400, 1060}}, 1050, 12), {1060, 1080, 1080, 1080, 1080, 1100, 1120}},
  };
  for (const Row& r : rows) {
    EncoderOutput out;
    AudioEncoder enc = out.make(true);
    for (const Chunk& c : r.chunks) {
      auto pcm = tone(c.frames, 48000, 2);
      enc.encode(PcmChunk{pcm, 48000, 2, c.t});
    }
    ASSERT_GE(out.packets.size(), r.expected.size()) << r.name;
    std::vector<uint64_t> got;
    for (size_t i = 0; i < r.expected.size(); ++i) got.push_back(out.packets[i].second);
    EXPECT_EQ(got, r.expected) << r.name;
    for (size_t i = 1; i < out.packets.size(); ++i) EXPECT_GE(out.packets[i].second, out.packets[i - 1].second) << r.name;
  }
}

TEST(AudioEncoder, ResetAnnouncesAgainBeforeTheNextPacket) {
  for (bool opus : {false, true}) {
    EncoderOutput out;
    AudioEncoder enc = out.make(opus);
    auto pcm = tone(4800, 48000, 2);
    enc.encode(PcmChunk{pcm, 48000, 2, 10});
    enc.reset();
    const size_t before = out.packets.size();
    enc.encode(PcmChunk{pcm, 48000, 2, 20});
    EXPECT_EQ(out.configs.size(), 2u) << opus;
    EXPECT_GT(out.packets.size(), before) << opus;
  }
}

TEST(AudioEncoder, UnusableChunksAreDropped) {
  EncoderOutput out;
  AudioEncoder enc = out.make(false);
  std::vector<float> pcm(64);
  enc.encode(PcmChunk{pcm, 0, 2, 0});    // no rate
  enc.encode(PcmChunk{pcm, 48000, 0, 0});  // no channels
  enc.encode(PcmChunk{{}, 48000, 2, 0});   // nothing
  EXPECT_TRUE(out.configs.empty());
  EXPECT_TRUE(out.packets.empty());
}
}  // namespace
