#pragma once
// The viewer's pinned QUIC client and its side of the Hello exchange.
//
// Usage from a coroutine (the endpoint runs on the coroutine's executor):
//
//   auto pairing = vurn_proto::Pairing::parse(text);
//   auto conn = co_await vurn_net::VurnClient::connect(*pairing, {token, "name", 1920, 1080, 2.0f, key});
//   if (!conn) ...                       // NetError::Rejected{code, text}, ...
//   co_await vurn_net::write_frame(conn->ctrl_tx, ClientMsg{...});
//   auto msg = co_await vurn_net::read_frame<AgentMsg>(conn->ctrl_rx);
//   auto video = co_await conn->conn.accept_uni();
//
// Nothing here has a time limit of its own; callers put one around it (for instance
// with the `||` of awaitable_operators and a timer, from a coroutine on a strand: the
// resolver and the caller's timer live on the caller's executor).
#include <cstdint>
#include <string>

#include "vurn_net/error.hpp"
#include "vurn_net/quic.hpp"
#include "vurn_proto/pairing.hpp"

namespace vurn_net {

// The Hello values a viewer sends (version 2 and caps 1983 are added).
struct HelloValues {
  std::string token;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  float scale = 1;
  uint64_t session_key = 0;
};

struct PinnedConn {
  Endpoint endpoint;
  Connection conn;
};

// The viewer's connection after a successful handshake.
struct ClientConn {
  Endpoint endpoint;  // keep as long as the connection is used
  Connection conn;
  SendStream ctrl_tx;
  RecvStream ctrl_rx;
  uint16_t version = 0;
  std::string agent;
  uint64_t caps = 0;
};

// Connects to host:port accepting only the certificate whose SHA-256 digest the
// fingerprint (base64url, 43 characters) names; ALPN "brol-vurn/1", server name
// "brol-vurn". The client endpoint is bound to "[::]:0" for an IPv6 literal, else to
// "0.0.0.0:0", with the transport settings `cfg`.
Task<Result<PinnedConn>> connect_pinned(std::string host, uint16_t port, std::string fingerprint,
                                        TransportConfig cfg = transport_config());

// Opens the control stream, sends the Hello and reads the answer: HelloAck gives the
// ClientConn, HelloReject → Handshake(reason), Rejected → Rejected(code, reason).
Task<Result<ClientConn>> client_handshake(Endpoint endpoint, Connection conn, HelloValues hello);

class VurnClient {
 public:
  // A QUIC-relay pairing (room and no kind flag) goes through connect_via_relay.
  static Task<Result<ClientConn>> connect(vurn_proto::Pairing pairing, HelloValues hello);
  static Task<Result<ClientConn>> connect_via_relay(vurn_proto::Pairing pairing, HelloValues hello,
                                                    TransportConfig cfg = transport_config());
};

}  // namespace vurn_net
