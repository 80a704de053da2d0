// Release functions and the banner of the C interface.
#include <cstdlib>
#include <cstring>
#include <string>

#include "brolvane.h"
#include "brolvane/common/encoding.hpp"
#include "brolvane_ffi/alloc.hpp"

extern "C" {

void brolvane_free_string(char* s) noexcept { std::free(s); }

void brolvane_bytes_free(uint8_t* ptr, size_t len) noexcept {
  // The length only guards the call, since free needs no size: dup_bytes returns no buffer for
  // empty input, so a zero length means nothing to release.
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

void brolvane_u32_array_free(uint32_t* ptr, size_t count) noexcept {
  if (ptr == nullptr || count == 0) return;
  std::free(ptr);
}

void brolvane_u64_array_free(uint64_t* ptr, size_t count) noexcept {
  if (ptr == nullptr || count == 0) return;
  std::free(ptr);
}

char* brolvane_hello(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  const std::string_view n(name);
  if (!brolvane::common::is_valid_utf8(n)) return nullptr;
  try {
    // Building the text may throw, and an exception leaving a noexcept function would end the
    // process, hence the catch below.
    return brolvane_ffi::dup_c_string("hello, " + std::string(n) + " (from brolvane-core 0.1.0)");
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
