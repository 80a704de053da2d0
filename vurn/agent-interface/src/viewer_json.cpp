/*
 * Turns one session event into JSON text. The client library's key-sorted writer is asked first,
 * and only when it has no text for the event does Writer fill in a fixed template chosen by the
 * event's kind. VideoConfig and StreamConfig share one template, so both reach the reader as
 * videoConfig.
 */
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
  // std::visit needs an overload for every kind, and this one takes those without their own. A new
  // kind that key_sorted does not write needs an overload above, or its text comes out empty.
  template <class KeySorted>
  std::string operator()(const KeySorted&) const {
    return {};  // written by the client library
  }

  static std::string video_config(uint32_t width, uint32_t height) {
    std::string out = "{\"type\":\"videoConfig\",";
    append_number(out, "width", width);
    out += ',';
    append_number(out, "height", height);
    return out += '}';
  }
};

}  // namespace

std::string event_json(const vurn_client::SessionEvent& event) {
  if (auto text = vurn_client::event_json::key_sorted(event)) return std::move(*text);
  return std::visit(Writer{}, event.value);
}

}  // namespace vurn_agent_ffi::viewer
