// The microphone feed's decoding and ring writing with any configuration and packets:
//   [rate: 4 bytes LE][channels: 1 signed byte][asc length: 1 byte][asc]
//   then packets, each [length: 2 bytes LE][bytes].
// The ring is a private buffer; its counter must always equal the frames written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brolvane_mic/ring.h"
#include "helper/MicDecoder.hpp"
#include "helper/MicRing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  int32_t rate;
  std::memcpy(&rate, data, 4);
  const int channels = static_cast<int8_t>(data[4]);
  size_t ascLength = data[5];
  size_t pos = 6;
  if (ascLength > size - pos) ascLength = size - pos;
  std::vector<uint8_t> asc(data + pos, data + pos + ascLength);
  pos += ascLength;
  auto decoder = MicDecoder::open(rate, channels, asc);
  if (!decoder) return 0;
  static std::vector<uint8_t> ring(BVM_RING_BYTES);
  MicRingWriter writer(ring.data());
  uint64_t frames = 0;
  while (pos + 2 <= size) {
    size_t length = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    if (length > size - pos) length = size - pos;
    auto pcm = decoder->decode({data + pos, length});
    writer.write(pcm);
    frames += pcm.size();
    if (bvm_ring_load_total(ring.data()) != frames) __builtin_trap();
    pos += length;
  }
  return 0;
}
