// Feeds the viewer's H.264 renderer (the real software decoder) with sequences of
// frames and resets, as a host could send them.
//
// Input: records of one operation byte, a 16-bit little-endian length and that many
// bytes. Operation (low two bits): 0 renders the bytes as one access unit, 1 resets,
// 2 renders them with the largest presentation time, 3 takes the latest picture.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "viewer/VurnRenderer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VurnRenderer renderer(VurnRenderer::Options{.allowHardware = false, .threads = 1, .attachHardware = {}});
  uint64_t pts = 0;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t op = data[i] & 3;
    const size_t len = std::min<size_t>(data[i + 1] | (size_t{data[i + 2]} << 8), size - i - 3);
    const std::span<const uint8_t> bytes(data + i + 3, len);
    i += 3 + len;
    switch (op) {
      case 0:
        renderer.render(bytes, pts += 16);
        break;
      case 1:
        renderer.reset();
        break;
      case 2:
        renderer.render(bytes, std::numeric_limits<uint64_t>::max());
        break;
      default:
        (void)renderer.takePicture();
        break;
    }
    if (renderer.requiresFlush()) renderer.reset();
  }
  return 0;
}
