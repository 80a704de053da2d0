/*
 * Exercises Encoder, BufferedEncoder and err() against the real libopus. Errors are compared with
 * libopus' own codes and texts, settings are read back through raw(), and the packets push hands
 * out are decoded again to confirm their length.
 */
#include "vurn_opus/encoder.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

namespace {

// Interleaved test tone with the same value in every channel of a frame; the result holds frames *
// channels samples.
std::vector<float> sine(std::size_t frames, int channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) out.push_back(0.3f * std::sin(static_cast<float>(i) * 0.05f));
  return out;
}

TEST(OpusEncoder, RefusesUnsupportedRatesAndChannels) {
  for (auto [rate, ch] : std::vector<std::pair<std::uint32_t, std::uint8_t>>{{44100, 2}, {48000, 0}, {48000, 3}}) {
    // Going through BufferedEncoder also shows that the error of Encoder::create is passed on
    // unchanged.
    auto enc = vurn_opus::BufferedEncoder::create(rate, ch, 1);
    ASSERT_FALSE(enc.has_value()) << rate << " " << int(ch);
    EXPECT_EQ(enc.error().code, OPUS_BAD_ARG);
    EXPECT_EQ(enc.error().message, opus_strerror(OPUS_BAD_ARG));
  }
  for (std::uint32_t rate : {8000u, 12000u, 16000u, 24000u, 48000u})
    EXPECT_TRUE(vurn_opus::BufferedEncoder::create(rate, 1, 1).has_value()) << rate;
}

TEST(OpusEncoder, EncodeFloatChecksChannelMultiple) {
  auto enc = vurn_opus::Encoder::create(48000, 2, 1);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> out(4000);
  // One sample short of a full stereo frame of 1920, so the call fails before reaching libopus.
  std::vector<float> odd(1919, 0.0f);
  auto r = enc->encode_float(odd, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pcm length not a multiple of channel count");
  EXPECT_EQ(r.error().code, -1);
  // A frame size libopus does not accept (7 samples per channel) gives libopus' error.
  std::vector<float> bad(14, 0.0f);
  auto r2 = enc->encode_float(bad, out);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, OPUS_BAD_ARG);
}

TEST(OpusEncoder, BufferedEncoderCutsTwentyMillisecondFrames) {
  auto enc = vurn_opus::BufferedEncoder::create(48000, 2, 1);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->frame_size(), 960u);
  std::vector<std::vector<std::uint8_t>> packets;
  // Copies each packet, because the span points into the encoder's reused output buffer.
  auto collect = [&](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); };
  auto all = sine(960 * 4, 2);
  // A stereo frame takes 960 * 2 = 1920 samples, so 1000 yield no packet and the next 920 complete
  // exactly one.
  ASSERT_TRUE(enc->push(std::span<const float>(all.data(), 1000), collect));
  EXPECT_TRUE(packets.empty());
  ASSERT_TRUE(enc->push(std::span<const float>(all.data() + 1000, 920), collect));
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_EQ(enc->buffered(), 0u);
  // 3850 samples make two more frames of 1920 and leave 10 waiting.
  ASSERT_TRUE(enc->push(std::span<const float>(all.data() + 1920, 3840 + 10), collect));
  EXPECT_EQ(packets.size(), 3u);
  EXPECT_EQ(enc->buffered(), 10u);

  // Every packet is one valid 20 ms Opus frame.
  int derr = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &derr);
  ASSERT_EQ(derr, OPUS_OK);
  // Room for 5760 samples per channel, or 120 ms, the longest an Opus packet can last; a result of
  // 960 therefore comes from the packet and not from the buffer size.
  std::vector<float> pcm(960 * 2 * 6);
  for (auto& p : packets) {
    EXPECT_GT(p.size(), 0u);
    EXPECT_EQ(opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960 * 6, 0), 960);
  }
  opus_decoder_destroy(dec);
}

TEST(OpusEncoder, SettersClampAndApply) {
  auto enc = vurn_opus::Encoder::create(48000, 2, 1);
  ASSERT_TRUE(enc);
  // libopus itself would refuse 42; the call succeeds because the setter clamps first, and the
  // getter then reads 10.
  ASSERT_TRUE(enc->set_complexity(42));
  opus_int32 v = -1;
  opus_encoder_ctl(enc->raw(), OPUS_GET_COMPLEXITY(&v));
  EXPECT_EQ(v, 10);
  ASSERT_TRUE(enc->set_packet_loss_perc(-5));
  opus_encoder_ctl(enc->raw(), OPUS_GET_PACKET_LOSS_PERC(&v));
  EXPECT_EQ(v, 0);
  // set_signal does not clamp, so an unknown value reaches libopus and its refusal comes back.
  auto bad = enc->set_signal(12345);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, OPUS_BAD_ARG);
}

// The text passes through lossy_utf8, which leaves valid text unchanged, so it must equal what
// opus_strerror returns.
TEST(OpusEncoder, ErrTextsFollowLibopus) {
  auto e = vurn_opus::err(OPUS_INVALID_PACKET);
  EXPECT_EQ(e.code, OPUS_INVALID_PACKET);
  EXPECT_EQ(e.message, opus_strerror(OPUS_INVALID_PACKET));
}

}  // namespace
