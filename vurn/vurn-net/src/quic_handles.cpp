// The public endpoint and connection handles: each operation runs on the endpoint's strand.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/post.hpp>

#include "quic_engine.hpp"

namespace vurn_net {

// ---------------------------------------------------------------- public handles

using detail::run_op;
using detail::Waiter;

// Loads the DER certificate and PKCS#8 key first, so a bad identity fails with a TLS error and no
// socket is ever bound. Only then is the endpoint made, given the key pair and set reading on its
// strand.
Result<Endpoint> Endpoint::server(asio::any_io_executor ex, const SocketAddr& listen, const ServerTlsConfig& tls,
                                  const TransportConfig& cfg) {
  // Check the identity before touching the network.
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  // Called on every path out once loading has begun. The null checks let it run after a partial
  // load, such as a certificate that parsed and a key that was never initialised.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  // `gnutls_datum_t` has a non-const data pointer, hence the casts; the imports only read the
  // bytes.
  gnutls_datum_t cd{const_cast<unsigned char*>(tls.cert_der.data()), static_cast<unsigned>(tls.cert_der.size())};
  gnutls_datum_t kd{const_cast<unsigned char*>(tls.key_der.data()), static_cast<unsigned>(tls.key_der.size())};
  // Each step runs only while `rv` is still 0, so the first failure skips the rest and its code is
  // the one reported.
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) rv = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv != 0) {
    cleanup();
    return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  }
  auto st = detail::make_endpoint(ex, listen, cfg);
  if (!st) {
    cleanup();
    return std::unexpected(st.error());
  }
  rv = gnutls_certificate_set_x509_key((*st)->cred, &crt, 1, key);
  cleanup();
  // Only a negative value counts as failure, since GnuTLS may return a non-negative index from
  // this call.
  if (rv < 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  (*st)->is_server = true;
  (*st)->alpn = tls.alpn;
  auto s = *st;
  // Posted after `is_server` and `alpn` are set, so the strand sees both before it handles the
  // first datagram.
  asio::post(s->strand, [s] { s->start_reading(); });
  return Endpoint(std::make_shared<detail::EndpointRef>(s));
}

// Differs from a server endpoint in that no identity is loaded and `is_server` stays false; the
// ALPN comes later, with each `connect`.
Result<Endpoint> Endpoint::client(asio::any_io_executor ex, const SocketAddr& local, const TransportConfig& cfg) {
  auto st = detail::make_endpoint(ex, local, cfg);
  if (!st) return std::unexpected(st.error());
  auto s = *st;
  asio::post(s->strand, [s] { s->start_reading(); });
  return Endpoint(std::make_shared<detail::EndpointRef>(s));
}

SocketAddr Endpoint::local_address() const { return r_ ? r_->s->local_addr : SocketAddr{}; }

// Returns at once and closes later on the strand. The reason is copied into a string because the
// caller's view may be gone by the time the lambda runs.
void Endpoint::close(uint64_t code, std::string_view reason) {
  if (!r_) return;
  auto s = r_->s;
  asio::post(s->strand, [s, code, reason = std::string(reason)] { s->close_all(code, reason); });
}

// Hands out the oldest queued connection that is still open, or parks until one arrives. Only one
// accept may be parked per endpoint; a second one fails with "endpoint busy".
Task<Result<Connection>> Endpoint::accept() {
  if (!r_) co_return std::unexpected(NetError::quic("endpoint closed"));
  auto s = r_->s;
  auto op = [s](Waiter<Result<Connection>> w) {
    if (s->closed || s->user_gone) {
      w.complete(std::unexpected(NetError::quic("endpoint closed")));
      return;
    }
    while (!s->accept_q.empty()) {
      auto c = s->accept_q.front();
      s->accept_q.pop_front();
      // A connection can end while it sits in the queue. Such entries are dropped here, so the
      // caller gets one that is open at this moment.
      if (!c->open()) continue;
      auto r = std::make_shared<detail::ConnRef>(c);
      // The connection keeps only a weak pointer to its handle. `serve_accepts` and `retry_opens`
      // lock it to build stream handles, so it has to be set before the connection is used.
      c->ref = r;
      w.complete(Connection(r));
      return;
    }
    if (s->accept_w) {
      w.complete(std::unexpected(NetError::quic("endpoint busy")));
      return;
    }
    uint64_t id = w.id;
    s->accept_w = std::move(w);
    // Hooks in `cancellers` hold their state weakly: the endpoint owns them, and a strong
    // reference back would keep it alive for as long as the wait stays parked.
    std::weak_ptr<detail::EndpointState> ws = s;
    s->park(id, [ws] {
      auto s2 = ws.lock();
      if (!s2 || !s2->accept_w) return;
      auto w2 = std::move(*s2->accept_w);
      s2->accept_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
    });
  };
  co_return co_await run_op<Result<Connection>>(s, std::move(op));
}

// Builds the client connection on the strand, registers it with the endpoint, parks the caller in
// `connect_w` and sends the first packets. Each check that fails before registration completes the
// waiter with its error.
Task<Result<Connection>> Endpoint::connect(const SocketAddr& remote, const ClientTlsConfig& tls) {
  if (!r_) co_return std::unexpected(NetError::quic("endpoint closed"));
  auto s = r_->s;
  auto op = [s, remote, tls](Waiter<Result<Connection>> w) {
    if (s->closed || !s->sock.is_open()) {
      w.complete(std::unexpected(NetError::quic("endpoint closed")));
      return;
    }
    // The one socket serves one address family, so an endpoint bound to an IPv4 address refuses an
    // IPv6 remote.
    if (remote.ip.v6 != s->local_addr.ip.v6) {
      w.complete(std::unexpected(NetError::quic("invalid remote address")));
      return;
    }
    s->alpn = tls.alpn;
    // Until it is put into `by_cid` and `conns` below, only this shared pointer holds the
    // connection, so an early return destroys it and its destructor frees the TLS session.
    auto c = std::make_shared<detail::ConnState>(s);
    c->is_server = false;
    detail::to_sockaddr(remote, c->remote, c->remote_len);
    if (auto r = c->init_tls(false, &tls); !r) {
      w.complete(std::unexpected(r.error()));
      return;
    }
    // Both IDs are random. The 18-byte destination ID lies within the 8 to 20 bytes QUIC version 1
    // allows for a client's first packet; the source ID is the one the peer will address us by.
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    scid.datalen = detail::kScidLen;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&s->local);
    path.local.addrlen = s->local_len;
    path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote);
    path.remote.addrlen = c->remote_len;
    ngtcp2_settings settings;
    detail::fill_settings(settings, s->cfg);
    ngtcp2_transport_params params;
    detail::fill_params(params, s->cfg);
    auto cb = detail::ConnState::callbacks(false);
    // The last argument is the raw pointer that ngtcp2 hands back to callbacks. It stays valid
    // because the ConnState owns the engine connection and deletes it in `release`.
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, c.get());
    if (rv != 0) {
      w.complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      return;
    }
    c->setup_common();
    // Registers the connection under our own source ID, the ID that arriving packets carry as
    // their destination. From here on the endpoint holds it strongly.
    auto k = detail::cid_key(scid.data, scid.datalen);
    c->cids.insert(k);
    s->by_cid[k] = c;
    s->conns.insert(c);
    uint64_t id = w.id;
    c->connect_w = std::move(w);
    std::weak_ptr<detail::ConnState> wc = c;
    // Cancelling a connect also closes the half-made connection. `connect_w` is emptied before
    // `close_app`, so the close finds no waiter to complete a second time.
    s->park(id, [wc] {
      auto c2 = wc.lock();
      if (!c2 || !c2->connect_w) return;
      auto w2 = std::move(*c2->connect_w);
      c2->connect_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
      c2->close_app(0, "");
    });
    // Comes after parking, so that if the first flush ends the connection, the waiter is already
    // there to be told.
    c->flush();
  };
  co_return co_await run_op<Result<Connection>>(s, std::move(op));
}

// ---- Connection

namespace {

// Queues an open request on one of the connection's open lists; cancelling it takes it
// out of the list again.
template <class S>
void queue_open(const std::shared_ptr<detail::ConnState>& c,
                std::deque<Waiter<Result<S>>> detail::ConnState::*list, Waiter<Result<S>> w) {
  uint64_t id = w.id;
  ((*c).*list).push_back(std::move(w));
  std::weak_ptr<detail::ConnState> wc = c;
  // The hook searches by operation ID rather than position, because the list shifts as earlier
  // requests complete. The member pointer lets one function serve both open lists.
  c->ep->park(id, [wc, id, list] {
    auto c2 = wc.lock();
    if (!c2) return;
    auto& waiters = (*c2).*list;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        auto w2 = std::move(*it);
        waiters.erase(it);
        w2.complete(std::unexpected(detail::aborted()));
        return;
      }
    }
  });
  // Has to follow `park`: an open that succeeds at once removes its hook in `complete`, and
  // parking afterwards would leave a stale hook in `cancellers`.
  c->retry_opens();
}

}  // namespace

// Waits in line while the peer's stream limit is reached. Opening sends nothing by itself, so the
// peer learns of the stream only when data, a FIN or a reset goes out on it.
Task<Result<BiStream>> Connection::open_bi() {
  if (!r_) co_return std::unexpected(NetError::quic("connection closed"));
  auto c = r_->c;
  auto op = [c](Waiter<Result<BiStream>> w) { queue_open(c, &detail::ConnState::open_bi_w, std::move(w)); };
  co_return co_await run_op<Result<BiStream>>(c->ep, std::move(op));
}

Task<Result<SendStream>> Connection::open_uni() {
  if (!r_) co_return std::unexpected(NetError::quic("connection closed"));
  auto c = r_->c;
  auto op = [c](Waiter<Result<SendStream>> w) { queue_open(c, &detail::ConnState::open_uni_w, std::move(w)); };
  co_return co_await run_op<Result<SendStream>>(c->ep, std::move(op));
}

// Allows one parked accept per connection for this kind of stream; a second fails with "stream
// busy".
Task<Result<BiStream>> Connection::accept_bi() {
  if (!r_) co_return std::unexpected(NetError::quic("connection closed"));
  auto c = r_->c;
  auto op = [c](Waiter<Result<BiStream>> w) {
    if (c->accept_bi_w) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    uint64_t id = w.id;
    c->accept_bi_w = std::move(w);
    std::weak_ptr<detail::ConnState> wc = c;
    c->ep->park(id, [wc] {
      auto c2 = wc.lock();
      if (!c2 || !c2->accept_bi_w) return;
      auto w2 = std::move(*c2->accept_bi_w);
      c2->accept_bi_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
    });
    // The waiter is parked first even if a stream is already queued; `serve_accepts` then
    // completes it at once and its hook goes with it. The same call delivers the error when the
    // connection has ended.
    c->serve_accepts();
  };
  co_return co_await run_op<Result<BiStream>>(c->ep, std::move(op));
}

// Uses its own waiter and queue, so one task can wait for receive-only streams while another waits
// in `accept_bi`.
Task<Result<RecvStream>> Connection::accept_uni() {
  if (!r_) co_return std::unexpected(NetError::quic("connection closed"));
  auto c = r_->c;
  auto op = [c](Waiter<Result<RecvStream>> w) {
    if (c->accept_uni_w) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    uint64_t id = w.id;
    c->accept_uni_w = std::move(w);
    std::weak_ptr<detail::ConnState> wc = c;
    c->ep->park(id, [wc] {
      auto c2 = wc.lock();
      if (!c2 || !c2->accept_uni_w) return;
      auto w2 = std::move(*c2->accept_uni_w);
      c2->accept_uni_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
    });
    c->serve_accepts();
  };
  co_return co_await run_op<Result<RecvStream>>(c->ep, std::move(op));
}

void Connection::close(uint64_t code, std::string_view reason) {
  if (!r_) return;
  auto c = r_->c;
  asio::post(c->ep->strand, [c, code, reason = std::string(reason)] { c->close_app(code, reason); });
}

// Completes at once when the connection is no longer open, otherwise when it ends. Several tasks
// may wait together, as the waiters are kept in a list.
Task<CloseInfo> Connection::closed() {
  if (!r_) co_return CloseInfo{CloseInfo::Kind::Local, 0, {}};
  auto c = r_->c;
  auto op = [c](Waiter<CloseInfo> w) {
    if (!c->open()) {
      w.complete(c->close);
      return;
    }
    uint64_t id = w.id;
    c->closed_w.push_back(std::move(w));
    std::weak_ptr<detail::ConnState> wc = c;
    c->ep->park(id, [wc, id] {
      auto c2 = wc.lock();
      if (!c2) return;
      for (auto it = c2->closed_w.begin(); it != c2->closed_w.end(); ++it) {
        if (it->id == id) {
          auto w2 = std::move(*it);
          c2->closed_w.erase(it);
          CloseInfo ci;
          // The result type has no error side, so a cancelled wait reports kind `Open`, meaning
          // that the connection had not ended when the wait was given up.
          ci.kind = CloseInfo::Kind::Open;
          w2.complete(ci);
          return;
        }
      }
    });
  };
  co_return co_await run_op<CloseInfo>(c->ep, std::move(op));
}

// Reads the copy guarded by `pub_mu`, so it can be called from another thread; `close` itself is
// used on the strand.
CloseInfo Connection::close_info() const {
  if (!r_) return CloseInfo{CloseInfo::Kind::Local, 0, {}};
  std::lock_guard lk(r_->c->pub_mu);
  return r_->c->pub_close;
}

SocketAddr Connection::remote_address() const {
  if (!r_) return {};
  return detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&r_->c->remote));
}

// Returns the last published snapshot instead of asking the engine, which belongs to the strand.
// The round-trip time was converted from nanoseconds when stored: 25,400,000 becomes 25,400
// microseconds.
ConnStats Connection::stats() const {
  if (!r_) return {};
  std::lock_guard lk(r_->c->pub_mu);
  ConnStats st;
  st.smoothed_rtt = r_->c->pub_rtt;
  st.cwnd = r_->c->pub_cwnd;
  st.bytes_in_flight = r_->c->pub_in_flight;
  st.last_received = r_->c->pub_last_received;
  return st;
}

void Connection::set_keep_alive(std::optional<std::chrono::milliseconds> interval) {
  if (!r_) return;
  auto c = r_->c;
  asio::post(c->ep->strand, [c, interval] {
    if (!c->open() || !c->conn) return;
    // No value means a return to the interval from the endpoint's configuration.
    const auto ms = interval.value_or(c->ep->cfg.keep_alive_interval);
    // ngtcp2 counts in nanoseconds, so 15,000 ms becomes 15,000,000,000.
    ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS);
    // The new timeout can move the engine's next expiry, so the timer is set again.
    c->arm_timer();
  });
}

// False for a connection that is still open, and for one that ended in any way other than the
// peer's application closing it.
bool is_application_close(const Connection& conn) {
  return conn.close_info().kind == CloseInfo::Kind::PeerApplication;
}

}  // namespace vurn_net
