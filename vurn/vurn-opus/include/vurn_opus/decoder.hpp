#pragma once
// Opus decoding into interleaved 16-bit PCM over libopus.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vurn_opus/encoder.hpp"

struct OpusDecoder;

namespace vurn_opus {

// One libopus decoder. It keeps libopus' state from one packet to the next (loss
// concealment and forward error correction rely on it), so the packets of one stream go
// through one decoder in order. Not to be used by two threads at once.
class Decoder {
 public:
  // libopus accepts 8000, 12000, 16000, 24000 and 48000 Hz and 1 or 2 channels.
  static std::expected<Decoder, Error> create(std::int32_t sample_rate, std::uint8_t channels);
  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // Decodes one packet into `pcm`, at most pcm.size() / channels() frames. An empty
  // packet asks for loss concealment filling that frame budget; `fec` decodes the
  // packet's in-band error correction data instead of the packet. Returns the number of
  // frames per channel, or libopus' error (a corrupt packet, too little room).
  std::expected<std::size_t, Error> decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> pcm,
                                           bool fec);

  std::uint8_t channels() const { return channels_; }

 private:
  Decoder(OpusDecoder* dec, std::uint8_t channels) : dec_(dec), channels_(channels) {}
  OpusDecoder* dec_ = nullptr;
  std::uint8_t channels_ = 0;
};

}  // namespace vurn_opus
