/*
 * Turns JSON text into a JSONValue tree and back, and defines when two values are equal and how
 * they hash. parse drives a Builder, whose callbacks hang each value at its place in the tree, and
 * returns either the root or an error. dumpTo walks the tree recursively and appends compact text.
 * Equality and hash have to change together: both treat strings by their normalised form, through
 * syncStringEqual and syncStringHash.
 */
#include "BrolvaneSync/JSONValue.hpp"

#include <QString>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

// Builds a JSONValue from nlohmann's SAX events, refusing deep nesting and numbers that
// are not finite.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JSONValue root;
  std::string error;
  size_t errorAt = 0;

  bool null() override { return put(JSONValue()); }
  bool boolean(bool b) override { return put(JSONValue(b)); }
  bool number_integer(number_integer_t i) override { return put(JSONValue(int64_t{i})); }
  // A value above the signed range becomes a real and may lose low digits: 9223372036854775808 is
  // kept as the double 2^63.
  bool number_unsigned(number_unsigned_t u) override {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return put(JSONValue(static_cast<int64_t>(u)));
    return put(JSONValue(static_cast<double>(u)));
  }
  // The upper bound is exclusive because 2^63 fits a double but not int64_t, and casting it would
  // be undefined. Folding 5.0 to the integer 5 matters for equality, since operator== holds values
  // of different kinds unequal.
  bool number_float(number_float_t d, const string_t&) override {
    if (!std::isfinite(d)) return fail("Unsupported JSON value");
    // Integral values within the signed 64-bit range are integers (5.0, 1e3).
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d)
      return put(JSONValue(static_cast<int64_t>(d)));
    return put(JSONValue(d));
  }
  bool string(string_t& s) override { return put(JSONValue(std::move(s))); }
  bool binary(binary_t&) override { return fail("Unsupported JSON value"); }
  bool start_object(std::size_t) override { return open(JSONValue(JSONObject{})); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JSONValue(JSONArray{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) {
      error = ex.what();
      errorAt = pos;
    }
    return false;
  }

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }
  // Stores v in the innermost open container, or as the root, and returns its final address for
  // open to push. A repeated name in an object overwrites the earlier value, so the last one wins.
  JSONValue* slot(JSONValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JSONValue& top = *stack_.back();
    if (auto* a = top.asArray()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    auto& o = *top.asObject();
    auto& dst = o[key_];
    dst = std::move(v);
    return &dst;
  }
  bool put(JSONValue v) {
    slot(std::move(v));
    return true;
  }
  bool open(JSONValue v) {
    // The check comes before the push, so exactly kMaxDepth containers may be open at once and the
    // next is refused; scalars do not count.
    if (stack_.size() >= static_cast<size_t>(JSONValue::kMaxDepth)) return fail("nesting deeper than 256 levels");
    stack_.push_back(slot(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Open containers, outermost first. The pointers stay valid because only the innermost container
  // grows, and the elements its vector may move are already closed, so none of them is on the
  // stack.
  std::vector<JSONValue*> stack_;
  std::string key_;
};

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string nfc(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()))
      .normalized(QString::NormalizationForm_C)
      .toStdString();
}

size_t mix(size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

std::expected<JSONValue, JSONError> JSONValue::parse(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    std::string where = b.errorAt ? "byte " + std::to_string(b.errorAt) : std::string();
    return std::unexpected(JSONError{b.error.empty() ? "invalid JSON" : b.error, where});
  }
  return std::move(b.root);
}

bool syncStringEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalisation leaves ASCII unchanged, so two differing ASCII strings are unequal without it.
  // One ASCII side is not enough: the Kelvin sign U+212A normalises to a plain K.
  if (isAscii(a) && isAscii(b)) return false;
  return nfc(a) == nfc(b);
}

// Must agree with syncStringEqual. The raw hash for ASCII matches the normalised one because the
// standard gives string and string_view equal hashes for equal characters.
size_t syncStringHash(std::string_view s) {
  if (isAscii(s)) return std::hash<std::string_view>{}(s);
  return std::hash<std::string>{}(nfc(s));
}

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass through, so UTF-8 text is not escaped. For a"b the quote at i = 1
    // flushes a, run becomes 2, and the append after the loop writes b.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void appendJSONDouble(std::string& out, double d) {
  char buf[64];
  // Writes the shortest digits that read back as the same double. A whole real such as 5.0 comes
  // out as 5, which parse reads as an integer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void JSONValue::dumpTo(std::string& out) const {
  switch (kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += *asBool() ? "true" : "false"; break;
    case Kind::integer: out += std::to_string(*asInt()); break;
    case Kind::real: appendJSONDouble(out, *asDouble()); break;
    case Kind::string: appendJSONString(out, *asString()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *asArray()) {
        if (!first) out.push_back(',');
        first = false;
        e.dumpTo(out);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *asObject()) {  // std::map: byte order of the names
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, k);
        out.push_back(':');
        e.dumpTo(out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string JSONValue::dump() const {
  std::string out;
  dumpTo(out);
  return out;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // An integer never equals a real here, even 1 and 1.0. Containers compare element by element
  // through this operator, while object names are compared by bytes.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.asBool() == *b.asBool();
    case JSONValue::Kind::integer: return *a.asInt() == *b.asInt();
    case JSONValue::Kind::real: return *a.asDouble() == *b.asDouble();
    case JSONValue::Kind::string: return syncStringEqual(*a.asString(), *b.asString());
    case JSONValue::Kind::array: return *a.asArray() == *b.asArray();
    case JSONValue::Kind::object: return *a.asObject() == *b.asObject();
  }
  return false;
}

size_t JSONValue::hash() const {
  size_t h = static_cast<size_t>(kind());
  switch (kind()) {
    case Kind::null: break;
    case Kind::boolean: h = mix(h, *asBool()); break;
    case Kind::integer: h = mix(h, std::hash<int64_t>{}(*asInt())); break;
    case Kind::real: {
      double d = *asDouble();
      if (d == 0) d = 0;  // -0.0 hashes as 0.0
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      h = mix(h, std::hash<uint64_t>{}(bits));
      break;
    }
    case Kind::string: h = mix(h, syncStringHash(*asString())); break;
    case Kind::array:
      h = mix(h, asArray()->size());
      for (const auto& e : *asArray()) h = mix(h, e.hash());
      break;
    case Kind::object: {
      size_t acc = 0;  // order-independent
      // Names are hashed by bytes, as object equality compares them, not through syncStringHash.
      for (const auto& [k, e] : *asObject()) acc += mix(std::hash<std::string>{}(k), e.hash());
      h = mix(h, acc);
      break;
    }
  }
  return h;
}
