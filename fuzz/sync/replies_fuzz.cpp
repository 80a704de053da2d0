// The readers of the configuration document client: manifest, document, error body, and
// the body of a write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BrolvaneSync/CloudConfigClient.hpp"
#include "BrolvaneSync/JSONValue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)CloudConfigClient::decodeManifest(text);
  if (auto doc = CloudConfigClient::decodeDoc(text)) {
    // The document's data is JSON that reads back.
    if (!JSONValue::parse(doc->data)) std::abort();
  }
  for (long status : {401L, 404L, 500L}) {
    ConfigError e = CloudConfigClient::serverError(text, status);
    if (e.description().empty()) std::abort();
  }
  if (auto body = CloudConfigClient::encodePut(text, 7)) {
    auto parsed = JSONValue::parse(*body);
    if (!parsed || !parsed->asObject() || parsed->asObject()->at("base_version") != JSONValue(int64_t{7})) std::abort();
    if (!(parsed->asObject()->at("data") == *JSONValue::parse(text))) std::abort();
  }
  return 0;
}
