#pragma once
// Viewers that reached the host over WebRTC or a WebSocket stream relay: the transport
// of one such viewer and the session that admits and serves it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "session.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_webrtc/webrtc.hpp"
#include "vurn_webrtc/ws_relay.hpp"

namespace vurn_agent_ffi {

// One relayed viewer's transport: a WebRTC peer connection or a stream-relay connection.
class RelayDataAgent {
 public:
  explicit RelayDataAgent(vurn_webrtc::WebrtcAgent a) : t_(std::move(a)) {}
  explicit RelayDataAgent(vurn_webrtc::WebsocketAgent a) : t_(std::move(a)) {}

  // "webrtc" or "ws", the tag of the session's diagnostic lines.
  const char* label() const { return t_.index() == 0 ? "webrtc" : "ws"; }
  boost::asio::awaitable<vurn_webrtc::Result<void>> send_agent_msg(const vurn_proto::AgentMsg& msg);
  boost::asio::awaitable<vurn_webrtc::Result<void>> send_frame(const vurn_proto::VideoFrame& frame);
  boost::asio::awaitable<vurn_webrtc::Result<void>> send_audio_frame(const vurn_proto::AudioFrame& frame);
  boost::asio::awaitable<std::optional<vurn_proto::ClientMsg>> recv_client_msg();
  // WebRTC: closes the peer connection. Stream relay: queues the farewell.
  boost::asio::awaitable<void> close();
  // Completes when the transport has ended (the stream relay is checked every 200 ms).
  boost::asio::awaitable<void> closed();

 private:
  std::variant<vurn_webrtc::WebrtcAgent, vurn_webrtc::WebsocketAgent> t_;
};

// What the relay data sessions of one agent share besides AgentShared.
struct RelayContext {
  std::string token;  // the connection token viewers present
  std::string room;   // the host's room (its certificate fingerprint)
  std::shared_ptr<vurn_net::AuthThrottle> throttle;
  std::optional<vurn_net::GuestPolicy> guest;
};

// How long a relayed viewer may take to send its Hello. A guest on the stream relay
// first sends a Hello sealed with its ticket, which the host cannot open, and says Hello
// in plain frames only when that attempt has run out (half of its open limit: 15 s for
// the application's 30 s). The wait must outlast that, or the host leaves the room just
// before the plain Hello and the guest never gets in.
inline constexpr std::chrono::seconds kRelayHelloWait{30};

// Admits the viewer's Hello and serves it to its end on `strand` (see serve_admitted);
// a viewer that is refused or never says Hello ends without an event.
boost::asio::awaitable<void> serve_one_relay_data(std::shared_ptr<AgentShared> agent, RelayDataAgent transport,
                                                  RelayContext ctx,
                                                  boost::asio::strand<boost::asio::any_io_executor> strand);

}  // namespace vurn_agent_ffi
