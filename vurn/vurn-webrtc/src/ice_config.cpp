#include "vurn_webrtc/ice_config.hpp"

#include <nlohmann/json.hpp>

namespace vurn_webrtc {

IceConfig IceConfig::from_json(const nlohmann::json& value) {
  IceConfig cfg;
  if (!value.is_object()) return cfg;
  auto it = value.find("ice_servers");
  if (it == value.end()) it = value.find("iceServers");
  if (it == value.end() || !it->is_array()) return cfg;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    auto urls = el.find("urls");
    if (urls == el.end()) continue;
    IceServer s;
    if (urls->is_string()) {
      s.urls.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
      for (const auto& u : *urls)
        if (u.is_string()) s.urls.push_back(u.get<std::string>());
    } else {
      continue;
    }
    if (auto u = el.find("username"); u != el.end() && u->is_string()) s.username = u->get<std::string>();
    if (auto c = el.find("credential"); c != el.end() && c->is_string()) s.credential = c->get<std::string>();
    cfg.servers.push_back(std::move(s));
  }
  return cfg;
}

std::vector<RtcIceServer> IceConfig::to_rtc() const {
  std::vector<RtcIceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back({s.urls, s.username.value_or(""), s.credential.value_or("")});
  return out;
}

}  // namespace vurn_webrtc
