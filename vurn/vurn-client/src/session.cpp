/*
 * Translates between the wire protocol and the client's own types. Incoming agent messages become
 * session events through event_from, network errors become SessionError values, and the functions
 * in send build outgoing client messages. Nothing here does I/O or keeps state; the send functions
 * return a message that the caller still has to pass on.
 */
#include "vurn_client/session.hpp"

#include <fmt/format.h>

#include "vurn_net/auth.hpp"

namespace vurn_client {

using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
namespace cm = vurn_proto::client_msg;

namespace {

// Visitor behind event_from. It takes messages by non-const reference so that strings and vectors
// can be moved out, which leaves the message spent. For a type with its own overload, that one
// wins over the template at the end because a non-template function is preferred on an equal
// match.
struct EventOf {
  std::optional<SessionEvent> operator()(AgentMsg::VideoConfig& m) const {
    return SessionEvent::VideoConfig{m.width, m.height};
  }
  std::optional<SessionEvent> operator()(AgentMsg::AudioConfig& m) const {
    return SessionEvent::AudioConfig{m.codec, m.sample_rate, m.channels, std::move(m.asc)};
  }
  std::optional<SessionEvent> operator()(AgentMsg::StreamConfig& m) const {
    return SessionEvent::StreamConfig{m.display_id, m.width, m.height};
  }
  std::optional<SessionEvent> operator()(AgentMsg::Displays& m) const {
    // The event lists the displays first and the active one second; the initialiser is positional,
    // so the order matters.
    return SessionEvent::Displays{std::move(m.displays), m.active};
  }
  std::optional<SessionEvent> operator()(AgentMsg::Clipboard& m) const {
    return SessionEvent::Clipboard{std::move(m.text)};
  }
  std::optional<SessionEvent> operator()(AgentMsg::Kicked& m) const {
    return SessionEvent::Kicked{std::move(m.reason)};
  }
  std::optional<SessionEvent> operator()(AgentMsg::PendingApproval&) const {
    return SessionEvent::PendingApproval{};
  }
  std::optional<SessionEvent> operator()(AgentMsg::QualityOptions& m) const {
    return SessionEvent::QualityOptions{std::move(m.options)};
  }
  std::optional<SessionEvent> operator()(AgentMsg::Error& m) const { return SessionEvent::Error{std::move(m.message)}; }
  std::optional<SessionEvent> operator()(AgentMsg::Rejected& m) const {
    // Rejected turns into an event for this one code, where the reason becomes the event's text.
    if (m.code != vurn_net::kRejectTextNotTyped) return std::nullopt;
    return SessionEvent::TextNotTyped{std::move(m.reason)};
  }
  // Loupe tiles and pings are handled by the transports; handshake replies after the
  // open (and refusals of other codes) make no event.
  template <class Other>
  std::optional<SessionEvent> operator()(Other&) const {
    // A message type added to AgentMsg without its own overload compiles and lands here, producing
    // no event.
    return std::nullopt;
  }
};

}  // namespace

// Takes the message by value so that the visitor can strip it without touching the caller's copy.
std::optional<SessionEvent> event_from(AgentMsg msg) {
  return std::visit(EventOf{}, msg.value);
}

// Lifts a network-level rejection to SessionError::Rejected. open_server_managed tests for that
// type to decide whether to try another transport, so a rejection left inside Net would set off
// the fallback.
SessionError SessionError::from_net(vurn_net::NetError e) {
  if (auto* r = e.get_if<vurn_net::NetError::Rejected>()) return Rejected{r->code, r->reason};
  return Net{std::move(e)};
}

// The visitor has no catch-all, so a new error alternative fails to compile until it gets a text
// here. A rejection with code 12 and message "full" reads "rejected (12): full".
std::string SessionError::to_string() const {
  struct V {
    std::string operator()(const Pairing& e) const { return "pairing: " + e.error.to_string(); }
    std::string operator()(const Net& e) const { return "net: " + e.error.to_string(); }
    std::string operator()(const Timeout&) const { return "timeout"; }
    std::string operator()(const Rejected& e) const { return fmt::format("rejected ({}): {}", e.code, e.message); }
    std::string operator()(const Runtime& e) const { return "runtime: " + e.text; }
  };
  return std::visit(V{}, value);
}

namespace send {

// These builders rely on the implicit conversion from each concrete message to ClientMsg. The
// arguments are passed on without range checks.
ClientMsg resize(uint32_t width, uint32_t height, float scale) { return cm::Resize{width, height, scale}; }
ClientMsg select_display(uint32_t display_id) { return cm::SelectDisplay{display_id}; }
ClientMsg input(vurn_proto::InputEvent event) { return cm::Input{std::move(event)}; }
ClientMsg clipboard(std::string text) { return cm::Clipboard{std::move(text)}; }
ClientMsg network_stats(uint16_t fps, uint32_t gap_ms) { return cm::NetworkStats{fps, gap_ms}; }
ClientMsg request_keyframe() { return cm::RequestKeyframe{}; }
ClientMsg set_quality(uint8_t level, bool auto_) { return cm::SetQuality{level, auto_}; }
ClientMsg set_loupe(bool on, float region) { return cm::SetLoupe{on, region}; }
ClientMsg subscribe_display(uint32_t display_id) { return cm::SubscribeDisplay{display_id}; }
ClientMsg unsubscribe_display(uint32_t display_id) { return cm::UnsubscribeDisplay{display_id}; }
ClientMsg set_input_display(uint32_t display_id) { return cm::SetInputDisplay{display_id}; }
ClientMsg set_audio(bool on) { return cm::SetAudio{on}; }
ClientMsg set_mic(bool on) { return cm::SetMic{on}; }
// The codec is fixed to AAC-LC; the caller chooses the sample rate, the channels and the asc
// bytes.
ClientMsg mic_config(uint32_t sample_rate, uint8_t channels, std::vector<uint8_t> asc) {
  return cm::MicConfig{vurn_proto::AudioCodec::AacLc, sample_rate, channels, std::move(asc)};
}
ClientMsg mic_frame(uint64_t pts_ms, std::vector<uint8_t> data) {
  return cm::MicFrame{vurn_proto::AudioFrame{pts_ms, std::move(data)}};
}

// 1 is right and 2 is middle. Every other number, including 0 and unexpected ones such as 7, falls
// back to left.
vurn_proto::MouseButton mouse_button_of(uint8_t number) {
  if (number == 1) return vurn_proto::MouseButton::Right;
  if (number == 2) return vurn_proto::MouseButton::Middle;
  return vurn_proto::MouseButton::Left;
}

}  // namespace send

}  // namespace vurn_client
