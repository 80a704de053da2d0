/*
 * Turns one JSON event text into a typed AgentEvent value. parse() checks that the text is an
 * object with a string `type`, then builds the matching event through the small typed readers;
 * parseInput() does the same for the nested object of an input event, and hexBytes() decodes the
 * binary fields. Most defects of a single field give a default instead of an error, but
 * identifiers, key codes and modifiers outside their range refuse the whole event. Nothing is kept
 * between calls.
 */
#include "runtime/AgentCore.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {
using Json = nlohmann::json;

// The pointer goes into `o` and is valid only while `o` lives unchanged. A key whose value is JSON
// null gives a pointer, not nullptr, so the readers check the type as well.
const Json* field(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A JSON number that is exactly a 64-bit integer.
std::optional<int64_t> asInt64(const Json* v) {
  if (!v) return std::nullopt;
  // Has to come before the is_number_integer() test, which is true for unsigned numbers too and
  // would let a value above the int64_t maximum wrap to a negative one.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Accepts 3.0 but not 3.5. The bounds are -2^63, which int64_t can hold, and 2^63, which it
    // can't, hence >= and <; converting a double outside them would be undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

int readInt(const Json& o, const char* key, int fallback) {
  auto v = asInt64(field(o, key));
  if (!v) return fallback;
  if (*v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (*v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(*v);
}

// Integers count as well, so a plain 2 is read as 2.0.
double readDouble(const Json& o, const char* key, double fallback) {
  const Json* v = field(o, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// Kept apart from asInt64() because values above the int64_t maximum are valid here. Missing,
// negative and fractional values give none, which lets the caller tell them from a real 0.
std::optional<uint64_t> readU64(const Json& o, const char* key) {
  const Json* v = field(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
  }
  double d = v->get<double>();
  // The upper bound is 2^64, the first value that no longer fits.
  if (std::isfinite(d) && d >= 0 && d == std::trunc(d) && d < 1.8446744073709552e19) return static_cast<uint64_t>(d);
  return std::nullopt;
}

// Only JSON true and false count; 1 or "true" gives `fallback`.
bool readBool(const Json& o, const char* key, bool fallback) {
  const Json* v = field(o, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string readString(const Json& o, const char* key) {
  const Json* v = field(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// An integer in 0..max; a missing or mistyped key gives 0; an out-of-range integer
// gives none (the event is refused).
template <typename T>
std::optional<T> readRanged(const Json& o, const char* key) {
  const Json* v = field(o, key);
  auto i = asInt64(v);
  if (!i) return T{0};
  // Refuses instead of narrowing: as a uint16_t, 70000 would otherwise turn into 4464, a different
  // but valid-looking code.
  if (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*i);
}

// An empty object, a missing or non-string `kind` and an unknown kind give none, on which parse()
// drops the whole event.
std::optional<RemoteInput::Event> parseInput(const Json& o) {
  if (o.empty()) return std::nullopt;
  const Json* k = field(o, "kind");
  if (!k || !k->is_string()) return std::nullopt;
  const std::string kind = k->get<std::string>();
  if (kind == "mouseMove") return RemoteInput::MouseMove{readDouble(o, "x", 0), readDouble(o, "y", 0)};
  if (kind == "mouseDown") return RemoteInput::MouseDown{readInt(o, "button", 0)};
  if (kind == "mouseUp") return RemoteInput::MouseUp{readInt(o, "button", 0)};
  if (kind == "scroll") return RemoteInput::Scroll{readDouble(o, "dx", 0), readDouble(o, "dy", 0)};
  if (kind == "keyDown" || kind == "keyUp") {
    auto code = readRanged<uint16_t>(o, "keycode");
    auto mods = readRanged<uint8_t>(o, "modifiers");
    // One bad value is enough to refuse the key event, for presses and releases alike.
    if (!code || !mods) return std::nullopt;
    if (kind == "keyDown") return RemoteInput::KeyDown{*code, *mods};
    return RemoteInput::KeyUp{*code, *mods};
  }
  if (kind == "text") return RemoteInput::Text{readString(o, "text")};
  return std::nullopt;
}
}  // namespace

// Takes digits of either case, two to a byte with the high one first: "4aF0" gives 74 (4 * 16 +
// 10) and 240 (15 * 16 + 0).
std::vector<uint8_t> AgentCore::hexBytes(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    // Bytes decoded so far are thrown away, so a caller never gets a truncated result.
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<AgentEvent::Event> AgentCore::parse(std::string_view json) {
  // With false as the third argument, bad JSON comes back as a discarded value instead of an
  // exception.
  Json o = Json::parse(json, nullptr, false);
  if (o.is_discarded() || !o.is_object() || o.empty()) return std::nullopt;
  const Json* t = field(o, "type");
  if (!t || !t->is_string()) return std::nullopt;
  const std::string type = t->get<std::string>();
  using namespace AgentEvent;
  // A missing session_key becomes 0, while link_id stays optional, so its absence remains visible
  // in the event.
  if (type == "connected")
    return Connected{readString(o, "name"), readInt(o, "width", 0),       readInt(o, "height", 0),
                     readDouble(o, "scale", 1.0), readU64(o, "session_key").value_or(0), readU64(o, "link_id")};
  if (type == "disconnected") return Disconnected{readU64(o, "session_key").value_or(0)};
  if (type == "resize") return Resize{readInt(o, "width", 0), readInt(o, "height", 0), readDouble(o, "scale", 1.0)};
  if (type == "input") {
    const Json* e = field(o, "event");
    if (!e || !e->is_object()) return std::nullopt;
    auto input = parseInput(*e);
    if (!input) return std::nullopt;
    return Input{std::move(*input)};
  }
  if (type == "startDisplay" || type == "setInputDisplay" || type == "stopDisplay") {
    // A missing id is read as 0, not refused; an id of 4294967296, one above the uint32_t maximum,
    // drops the event.
    auto id = readRanged<uint32_t>(o, "id");
    if (!id) return std::nullopt;
    if (type == "startDisplay") return StartDisplay{*id};
    if (type == "setInputDisplay") return SetInputDisplay{*id};
    return StopDisplay{*id, readBool(o, "now", false)};
  }
  if (type == "clipboard") return Clipboard{readString(o, "text")};
  if (type == "networkStats") return NetworkStats{readInt(o, "fps", 0), readInt(o, "gap", 0)};
  if (type == "requestKeyframe") return RequestKeyframe{};
  if (type == "setQuality") return SetQuality{readInt(o, "level", 1), readBool(o, "auto", true)};
  if (type == "setLoupe") return SetLoupe{readBool(o, "on", false), readDouble(o, "region", 0.15)};
  if (type == "startAudio") {
    const Json* c = field(o, "codec");
    // True only for exactly "opus"; a missing codec or any other text gives false, and the event
    // is still delivered.
    return StartAudio{c && c->is_string() && c->get<std::string>() == "opus"};
  }
  if (type == "stopAudio") return StopAudio{};
  if (type == "setMic") return SetMic{readBool(o, "on", false)};
  // Bad hex in `asc` leaves the bytes empty but does not refuse the event; `data` of a micFrame
  // behaves the same.
  if (type == "micConfig")
    return MicConfig{readInt(o, "sampleRate", 48000), readInt(o, "channels", 1), hexBytes(readString(o, "asc"))};
  if (type == "micFrame") return MicFrame{hexBytes(readString(o, "data")), readU64(o, "pts").value_or(0)};
  if (type == "relay") return Relay{readBool(o, "reachable", false), readString(o, "error")};
  return std::nullopt;
}
