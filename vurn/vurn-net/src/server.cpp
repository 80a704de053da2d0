/*
 * Admits viewers over QUIC and hands the authenticated ones to the caller. bind() loads the
 * identity and opens the endpoint, and the first accept() starts drive(), which spawns one admit()
 * for each incoming connection. admit() checks the peer address, runs handshake() against a timer
 * and puts the result on the ready channel, where accept() picks it up. serve_one_via_relay() runs
 * the same handshake on a connection it opens to a relay itself. Settings may change while
 * handshakes run, so these copy what they need under the mutex and release it before they wait.
 */
#include "vurn_net/server.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brolvane/common/log.hpp"
#include "debug_form.hpp"
#include "vurn_net/client.hpp"

namespace asio = boost::asio;
namespace logx = brolvane::common::log;
using namespace boost::asio::experimental::awaitable_operators;

namespace vurn_net {

using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::RelayMsg;

Task<Result<AudioTx>> open_audio(Connection& conn) {
  auto s = co_await conn.open_uni();
  if (!s) co_return std::unexpected(s.error());
  co_return AudioTx(std::move(*s));
}

// Callable only on an rvalue, since it empties the object. The relay endpoint travels with the
// connection that runs on it, and hello is reset so that the spent object keeps no session key or
// authentication result.
AgentConn::Parts AgentConn::split() && {
  Parts p{std::move(tx), std::move(rx), std::move(conn), std::move(relay_endpoint)};
  hello = ClientHello{};
  return p;
}

// Held by shared_ptr because drive() and admit() run detached and may outlast the VurnServer that
// started them; each keeps its own reference.
struct VurnServer::Impl : std::enable_shared_from_this<VurnServer::Impl> {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<AgentConn>)>;

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  AgentIdentity identity;
  Endpoint endpoint;
  uint16_t port = 0;
  std::shared_ptr<AuthThrottle> throttle = std::make_shared<AuthThrottle>();
  Channel ready;
  std::chrono::milliseconds handshake_timeout{10'000};

  // Guards the settings below and driver_started. Don't hold it across a co_await.
  mutable std::mutex mu;
  std::string token;
  std::vector<AllowEntry> allowlist;
  bool allow_nobody = false;
  std::optional<GuestPolicy> guest;
  SessionGate session_gate;
  bool separate_key = false;
  bool driver_started = false;

  // The channel buffers up to 16 admitted viewers; after that the send in admit() waits until
  // accept() takes one.
  Impl(asio::any_io_executor e) : ex(e), strand(asio::make_strand(e)), ready(e, 16) {}

  // With a separate key the pairing data carries an empty token, while token() and the handshake
  // go on using the real one.
  std::string pairing_token() const {
    std::lock_guard lk(mu);
    return separate_key ? std::string() : token;
  }

  Task<void> drive();
  Task<void> admit(Connection conn);
};

VurnServer& VurnServer::operator=(VurnServer&& o) noexcept {
  if (this != &o) {
    // Dropping the pointer would not stop the old server, because its running coroutines hold
    // references of their own. It has to be closed first.
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

VurnServer::~VurnServer() { close(); }

// Blocks the calling thread while it retries: five attempts with four pauses of 250 ms, so up to
// about one second of sleep.
Result<VurnServer> VurnServer::bind(asio::any_io_executor ex, const SocketAddr& listen,
                                    const std::filesystem::path& data_dir) {
  auto id = AgentIdentity::load_or_create(data_dir);
  if (!id) return std::unexpected(id.error());
  auto impl = std::make_shared<Impl>(ex);
  impl->identity = std::move(*id);
  ServerTlsConfig tls{impl->identity.cert_der, impl->identity.key_der, kAlpn};
  Result<Endpoint> ep = std::unexpected(NetError::quic("not bound"));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ep = Endpoint::server(ex, listen, tls);
    if (ep) break;
    auto* io = ep.error().get_if<NetError::Io>();
    // Only an address still in use is worth another try. Any other error, or the fifth failure,
    // goes straight to the caller.
    if (!io || io->ec != std::errc::address_in_use || attempt == 5) return std::unexpected(ep.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  impl->endpoint = std::move(*ep);
  // Read back from the bound endpoint instead of taken from listen, which matters when listen asks
  // for port 0.
  impl->port = impl->endpoint.local_address().port;
  impl->token = impl->identity.token;
  VurnServer s;
  s.impl_ = std::move(impl);
  return s;
}

const AgentIdentity& VurnServer::identity() const { return impl_->identity; }
uint16_t VurnServer::port() const { return impl_->port; }
std::string VurnServer::token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token;
}
// Takes effect for handshakes that copy the token after this point; viewers already admitted are
// not touched.
void VurnServer::set_auth_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->token = std::move(token);
}
void VurnServer::set_allowlist(const std::vector<std::string>& entries) {
  std::vector<AllowEntry> parsed;
  bool any_given = false;
  for (const auto& e : entries) {
    if (e.find_first_not_of(" \t\r\n") != std::string::npos) any_given = true;
    if (auto a = AllowEntry::parse(e)) parsed.push_back(*a);
  }
  std::lock_guard lk(impl_->mu);
  impl_->allow_nobody = any_given && parsed.empty();
  if (impl_->allow_nobody)
    logx::warn("quic", "no allow-list entry could be read ({} given); no viewer will be admitted", entries.size());
  impl_->allowlist = std::move(parsed);
}
void VurnServer::set_guest_policy(GuestPolicy policy) {
  std::lock_guard lk(impl_->mu);
  impl_->guest = std::move(policy);
}
void VurnServer::set_session_gate(SessionGate gate) {
  std::lock_guard lk(impl_->mu);
  impl_->session_gate = std::move(gate);
}
void VurnServer::set_separate_key(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->separate_key = on;
}
std::shared_ptr<AuthThrottle> VurnServer::throttle() const { return impl_->throttle; }
void VurnServer::set_handshake_timeout(std::chrono::milliseconds t) { impl_->handshake_timeout = t; }

vurn_proto::Pairing VurnServer::pairing(std::string advertise_host) const {
  vurn_proto::Pairing p;
  p.host = std::move(advertise_host);
  p.port = impl_->port;
  p.fingerprint = impl_->identity.fingerprint;
  p.token = impl_->pairing_token();
  return p;
}

// Host, port and fingerprint are the relay's, since that is where the viewer connects and what it
// pins. The token is still this server's, because handshake() checks it here.
vurn_proto::Pairing VurnServer::relay_pairing(std::string relay_host, uint16_t relay_port,
                                              std::string relay_fingerprint, std::string room) const {
  vurn_proto::Pairing p;
  p.host = std::move(relay_host);
  p.port = relay_port;
  p.fingerprint = std::move(relay_fingerprint);
  p.token = impl_->pairing_token();
  p.room = std::move(room);
  return p;
}

vurn_proto::Pairing VurnServer::websocket_pairing() const {
  vurn_proto::Pairing p;
  p.token = impl_->pairing_token();
  // The server's own fingerprint serves as the room, the same value handshake() passes to
  // authenticate_token().
  p.room = impl_->identity.fingerprint;
  p.websocket = true;
  return p;
}

vurn_proto::Pairing VurnServer::cloudflare_pairing() const {
  auto p = websocket_pairing();
  // The two transport flags exclude each other, so the one set by websocket_pairing() is cleared.
  p.websocket = false;
  p.cloudflare = true;
  return p;
}

// impl_ is null in a moved-from server and in the view that admit() has reset, so both can be
// destroyed without effect. Closing ready makes a waiting accept() return an error.
void VurnServer::close() {
  if (!impl_) return;
  impl_->endpoint.close(0, "");
  impl_->ready.close();
}

// ---------------------------------------------------------------- accept

Task<void> VurnServer::Impl::drive() {
  // Keeps Impl alive for as long as the loop runs.
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await endpoint.accept();
    if (!c) break;
    asio::co_spawn(strand, self->admit(std::move(*c)), asio::detached);
  }
  // Once no more connections can arrive, callers of accept() must get an error instead of waiting
  // forever.
  ready.close();
}

// Ends in one of three ways: the address is rejected, the viewer goes onto ready, or the
// connection is closed after a failed or late handshake.
Task<void> VurnServer::Impl::admit(Connection conn) {
  auto self = shared_from_this();
  {
    std::vector<AllowEntry> list;
    bool nobody;
    {
      std::lock_guard lk(mu);
      list = allowlist;
      nobody = allow_nobody;
    }
    // An empty list without the nobody flag skips the check, so allow_match(), which is false for
    // an empty list, is not asked.
    if (nobody || !list.empty()) {
      IpAddr peer = conn.remote_address().ip;
      if (nobody || !allow_match(list, peer)) {
        logx::info("quic", "rejected viewer {}: not in allowlist", peer.to_string());
        conn.close(2, "not allowed");
        co_return;
      }
    }
  }
  // Each handshake runs on its own and has a time limit, so a silent peer never holds
  // up the viewers behind it.
  VurnServer view;
  // handshake() is a member of VurnServer, so a temporary one borrows this Impl for the call.
  view.impl_ = self;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(handshake_timeout);
  // The first to finish wins and the other is cancelled. Index 0 means the handshake ended, with
  // success or with an error; index 1 means the timer ran out.
  auto outcome = co_await (view.handshake(conn) || timer.async_wait(asio::use_awaitable));
  // Must happen before view is destroyed: its destructor calls close(), which would shut the
  // endpoint for every viewer.
  view.impl_.reset();
  Result<AgentConn> res = std::unexpected(NetError::handshake("timed out"));
  if (outcome.index() == 0) res = std::move(std::get<0>(outcome));
  if (res) {
    auto boxed = std::make_shared<AgentConn>(std::move(*res));
    // Waits while the channel is full. An error means that ready has been closed and nobody will
    // collect this viewer, so its connection is closed here; boxed still holds it for that.
    auto [ec] = co_await ready.async_send(boost::system::error_code{}, boxed, asio::as_tuple(asio::use_awaitable));
    if (ec) boxed->conn.close(0, "");
    co_return;
  }
  logx::info("quic", "rejected viewer: {}", res.error().to_string());
  // Let a refusal that was already written reach the viewer before the close.
  timer.expires_after(std::chrono::milliseconds(500));
  // as_tuple returns a timer error as a value, so it cannot throw past the close below.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  conn.close(1, "handshake failed");
}

// No viewer is admitted before the first call, which starts the driver. The local copy of impl_
// keeps the state alive while this coroutine waits, even if the server object goes away.
Task<Result<AgentConn>> VurnServer::accept() {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(NetError::quic("endpoint closed"));
  {
    std::lock_guard lk(impl->mu);
    // Tested and set under the mutex, so that several concurrent calls start a single accept loop.
    if (!impl->driver_started) {
      impl->driver_started = true;
      asio::co_spawn(impl->strand, impl->drive(), asio::detached);
    }
  }
  auto [ec, conn] = co_await impl->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !conn) co_return std::unexpected(NetError::quic("endpoint closed"));
  co_return std::move(*conn);
}

// ---------------------------------------------------------------- Hello

namespace {

// The caps from the viewer's Hello choose the form: with the numeric bit it gets code and text,
// without it the text alone. A failed write is ignored because the caller gives up on the viewer
// either way.
Task<void> refuse(SendStream& tx, uint64_t caps, uint16_t code, const std::string& text) {
  AgentMsg answer = (caps & kCapNumericRejections) ? AgentMsg{AgentMsg::Rejected{code, text}}
                                                   : AgentMsg{AgentMsg::HelloReject{text}};
  (void)co_await write_frame(tx, answer);
  tx.finish();
}

// Takes the bare text of a QUIC error, as the caller wraps it in a handshake error.
std::string inner_text(const NetError& e) {
  if (auto* q = e.get_if<NetError::Quic>()) return q->text;
  return e.to_string();
}

}  // namespace

// The checks run in a fixed order: throttle, Hello, version, token, session gate, and only then
// the acknowledgement. Each failure returns an error and leaves closing the connection to the
// caller. A relay endpoint passed in ends up in the AgentConn, so it lives as long as the
// connection that needs it.
Task<Result<AgentConn>> VurnServer::handshake(Connection conn, std::optional<Endpoint> relay_endpoint) {
  auto impl = impl_;
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(NetError::handshake(inner_text(bi.error())));

  // Comes before the Hello is read, so a locked-out viewer cannot have a token tried. Its caps are
  // not known yet, hence the plain HelloReject instead of refuse().
  if (!impl->throttle->allow()) {
    auto msg_1 = AgentMsg{AgentMsg::HelloReject{"too many attempts; try again later"}};
    (void)co_await write_frame(bi->send, msg_1);
    bi->send.finish();
    co_return std::unexpected(NetError::handshake("locked out"));
  }

  auto msg = co_await read_frame<ClientMsg>(bi->recv);
  if (!msg) co_return std::unexpected(msg.error());
  auto* hello = msg->get_if<ClientMsg::Hello>();
  if (!hello) co_return std::unexpected(NetError::handshake("first message was not Hello"));

  // Only older clients are turned away; a newer one passes and learns this side's version from the
  // HelloAck.
  if (hello->version < kProtocolVersion) {
    std::string text = unsupported_version_text(hello->version);
    co_await refuse(bi->send, hello->caps, 1, text);
    co_return std::unexpected(NetError::handshake(fmt::format("version {}", hello->version)));
  }

  std::string expected;
  std::optional<GuestPolicy> guest;
  {
    // Copied so that the mutex is free during the check and the writes that follow.
    std::lock_guard lk(impl->mu);
    expected = impl->token;
    guest = impl->guest;
  }
  auto auth = authenticate_token(hello->token, expected, impl->identity.fingerprint, guest);
  if (!auth) {
    // Not every refusal counts towards the lock-out: a missing token or an expired ticket does
    // not, a wrong token does.
    if (auth.error().counts_as_failure) impl->throttle->record_failure();
    std::string text = reject_reason(auth.error().code);
    co_await refuse(bi->send, hello->caps, auth.error().code, text);
    co_return std::unexpected(NetError::handshake(fmt::format("rejected: code {}", auth.error().code)));
  }

  // The count is cleared as soon as the token holds, so a refusal by the session gate below is not
  // a failed attempt.
  impl->throttle->record_success();
  ClientHello admitted{hello->name, hello->width, hello->height, hello->scale, hello->session_key, hello->caps,
                       std::move(*auth)};
  SessionGate gate;
  {
    std::lock_guard lk(impl->mu);
    gate = impl->session_gate;
  }
  // The gate is called on a copy, outside the mutex, so it may call this server's setters without
  // a deadlock. The viewer sees only a general text.
  if (gate && !gate(admitted)) {
    co_await refuse(bi->send, hello->caps, 1, "handshake failed");
    co_return std::unexpected(NetError::handshake("session not admitted"));
  }
  auto msg_2 = AgentMsg{AgentMsg::HelloAck{kProtocolVersion, kAgentName, advertised_caps()}};
  if (auto w = co_await write_frame(bi->send, msg_2);
      !w)
    co_return std::unexpected(w.error());

  AgentConn out;
  out.tx = AgentCtrlTx(std::move(bi->send));
  out.rx = AgentCtrlRx(std::move(bi->recv));
  out.conn = std::move(conn);
  out.hello = std::move(admitted);
  out.relay_endpoint = std::move(relay_endpoint);
  co_return out;
}

// ---------------------------------------------------------------- relay

Task<Result<AgentConn>> VurnServer::serve_one_via_relay(std::string relay_host, uint16_t relay_port,
                                                        std::string relay_fingerprint, std::string room,
                                                        std::function<void()> registered) {
  // Serves one viewer per call: connect to the pinned relay, register the room, wait for the peer,
  // then run the usual handshake. An Error message from the relay at either reply ends the call
  // with the relay's own text.
  auto pinned = co_await connect_pinned(relay_host, relay_port, relay_fingerprint);
  if (!pinned) co_return std::unexpected(pinned.error());
  auto reg = co_await pinned->conn.open_bi();
  if (!reg) co_return std::unexpected(reg.error());
  auto msg_3 = RelayMsg{RelayMsg::Register{room}};
  if (auto w = co_await write_frame(reg->send, msg_3); !w) co_return std::unexpected(w.error());

  auto first = co_await read_frame<RelayMsg>(reg->recv);
  if (!first) co_return std::unexpected(first.error());
  if (auto* e = first->get_if<RelayMsg::Error>()) co_return std::unexpected(NetError::handshake(e->message));
  if (!first->is<RelayMsg::Registered>())
    co_return std::unexpected(NetError::handshake("unexpected relay reply: " + detail::debug_form(*first)));
  // Runs after the relay has confirmed the room and before a viewer is awaited. An empty function
  // is allowed.
  if (registered) registered();

  // This read stays pending until a viewer joins the room, the relay reports an error or the
  // connection fails.
  auto second = co_await read_frame<RelayMsg>(reg->recv);
  if (!second) co_return std::unexpected(second.error());
  if (auto* e = second->get_if<RelayMsg::Error>()) co_return std::unexpected(NetError::handshake(e->message));
  if (!second->is<RelayMsg::PeerConnected>())
    co_return std::unexpected(NetError::handshake("unexpected relay reply: " + detail::debug_form(*second)));

  // The registration stream stays open until the handshake has ended.
  auto res = co_await handshake(pinned->conn, std::move(pinned->endpoint));
  co_return res;
}

}  // namespace vurn_net
