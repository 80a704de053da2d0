#pragma once
// One viewer session of any of the three kinds behind one type, and the open of a
// server-managed connection (a room and a ticket, no host address), shared by the C
// interfaces of the viewer.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vurn_client/client_session.hpp"
#include "vurn_client/invite.hpp"
#include "vurn_client/session.hpp"
#include "vurn_client/webrtc_session.hpp"

namespace vurn_client {

enum class SessionKind { Quic, Webrtc, Websocket };

class ViewerSession : public SendOperations<ViewerSession> {
  // Calls f with the session held (defined first: its return type is deduced).
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(*s); }, s_);
  }

 public:
  explicit ViewerSession(std::unique_ptr<ClientSession> s) : s_(std::move(s)) {}
  explicit ViewerSession(std::unique_ptr<webrtc_session::WebrtcSession> s) : s_(std::move(s)) {}
  explicit ViewerSession(std::unique_ptr<webrtc_session::WebsocketSession> s) : s_(std::move(s)) {}

  SessionKind kind() const noexcept { return static_cast<SessionKind>(s_.index()); }

  std::optional<SessionEvent> poll_event(uint64_t timeout_ms) {
    return visit([&](auto& s) { return s.poll_event(timeout_ms); });
  }
  std::optional<vurn_proto::VideoFrame> poll_frame(uint64_t timeout_ms) {
    return visit([&](auto& s) { return s.poll_frame(timeout_ms); });
  }
  std::optional<vurn_proto::AudioFrame> poll_audio(uint64_t timeout_ms) {
    return visit([&](auto& s) { return s.poll_audio(timeout_ms); });
  }
  std::optional<std::vector<uint8_t>> poll_loupe(uint64_t timeout_ms) {
    return visit([&](auto& s) { return s.poll_loupe(timeout_ms); });
  }
  void send(vurn_proto::ClientMsg msg) {
    visit([&](auto& s) { s.send(std::move(msg)); });
  }
  bool is_closed() const noexcept {
    return std::visit([](const auto& s) { return s->is_closed(); }, s_);
  }
  void close() {
    visit([](auto& s) { s.close(); });
  }
  uint64_t agent_caps() const noexcept {
    return std::visit([](const auto& s) { return s->agent_caps(); }, s_);
  }

 private:
  // In the order of SessionKind.
  std::variant<std::unique_ptr<ClientSession>, std::unique_ptr<webrtc_session::WebrtcSession>,
               std::unique_ptr<webrtc_session::WebsocketSession>>
      s_;
};

// How a server-managed connection reaches the host.
enum class ServerManagedTransport { Webrtc, Websocket, WebrtcThenWebsocket };

struct ServerManagedArgs {
  std::string room;
  std::string token;  // sent in the Hello (and the stream relay's sealing secret)
  std::string client_name;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 1;
  std::string cloud_base;   // WebRTC: the cloud API; WebSocket: the stream relay's base
  std::string cloud_token;  // the bearer token for that base
  uint64_t timeout_secs = 0;
  uint64_t session_key = 0;
};

// Opens the session of that transport. WebRTC then WebSocket opens the stream relay
// session with the same arguments when the WebRTC one fails other than by a refusal; a
// refusal through the stream relay is returned as it is; when both fail otherwise:
// Runtime "server-managed connect failed: WebRTC/TURN: <e1>; TCP fallback: <e2>".
std::expected<std::unique_ptr<ViewerSession>, SessionError> open_server_managed(ServerManagedTransport transport,
                                                                                const ServerManagedArgs& args);

// What an open through the cloud takes besides the room or link: the caller's values.
struct CloudOpenArgs {
  std::string client_name;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 1;
  uint64_t timeout_secs = 0;
  uint64_t session_key = 0;
  std::optional<std::string> cloud_api_base;
  std::optional<std::string> auth_token;
  std::optional<std::string> connection_key;  // stands in for an empty ticket
};

// Why an open through the cloud started no session: a value the caller lacks, or a link
// that could not be resolved (the C interfaces report these with code 3 and the text as
// it stands), or the session's own error.
struct OpenRefusal {
  std::string text;
  bool operator==(const OpenRefusal&) const = default;
};
using CloudOpenError = std::variant<OpenRefusal, SessionError>;
using CloudOpened = std::expected<std::unique_ptr<ViewerSession>, CloudOpenError>;

// A room and a ticket reached through the cloud with the account's values: both present
// (else `unsigned_text`), an empty ticket replaced by the connection key (else "this
// pairing needs a connection key").
CloudOpened open_in_room(std::string room, const std::string& token, ServerManagedTransport transport,
                         const CloudOpenArgs& args,
                         std::string_view unsigned_text = "cloud relay pairing requires a signed-in cloud account");

// The session an invite of a link or share link names: transport "websocket" opens the
// stream relay that webrtc_session::relay_for_invite picks (failing with its texts), any
// other WebRTC and then the cloud's stream relay (open_in_room).
CloudOpened open_invite(const webrtc_session::ServerManagedInvite& invite, const CloudOpenArgs& args);

// A "tessiklink://" link: resolved with the account's values (the base is required: "vurn
// link requires a signed-in cloud account"; an absent token is sent as empty; every
// failure of the resolution is a refusal with its text), then open_invite.
CloudOpened open_vurn_link(std::string_view link, const CloudOpenArgs& args);

}  // namespace vurn_client
