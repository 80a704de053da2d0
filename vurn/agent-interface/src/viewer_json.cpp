#include "viewer_json.hpp"

#include <string_view>

#include "vurn_proto/event_json.hpp"

namespace vurn_agent_ffi::viewer {

namespace {

namespace ev = vurn_client::session_event;

void number(std::string& out, std::string_view key, uint64_t v) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
}

// The fixed templates ("type" first) and the key-sorted objects ("type" last) of the
// events the viewer reports.
struct Writer {
  std::string operator()(const ev::VideoConfig& e) const { return video_config(e.width, e.height); }
  std::string operator()(const ev::StreamConfig& e) const { return video_config(e.width, e.height); }
  std::string operator()(const ev::AudioConfig& e) const {
    std::string out = "{\"type\":\"audioConfig\",";
    number(out, "sampleRate", e.sample_rate);
    out += ',';
    number(out, "channels", e.channels);
    return out += '}';
  }
  std::string operator()(const ev::Closed&) const { return "{\"type\":\"closed\"}"; }
  std::string operator()(const ev::PendingApproval&) const { return "{\"type\":\"pendingApproval\"}"; }
  std::string operator()(const ev::Displays& e) const {
    std::string out = "{";
    number(out, "active", e.active);
    out += ",\"displays\":[";
    bool first = true;
    for (const auto& d : e.displays) {
      if (!first) out += ',';
      first = false;
      out += '{';
      number(out, "height", d.height);
      out += ',';
      number(out, "id", d.id);
      out += ",\"name\":";
      out += json_str(d.name);
      out += ',';
      number(out, "width", d.width);
      out += '}';
    }
    return out += "],\"type\":\"displays\"}";
  }
  std::string operator()(const ev::Clipboard& e) const {
    return "{\"text\":" + json_str(e.text) + ",\"type\":\"clipboard\"}";
  }
  std::string operator()(const ev::Kicked& e) const {
    return "{\"reason\":" + json_str(e.reason) + ",\"type\":\"kicked\"}";
  }
  std::string operator()(const ev::QualityOptions& e) const {
    std::string out = "{\"options\":[";
    bool first = true;
    for (const auto& o : e.options) {
      if (!first) out += ',';
      first = false;
      out += "{\"label\":" + json_str(o.label) + ',';
      number(out, "level", o.level);
      out += '}';
    }
    return out += "],\"type\":\"qualityOptions\"}";
  }

  static std::string video_config(uint32_t width, uint32_t height) {
    std::string out = "{\"type\":\"videoConfig\",";
    number(out, "width", width);
    out += ',';
    number(out, "height", height);
    return out += '}';
  }
};

}  // namespace

std::string event_json(const vurn_client::SessionEvent& event) { return std::visit(Writer{}, event.value); }

}  // namespace vurn_agent_ffi::viewer
