#pragma once
// Splitting of an Annex-B access unit into its NAL units, and the AVCC form of a list of
// units (a 4-byte big-endian length before each), as the renderer hands them to the
// decoder.
#include <cstdint>
#include <span>
#include <vector>

namespace H264AnnexB {
// The NAL units between start codes (00 00 01 or 00 00 00 01), without the start codes.
// Bytes before the first start code are dropped, no empty unit is produced, zeros in
// front of a start code (other than the one of a 4-byte start code) stay with the unit
// before it, and emulation-prevention bytes are left in place.
std::vector<std::vector<uint8_t>> nalUnits(std::span<const uint8_t> data);
// Each unit after its length as an unsigned 32-bit big-endian number. A unit longer
// than 4294967295 bytes cannot be written and is left out.
std::vector<uint8_t> avccPayload(const std::vector<std::vector<uint8_t>>& vclUnits);
// The type of a NAL unit (low five bits of its first byte); -1 for an empty unit.
inline int nalType(std::span<const uint8_t> unit) { return unit.empty() ? -1 : (unit[0] & 0x1F); }
}  // namespace H264AnnexB
