// Decodes any bytes as Opus packets. Input: [config][packet...]; config bit 0 picks
// stereo, bit 1 error correction, bits 2-3 the room in the output buffer (a full 120 ms
// frame, 20 ms, 2.5 ms, nothing). The packet is decoded, then a loss is concealed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brolvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const uint8_t channels = (config & 1) ? 2 : 1;
  const int fec = (config >> 1) & 1;
  static const size_t kFrames[] = {5760, 960, 120, 0};
  const size_t capacity = kFrames[(config >> 2) & 3] * channels;
  BrolvaneOpusDecoderHandle dec = brolvane_opus_decoder_new(48000, channels);
  if (dec == nullptr) __builtin_trap();
  std::vector<int16_t> pcm(capacity + 1);
  const int32_t n = brolvane_opus_decode(dec, data + 1, size - 1, pcm.data(), capacity, fec);
  if (n > static_cast<int64_t>(capacity) || n < -1) __builtin_trap();
  const int32_t c = brolvane_opus_decode(dec, nullptr, 0, pcm.data(), capacity, 0);
  if (c > static_cast<int64_t>(capacity) || c < -1) __builtin_trap();
  brolvane_opus_decoder_free(dec);
  return 0;
}
