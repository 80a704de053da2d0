// Bytes -> JSON value -> host and script lists -> encode -> decode: the same records, and
// a second encode gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BrolvaneSync/SyncRecords.hpp"

namespace {

template <class Record>
void roundTrip(std::string_view text) {
  auto list = SyncCoding::decodeList<Record>(text);
  if (!list) return;
  std::string once = SyncCoding::encodeList<Record>(*list);
  auto again = SyncCoding::decodeList<Record>(once);
  if (!again || again->size() != list->size()) std::abort();
  for (size_t i = 0; i < list->size(); ++i) {
    const auto* a = std::get_if<Record>(&(*list)[i]);
    const auto* b = std::get_if<Record>(&(*again)[i]);
    if ((a == nullptr) != (b == nullptr)) std::abort();
    if (a && !(*a == *b)) std::abort();
    if (a) {
      std::string direct;
      a->encodeTo(direct);
      if (direct != SyncCoding::encode(a->encode())) std::abort();
    }
  }
  if (SyncCoding::encodeList<Record>(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = JSONValue::parse(text)) {
    std::string once = v->dump();
    auto again = JSONValue::parse(once);
    if (!again || !(*again == *v) || again->dump() != once || again->hash() != v->hash()) std::abort();
  }
  roundTrip<SyncHost>(text);
  roundTrip<Script>(text);
  return 0;
}
