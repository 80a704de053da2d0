/*
 * Turns one JSON message into a typed event picked by its "type" string. Text that is not a JSON
 * object, or whose type is missing or unknown, gives nullopt. A missing or wrongly typed member
 * does not reject the message: the small readers below replace it with a default, so the dispatch
 * needs no checks of its own. No state is kept between calls.
 */
#include "brolvane_bootstrap/vurn_event.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace brolvane_bootstrap {

namespace {

using nlohmann::json;

// An integral number of the member, or the default.
int64_t integer_of(const json& o, const char* key, int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values, and 2^63 would then turn negative instead of giving the fallback. A fraction such as
  // 2.0 matches neither test.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : fallback;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fallback;
}

uint32_t u32_of(const json& o, const char* key) {
  const int64_t v = integer_of(o, key, 0);
  // Without both bounds the cast would wrap: -1 would become 4294967295 and 4294967296 would
  // become 0.
  return v >= 0 && v <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(v) : 0;
}

std::string text_of(const json& o, const char* key, const char* fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The objects of an array member; nothing when it is no array or holds anything else.
std::vector<const json*> objects_of(const json& o, const char* key) {
  std::vector<const json*> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // One stray element empties the whole list: [{}, 3] yields nothing. The pointers lead into o,
    // which must outlive them.
    if (!e.is_object()) return {};
    out.push_back(&e);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> vurn_hex_bytes(std::string_view text) {
  // Malformed text and empty text give the same empty result, so callers cannot tell them apart.
  if (text.empty() || text.size() % 2 != 0) return {};
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<VurnEvent> vurn_event_from_json(std::string_view text) {
  // The false turns off exceptions; bad text comes back as a discarded value.
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  auto type = o.find("type");
  if (type == o.end() || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "videoConfig") return vurn_event::videoConfig{integer_of(o, "width", 0), integer_of(o, "height", 0)};
  if (t == "audioConfig")
    return vurn_event::audioConfig{text_of(o, "codec", "aac"), integer_of(o, "sampleRate", 48000),
                                   integer_of(o, "channels", 2), vurn_hex_bytes(text_of(o, "asc"))};
  if (t == "streamConfig")
    return vurn_event::streamConfig{u32_of(o, "display"), integer_of(o, "width", 0), integer_of(o, "height", 0)};
  if (t == "closed") return vurn_event::closed{};
  if (t == "pendingApproval") return vurn_event::pendingApproval{};
  if (t == "displays") {
    vurn_event::displays d;
    for (const json* e : objects_of(o, "displays"))
      d.list.push_back(VurnDisplay{u32_of(*e, "id"), text_of(*e, "name"), integer_of(*e, "width", 0),
                                   integer_of(*e, "height", 0)});
    d.active = u32_of(o, "active");
    return d;
  }
  if (t == "clipboard") return vurn_event::clipboard{text_of(o, "text")};
  if (t == "kicked") return vurn_event::kicked{text_of(o, "reason")};
  if (t == "qualityOptions") {
    vurn_event::qualityOptions q;
    // An option without a level stays in the list with level 0.
    for (const json* e : objects_of(o, "options"))
      q.options.push_back(VurnQualityOption{integer_of(*e, "level", 0), text_of(*e, "label")});
    return q;
  }
  return std::nullopt;
}

}  // namespace brolvane_bootstrap
