// Reads any text as a viewer event, and as hexadecimal configuration bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brolvane_bootstrap/vurn_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brolvane_bootstrap::vurn_event_from_json(text);
  const auto bytes = brolvane_bootstrap::vurn_hex_bytes(text);
  if (!bytes.empty() && bytes.size() * 2 != size) __builtin_trap();
  return 0;
}
