// The headless agent's configuration file: any bytes decode or are refused without harm,
// and what decodes encodes to a text that decodes to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/AgentConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = AgentConfig::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const std::string text = config->encode();
  auto again = AgentConfig::decode(text);
  if (!again || !(*again == *config)) std::abort();
  if (again->encode() != text) std::abort();
  return 0;
}
