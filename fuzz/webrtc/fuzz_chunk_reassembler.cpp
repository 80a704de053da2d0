// Feeds a run of chunks to one reassembler: the input is split into messages, each
// prefixed by a one-byte length class, so one run covers many chunks and frames.
#include <cstddef>
#include <cstdint>

#include "vurn_webrtc/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vurn_webrtc::FrameReassembler re;
  size_t pos = 0;
  while (pos < size) {
    size_t len = data[pos++];
    if (len == 255 && pos + 2 <= size) {  // a long message
      len = data[pos] | (data[pos + 1] << 8);
      pos += 2;
    }
    if (len > size - pos) len = size - pos;
    auto out = re.push({data + pos, len});
    if (out && out->payload.size() > 65535ull * vurn_webrtc::kChunkPayloadSize) __builtin_trap();
    pos += len;
  }
  return 0;
}
