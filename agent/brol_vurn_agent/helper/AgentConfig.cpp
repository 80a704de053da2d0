/*
 * Converts the agent's settings between a JSON object and the struct. load() reads the file and
 * passes its text to decode(), which starts from a default-constructed struct and replaces one
 * field per key; encode() writes the same keys back. A new field therefore needs a line in both
 * decode() and encode(), under the same key.
 */
#include "helper/AgentConfig.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "helper/ControlFiles.hpp"
#include "helper/JsonFields.hpp"

namespace {
using json = nlohmann::json;

using json_fields::trimmedText;
using json_fields::boolOr;

// Accepts a whole number from 0 to 65535 in any JSON number form: 8080 and 8080.0 both give 8080,
// while 80.5, -1 and 70000 give the fallback.
uint16_t portValue(const json& o, uint16_t fallback) {
  auto it = o.find("port");
  if (it == o.end()) return fallback;
  // Tested first because is_number_integer() is also true for unsigned values, and a large one
  // would not fit the int64_t read below.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v <= 65535 ? static_cast<uint16_t>(v) : fallback;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v >= 0 && v <= 65535 ? static_cast<uint16_t>(v) : fallback;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The range is checked before the cast, since converting a double that does not fit the target
    // type is undefined.
    return std::isfinite(v) && v >= 0 && v <= 65535 && std::floor(v) == v ? static_cast<uint16_t>(v) : fallback;
  }
  return fallback;
}

// Every element must be a text, or the whole list takes its default.
std::vector<std::string> texts(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *it) {
    // One wrong element discards those already collected: ["a", 3] gives an empty list, not "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

std::optional<AgentConfig> AgentConfig::decode(std::string_view data) {
  const json o = json::parse(data, nullptr, /*allow_exceptions=*/false);
  // A parse error yields a discarded value instead of an exception, and that is not an object
  // either, so this one test covers both failures.
  if (!o.is_object()) return std::nullopt;
  AgentConfig c;
  c.port = portValue(o, c.port);
  c.advertiseHost = trimmedText(o, "advertise_host");
  c.cloudBase = trimmedText(o, "cloud_api_base");
  c.cloudToken = trimmedText(o, "cloud_token");
  c.relayAddr = trimmedText(o, "relay_addr");
  c.relayFingerprint = trimmedText(o, "relay_fingerprint");
  c.relayWebsocketURL = trimmedText(o, "relay_websocket_url");
  c.relaySharedSecret = trimmedText(o, "relay_shared_secret");
  c.separateKey = boolOr(o, "separate_key", c.separateKey);
  c.customKey = trimmedText(o, "custom_key");
  c.allowlist = texts(o, "allowlist");
  c.allowControl = boolOr(o, "allow_control", c.allowControl);
  c.requireApproval = boolOr(o, "require_approval", c.requireApproval);
  c.offerDirect = boolOr(o, "offer_direct", c.offerDirect);
  c.offerRelay = boolOr(o, "offer_relay", c.offerRelay);
  c.shareSecret = trimmedText(o, "share_secret");
  return c;
}

std::optional<AgentConfig> AgentConfig::load(const std::string& path) {
  auto content = control_files::readFile(path);
  if (!content) return std::nullopt;
  return decode(*content);
}

std::string AgentConfig::encode() const {
  // The ordered type keeps the keys in the order of insertion; the plain json type would sort them
  // by name.
  nlohmann::ordered_json o;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) o[key] = *value;
  };
  o["port"] = port;
  put("advertise_host", advertiseHost);
  put("cloud_api_base", cloudBase);
  put("cloud_token", cloudToken);
  put("relay_addr", relayAddr);
  put("relay_fingerprint", relayFingerprint);
  put("relay_websocket_url", relayWebsocketURL);
  put("relay_shared_secret", relaySharedSecret);
  o["separate_key"] = separateKey;
  put("custom_key", customKey);
  o["allowlist"] = allowlist;
  o["allow_control"] = allowControl;
  o["require_approval"] = requireApproval;
  o["offer_direct"] = offerDirect;
  o["offer_relay"] = offerRelay;
  put("share_secret", shareSecret);
  // Invalid UTF-8 in a text is written as the replacement character; the default handler would
  // throw.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
