#include "vurn_client/viewer_session.hpp"

namespace vurn_client {

namespace {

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
      break;
  }
  auto webrtc = open_as<WebrtcSession>(args);
  if (webrtc || webrtc.error().is<SessionError::Rejected>()) return webrtc;
  auto relay = open_as<WebsocketSession>(args);
  if (relay) return relay;
  return std::unexpected(SessionError::Runtime{"server-managed connect failed: WebRTC/TURN: " +
                                               webrtc.error().to_string() +
                                               "; TCP fallback: " + relay.error().to_string()});
}

}  // namespace vurn_client
