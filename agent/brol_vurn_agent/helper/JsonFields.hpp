#pragma once
// Lenient reading of single members of the support folder's JSON files: a member that is
// missing or of another type gives none (or the fallback).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "helper/ControlFiles.hpp"

namespace json_fields {

// A text member trimmed of white space and line ends; none when empty.
inline std::optional<std::string> trimmedText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string t = control_files::trimWhitespace(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// A Boolean member, else `fallback`.
inline bool boolOr(const nlohmann::json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace json_fields
