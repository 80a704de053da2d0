#pragma once
// The one error type of the WebRTC transport, the signalling room and the stream relay.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace vurn_webrtc {

struct WebrtcError {
  // A failure reported by the WebRTC stack, or a missing local description.
  struct Webrtc {
    std::string text;
    bool operator==(const Webrtc&) const = default;
  };
  // The signalling room or the stream relay.
  struct Signaling {
    std::string text;
    bool operator==(const Signaling&) const = default;
  };
  // Encoding an outgoing message failed.
  struct Encode {
    std::string text;
    bool operator==(const Encode&) const = default;
  };
  // A bounded wait ran out; `what` names what was awaited ("offer", "answer", ...).
  struct Timeout {
    std::string what;
    bool operator==(const Timeout&) const = default;
  };
  // The other end went away before the connection was usable.
  struct PeerClosed {
    bool operator==(const PeerClosed&) const = default;
  };
  // A refusal with a numeric code, for users that report one.
  struct Rejected {
    std::string reason;
    uint16_t code = 0;
    bool operator==(const Rejected&) const = default;
  };
  using Variant = std::variant<Webrtc, Signaling, Encode, Timeout, PeerClosed, Rejected>;

  Variant value;

  WebrtcError(Webrtc v) : value(std::move(v)) {}
  WebrtcError(Signaling v) : value(std::move(v)) {}
  WebrtcError(Encode v) : value(std::move(v)) {}
  WebrtcError(Timeout v) : value(std::move(v)) {}
  WebrtcError(PeerClosed v) : value(v) {}
  WebrtcError(Rejected v) : value(std::move(v)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // "webrtc: {}", "signaling: {}", "encode: {}", "timeout waiting for {}", "peer closed",
  // "rejected: {}".
  std::string to_string() const;

  bool operator==(const WebrtcError&) const = default;
};

template <class T>
using Result = std::expected<T, WebrtcError>;

inline std::unexpected<WebrtcError> signaling_error(std::string text) {
  return std::unexpected(WebrtcError(WebrtcError::Signaling{std::move(text)}));
}
inline std::unexpected<WebrtcError> webrtc_error(std::string text) {
  return std::unexpected(WebrtcError(WebrtcError::Webrtc{std::move(text)}));
}
inline std::unexpected<WebrtcError> timeout_error(std::string what) {
  return std::unexpected(WebrtcError(WebrtcError::Timeout{std::move(what)}));
}
inline std::unexpected<WebrtcError> peer_closed_error() {
  return std::unexpected(WebrtcError(WebrtcError::PeerClosed{}));
}

}  // namespace vurn_webrtc
