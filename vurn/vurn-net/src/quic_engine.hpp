// The QUIC engine: ngtcp2 connections with GnuTLS, driven by one UDP socket and
// per-connection timers on one strand per endpoint. Its internal state, shared by the
// engine's source files: endpoints, connections, streams and the operations parked on them.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "vurn_net/quic.hpp"

namespace asio = boost::asio;

namespace vurn_net {

namespace detail {

using Strand = asio::strand<asio::any_io_executor>;

constexpr size_t kScidLen = 16;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::atomic<uint64_t> g_op_ids{1};

inline std::string cid_key(const uint8_t* d, size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

inline NetError aborted() { return NetError::Io{std::make_error_code(std::errc::operation_canceled)}; }

void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len);
SocketAddr from_sockaddr(const sockaddr* sa);

struct EndpointState;

// One parked asynchronous operation; completed exactly once, always by posting to the
// awaiting side's executor.
template <class R>
struct Waiter {
  asio::any_completion_handler<void(R)> handler;
  asio::cancellation_slot slot;
  uint64_t id = 0;
  EndpointState* ep = nullptr;
  asio::any_io_executor ex;  // where the awaiting side resumes

  Waiter() = default;
  Waiter(Waiter&&) noexcept = default;
  // any_completion_handler's own move assignment recurses in this Boost release;
  // swapping is what a move assignment has to do here.
  Waiter& operator=(Waiter&& o) noexcept {
    handler.swap(o.handler);
    slot = o.slot;
    id = o.id;
    ep = o.ep;
    ex = std::move(o.ex);
    return *this;
  }

  void complete(R r);
};

// Breaks the ownership cycles between endpoints and their connections when the
// io_context shuts down with connections still open, so nothing outlives it.
struct Registry : asio::execution_context::service {
  static inline asio::execution_context::id id;
  std::mutex mu;
  std::vector<std::weak_ptr<EndpointState>> eps;
  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(std::weak_ptr<EndpointState> e) {
    std::lock_guard lk(mu);
    std::erase_if(eps, [](const auto& w) { return w.expired(); });
    eps.push_back(std::move(e));
  }
  void shutdown() override;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  bool torn_down = false;
  void teardown();
  Strand strand;
  asio::ip::udp::socket sock;
  bool is_server = false;
  TransportConfig cfg;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  std::string alpn;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  SocketAddr local_addr;

  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accept_q;
  std::optional<Waiter<Result<Connection>>> accept_w;
  bool closed = false;     // close() was called
  bool user_gone = false;  // no Endpoint handle is left
  bool reading = false;
  std::unordered_map<uint64_t, std::function<void()>> cancellers;

  // Transmission: batches held back while the socket pushes back, sent in order once
  // it is writable again.
  struct Pending {
    std::vector<uint8_t> buf;
    size_t seg;
    sockaddr_storage to;
    socklen_t tolen;
  };
  bool gso = true;
  bool gro = false;  // the kernel hands us datagrams of one sender coalesced
  bool write_blocked = false;
  bool write_waiting = false;
  std::deque<Pending> pending_tx;
  std::vector<std::shared_ptr<ConnState>> waiting_writable;

  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(65536);
  std::vector<std::shared_ptr<ConnState>> dirty;

  EndpointState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  ~EndpointState() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }

  void park(uint64_t id, std::function<void()> cancel) { cancellers[id] = std::move(cancel); }
  void cancel_op(uint64_t id) {
    auto it = cancellers.find(id);
    if (it == cancellers.end()) return;
    auto fn = std::move(it->second);
    cancellers.erase(it);
    fn();
  }

  void start_reading();
  void on_readable();
  void handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void accept_new(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  // Sends one batch (GSO when more than one segment). False when the socket pushed back;
  // the batch is then kept and sent before anything else.
  bool send_batch(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen);
  bool send_now(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen);
  void hold(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen);
  void wait_writable(std::shared_ptr<ConnState> c);
  void flush_dirty();
  void deliver_incoming(std::shared_ptr<ConnState> c);
  void remove_conn(const std::shared_ptr<ConnState>& c);
  void maybe_shutdown();
  void close_all(uint64_t code, std::string reason);
};

template <class R>
void Waiter<R>::complete(R r) {
  if (ep) ep->cancellers.erase(id);
  asio::post(ex, [h = std::move(handler), s = slot, r = std::move(r)]() mutable {
    if (s.is_connected()) s.clear();
    std::move(h)(std::move(r));
  });
}

// Starts an operation on the endpoint's strand: `f(Waiter)` runs there and either
// completes the waiter at once or parks it.
template <class R, class F>
Task<R> run_op(std::shared_ptr<EndpointState> ep, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [ep](auto handler, F f) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, asio::any_io_executor(ep->strand));
        Waiter<R> w;
        w.handler.swap(*std::make_unique<asio::any_completion_handler<void(R)>>(std::move(handler)));
        w.id = g_op_ids.fetch_add(1);
        w.ep = ep.get();
        w.ex = ex;
        w.slot = slot;
        if (w.slot.is_connected()) {
          std::weak_ptr<EndpointState> wk = ep;
          Strand st = ep->strand;
          uint64_t id = w.id;
          w.slot.assign([wk, st, id](asio::cancellation_type) {
            asio::post(st, [wk, id] {
              if (auto e = wk.lock()) e->cancel_op(id);
            });
          });
        }
        asio::dispatch(ep->strand, [ep, f = std::move(f), w = std::move(w)]() mutable { f(std::move(w)); });
      },
      asio::use_awaitable, std::move(f));
}

struct StreamState {
  ConnState* conn = nullptr;
  int64_t id = -1;
  bool local = false;
  bool bidi = false;
  bool known = true;  // the engine still tracks it
  // Opened by the peer only implicitly, by its use of a later stream of the same kind:
  // the engine creates the stream when its first frame arrives. Until then stop and reset
  // are only recorded (with their codes) and sending waits.
  bool implied = false;
  uint64_t stop_code = 0, reset_code = 0;

  // receive side
  std::vector<uint8_t> rx;
  size_t rx_pos = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;
  bool rx_stopped = false;
  std::optional<Waiter<Result<size_t>>> reader;
  std::span<uint8_t> rbuf;
  size_t rfilled = 0;
  bool rexact = false;

  // send side
  struct Chunk {
    uint64_t off;
    std::vector<uint8_t> data;
  };
  std::deque<Chunk> tx;
  uint64_t tx_acked = 0, tx_sent = 0, tx_end = 0;
  bool fin_queued = false, fin_sent = false;
  // The peer stopped reading (STOP_SENDING): ngtcp2 resets our send half itself and only
  // tells us through refused writes or the stream's close, with the code when it has one.
  bool tx_stopped = false;
  std::optional<uint64_t> tx_stop_code;
  bool tx_reset = false;
  std::optional<Waiter<Result<void>>> writer;
  std::span<const uint8_t> wdata;
  size_t wdone = 0;
  std::vector<Waiter<Result<void>>> flush_waiters;
  bool in_sendq = false;
  bool blocked = false;

  size_t rx_avail() const { return rx.size() - rx_pos; }
  bool send_pending() const {
    return !tx_reset && !tx_stopped && (tx_sent < tx_end || (fin_queued && !fin_sent));
  }

  void consume(size_t n);
  void try_complete_reader();
  void pump_writer();
  void check_flushed();
  void fail_all(const NetError& e);
  NetError stopped_error() const {
    return NetError::quic(tx_stop_code ? fmt::format("stream stopped by peer (code {})", *tx_stop_code)
                                       : std::string("stream stopped by peer"));
  }
  void peer_stopped(std::optional<uint64_t> code) {
    if (tx_stopped || tx_reset) return;
    tx_stopped = true;
    tx_stop_code = code;
    pump_writer();
    check_flushed();
  }
};

struct ConnRef {
  std::shared_ptr<ConnState> c;
  explicit ConnRef(std::shared_ptr<ConnState> c) : c(std::move(c)) {}
  ~ConnRef();
};

struct SendHandle {
  std::shared_ptr<ConnRef> ref;
  std::shared_ptr<StreamState> s;
  ~SendHandle();
};
struct RecvHandle {
  std::shared_ptr<ConnRef> ref;
  std::shared_ptr<StreamState> s;
  ~RecvHandle();
};

struct EndpointRef {
  std::shared_ptr<EndpointState> s;
  explicit EndpointRef(std::shared_ptr<EndpointState> s) : s(std::move(s)) {}
  ~EndpointRef() {
    auto st = s;
    if (st->torn_down) return;
    asio::post(st->strand, [st] {
      st->user_gone = true;
      if (st->accept_w) {
        auto w = std::move(*st->accept_w);
        st->accept_w.reset();
        w.complete(std::unexpected(NetError::quic("endpoint closed")));
      }
      st->maybe_shutdown();
    });
  }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { Handshaking, Established, Closing, Draining, Gone };

  std::shared_ptr<EndpointState> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  bool is_server = false;
  Phase phase = Phase::Handshaking;
  CloseInfo close;
  std::vector<uint8_t> close_pkt;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::weak_ptr<ConnRef> ref;
  std::optional<FingerprintVerifier> verifier;
  std::string tls_fail;
  bool flush_scheduled = false;
  bool in_dirty = false;
  sockaddr_storage close_to{};
  socklen_t close_to_len = 0;
  // copies for other threads
  mutable std::mutex pub_mu;
  CloseInfo pub_close;
  std::chrono::microseconds pub_rtt{0};
  std::uint64_t pub_cwnd = 0;
  std::uint64_t pub_in_flight = 0;
  std::chrono::steady_clock::time_point pub_last_received{};
  void update_public_stats() {
    ngtcp2_conn_stat cst;
    ngtcp2_conn_get_conn_stat(conn, &cst);
    std::lock_guard lk(pub_mu);
    pub_rtt = std::chrono::microseconds(cst.smoothed_rtt / 1000);
    pub_cwnd = cst.cwnd;
    pub_in_flight = cst.bytes_in_flight;
  }
  bool delivered = false;  // handed to accept or connect

  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bi, incoming_uni;
  // The lowest peer stream ID not created yet, per kind (indexed by the ID's low two bits).
  std::array<int64_t, 4> next_remote_id{0, 1, 2, 3};
  std::optional<Waiter<Result<BiStream>>> accept_bi_w;
  std::optional<Waiter<Result<RecvStream>>> accept_uni_w;
  std::deque<Waiter<Result<BiStream>>> open_bi_w;
  std::deque<Waiter<Result<SendStream>>> open_uni_w;
  std::vector<Waiter<CloseInfo>> closed_w;
  std::optional<Waiter<Result<Connection>>> connect_w;
  std::deque<StreamState*> sendq;
  std::set<std::string> cids;
  std::vector<uint8_t> txbuf;

  explicit ConnState(std::shared_ptr<EndpointState> e) : ep(std::move(e)), timer(ep->strand) {}
  ~ConnState() { release(); }

  void release() {
    if (conn) {
      ngtcp2_conn_del(conn);
      conn = nullptr;
    }
    if (tls) {
      gnutls_deinit(tls);
      tls = nullptr;
    }
  }

  bool open() const { return phase == Phase::Handshaking || phase == Phase::Established; }
  NetError end_error() const { return NetError::quic(close.to_string()); }

  // ---- setup ----
  Result<void> init_tls(bool server, const ClientTlsConfig* ctls);
  static ngtcp2_callbacks callbacks(bool server);
  void setup_common();

  // ---- events ----
  void on_packet(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
  void handle_error(int rv);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info);
  void enter_draining(CloseInfo info);
  // Keeps the closed connection for three probe timeouts (at least 30 ms), then drops it.
  void drop_after_three_ptos();
  void finish_close(CloseInfo info);  // fail waiters, record
  void drop();                        // remove from endpoint now
  void close_app(uint64_t code, std::string_view reason);
  void schedule_flush();
  void flush();
  void arm_timer();
  void on_timer();

  // ---- streams ----
  std::shared_ptr<StreamState> add_stream(int64_t id, bool local, bool implied = false);
  // The peer opened stream `id`: creates it, and first every lower-numbered stream of its
  // kind not created yet, so that accepts hand them out in ID order.
  StreamState* remote_opened(int64_t id, bool engine_has_it);
  // The engine now has a stream we had created as implied.
  void adopt(StreamState& s);
  // The engine is done with the stream: drop it after the current callback.
  void forget(StreamState& s);
  StreamState* stream_of(int64_t id, void* user) {
    if (user) return static_cast<StreamState*>(user);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  void enqueue_send(StreamState* s) {
    // only streams the engine still tracks (and so keeps alive) may be queued
    if (!s->in_sendq && s->send_pending() && !s->blocked && s->known && !s->implied && open() &&
        streams.count(s->id)) {
      s->in_sendq = true;
      sendq.push_back(s);
    }
    schedule_flush();
  }
  // Takes the stream off the send queue wherever it is (callbacks may already have).
  void unqueue(StreamState* s) {
    if (!sendq.empty() && sendq.front() == s)
      sendq.pop_front();
    else
      std::erase(sendq, s);
    s->in_sendq = false;
  }
  void retry_opens();
  void serve_accepts();
  BiStream make_bi(const std::shared_ptr<ConnRef>& r, const std::shared_ptr<StreamState>& s) {
    return BiStream{SendStream(std::shared_ptr<SendHandle>(new SendHandle{r, s})),
                    RecvStream(std::shared_ptr<RecvHandle>(new RecvHandle{r, s}))};
  }
  void on_handshake_completed();
};

// What a new connection starts with: its transport parameters and the engine settings.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg);
void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg);

// A bound, non-blocking UDP socket with the endpoint's TLS priorities and credentials.
Result<std::shared_ptr<EndpointState>> make_endpoint(asio::any_io_executor ex, const SocketAddr& addr,
                                                     const TransportConfig& cfg);

}  // namespace detail

}  // namespace vurn_net
