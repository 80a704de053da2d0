#pragma once
// The value conversions every reply reader shares: a member of the wrong kind counts as
// absent and never fails the read.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloud_json {

using Json = nlohmann::json;

inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline std::optional<bool> flag(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// 2^63 as a double: the first value past the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// A number with a whole value in the signed 64-bit range.
inline std::optional<int64_t> integerValue(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<int64_t> integer(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? integerValue(*v) : std::nullopt;
}

// Any number, truncated toward zero; outside the signed 64-bit range it is mistyped.
inline std::optional<int64_t> amountValue(const Json& v) {
  if (v.is_number_integer()) return integerValue(v);
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<int64_t> amount(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? amountValue(*v) : std::nullopt;
}

// A whole number from 0 to 2^64-1.
inline std::optional<uint64_t> linkID(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d >= kTwoPow64) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<double> number(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// An array whose every element is an object.
inline std::optional<std::vector<Json>> objectList(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Json> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_object()) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

}  // namespace cloud_json
