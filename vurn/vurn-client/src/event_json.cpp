/*
 * Builds JSON text for session events by hand, with the keys of each object written in
 * alphabetical order. key_sorted picks the builder that matches the event's type, and the builders
 * share append_number for integers and json_str for strings. A new field has to go in at its
 * alphabetical place, because nothing sorts the output afterwards.
 */
#include "vurn_client/event_json.hpp"

#include "vurn_proto/event_json.hpp"

namespace vurn_client::event_json {

using vurn_agent_ffi::json_str;

// Writes the key and value with no comma, so callers place the separators. The key is copied
// unescaped and must need no escaping.
void append_number(std::string& out, std::string_view key, uint64_t v) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
}

std::string displays(const SessionEvent::Displays& e) {
  std::string out = "{";
  append_number(out, "active", e.active);
  out += ",\"displays\":[";
  bool first = true;
  for (const auto& d : e.displays) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_number(out, "height", d.height);
    out += ',';
    append_number(out, "id", d.id);
    out += ",\"name\":";
    out += json_str(d.name);
    out += ',';
    append_number(out, "width", d.width);
    out += '}';
  }
  return out += "],\"type\":\"displays\"}";
}

std::string clipboard(const SessionEvent::Clipboard& e) {
  return "{\"text\":" + json_str(e.text) + ",\"type\":\"clipboard\"}";
}

std::string kicked(const SessionEvent::Kicked& e) { return "{\"reason\":" + json_str(e.reason) + ",\"type\":\"kicked\"}"; }

std::string error(const SessionEvent::Error& e) { return "{\"message\":" + json_str(e.message) + ",\"type\":\"error\"}"; }

std::string text_not_typed(const SessionEvent::TextNotTyped& e) {
  return "{\"text\":" + json_str(e.text) + ",\"type\":\"textNotTyped\"}";
}

// One option labelled High at level 2 gives
// {"options":[{"label":"High","level":2}],"type":"qualityOptions"}; an empty list gives
// "options":[].
std::string quality_options(const SessionEvent::QualityOptions& e) {
  std::string out = "{\"options\":[";
  bool first = true;
  for (const auto& o : e.options) {
    if (!first) out += ',';
    first = false;
    out += "{\"label\":" + json_str(o.label) + ',';
    append_number(out, "level", o.level);
    out += '}';
  }
  return out += "],\"type\":\"qualityOptions\"}";
}

// Event types not tested here, such as VideoConfig, give nullopt rather than an empty object.
std::optional<std::string> key_sorted(const SessionEvent& event) {
  if (auto* e = event.get_if<SessionEvent::Displays>()) return displays(*e);
  if (auto* e = event.get_if<SessionEvent::Clipboard>()) return clipboard(*e);
  if (auto* e = event.get_if<SessionEvent::Kicked>()) return kicked(*e);
  if (auto* e = event.get_if<SessionEvent::Error>()) return error(*e);
  if (auto* e = event.get_if<SessionEvent::TextNotTyped>()) return text_not_typed(*e);
  if (auto* e = event.get_if<SessionEvent::QualityOptions>()) return quality_options(*e);
  return std::nullopt;
}

}  // namespace vurn_client::event_json
