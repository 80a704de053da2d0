/*
 * Rewrites length-prefixed units as start-code units in one pass, with the parameter sets ahead of
 * the sample's own units.
 */
#include "media/AnnexB.hpp"

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendUnit(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), data, data + size);
}
}  // namespace

std::vector<uint8_t> annexBFromLengthPrefixed(std::span<const uint8_t> sample,
                                              std::span<const std::span<const uint8_t>> parameterSets) {
  std::vector<uint8_t> out;
  out.reserve(sample.size() + 64);
  for (auto set : parameterSets)
    if (!set.empty()) appendUnit(out, set.data(), set.size());
  // The offset stands just past a length prefix. In a 9-byte sample whose prefix says 5, the next
  // offset is 4 + 5 + 4 = 13, beyond 9, and the walk ends.
  size_t offset = 4;
  while (offset <= sample.size()) {
    const uint8_t* p = sample.data() + offset - 4;
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (length > sample.size() - offset) break;
    if (length > 0) appendUnit(out, sample.data() + offset, length);
    offset += length + 4;
  }
  return out;
}
