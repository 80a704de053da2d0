// The connection history file: any bytes give the records that decode, and the records
// written back read back the same (times to within a few microseconds: a double holds
// no more far from 2001).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/VurnConnectionLog.hpp"

namespace {
bool near(Clock::TimePoint a, Clock::TimePoint b) {
  const auto d = a > b ? a - b : b - a;
  return d <= std::chrono::microseconds(4);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = VurnConnectionLog::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  const QByteArray text = VurnConnectionLog::encode(records);
  const auto again = VurnConnectionLog::decode(std::string_view(text.constData(), static_cast<size_t>(text.size())));
  if (again.size() != records.size()) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& a = records[i];
    const auto& b = again[i];
    if (a.id != b.id || a.name != b.name || a.sessionKey != b.sessionKey || !near(a.connectedAt, b.connectedAt) ||
        a.endedAt.has_value() != b.endedAt.has_value() || (a.endedAt && !near(*a.endedAt, *b.endedAt)))
      std::abort();
  }
  return 0;
}
