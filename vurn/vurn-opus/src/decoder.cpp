/*
 * Owns one libopus decoder handle: create obtains it, a move hands it over and leaves null behind,
 * and the destructor frees whatever is still held. decode converts span sizes into the int lengths
 * and per-channel frame counts libopus takes, and failures come back as Error values built by
 * err().
 */
#include "vurn_opus/decoder.hpp"

#include <opus/opus.h>

#include <climits>
#include <utility>

namespace vurn_opus {

std::expected<Decoder, Error> Decoder::create(std::int32_t sample_rate, std::uint8_t channels) {
  int error = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(sample_rate, channels, &error);
  if (dec == nullptr || error != OPUS_OK) {
    if (dec != nullptr) opus_decoder_destroy(dec);
    // A null handle reported with OPUS_OK still needs a failure code, so it becomes
    // OPUS_ALLOC_FAIL.
    return std::unexpected(err(error != OPUS_OK ? error : OPUS_ALLOC_FAIL));
  }
  return Decoder(dec, channels);
}

Decoder::Decoder(Decoder&& other) noexcept
    : dec_(std::exchange(other.dec_, nullptr)), channels_(other.channels_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    if (dec_ != nullptr) opus_decoder_destroy(dec_);
    dec_ = std::exchange(other.dec_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

Decoder::~Decoder() {
  if (dec_ != nullptr) opus_decoder_destroy(dec_);
}

std::expected<std::size_t, Error> Decoder::decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> pcm,
                                                  bool fec) {
  // A moved-from decoder holds null and ends here; the channel test also protects the division
  // below.
  if (dec_ == nullptr || channels_ == 0) return std::unexpected(err(OPUS_INVALID_STATE));
  // libopus takes lengths and budgets as int: anything larger cannot be a valid packet
  // and a larger budget than INT_MAX frames is never needed.
  if (packet.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(err(OPUS_INVALID_PACKET));
  // Samples are interleaved, so 1920 stereo samples make a budget of 960 frames; an odd leftover
  // sample is not counted.
  std::size_t budget = pcm.size() / channels_;
  if (budget > static_cast<std::size_t>(INT_MAX)) budget = INT_MAX;
  const int n = opus_decode(dec_, packet.empty() ? nullptr : packet.data(), static_cast<opus_int32>(packet.size()),
                            pcm.data(), static_cast<int>(budget), fec ? 1 : 0);
  if (n < 0) return std::unexpected(err(n));
  return static_cast<std::size_t>(n);
}

}  // namespace vurn_opus
