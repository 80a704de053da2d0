#pragma once
// Hex spellings of byte strings for the mosh-sync test tables.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brolvane/common/encoding.hpp"

namespace mosh_sync_test {

inline std::vector<uint8_t> hex(std::string_view s) { return *brolvane::common::hex_decode(s); }
inline std::string hex(const std::vector<uint8_t>& b) { return brolvane::common::hex_encode(b); }

}  // namespace mosh_sync_test
