#pragma once
// The viewer's sessions over the two cloud transports, with the operations of every
// viewer session (see client_session.hpp):
//
// - WebrtcSession: WebRTC data channels set up through the cloud signalling room, with
//   ICE servers fetched from the cloud API with the account's token.
// - WebsocketSession: the cloud WebSocket stream relay, sealed end to end when the
//   session's token allows it.
//
// Each owns a runtime of two worker threads; every operation is a blocking call from an
// ordinary thread (never from a task of an Asio runtime). Polls of different kinds may
// run at the same time on different threads; two polls of one kind take turns.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vurn_client/session.hpp"
#include "vurn_proto/messages.hpp"
#include "vurn_webrtc/error.hpp"

namespace vurn_client::webrtc_session {

// Over both cloud transports the agent pings every 2 s: a session that has heard nothing
// of it for three of those counts as closed (the agent, or the way to it, has gone). A
// lost ping or a late one does not end it.
inline constexpr std::chrono::seconds kAgentSilenceLimit{6};

// Timeout (whatever was awaited) -> Timeout; Rejected -> Rejected with its code and
// reason; every other kind -> Runtime with the error's text.
SessionError session_error_from(const vurn_webrtc::WebrtcError& e);

class WebrtcSession : public SendOperations<WebrtcSession> {
 public:
  // Fetches the ICE servers and joins the room (both together within
  // max(timeout_secs, 1) s), then connects, sends the Hello (token, name, size, scale,
  // session key, capability bits 1983) and waits for the HelloAck, within timeout_secs.
  static std::expected<std::unique_ptr<WebrtcSession>, SessionError> open(
      std::string_view room, std::string_view token, std::string client_name, uint32_t width, uint32_t height,
      float scale, std::string_view cloud_base, std::string_view cloud_token, uint64_t timeout_secs,
      uint64_t session_key);

  ~WebrtcSession();
  WebrtcSession(const WebrtcSession&) = delete;
  WebrtcSession& operator=(const WebrtcSession&) = delete;

  // The next event within timeout_ms. A message that makes no event gives none at once;
  // an ended message queue, or the agent silent for kAgentSilenceLimit, gives Closed
  // (every time); Kicked closes the session.
  std::optional<SessionEvent> poll_event(uint64_t timeout_ms);
  std::optional<vurn_proto::VideoFrame> poll_frame(uint64_t timeout_ms);
  std::optional<vurn_proto::AudioFrame> poll_audio(uint64_t timeout_ms);
  std::optional<std::vector<uint8_t>> poll_loupe(uint64_t timeout_ms);

  // Queues the message for the "control" channel; dropped once the connection is closed.
  void send(vurn_proto::ClientMsg msg);

  bool is_closed() const noexcept;
  // Closes the peer connection (first call only) and waits for it.
  void close();
  uint64_t agent_caps() const noexcept;

  struct Impl;

 private:
  explicit WebrtcSession(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class WebsocketSession : public SendOperations<WebsocketSession> {
 public:
  // Connects to the relay (relay_base with "Authorization: Bearer <relay_auth_token>"),
  // sends the Hello and waits for the HelloAck, all within timeout_secs. The first
  // attempt seals its frames with `token` and has max(timeout_secs / 2, 3) s. Only when
  // that attempt could not seal (empty room or token) or the token is a guest ticket does
  // a failure other than a refusal lead to a second, plain attempt; otherwise the first
  // attempt's failure is the open's.
  static std::expected<std::unique_ptr<WebsocketSession>, SessionError> open(
      std::string_view room, std::string_view token, std::string client_name, uint32_t width, uint32_t height,
      float scale, std::string_view relay_base, std::string_view relay_auth_token, uint64_t timeout_secs,
      uint64_t session_key);

  ~WebsocketSession();
  WebsocketSession(const WebsocketSession&) = delete;
  WebsocketSession& operator=(const WebsocketSession&) = delete;

  std::optional<SessionEvent> poll_event(uint64_t timeout_ms);
  std::optional<vurn_proto::VideoFrame> poll_frame(uint64_t timeout_ms);
  std::optional<vurn_proto::AudioFrame> poll_audio(uint64_t timeout_ms);
  std::optional<std::vector<uint8_t>> poll_loupe(uint64_t timeout_ms);

  // Queues the message for the relay writer; dropped once the writer has ended.
  void send(vurn_proto::ClientMsg msg);

  bool is_closed() const noexcept;
  // Queues the farewell for the writer (first call only) and returns.
  void close();
  uint64_t agent_caps() const noexcept;
  // Whether the session's frames are sealed.
  bool sealed() const noexcept;

  struct Impl;

 private:
  explicit WebsocketSession(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_client::webrtc_session
