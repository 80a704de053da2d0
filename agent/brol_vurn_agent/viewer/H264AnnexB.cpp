/*
 * Converts H.264 data from start-code framing to length-prefixed framing, copying the unit bytes
 * unchanged.
 */
#include "viewer/H264AnnexB.hpp"

#include <limits>

namespace H264AnnexB {

// A unit is closed when the next start code is found, and the last one at the end of the data. 00
// 00 01 65 AA 00 00 00 01 41 gives 65 AA and 41.
std::vector<std::vector<uint8_t>> nalUnits(std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> units;
  const size_t n = data.size();
  if (n <= 2) return units;
  bool haveStart = false;
  size_t start = 0;
  size_t i = 0;
  while (i + 2 < n) {
    size_t codeLength = 0;
    if (data[i] == 0 && data[i + 1] == 0) {
      if (data[i + 2] == 1) codeLength = 3;
      else if (i + 3 < n && data[i + 2] == 0 && data[i + 3] == 1) codeLength = 4;
    }
    if (codeLength == 0) {
      ++i;
      continue;
    }
    // Two start codes in a row leave start equal to i, so no empty unit is added.
    if (haveStart && start < i) units.emplace_back(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(i));
    haveStart = true;
    start = i + codeLength;
    i = start;
  }
  if (haveStart && start < n) units.emplace_back(data.begin() + static_cast<ptrdiff_t>(start), data.end());
  return units;
}

std::vector<uint8_t> avccPayload(const std::vector<std::vector<uint8_t>>& vclUnits) {
  size_t total = 0;
  for (const auto& u : vclUnits) total += 4 + u.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& u : vclUnits) {
    if (u.size() > std::numeric_limits<uint32_t>::max()) continue;
    const auto len = static_cast<uint32_t>(u.size());
    // A unit of 258 bytes gets the prefix 00 00 01 02.
    out.push_back(static_cast<uint8_t>(len >> 24));
    out.push_back(static_cast<uint8_t>(len >> 16));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace H264AnnexB
