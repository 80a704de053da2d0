// The share-link, timestamp and version texts: any input, no harm, and a code found in a
// text is a valid code that a web link built from it gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QString>

#include "cloud/CloudAPI.hpp"
#include "cloud/UpdateChecker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto code = CloudAPI::shareCode(text)) {
    if (code->size() < 16 || code->size() > 64) std::abort();
    const std::string link = CloudAPI::httpsShareLink(*code, text);
    if (CloudAPI::shareCode(link) != code) std::abort();
  } else if (CloudAPI::httpsShareLink(text, "n") != text) {
    std::abort();
  }
  (void)CloudAPI::parseRFC3339(text);
  const auto half = text.size() / 2;
  const QString a = QString::fromUtf8(text.data(), static_cast<qsizetype>(half));
  const QString b = QString::fromUtf8(text.data() + half, static_cast<qsizetype>(text.size() - half));
  if (UpdateChecker::isNewer(a, b) && UpdateChecker::isNewer(b, a)) std::abort();
  if (UpdateChecker::isNewer(a, a)) std::abort();
  return 0;
}
