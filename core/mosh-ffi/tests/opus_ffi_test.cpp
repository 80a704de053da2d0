// brolvane_opus_*: libopus-encoded packets of a known tone, concealment, and the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "brolvane.h"

namespace {

using OpusPacket = std::vector<uint8_t>;

// The fixture: 25 packets of 20 ms, 440 Hz at half scale, 48 kHz stereo.
std::vector<OpusPacket> tone_packets() {
  std::ifstream in(BROLVANE_OPUS_FIXTURE, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<OpusPacket> out;
  for (size_t at = 0; at + 2 <= all.size();) {
    const size_t n = all[at] | (all[at + 1] << 8);
    at += 2;
    if (at + n > all.size()) break;
    out.emplace_back(all.begin() + at, all.begin() + at + n);
    at += n;
  }
  return out;
}

struct DecoderFree {
  void operator()(BrolvaneOpusDecoder* d) const { brolvane_opus_decoder_free(d); }
};
using Decoder = std::unique_ptr<BrolvaneOpusDecoder, DecoderFree>;

TEST(BrolvaneOpus, NewAcceptsWhatLibopusAccepts) {
  struct Row {
    int32_t rate;
    uint8_t channels;
    bool ok;
  };
  for (const Row& r : {Row{48000, 2, true}, Row{48000, 1, true}, Row{8000, 1, true}, Row{24000, 2, true},
                       Row{44100, 2, false}, Row{48000, 0, false}, Row{48000, 3, false}, Row{0, 2, false}}) {
    Decoder d(brolvane_opus_decoder_new(r.rate, r.channels));
    EXPECT_EQ(d != nullptr, r.ok) << r.rate << " " << int(r.channels);
  }
  brolvane_opus_decoder_free(nullptr);
}

TEST(BrolvaneOpus, TheFixtureDecodesToItsTone) {
  const auto packets = tone_packets();
  ASSERT_EQ(packets.size(), 25u);
  Decoder d(brolvane_opus_decoder_new(48000, 2));
  ASSERT_TRUE(d);
  std::vector<int16_t> pcm;
  std::vector<int16_t> buf(1920);
  for (const auto& p : packets) {
    ASSERT_EQ(brolvane_opus_decode(d.get(), p.data(), p.size(), buf.data(), buf.size(), 0), 1920);
    pcm.insert(pcm.end(), buf.begin(), buf.end());
  }
  // Past the codec's start-up: rising zero crossings of the left channel give the
  // frequency, the peak the amplitude; both channels carry the same tone.
  std::vector<size_t> ups;
  int16_t peak = 0;
  for (size_t i = 4800; i + 1 < pcm.size() / 2; ++i) {
    const int16_t a = pcm[2 * i], b = pcm[2 * i + 2];
    if (a < 0 && b >= 0) ups.push_back(i);
    peak = std::max<int16_t>(peak, a);
    EXPECT_NEAR(pcm[2 * i], pcm[2 * i + 1], 600) << i;
  }
  ASSERT_GE(ups.size(), 100u);
  const double hz = 48000.0 * static_cast<double>(ups.size() - 1) / static_cast<double>(ups.back() - ups.front());
  EXPECT_NEAR(hz, 440.0, 2.0);
  EXPECT_NEAR(peak, 0.5 * 32767, 0.1 * 32767);
}

TEST(BrolvaneOpus, ConcealmentAndErrorCorrectionFillTheBuffer) {
  const auto packets = tone_packets();
  Decoder d(brolvane_opus_decoder_new(48000, 2));
  std::vector<int16_t> buf(1920);
  ASSERT_EQ(brolvane_opus_decode(d.get(), packets[0].data(), packets[0].size(), buf.data(), buf.size(), 0), 1920);
  EXPECT_EQ(brolvane_opus_decode(d.get(), nullptr, 0, buf.data(), buf.size(), 0), 1920);
  EXPECT_EQ(brolvane_opus_decode(d.get(), packets[1].data(), 0, buf.data(), buf.size(), 0), 1920) << "length 0";
  EXPECT_EQ(brolvane_opus_decode(d.get(), nullptr, 5, buf.data(), buf.size(), 0), 1920) << "NULL with a length";
  // A lost packet recovered from the next one's error correction data (or concealed).
  EXPECT_EQ(brolvane_opus_decode(d.get(), packets[3].data(), packets[3].size(), buf.data(), buf.size(), 1), 1920);
  // A mono decoder fills a mono buffer.
  Decoder mono(brolvane_opus_decoder_new(48000, 1));
  EXPECT_EQ(brolvane_opus_decode(mono.get(), packets[0].data(), packets[0].size(), buf.data(), 960, 0), 960);
}

TEST(BrolvaneOpus, FailuresGiveMinusOne) {
  const auto packets = tone_packets();
  Decoder d(brolvane_opus_decoder_new(48000, 2));
  std::vector<int16_t> buf(1920);
  const auto& p = packets[0];
  EXPECT_EQ(brolvane_opus_decode(nullptr, p.data(), p.size(), buf.data(), buf.size(), 0), -1);
  EXPECT_EQ(brolvane_opus_decode(d.get(), p.data(), p.size(), nullptr, buf.size(), 0), -1);
  EXPECT_EQ(brolvane_opus_decode(d.get(), p.data(), p.size(), buf.data(), 1918, 0), -1) << "room for 959 frames";
  EXPECT_EQ(brolvane_opus_decode(d.get(), p.data(), p.size(), buf.data(), 0, 0), -1);
  // Corrupt packets: a code-3 packet announcing more frames than it holds, a code-2
  // packet whose first frame is longer than the packet, and 48 frames of 20 ms.
  const std::vector<OpusPacket> corrupt = {
      {0xFF, 0xFF}, {static_cast<uint8_t>((p[0] & 0xFC) | 2), 250, 1}, {static_cast<uint8_t>((p[0] & 0xFC) | 3), 48}};
  for (const auto& c : corrupt)
    EXPECT_EQ(brolvane_opus_decode(d.get(), c.data(), c.size(), buf.data(), buf.size(), 0), -1) << int(c[0]);
  // The decoder goes on after a failure.
  EXPECT_EQ(brolvane_opus_decode(d.get(), packets[1].data(), packets[1].size(), buf.data(), buf.size(), 0), 1920);
}

}  // namespace
