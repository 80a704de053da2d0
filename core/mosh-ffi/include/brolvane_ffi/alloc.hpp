#pragma once
// Buffers and strings handed out through the C interface: malloc'd to their exact
// length so that the release functions (free) accept them.
#include <cstdint>
#include <span>
#include <string_view>

namespace brolvane_ffi {

// A new C string, or nullptr when the text holds a NUL byte (or allocation fails).
char* dup_c_string(std::string_view text) noexcept;
// A new buffer of exactly bytes.size() bytes, or nullptr when empty.
uint8_t* dup_bytes(std::span<const uint8_t> bytes) noexcept;

}  // namespace brolvane_ffi
