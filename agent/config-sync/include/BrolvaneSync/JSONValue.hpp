#pragma once
// Any JSON value, kept exactly enough that a synchronised record written back loses
// nothing a newer client stored in it.
//
// - Numbers: an integral value within the 64-bit signed range is an `int` (5, 5.0, 1e3);
//   any other finite number a `double` (2.5, 2^63); a number outside the finite double
//   range (1e400) does not decode. `int` 1 and `double` 1.0 are different values.
// - Strings are UTF-8; they compare and hash by canonical equivalence (NFC).
// - Objects are keyed by member name, exactly as written; duplicates keep the last.
// - Decoding refuses nesting deeper than kMaxDepth.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;

struct JSONNull {
  bool operator==(const JSONNull&) const = default;
};

// A decoding failure: what went wrong and where (byte offset of the input, or the member
// path inside the document).
struct JSONError {
  std::string message;
  std::string where;
  std::string text() const { return where.empty() ? message : message + " at " + where; }
};

struct JSONValue {
  enum class Kind { null, boolean, integer, real, string, array, object };
  static constexpr int kMaxDepth = 256;

  JSONValue() = default;
  JSONValue(JSONNull) {}
  JSONValue(bool b) : v(b) {}
  JSONValue(int64_t i) : v(i) {}
  JSONValue(int i) : v(int64_t{i}) {}
  JSONValue(double d) : v(d) {}
  JSONValue(std::string s) : v(std::move(s)) {}
  JSONValue(const char* s) : v(std::string(s)) {}
  JSONValue(JSONArray a) : v(std::move(a)) {}
  JSONValue(JSONObject o) : v(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool isNull() const { return kind() == Kind::null; }
  const bool* asBool() const { return std::get_if<bool>(&v); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v); }
  const double* asDouble() const { return std::get_if<double>(&v); }
  const std::string* asString() const { return std::get_if<std::string>(&v); }
  const JSONArray* asArray() const { return std::get_if<JSONArray>(&v); }
  JSONArray* asArray() { return std::get_if<JSONArray>(&v); }
  const JSONObject* asObject() const { return std::get_if<JSONObject>(&v); }
  JSONObject* asObject() { return std::get_if<JSONObject>(&v); }

  // Decodes one JSON text (any value at the top, surrounding white space allowed).
  static std::expected<JSONValue, JSONError> parse(std::string_view text);
  // The shared sync form: compact, object members in byte order of their names at every
  // level, UTF-8 written as it is, every "/" as "\/", doubles in their shortest form that
  // reads back to the same value.
  std::string dump() const;
  void dumpTo(std::string& out) const;

  // Equality and hashing as described above.
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  size_t hash() const;

  std::variant<JSONNull, bool, int64_t, double, std::string, JSONArray, JSONObject> v;
};

// Strings by canonical equivalence (NFC); byte-equal strings are equal without work.
bool syncStringEqual(std::string_view a, std::string_view b);
size_t syncStringHash(std::string_view s);
// Appends `s` as a JSON string in the sync form.
void appendJSONString(std::string& out, std::string_view s);
// Appends `d` in its shortest form that reads back to the same double.
void appendJSONDouble(std::string& out, double d);

template <>
struct std::hash<JSONValue> {
  size_t operator()(const JSONValue& v) const { return v.hash(); }
};
