#include "viewer_json.hpp"

#include "vurn_client/event_json.hpp"

namespace vurn_agent_ffi::viewer {

namespace {

namespace ev = vurn_client::session_event;
using vurn_client::event_json::append_number;

// The fixed templates of this interface ("type" first); the key-sorted objects are the
// client library's.
struct Writer {
  std::string operator()(const ev::VideoConfig& e) const { return video_config(e.width, e.height); }
  std::string operator()(const ev::StreamConfig& e) const { return video_config(e.width, e.height); }
  std::string operator()(const ev::AudioConfig& e) const {
    std::string out = "{\"type\":\"audioConfig\",";
    append_number(out, "sampleRate", e.sample_rate);
    out += ',';
    append_number(out, "channels", e.channels);
    return out += '}';
  }
  std::string operator()(const ev::Closed&) const { return "{\"type\":\"closed\"}"; }
  std::string operator()(const ev::PendingApproval&) const { return "{\"type\":\"pendingApproval\"}"; }
  std::string operator()(const ev::Displays& e) const { return vurn_client::event_json::displays(e); }
  std::string operator()(const ev::Clipboard& e) const { return vurn_client::event_json::clipboard(e); }
  std::string operator()(const ev::Kicked& e) const { return vurn_client::event_json::kicked(e); }
  std::string operator()(const ev::QualityOptions& e) const { return vurn_client::event_json::quality_options(e); }

  static std::string video_config(uint32_t width, uint32_t height) {
    std::string out = "{\"type\":\"videoConfig\",";
    append_number(out, "width", width);
    out += ',';
    append_number(out, "height", height);
    return out += '}';
  }
};

}  // namespace

std::string event_json(const vurn_client::SessionEvent& event) { return std::visit(Writer{}, event.value); }

}  // namespace vurn_agent_ffi::viewer
