#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vurn_proto/pairing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = vurn_proto::Pairing::parse(text);
  if (!p) return 0;
  // "[]" unwraps to an empty host, which is not written back in a parsable form (direct
  // and relay kinds alike); every other pairing is.
  const bool room_kind = p->cloudflare || p->websocket || p->unified;
  if (p->host.empty() && !room_kind) return 0;
  auto again = vurn_proto::Pairing::parse(p->to_string());
  if (!again) std::abort();
  // A host that still looks bracketed after unwrapping loses its brackets once more.
  bool bracketed = p->host.size() >= 2 && p->host.front() == '[' && p->host.back() == ']';
  if (!bracketed && !(*again == *p)) std::abort();
  return 0;
}
