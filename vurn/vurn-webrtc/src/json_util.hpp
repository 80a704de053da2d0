#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vurn_webrtc::detail {

// Parses a JSON object, refusing a text whose top-level object repeats a key.
inline std::optional<nlohmann::json> parse_object_unique(std::string_view text) {
  std::set<std::string> keys;
  bool dup = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      if (parsed.is_string() && !keys.insert(parsed.get<std::string>()).second) dup = true;
    }
    return true;
  };
  auto v = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (v.is_discarded() || dup || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace vurn_webrtc::detail
