#pragma once
// What every viewer session shares, whatever its transport: the events it delivers,
// the error its open reports, and the messages its send operations build.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "vurn_net/error.hpp"
#include "vurn_proto/error.hpp"
#include "vurn_proto/messages.hpp"

namespace vurn_client {

namespace session_event {
struct VideoConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoConfig&) const = default;
};
struct AudioConfig {
  vurn_proto::AudioCodec codec = vurn_proto::AudioCodec::AacLc;
  uint32_t sample_rate = 0;
  uint8_t channels = 0;
  std::vector<uint8_t> asc;
  bool operator==(const AudioConfig&) const = default;
};
struct StreamConfig {
  uint32_t display = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const StreamConfig&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct Displays {
  std::vector<vurn_proto::DisplayInfo> displays;
  uint32_t active = 0;
  bool operator==(const Displays&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct Kicked {
  std::string reason;
  bool operator==(const Kicked&) const = default;
};
struct PendingApproval {
  bool operator==(const PendingApproval&) const = default;
};
struct QualityOptions {
  std::vector<vurn_proto::QualityOption> options;
  bool operator==(const QualityOptions&) const = default;
};
// What the host reported going wrong on its side (why its picture does not come); an
// empty message: it is right again.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
// Characters of the viewer's text that the host's desktop could not type (a Rejected
// with kRejectTextNotTyped after the Hello).
struct TextNotTyped {
  std::string text;
  bool operator==(const TextNotTyped&) const = default;
};
}  // namespace session_event

// One event of a session, handed to the caller by value.
struct SessionEvent {
  using VideoConfig = session_event::VideoConfig;
  using AudioConfig = session_event::AudioConfig;
  using StreamConfig = session_event::StreamConfig;
  using Closed = session_event::Closed;
  using Displays = session_event::Displays;
  using Clipboard = session_event::Clipboard;
  using Kicked = session_event::Kicked;
  using PendingApproval = session_event::PendingApproval;
  using QualityOptions = session_event::QualityOptions;
  using Error = session_event::Error;
  using TextNotTyped = session_event::TextNotTyped;
  using Variant = std::variant<VideoConfig, AudioConfig, StreamConfig, Closed, Displays, Clipboard, Kicked,
                               PendingApproval, QualityOptions, Error, TextNotTyped>;

  Variant value;

  SessionEvent() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, SessionEvent>)
  SessionEvent(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  bool operator==(const SessionEvent&) const = default;
};

// The event an agent message turns into, or nothing for the messages that make no
// event (loupe tiles, pings, and the handshake replies after the open).
std::optional<SessionEvent> event_from(vurn_proto::AgentMsg msg);

namespace session_error {
struct Pairing {
  vurn_proto::ProtoError error;
  bool operator==(const Pairing&) const = default;
};
struct Net {
  vurn_net::NetError error;
  bool operator==(const Net&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct Rejected {
  uint16_t code = 0;
  std::string message;
  bool operator==(const Rejected&) const = default;
};
struct Runtime {
  std::string text;
  bool operator==(const Runtime&) const = default;
};
}  // namespace session_error

// Why a session could not be opened.
struct SessionError {
  using Pairing = session_error::Pairing;
  using Net = session_error::Net;
  using Timeout = session_error::Timeout;
  using Rejected = session_error::Rejected;
  using Runtime = session_error::Runtime;
  using Variant = std::variant<Pairing, Net, Timeout, Rejected, Runtime>;

  Variant value;

  SessionError(Pairing v) : value(std::move(v)) {}
  SessionError(Net v) : value(std::move(v)) {}
  SessionError(Timeout v) : value(v) {}
  SessionError(Rejected v) : value(std::move(v)) {}
  SessionError(Runtime v) : value(std::move(v)) {}

  // A refusal becomes Rejected, every other network error Net.
  static SessionError from_net(vurn_net::NetError e);

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // "pairing: {}", "net: {}", "timeout", "rejected ({}): {}", "runtime: {}".
  std::string to_string() const;
  bool operator==(const SessionError&) const = default;
};

// Ends every open in progress in this process (sessions of every kind, share redemptions
// and link resolutions): each returns promptly with SessionError::Runtime "open
// cancelled". Opens started afterwards are not affected. Any thread; for an application
// that is quitting while a viewer still connects.
void cancel_opens_in_progress();
inline constexpr const char* kOpenCancelled = "open cancelled";

// The messages of the send operations, one builder per operation, the arguments in
// the message's field order. Nothing is checked or clamped.
namespace send {
vurn_proto::ClientMsg resize(uint32_t width, uint32_t height, float scale);
vurn_proto::ClientMsg select_display(uint32_t display_id);
vurn_proto::ClientMsg input(vurn_proto::InputEvent event);
vurn_proto::ClientMsg clipboard(std::string text);
vurn_proto::ClientMsg network_stats(uint16_t fps, uint32_t gap_ms);
vurn_proto::ClientMsg request_keyframe();
vurn_proto::ClientMsg set_quality(uint8_t level, bool auto_);
vurn_proto::ClientMsg set_loupe(bool on, float region);
vurn_proto::ClientMsg subscribe_display(uint32_t display_id);
vurn_proto::ClientMsg unsubscribe_display(uint32_t display_id);
vurn_proto::ClientMsg set_input_display(uint32_t display_id);
vurn_proto::ClientMsg set_audio(bool on);
vurn_proto::ClientMsg set_mic(bool on);
// Always announces AAC-LC.
vurn_proto::ClientMsg mic_config(uint32_t sample_rate, uint8_t channels, std::vector<uint8_t> asc);
vurn_proto::ClientMsg mic_frame(uint64_t pts_ms, std::vector<uint8_t> data);
// The button of a viewer's button number: 1 secondary, 2 other, anything else primary.
vurn_proto::MouseButton mouse_button_of(uint8_t number);
}  // namespace send

// The fifteen send operations every session offers, each building its message with the
// builder of the same name and handing it to the session's send(ClientMsg).
template <class Session>
class SendOperations {
 public:
  void send_resize(uint32_t width, uint32_t height, float scale) { self().send(send::resize(width, height, scale)); }
  void send_select_display(uint32_t display_id) { self().send(send::select_display(display_id)); }
  void send_input(vurn_proto::InputEvent event) { self().send(send::input(std::move(event))); }
  void send_clipboard(std::string text) { self().send(send::clipboard(std::move(text))); }
  void send_network_stats(uint16_t fps, uint32_t gap_ms) { self().send(send::network_stats(fps, gap_ms)); }
  void send_request_keyframe() { self().send(send::request_keyframe()); }
  void send_set_quality(uint8_t level, bool auto_) { self().send(send::set_quality(level, auto_)); }
  void send_set_loupe(bool on, float region) { self().send(send::set_loupe(on, region)); }
  void send_subscribe_display(uint32_t display_id) { self().send(send::subscribe_display(display_id)); }
  void send_unsubscribe_display(uint32_t display_id) { self().send(send::unsubscribe_display(display_id)); }
  void send_set_input_display(uint32_t display_id) { self().send(send::set_input_display(display_id)); }
  void send_set_audio(bool on) { self().send(send::set_audio(on)); }
  void send_set_mic(bool on) { self().send(send::set_mic(on)); }
  void send_mic_config(uint32_t sample_rate, uint8_t channels, std::vector<uint8_t> asc) {
    self().send(send::mic_config(sample_rate, channels, std::move(asc)));
  }
  void send_mic_frame(uint64_t pts_ms, std::vector<uint8_t> data) {
    self().send(send::mic_frame(pts_ms, std::move(data)));
  }

 private:
  Session& self() { return static_cast<Session&>(*this); }
};

}  // namespace vurn_client
