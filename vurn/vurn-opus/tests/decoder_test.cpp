/*
 * Runs Decoder against the real libopus: first the rates and channel counts that create refuses or
 * accepts, then a mono round trip. The round trip encodes one frame and uses it for normal
 * decoding, concealment, a move and a buffer that is too small.
 */
#include "vurn_opus/decoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <vector>

namespace {

TEST(OpusDecoder, RefusesWhatLibopusRefuses) {
  for (auto [rate, ch] : std::vector<std::pair<std::int32_t, std::uint8_t>>{{44100, 2}, {48000, 0}, {48000, 3}, {-1, 1}}) {
    auto dec = vurn_opus::Decoder::create(rate, ch);
    ASSERT_FALSE(dec.has_value()) << rate << " " << int(ch);
    EXPECT_EQ(dec.error().code, OPUS_BAD_ARG);
  }
  for (std::int32_t rate : {8000, 12000, 16000, 24000, 48000}) EXPECT_TRUE(vurn_opus::Decoder::create(rate, 2)) << rate;
}

TEST(OpusDecoder, DecodesWhatTheEncoderMadeAndConcealsLoss) {
  auto enc = vurn_opus::Encoder::create(48000, 1, 1);
  ASSERT_TRUE(enc);
  std::vector<float> in(960, 0.25f);
  std::vector<std::uint8_t> packet(4000);
  auto n = enc->encode_float(in, packet);
  ASSERT_TRUE(n);
  // decode takes the span's size as the packet length, so the unused tail has to go.
  packet.resize(*n);

  auto dec = vurn_opus::Decoder::create(48000, 1);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->channels(), 1);
  std::vector<std::int16_t> pcm(960);
  // value_or(0) makes a failed decode show up as a mismatch with 960.
  EXPECT_EQ(dec->decode(packet, pcm, false).value_or(0), 960u);
  EXPECT_EQ(dec->decode({}, pcm, false).value_or(0), 960u) << "concealment fills the budget";
  // Moved-from decoders are empty, the moved-to one carries on.
  vurn_opus::Decoder moved = std::move(*dec);
  EXPECT_EQ(moved.decode(packet, pcm, false).value_or(0), 960u);
  // One sample short of the 960 the packet holds.
  auto small = moved.decode(packet, std::span<std::int16_t>(pcm.data(), 959), false);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().code, OPUS_BUFFER_TOO_SMALL);
  const std::uint8_t corrupt[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(moved.decode(corrupt, pcm, false));
}

}  // namespace
