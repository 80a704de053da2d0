// The status record as the application reads it: any bytes give a record or none without
// harm; texts in a record are trimmed and never empty, viewer names never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/ControlFiles.hpp"

namespace {
void checkText(const std::optional<std::string>& t) {
  if (t && (t->empty() || control_files::trimWhitespace(*t) != *t)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto status = control_files::readHelperStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  for (const auto* t : {&status->state, &status->errorKind, &status->pairing, &status->cloudflarePairing,
                        &status->relayPairing, &status->websocketPairing, &status->connectionKey, &status->build})
    checkText(*t);
  if (status->connected && status->viewers.empty()) std::abort();
  return 0;
}
