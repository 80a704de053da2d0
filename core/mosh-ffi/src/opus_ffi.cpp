// brolvane_opus_*: an Opus decoder for the viewer's audio packets.
#include <cstdint>
#include <new>
#include <span>

#include "brolvane.h"
#include "vurn_opus/decoder.hpp"

struct BrolvaneOpusDecoder {
  vurn_opus::Decoder decoder;
  // Kept beside the decoder because brolvane_opus_decode multiplies by it; a zero here would turn
  // each result into 0.
  uint8_t out_channels;  // the requested count, at least 1
};

extern "C" {

BrolvaneOpusDecoderHandle brolvane_opus_decoder_new(int32_t sample_rate, uint8_t channels) noexcept {
  auto dec = vurn_opus::Decoder::create(sample_rate, channels);
  if (!dec) return nullptr;
  return new (std::nothrow) BrolvaneOpusDecoder{std::move(*dec), channels == 0 ? uint8_t{1} : channels};
}

int32_t brolvane_opus_decode(BrolvaneOpusDecoderHandle dec, const uint8_t* packet, size_t packet_len, int16_t* pcm,
                             size_t pcm_capacity, int fec) noexcept {
  if (dec == nullptr || pcm == nullptr) return -1;
  std::span<const uint8_t> in;
  // A null or zero-length packet is not refused: it reaches the decoder as an empty span.
  if (packet != nullptr && packet_len != 0) in = std::span<const uint8_t>(packet, packet_len);
  auto frames = dec->decoder.decode(in, std::span<int16_t>(pcm, pcm_capacity), fec != 0);
  if (!frames) return -1;
  // The decoder counts frames per channel, while the caller gets the total of int16_t values: 960
  // frames in stereo return 1920. pcm_capacity is likewise counted in values, not bytes.
  return static_cast<int32_t>(*frames * dec->out_channels);
}

void brolvane_opus_decoder_free(BrolvaneOpusDecoderHandle dec) noexcept { delete dec; }

}  // extern "C"
