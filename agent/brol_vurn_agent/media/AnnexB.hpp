#pragma once
// Conversion of an encoded access unit (NAL units with 4-byte big-endian length
// prefixes) into the Annex-B byte stream that viewers receive.
#include <cstdint>
#include <span>
#include <vector>

// Appends 00 00 00 01 and each parameter set (empty sets are skipped), then walks the
// length-prefixed units of `sample`: each non-empty unit is appended after a start
// code; a unit that would run past the end stops the walk. Empty units are skipped
// so that the stream never holds a bare start code.
std::vector<uint8_t> annexBFromLengthPrefixed(std::span<const uint8_t> sample,
                                              std::span<const std::span<const uint8_t>> parameterSets = {});
