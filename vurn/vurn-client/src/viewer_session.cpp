/*
 * Opens viewer sessions through a server-managed room, over WebRTC, over a websocket relay, or
 * over the first and then the second. open_vurn_link resolves a link to an invite, open_invite
 * picks the transport and credentials, and open_server_managed makes the connection. Missing
 * prerequisites and failed link resolution come back as an OpenRefusal with text, while failures
 * of the session open itself keep their SessionError.
 */
#include "vurn_client/viewer_session.hpp"

#include "vurn_client/links.hpp"

namespace vurn_client {

namespace {

// Both session types must offer open with this same parameter list. The opened session is moved
// into a heap-allocated ViewerSession owned by the caller.
template <class Session>
std::expected<std::unique_ptr<ViewerSession>, SessionError> open_as(const ServerManagedArgs& a) {
  auto s = Session::open(a.room, a.token, a.client_name, a.width, a.height, a.scale, a.cloud_base, a.cloud_token,
                         a.timeout_secs, a.session_key);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::make_unique<ViewerSession>(std::move(*s));
}

}  // namespace

std::expected<std::unique_ptr<ViewerSession>, SessionError> open_server_managed(ServerManagedTransport transport,
                                                                                const ServerManagedArgs& args) {
  using webrtc_session::WebrtcSession;
  using webrtc_session::WebsocketSession;
  switch (transport) {
    case ServerManagedTransport::Webrtc:
      return open_as<WebrtcSession>(args);
    case ServerManagedTransport::Websocket:
      return open_as<WebsocketSession>(args);
    case ServerManagedTransport::WebrtcThenWebsocket:
      // Leaves the switch to try both transports in turn below.
      break;
  }
  auto webrtc = open_as<WebrtcSession>(args);
  // A rejection is the host's decision, so it is returned at once. After other errors the relay
  // gets its own attempt with the same timeout_secs, so the whole call can last longer than that
  // value.
  if (webrtc || webrtc.error().is<SessionError::Rejected>()) return webrtc;
  auto relay = open_as<WebsocketSession>(args);
  // The host's refusal through the relay is its answer, as it is through WebRTC.
  if (relay || relay.error().is<SessionError::Rejected>()) return relay;
  // Neither transport gave a session or a rejection, so both texts are joined and the separate
  // error types are lost.
  return std::unexpected(SessionError::Runtime{"server-managed connect failed: WebRTC/TURN: " +
                                               webrtc.error().to_string() +
                                               "; TCP fallback: " + relay.error().to_string()});
}

namespace {

// The initialiser is positional and has several strings side by side. Swapping room with token, or
// base with bearer, would still compile.
ServerManagedArgs room_args(const CloudOpenArgs& a, std::string room, std::string token, std::string base,
                            std::string bearer) {
  return ServerManagedArgs{std::move(room), std::move(token), a.client_name,     a.width,        a.height,
                           a.scale,         std::move(base),  std::move(bearer), a.timeout_secs, a.session_key};
}

CloudOpened opened(std::expected<std::unique_ptr<ViewerSession>, SessionError> session) {
  if (!session) return std::unexpected(CloudOpenError(std::move(session.error())));
  return std::move(*session);
}

CloudOpened refused(std::string text) { return std::unexpected(CloudOpenError(OpenRefusal{std::move(text)})); }

}  // namespace

// Needs both the cloud base and the account token, and otherwise refuses with the caller's
// unsigned_text. An empty room token is replaced by the connection key.
CloudOpened open_in_room(std::string room, const std::string& token, ServerManagedTransport transport,
                         const CloudOpenArgs& a, std::string_view unsigned_text) {
  if (!a.cloud_api_base || !a.auth_token) return refused(std::string(unsigned_text));
  // Guards the dereference of connection_key below.
  if (token.empty() && !a.connection_key) return refused("this pairing needs a connection key");
  return opened(open_server_managed(
      transport, room_args(a, std::move(room), token.empty() ? *a.connection_key : token, *a.cloud_api_base,
                           *a.auth_token)));
}

CloudOpened open_invite(const webrtc_session::ServerManagedInvite& invite, const CloudOpenArgs& a) {
  // Anything but exactly "websocket", including an absent transport, takes the route that tries
  // WebRTC first.
  if (invite.transport != "websocket")
    return open_in_room(invite.room, invite.token, ServerManagedTransport::WebrtcThenWebsocket, a);
  if (invite.token.empty() && !a.connection_key) return refused("this pairing needs a connection key");
  // This path does not demand a signed-in account up front: an invite with its own relay base and
  // relay token is enough.
  auto relay = webrtc_session::relay_for_invite(invite, a.cloud_api_base, a.auth_token);
  if (!relay) return refused(std::move(relay.error()));
  return opened(open_server_managed(
      ServerManagedTransport::Websocket,
      room_args(a, invite.room, invite.token.empty() ? *a.connection_key : invite.token, std::move(relay->base),
                std::move(relay->token))));
}

CloudOpened open_vurn_link(std::string_view link, const CloudOpenArgs& a) {
  if (!a.cloud_api_base || a.cloud_api_base->empty()) return refused("vurn link requires a signed-in cloud account");
  // A missing account token is passed as an empty string, which sends the request without a
  // bearer. Only the cloud base is required at this stage.
  auto invite = webrtc_session::resolve_vurn_link(link, *a.cloud_api_base, a.auth_token.value_or(""), a.timeout_secs);
  // The error is flattened to its text, so a timeout here reaches the caller as a refusal reading
  // "timeout".
  if (!invite) return refused(invite.error().to_string());
  return open_invite(*invite, a);
}

}  // namespace vurn_client
