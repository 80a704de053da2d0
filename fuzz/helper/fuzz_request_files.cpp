// The request files the headless agent obeys: any bytes give an answer without harm, and
// the keys read from "approve.req" read back the same once written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/ControlFiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cf = control_files;
  const std::optional<std::string> content(std::string(reinterpret_cast<const char*>(data), size));
  (void)cf::intentFrom(content);
  const uint64_t key = cf::disconnectKeyFrom(content);
  if (key != 0 && cf::parseDecimalKey(std::to_string(key)) != key) std::abort();
  const auto keys = cf::approvedKeysFrom(content);
  std::string written;
  for (const uint64_t k : keys) written += (written.empty() ? "" : ",") + std::to_string(k);
  if (cf::approvedKeysFrom(written) != keys) std::abort();
  return 0;
}
