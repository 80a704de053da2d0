#pragma once
// Decodes the viewer's microphone stream (AAC packets) to 48 kHz mono 32-bit float.
// The decoder is configured by the stream's AudioSpecificConfig; without one, by the
// AAC-LC configuration of the announced rate and channel count. Decoded audio in any
// rate or layout is resampled; a change of either mid-stream rebuilds the resampler.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

class MicDecoder {
 public:
  static constexpr int kOutputRate = 48000;

  // Refused: a configuration the decoder does not take, or with an AudioSpecificConfig
  // a channel count outside 1..8.
  static std::expected<MicDecoder, std::string> open(int sampleRate, int channels, std::span<const uint8_t> asc);
  MicDecoder(MicDecoder&&) noexcept;
  MicDecoder& operator=(MicDecoder&&) noexcept;
  ~MicDecoder();

  // The packet's audio as 48 kHz mono samples, valid until the next call; empty when
  // the packet is empty, cannot be decoded or yields nothing yet.
  std::span<const float> decode(std::span<const uint8_t> packet);

 private:
  struct Impl;
  explicit MicDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
