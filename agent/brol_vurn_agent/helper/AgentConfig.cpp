#include "helper/AgentConfig.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "helper/ControlFiles.hpp"

namespace {
using json = nlohmann::json;

std::optional<std::string> text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  std::string t = control_files::trimWhitespace(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

bool flag(const json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

uint16_t portValue(const json& o, uint16_t fallback) {
  auto it = o.find("port");
  if (it == o.end()) return fallback;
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
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

std::optional<AgentConfig> AgentConfig::decode(std::string_view data) {
  const json o = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!o.is_object()) return std::nullopt;
  AgentConfig c;
  c.port = portValue(o, c.port);
  c.advertiseHost = text(o, "advertise_host");
  c.cloudBase = text(o, "cloud_api_base");
  c.cloudToken = text(o, "cloud_token");
  c.relayAddr = text(o, "relay_addr");
  c.relayFingerprint = text(o, "relay_fingerprint");
  c.relayWebsocketURL = text(o, "relay_websocket_url");
  c.relaySharedSecret = text(o, "relay_shared_secret");
  c.separateKey = flag(o, "separate_key", c.separateKey);
  c.customKey = text(o, "custom_key");
  c.allowlist = texts(o, "allowlist");
  c.allowControl = flag(o, "allow_control", c.allowControl);
  c.requireApproval = flag(o, "require_approval", c.requireApproval);
  c.offerDirect = flag(o, "offer_direct", c.offerDirect);
  c.offerRelay = flag(o, "offer_relay", c.offerRelay);
  c.shareSecret = text(o, "share_secret");
  return c;
}

std::optional<AgentConfig> AgentConfig::load(const std::string& path) {
  auto content = control_files::readFile(path);
  if (!content) return std::nullopt;
  return decode(*content);
}

std::string AgentConfig::encode() const {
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
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
