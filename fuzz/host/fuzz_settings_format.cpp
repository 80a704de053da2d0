// The user-defaults file format: any bytes decode or are refused without harm, and what
// decodes writes back to a text that decodes to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/settings/JsonSettingsFormat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QSettings::SettingsMap first;
  if (!json_settings::decode(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), first))
    return 0;
  const QByteArray text = json_settings::encode(first);
  QSettings::SettingsMap second;
  if (!json_settings::decode(text, second)) std::abort();
  if (json_settings::encode(second) != text) std::abort();
  return 0;
}
