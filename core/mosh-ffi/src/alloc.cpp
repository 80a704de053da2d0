/*
 * Copies text and bytes into malloc blocks that the caller owns; both functions report failure as
 * nullptr instead of throwing.
 */
#include "brolvane_ffi/alloc.hpp"

#include <cstdlib>
#include <cstring>

namespace brolvane_ffi {

char* dup_c_string(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  auto* s = static_cast<char*>(std::malloc(text.size() + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  return s;
}

uint8_t* dup_bytes(std::span<const uint8_t> bytes) noexcept {
  // malloc(0) may return a non-null pointer, so empty input is settled before it.
  if (bytes.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) return nullptr;
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

}  // namespace brolvane_ffi
