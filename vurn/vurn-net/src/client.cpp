/*
 * Connects a viewer to a host, directly or through a QUIC relay. Both ways start with a connection
 * whose server certificate must match the pairing's fingerprint. Through a relay, the room is
 * joined on a first stream and the host is then greeted over the same connection. The Hello
 * exchange comes last, and its stream becomes the control stream of the session.
 */
#include "vurn_net/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "debug_form.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_net/server.hpp"

namespace asio = boost::asio;

namespace vurn_net {

using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::RelayMsg;

Task<Result<PinnedConn>> connect_pinned(std::string host, uint16_t port, std::string fingerprint,
                                        TransportConfig cfg) {
  // Decoded first, so a malformed fingerprint fails before a socket is opened or a name looked up.
  auto verifier = FingerprintVerifier::create(fingerprint);
  if (!verifier) co_return std::unexpected(verifier.error());
  // The fingerprint alone identifies the server, so the server name is a constant whatever host is
  // dialled.
  ClientTlsConfig tls{*verifier, kAlpn, kServerName};

  // A colon can only come from an IPv6 literal, so host names are resolved to IPv4 only. The same
  // flag picks the local wildcard address, which keeps both ends in one address family.
  bool v6 = host.find(':') != std::string::npos;
  auto ex = co_await asio::this_coro::executor;
  auto ep = Endpoint::client(ex, *SocketAddr::parse(v6 ? "[::]:0" : "0.0.0.0:0"), cfg);
  if (!ep) co_return std::unexpected(ep.error());

  asio::ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), host,
                                                        std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      (!ec && results.empty()))
    co_return std::unexpected(NetError::quic(fmt::format("cannot resolve {}", host)));
  if (ec) co_return std::unexpected(NetError::Io{std::error_code(ec.value(), std::generic_category())});
  // Only the first resolved address is tried.
  auto addr = results.begin()->endpoint();
  SocketAddr remote;
  remote.port = addr.port();
  if (addr.address().is_v6()) {
    remote.ip.v6 = true;
    auto b = addr.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), remote.ip.bytes.begin());
  } else {
    auto b = addr.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), remote.ip.bytes.begin());
  }
  auto conn = co_await ep->connect(remote, tls);
  if (!conn) co_return std::unexpected(conn.error());
  PinnedConn out{std::move(*ep), std::move(*conn)};
  co_return out;
}

Task<Result<ClientConn>> client_handshake(Endpoint endpoint, Connection conn, HelloValues hello) {
  // A QUIC peer learns of a new stream when something arrives on it, so the viewer has to speak
  // first.
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(bi.error());
  ClientMsg msg{ClientMsg::Hello{kProtocolVersion, hello.token, hello.name, hello.width, hello.height, hello.scale,
                                 hello.session_key, kViewerCaps}};
  if (auto w = co_await write_frame(bi->send, msg); !w) co_return std::unexpected(w.error());
  auto reply = co_await read_frame<AgentMsg>(bi->recv);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* ack = reply->get_if<AgentMsg::HelloAck>()) {
    ClientConn out;
    // Success hands the endpoint, connection and both stream halves to the caller. On the error
    // returns they are dropped instead, which closes the connection once no other handle to it is
    // left.
    out.endpoint = std::move(endpoint);
    out.conn = std::move(conn);
    out.ctrl_tx = std::move(bi->send);
    out.ctrl_rx = std::move(bi->recv);
    out.version = ack->version;
    out.agent = ack->agent;
    out.caps = ack->caps;
    co_return out;
  }
  if (auto* rej = reply->get_if<AgentMsg::HelloReject>()) co_return std::unexpected(NetError::handshake(rej->reason));
  // Rejected keeps its numeric code for the caller, while HelloReject carries only its reason into
  // the error.
  if (auto* rej = reply->get_if<AgentMsg::Rejected>()) co_return std::unexpected(NetError::Rejected{rej->code, rej->reason});
  co_return std::unexpected(NetError::handshake("unexpected reply: " + detail::debug_form(*reply)));
}

Task<Result<ClientConn>> VurnClient::connect(vurn_proto::Pairing pairing, HelloValues hello) {
  // A room alone is not enough for the relay path: a pairing that also has the cloudflare,
  // websocket or unified mark is dialled directly at its host and port.
  if (pairing.room && !pairing.cloudflare && !pairing.websocket && !pairing.unified)
    co_return co_await connect_via_relay(std::move(pairing), std::move(hello));
  auto pinned = co_await connect_pinned(pairing.host, pairing.port, pairing.fingerprint);
  if (!pinned) co_return std::unexpected(pinned.error());
  co_return co_await client_handshake(std::move(pinned->endpoint), std::move(pinned->conn), std::move(hello));
}

Task<Result<ClientConn>> VurnClient::connect_via_relay(vurn_proto::Pairing pairing, HelloValues hello,
                                                       TransportConfig cfg) {
  // Checked here as well as in connect, since this can be called on its own and the room is
  // dereferenced below.
  if (!pairing.room) co_return std::unexpected(NetError::handshake("pairing is not a relay pairing"));
  // Here the host, port and fingerprint of the pairing are those of the relay, which is the server
  // this connection checks.
  auto pinned = co_await connect_pinned(pairing.host, pairing.port, pairing.fingerprint, std::move(cfg));
  if (!pinned) co_return std::unexpected(pinned.error());
  auto join = co_await pinned->conn.open_bi();
  if (!join) co_return std::unexpected(join.error());
  auto msg_1 = RelayMsg{RelayMsg::Join{*pairing.room}};
  if (auto w = co_await write_frame(join->send, msg_1); !w)
    co_return std::unexpected(w.error());
  auto reply = co_await read_frame<RelayMsg>(join->recv);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto* e = reply->get_if<RelayMsg::Error>()) co_return std::unexpected(NetError::handshake(e->message));
  // The Hello must wait for JoinedOk; any other reply ends the attempt before the token is sent.
  if (!reply->is<RelayMsg::JoinedOk>())
    co_return std::unexpected(NetError::handshake("unexpected relay reply: " + detail::debug_form(*reply)));
  // The join stream is released once the handshake has ended.
  auto res = co_await client_handshake(std::move(pinned->endpoint), std::move(pinned->conn), std::move(hello));
  co_return res;
}

}  // namespace vurn_net
