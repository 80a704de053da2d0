// The QUIC engine: ngtcp2 connections with GnuTLS, driven by one UDP socket and
// per-connection timers on one strand per endpoint.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "brolvane/common/encoding.hpp"
#include "brolvane/common/log.hpp"
#include "vurn_net/quic.hpp"

#ifndef UDP_SEGMENT
// Used when the headers lack the option. send_now writes it as a control message type to have the
// kernel cut one buffer into several datagrams, so the value must agree with the Linux one.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
// Used when the headers lack the option. If the running kernel refuses it, make_endpoint leaves
// gro false and reads carry one datagram each.
#define UDP_GRO 104
#endif

namespace asio = boost::asio;
namespace logx = brolvane::common::log;

namespace vurn_net {

TransportConfig transport_config() { return TransportConfig{}; }

// Application codes are printed in decimal and transport codes in hexadecimal, so 266 appears as
// 266 in the first case and 0x10a in the second. For Failed the reason is the whole message. The
// final return covers a kind outside the enumeration.
std::string CloseInfo::to_string() const {
  switch (kind) {
    case Kind::Open:
      return "connection open";
    case Kind::Local:
      return "connection closed locally";
    case Kind::PeerApplication:
      if (reason.empty()) return fmt::format("closed by peer: code {}", code);
      return fmt::format("closed by peer: code {}: {}", code, reason);
    case Kind::PeerTransport:
      if (reason.empty()) return fmt::format("peer transport error: code {:#x}", code);
      return fmt::format("peer transport error: code {:#x}: {}", code, reason);
    case Kind::TimedOut:
      return "timed out";
    case Kind::Failed:
      return reason;
  }
  return reason;
}

// Accepts the base64url text of exactly 32 bytes, the size of the SHA-256 digest that matches()
// computes. Text that does not decode and text of another length give different errors, and no
// verifier is created for either.
Result<FingerprintVerifier> FingerprintVerifier::create(std::string_view fingerprint) {
  auto bytes = brolvane::common::base64url_decode(fingerprint);
  if (!bytes) return std::unexpected(NetError::tls("invalid fingerprint encoding"));
  if (bytes->size() != 32) return std::unexpected(NetError::tls("fingerprint must be 32 bytes"));
  FingerprintVerifier v;
  std::copy(bytes->begin(), bytes->end(), v.expected.begin());
  return v;
}

// Hashes the DER bytes of the certificate as they are, so any change in the encoding changes the
// result. A failure of the hash function counts as no match.
bool FingerprintVerifier::matches(std::span<const uint8_t> cert_der) const {
  std::array<uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, cert_der.data(), cert_der.size(), digest.data()) != 0) return false;
  // Collects the differing bits of all 32 bytes before deciding, so the time taken does not depend
  // on where the first difference lies. One differing bit leaves diff nonzero.
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= digest[i] ^ expected[i];
  return diff == 0;
}

std::string FingerprintVerifier::debug() const {
  return fmt::format("FingerprintVerifier {{ expected: {}, provider: gnutls-default }}",
                     brolvane::common::hex_encode(expected));
}

namespace detail {

using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Length of the connection IDs created for our side. handle_datagram passes the same number to the
// packet decoder, which cannot learn it from short-header packets, so both uses must keep sharing
// this constant.
constexpr size_t kScidLen = 16;
// Upper bound of packets written by one turn of flush and the size of its buffer in packets: with
// a payload limit of 1200 bytes the buffer takes 38400.
constexpr size_t kMaxBatch = 32;
// Restricts sessions to TLS 1.3 with the listed ciphers and groups. The last item turns off the
// middlebox compatibility mode, which QUIC does not allow.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds of the steady clock since its epoch. arm_timer turns the expiry times ngtcp2 derives
// from these values back into steady_clock time points, so both must use the same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Starts at 1, so the id 0 of a default-constructed Waiter does not name a parked operation. The
// counter is shared by all endpoints and may be advanced from several threads.
std::atomic<uint64_t> g_op_ids{1};

// Built with an explicit length because connection IDs are arbitrary bytes and may contain zeros.
std::string cid_key(const uint8_t* d, size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

// The error given to an operation whose awaiting side cancelled it.
NetError aborted() { return NetError::Io{std::make_error_code(std::errc::operation_canceled)}; }

// Clears the storage before filling it, so fields not assigned here are zero, and reports through
// len the size of the family's own structure. connect stores the result in the connection, where
// ngtcp2_path then points.
void to_sockaddr(const SocketAddr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

// Copies the address bytes as they are, already in network order, and converts just the port.
// Anything that is not AF_INET6 is read as IPv4.
SocketAddr from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ip.v6 = true;
    std::memcpy(a.ip.bytes.data(), &s6->sin6_addr, 16);
    a.port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip.v6 = false;
    std::memcpy(a.ip.bytes.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

}  // namespace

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
    // Endpoints do not deregister themselves, so dead entries are removed whenever a new one is
    // added.
    std::erase_if(eps, [](const auto& w) { return w.expired(); });
    eps.push_back(std::move(e));
  }
  void shutdown() override;
};

// State of one UDP socket and its connections. Apart from setup and teardown, it is touched on the
// strand: handles post or dispatch to it, and the socket waits are bound to it. Endpoint and
// connections refer to each other through shared pointers; the cycle ends when a connection drops
// itself from by_cid and conns, or in teardown.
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

  // Several keys may lead to the same connection, one for each ID the peer can address it by.
  // conns holds each connection once and decides when the socket may close.
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  // Server connections whose handshake is complete and that nobody has accepted yet. They have no
  // ConnRef so far; accept creates it.
  std::deque<std::shared_ptr<ConnState>> accept_q;
  std::optional<Waiter<Result<Connection>>> accept_w;
  bool closed = false;     // close() was called
  bool user_gone = false;  // no Endpoint handle is left
  bool reading = false;
  // What to do if a parked operation is cancelled, by operation id. Waiter::complete removes the
  // entry, so a cancellation that arrives after the result finds nothing to do.
  std::unordered_map<uint64_t, std::function<void()>> cancellers;

  // Transmission: batches held back while the socket pushes back, sent in order once
  // it is writable again.
  struct Pending {
    std::vector<uint8_t> buf;
    size_t seg;
    sockaddr_storage to;
    socklen_t tolen;
  };
  // Starts optimistic and is cleared for good by the first segmented send the system refuses.
  bool gso = true;
  bool gro = false;  // the kernel hands us datagrams of one sender coalesced
  // Set when a send would block and cleared when the socket is writable. While it is set,
  // send_batch queues new batches behind the held ones, and flush builds no packets.
  bool write_blocked = false;
  bool write_waiting = false;
  std::deque<Pending> pending_tx;
  std::vector<std::shared_ptr<ConnState>> waiting_writable;

  // Large enough for the biggest UDP payload. Datagrams are handed to ngtcp2 as slices of this
  // buffer and not kept, so the next read may overwrite it.
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(65536);
  std::vector<std::shared_ptr<ConnState>> dirty;

  EndpointState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  // Connections own a reference to the endpoint and free their TLS session before giving it up, so
  // no session still uses these two objects here.
  ~EndpointState() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (prio) gnutls_priority_deinit(prio);
  }

  // Call it only for an operation that is still waiting. An entry added after completion would
  // stay behind, since completion is what removes it.
  void park(uint64_t id, std::function<void()> cancel) { cancellers[id] = std::move(cancel); }
  void cancel_op(uint64_t id) {
    auto it = cancellers.find(id);
    if (it == cancellers.end()) return;
    // The function is moved out and its entry erased first, because running it completes the
    // waiter, and that erases the same key from the map.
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

// Drops the cancellation hook and posts the handler to the awaiting side's executor. Because of
// the post no user code runs inside an ngtcp2 callback or while the caller is still changing a
// waiter list. The handler is moved out, so a waiter must be completed just once.
template <class R>
void Waiter<R>::complete(R r) {
  if (ep) ep->cancellers.erase(id);
  asio::post(ex, [h = std::move(handler), s = slot, r = std::move(r)]() mutable {
    // The slot still holds the hook run_op installed. It is removed before the handler resumes the
    // awaiting side, which may use the slot for its next operation.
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
        // If the handler names no executor of its own, it resumes on the endpoint's strand.
        auto ex = asio::get_associated_executor(handler, asio::any_io_executor(ep->strand));
        Waiter<R> w;
        // Put in place by swapping, which avoids the handler's move assignment just as Waiter's
        // own assignment does.
        w.handler.swap(*std::make_unique<asio::any_completion_handler<void(R)>>(std::move(handler)));
        w.id = g_op_ids.fetch_add(1);
        w.ep = ep.get();
        w.ex = ex;
        w.slot = slot;
        if (w.slot.is_connected()) {
          std::weak_ptr<EndpointState> wk = ep;
          Strand st = ep->strand;
          uint64_t id = w.id;
          // Cancellation may come from another thread, so the hook only posts to the strand and
          // finds the operation there by id. It holds the endpoint weakly: a pending operation's
          // hook does not keep the endpoint alive.
          w.slot.assign([wk, st, id](asio::cancellation_type) {
            asio::post(st, [wk, id] {
              if (auto e = wk.lock()) e->cancel_op(id);
            });
          });
        }
        // Runs at once if the caller is already on the strand and is queued otherwise. The
        // captured reference keeps the endpoint alive until f has started.
        asio::dispatch(ep->strand, [ep, f = std::move(f), w = std::move(w)]() mutable { f(std::move(w)); });
      },
      asio::use_awaitable, std::move(f));
}

// State of one stream, shared by its send and receive handles and by the connection's stream
// table. The table entry goes as soon as the engine is done with the stream, while handles can
// keep the state longer, so the methods check known and open() before touching ngtcp2.
struct StreamState {
  // Plain pointer back to the owner. A handle also holds a ConnRef, which owns the connection, so
  // the pointer stays valid as long as a handle can use it.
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
  // Start of the unread bytes in rx. Reading moves this position, and try_complete_reader trims
  // the vector now and then, so that a small read does not shift the whole buffer.
  size_t rx_pos = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;
  bool rx_stopped = false;
  std::optional<Waiter<Result<size_t>>> reader;
  // The caller's memory for the pending read, written to directly. It has to stay valid until the
  // read completes; rfilled counts the bytes already placed in it.
  std::span<uint8_t> rbuf;
  size_t rfilled = 0;
  // True for a read that must fill the whole buffer, false for one that is content with any data.
  bool rexact = false;

  // send side
  struct Chunk {
    // Position of the first byte in the stream. ngtcp2 keeps pointers into data for
    // retransmission, so a chunk must be neither changed nor freed until it is acknowledged or the
    // stream is closed.
    uint64_t off;
    std::vector<uint8_t> data;
  };
  std::deque<Chunk> tx;
  // Byte offsets in the stream with tx_acked <= tx_sent <= tx_end. For example 100, 300 and 500
  // mean that 200 bytes are in flight and 200 still wait for their first transmission. The FIN is
  // not counted here.
  uint64_t tx_acked = 0, tx_sent = 0, tx_end = 0;
  bool fin_queued = false, fin_sent = false;
  // The peer stopped reading (STOP_SENDING): ngtcp2 resets our send half itself and only
  // tells us through refused writes or the stream's close, with the code when it has one.
  bool tx_stopped = false;
  std::optional<uint64_t> tx_stop_code;
  bool tx_reset = false;
  std::optional<Waiter<Result<void>>> writer;
  // Caller's memory for the pending write, valid until that write completes. wdone tells how much
  // of it has been copied into tx.
  std::span<const uint8_t> wdata;
  size_t wdone = 0;
  std::vector<Waiter<Result<void>>> flush_waiters;
  bool in_sendq = false;
  // The peer's flow control window for this stream is used up. It stays off the send queue until
  // extend_max_stream_data_cb reports more room.
  bool blocked = false;

  size_t rx_avail() const { return rx.size() - rx_pos; }
  // A stream with no bytes left still counts as pending while its FIN is unsent, so finishing an
  // empty stream sends something.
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
    // The first report wins: a later one, or one after our own reset, does not change the recorded
    // code. Waiting writers and flushers fail right away.
    if (tx_stopped || tx_reset) return;
    tx_stopped = true;
    tx_stop_code = code;
    pump_writer();
    check_flushed();
  }
};

// Counts the users of a connection. Connection objects and stream handles share one ConnRef, so
// the connection is closed when the last of them is gone, not when the Connection object alone is.
struct ConnRef {
  std::shared_ptr<ConnState> c;
  explicit ConnRef(std::shared_ptr<ConnState> c) : c(std::move(c)) {}
  ~ConnRef();
};

// Shared by the copies of a send stream. Destroying the last one finishes the stream in an orderly
// way unless it was finished or reset before.
struct SendHandle {
  std::shared_ptr<ConnRef> ref;
  std::shared_ptr<StreamState> s;
  ~SendHandle();
};
// Shared by the copies of a receive stream. Destroying the last one asks the peer to stop sending.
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
    // After teardown the io_context is going away, so nothing may be posted any more.
    if (st->torn_down) return;
    asio::post(st->strand, [st] {
      st->user_gone = true;
      if (st->accept_w) {
        auto w = std::move(*st->accept_w);
        st->accept_w.reset();
        w.complete(std::unexpected(NetError::quic("endpoint closed")));
      }
      // Closes the socket right away if there are no connections. Otherwise those left keep the
      // socket open, and the last one to go closes it through remove_conn.
      st->maybe_shutdown();
    });
  }
};

// One QUIC connection. Datagrams enter through on_packet, ngtcp2 calls back into the stream state,
// and flush writes the answers out. Timers and handles also end in flush. It runs on the
// endpoint's strand; the fields guarded by pub_mu are copies for callers on other threads.
struct ConnState : std::enable_shared_from_this<ConnState> {
  // Moves only forward. In Closing our close packet is kept and repeated to a peer that still
  // sends; in Draining the peer has closed and we stay silent; in Gone the ngtcp2 and TLS objects
  // have been freed.
  enum class Phase { Handshaking, Established, Closing, Draining, Gone };

  std::shared_ptr<EndpointState> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session stores the address of this member, so a ConnState must stay where it was
  // created.
  ngtcp2_crypto_conn_ref conn_ref{};
  bool is_server = false;
  Phase phase = Phase::Handshaking;
  CloseInfo close;
  std::vector<uint8_t> close_pkt;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  asio::steady_timer timer;
  // Expiry the timer is set for, UINT64_MAX when there is none. It avoids setting the same time
  // again and lets a timer handler see that it is out of date.
  ngtcp2_tstamp armed = UINT64_MAX;
  // Weak, because a strong reference would keep the connection's own user count above zero. If it
  // cannot be locked, no handle exists, and new streams cannot be handed out.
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
  void update_public_stats() {
    ngtcp2_conn_stat cst;
    // The round trip time comes in nanoseconds: 25300000 becomes 25300 microseconds. The
    // statistics are read before taking the lock, which then covers just three assignments.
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
  // The keys under which this connection is entered in the endpoint's by_cid. The two must change
  // together, because drop removes from the map what is listed here.
  std::set<std::string> cids;
  std::vector<uint8_t> txbuf;

  explicit ConnState(std::shared_ptr<EndpointState> e) : ep(std::move(e)), timer(ep->strand) {}
  ~ConnState() { release(); }

  // May run twice, from drop or teardown and again from the destructor, so the pointers are
  // cleared. ngtcp2's object goes first because it holds the TLS session as its native handle.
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

  // The test used before most engine calls. It includes the handshake, so streams may be queued
  // and the connection closed before it is established.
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
    // The pointer stored in ngtcp2 saves the lookup. Streams we created as implied have none there
    // yet and are found by their ID. The result is null when the stream is unknown.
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

// ---------------------------------------------------------------- streams

void StreamState::consume(size_t n) {
  if (n == 0) return;
  // Returns the read bytes to both flow control windows, the stream's and the connection's. The
  // flush sends the new limits to the peer; without it a peer that used up its window would stay
  // blocked. After the end of the stream or connection there is nothing to return.
  if (conn && conn->conn && known && conn->open()) {
    ngtcp2_conn_extend_max_stream_offset(conn->conn, id, n);
    ngtcp2_conn_extend_max_offset(conn->conn, n);
    conn->schedule_flush();
  }
}

void StreamState::try_complete_reader() {
  if (!reader) return;
  // copy what is buffered
  size_t want = rbuf.size() - rfilled;
  // For an exact read, repeated calls continue where the last one stopped. With a 10-byte buffer,
  // 4 bytes filled and 8 available, 6 are copied and 2 stay in rx.
  size_t n = std::min(want, rx_avail());
  if (n) {
    std::memcpy(rbuf.data() + rfilled, rx.data() + rx_pos, n);
    rx_pos += n;
    rfilled += n;
    consume(n);
    if (rx_pos == rx.size()) {
      rx.clear();
      rx_pos = 0;
      // Once empty, a buffer that grew beyond 256 KiB gives its memory back; a smaller one is kept
      // for the next data.
      if (rx.capacity() > (256u << 10)) rx.shrink_to_fit();
    } else if (rx_pos > (64u << 10) && rx_pos * 2 > rx.size()) {
      // Moves the rest to the front only when more than 64 KiB and more than half of the buffer
      // has been read. With 150000 bytes and 80000 read, 70000 are moved, so fewer bytes are moved
      // than were read.
      rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(rx_pos));
      rx_pos = 0;
    }
  }
  std::optional<Result<size_t>> result;
  // The order of the tests matters: data already copied is delivered before a reset, the end of
  // the stream or a closed connection is reported. An empty buffer completes at once with 0 in
  // both modes.
  if (rexact ? rfilled == rbuf.size() : (rfilled > 0 || rbuf.empty())) {
    result = rfilled;
  } else if (rx_reset) {
    result = std::unexpected(NetError::quic(fmt::format("stream reset by peer (code {})", *rx_reset)));
  } else if (rx_fin) {
    // The end of the stream is a normal result of 0 bytes for read_some, but an error for an exact
    // read, which by now has less than it asked for.
    result = rexact ? Result<size_t>(std::unexpected(NetError::PeerClosed{})) : Result<size_t>(0);
  } else if (rx_stopped) {
    result = std::unexpected(NetError::quic("stream stopped"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  } else if (!known) {
    result = std::unexpected(NetError::quic("stream closed"));
  }
  if (result) {
    auto w = std::move(*reader);
    reader.reset();
    rbuf = {};
    w.complete(std::move(*result));
  }
}

void StreamState::pump_writer() {
  if (!writer) return;
  std::optional<Result<void>> result;
  if (tx_stopped) {
    result = std::unexpected(stopped_error());
  } else if (tx_reset) {
    result = std::unexpected(NetError::quic("stream reset"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  } else if (!known) {
    result = std::unexpected(NetError::quic("stream closed"));
  } else {
    // Limits what is buffered, counting sent but unacknowledged bytes too. With a limit of 100, 70
    // unacknowledged and 50 to write, 30 are copied and the writer stays. When 20 more are
    // acknowledged, acked_cb calls this again and the remaining 20 fit.
    size_t unacked = tx_end - tx_acked;
    if (unacked < kSendBufferLimit && wdone < wdata.size()) {
      size_t n = std::min(wdata.size() - wdone, kSendBufferLimit - unacked);
      Chunk c{tx_end, std::vector<uint8_t>(wdata.begin() + static_cast<ptrdiff_t>(wdone),
                                           wdata.begin() + static_cast<ptrdiff_t>(wdone + n))};
      tx.push_back(std::move(c));
      tx_end += n;
      wdone += n;
      conn->enqueue_send(this);
    }
    // The write completes when its last byte has been copied, not when it is sent or acknowledged;
    // flushed() waits for the latter. Zero bytes complete at once.
    if (wdone == wdata.size()) result = Result<void>{};
  }
  if (result) {
    auto w = std::move(*writer);
    writer.reset();
    wdata = {};
    w.complete(std::move(*result));
  }
}

void StreamState::check_flushed() {
  if (flush_waiters.empty()) return;
  std::optional<Result<void>> result;
  if (tx_stopped) {
    // unacknowledged data is not resent once the peer stopped reading
    result = std::unexpected(stopped_error());
  } else if (tx_acked == tx_end) {
    result = Result<void>{};
  } else if (tx_reset) {
    result = std::unexpected(NetError::quic("stream reset"));
  } else if (!conn || !conn->open()) {
    result = std::unexpected(conn ? conn->end_error() : NetError::quic("connection closed"));
  }
  if (result) {
    auto ws = std::move(flush_waiters);
    flush_waiters.clear();
    for (auto& w : ws) w.complete(*result);
  }
}

// The argument is not used. Each of the three calls works out its own result from the state of the
// stream and connection, which must therefore be updated before this is called.
void StreamState::fail_all(const NetError&) {
  try_complete_reader();
  pump_writer();
  check_flushed();
}

// ---------------------------------------------------------------- callbacks

namespace {

ConnState* cs(void* user) { return static_cast<ConnState*>(user); }

// Looks the pointer up on each call, because the TLS session is set up before the ngtcp2
// connection exists.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* r) { return static_cast<ConnState*>(r->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Issues a further ID for the peer to use. It must be in by_cid before the peer can send to it, or
// its packets would not find this connection.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto* c = cs(user);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.insert(key);
  c->ep->by_cid[key] = c->shared_from_this();
  return 0;
}

// Once the ID is retired, packets that still carry it are no longer routed here.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = cs(user);
  auto key = cid_key(cid->data, cid->datalen);
  c->cids.erase(key);
  c->ep->by_cid.erase(key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user) {
  auto* c = cs(user);
  gnutls_datum_t proto{};
  // Compares the negotiated protocol with the endpoint's and fails the handshake if there is none
  // or a different one. The text left in tls_fail is what handle_error reports in place of the
  // general ngtcp2 message.
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c->ep->alpn) {
    c->tls_fail = "application protocol not negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->phase = ConnState::Phase::Established;
  auto self = c->shared_from_this();
  // Posted, because delivering the connection may close it, and that must not happen while ngtcp2
  // is still inside its own read call.
  asio::post(c->ep->strand, [self] { self->on_handshake_completed(); });
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* user) {
  cs(user)->remote_opened(id, true);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  // Registers the stream if its data comes in for an ID not in the table, so the code below has a
  // state to work on.
  if (!s) s = c->add_stream(id, false).get();
  if (s->rx_stopped || s->rx_reset) {
    // Nobody reads it any more: give the window back so the connection is not starved.
    ngtcp2_conn_extend_max_offset(c->conn, len);
    return 0;
  }
  size_t used = 0;
  // Shortcut past rx when a reader waits and nothing older is buffered. Without the second
  // condition the new bytes would overtake the buffered ones. These bytes count as consumed, so
  // both windows are extended at once.
  if (s->reader && s->rx_avail() == 0) {
    size_t n = std::min(len, s->rbuf.size() - s->rfilled);
    if (n) std::memcpy(s->rbuf.data() + s->rfilled, data, n);
    s->rfilled += n;
    used = n;
    if (n) {
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, n);
      ngtcp2_conn_extend_max_offset(c->conn, n);
    }
  }
  // The rest is buffered and keeps occupying the flow control window until consume returns it,
  // which is how a slow reader holds the peer back.
  if (used < len) s->rx.insert(s->rx.end(), data + used, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->try_complete_reader();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  // Chunks are freed only when their last byte is acknowledged: with chunks ending at 1000 and
  // 3000, an acknowledged offset of 2000 frees the first and keeps the second whole. The room
  // gained is then offered to a waiting writer.
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx.front().off + s->tx.front().data.size() <= s->tx_acked) s->tx.pop_front();
  s->pump_writer();
  s->check_flushed();
  return 0;
}

int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  s->known = false;
  // The peer's stream no longer counts, so it is allowed to open another of the same kind. Without
  // this it would run out of streams after the initial limit.
  if (!s->local) {
    if (s->bidi)
      ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
  }
  bool with_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  // Our send half ended unfinished without our reset: the peer stopped reading. The code is
  // the peer's unless one was exchanged on the receive half first.
  if (s->bidi || s->local) {
    bool send_done = s->fin_sent && s->tx_acked == s->tx_end;
    if (with_code && !send_done && !s->tx_reset) {
      bool code_ours = s->rx_stopped || s->rx_reset;
      s->peer_stopped(code_ours ? std::nullopt : std::optional<uint64_t>(code));
    }
  }
  // A peer stream that closes with a code and without its end having been seen is reported to the
  // reader as a reset.
  if (!s->rx_fin && !s->rx_reset && with_code && !s->local) {
    s->rx_reset = code;
  }
  c->forget(*s);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  // A peer stream reset before any of its data arrived has no engine stream: it still
  // takes its place among the accepted streams, already reset, and the engine is done with it.
  bool engine_less = false;
  // next_remote_id separates a stream that was not created yet from one that has come and gone. A
  // late reset for the second kind is ignored below, since s is still null.
  if (!s && !ngtcp2_conn_is_local_stream(c->conn, id) && id >= c->next_remote_id[id & 3]) {
    s = c->remote_opened(id, false);
    engine_less = true;
  } else if (s && !suser && s->implied) {
    engine_less = true;
  }
  if (!s) return 0;
  s->rx_reset = code;
  // Data that was not read yet is discarded, so the reader sees the reset and not the leftover
  // bytes.
  s->rx.clear();
  s->rx_pos = 0;
  if (engine_less) {
    // No engine stream will follow, so the entry is taken out of the table here; the accept queue
    // still holds it.
    s->implied = false;
    c->forget(*s);
  }
  s->try_complete_reader();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void* suser) {
  auto* c = cs(user);
  StreamState* s = c->stream_of(id, suser);
  if (!s) return 0;
  // The stream is queued again only if it was waiting for this window; one with nothing to send is
  // left alone by enqueue_send.
  if (s->blocked) {
    s->blocked = false;
    c->enqueue_send(s);
  }
  return 0;
}

int extend_max_local_streams_cb(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = cs(user);
  auto self = c->shared_from_this();
  // The peer allows more streams. The parked open requests are tried again after the current
  // engine call has returned.
  asio::post(c->ep->strand, [self] { self->retry_opens(); });
  return 0;
}

int verify_peer_cb(gnutls_session_t session) {
  // The session pointer is the connection reference set in init_tls, not the connection itself.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Without a verifier the connection is refused too, so a client cannot connect by forgetting to
  // set one.
  if (!c->verifier || !certs || n == 0) {
    c->tls_fail = "invalid peer certificate: no certificate presented";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Compares the first certificate, the peer's own, with the pinned fingerprint. No certificate
  // chain is looked at here.
  if (!c->verifier->matches(std::span<const uint8_t>(certs[0].data, certs[0].size))) {
    c->tls_fail = "invalid peer certificate: certificate does not match the pinned fingerprint";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

// The two sides differ in how the first keys are made: a server derives them when the client's
// first packet arrives, a client when it starts, or again after a Retry. The crypto functions come
// from ngtcp2's helper library; the rest keep the ID table and the streams up to date.
ngtcp2_callbacks ConnState::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  return cb;
}

namespace {

// Announces our limits to the peer. The three stream windows get the same value, so the kind of
// stream and the side that opened it make no difference to how much may be sent ahead.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.receive_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  // The configured count is in milliseconds and ngtcp2 wants nanoseconds: 30000 becomes
  // 30000000000.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // Upper limits up to which ngtcp2 may enlarge the receive windows by itself; the starting sizes
  // are those in fill_params.
  s.max_window = cfg.max_receive_window;
  s.max_stream_window = cfg.max_stream_receive_window;
}

}  // namespace

Result<void> ConnState::init_tls(bool server, const ClientTlsConfig* ctls) {
  // On an error return tls may already be set. It is freed by release() when the caller lets go of
  // the connection.
  int rv = gnutls_init(&tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  if ((rv = gnutls_priority_set(tls, ep->prio)) != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0)
    return std::unexpected(NetError::tls("cannot configure the TLS session for QUIC"));
  // Lets the crypto helpers and verify_peer_cb find their way back from the TLS session to this
  // object.
  conn_ref.get_conn = get_conn_cb;
  conn_ref.user_data = this;
  gnutls_session_set_ptr(tls, &conn_ref);
  if ((rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred)) != 0)
    return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ep->alpn.data())),
                      static_cast<unsigned>(ep->alpn.size())};
  // Offers a single protocol. The mandatory flag makes the handshake fail if the other side has no
  // match.
  gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // Only the client checks its peer, so ctls is needed only here and may be null for a server.
  if (!server) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, ctls->server_name.data(), ctls->server_name.size());
    verifier = ctls->verifier;
    gnutls_session_set_verify_function(tls, verify_peer_cb);
  }
  return {};
}

void ConnState::setup_common() {
  // Must run after the ngtcp2 connection is created and before its first packet is read or
  // written, because the handshake needs the TLS session.
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(ep->cfg.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
}

std::shared_ptr<StreamState> ConnState::add_stream(int64_t id, bool local, bool implied) {
  auto s = std::make_shared<StreamState>();
  s->conn = this;
  s->id = id;
  s->local = local;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->implied = implied;
  streams[id] = s;
  // Skipped for an implied stream, which the engine does not have yet; adopt stores the pointer
  // later.
  if (!implied) ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  if (!local) {
    if (s->bidi)
      incoming_bi.push_back(s);
    else
      incoming_uni.push_back(s);
    // Posted because this usually runs inside an engine callback. Several streams arriving in one
    // packet cause several posts, and each call serves what it finds.
    auto self = shared_from_this();
    asio::post(ep->strand, [self] { self->serve_accepts(); });
  }
  return s;
}

StreamState* ConnState::remote_opened(int64_t id, bool engine_has_it) {
  auto it = streams.find(id);
  if (it != streams.end()) {
    if (engine_has_it) adopt(*it->second);
    return it->second.get();
  }
  auto& next = next_remote_id[static_cast<size_t>(id & 3)];
  // A frame for stream N opens every lower-numbered stream of its kind (the engine has
  // already checked N against our stream limit).
  for (; next < id; next += 4) add_stream(next, false, true);
  // Example: with next at 0, a frame for stream 8 creates 0 and 4 as implied and then 8 itself,
  // and next becomes 12. IDs of one kind are 4 apart because their low two bits give the initiator
  // and the direction.
  next = std::max(next, id + 4);
  return add_stream(id, false, !engine_has_it).get();
}

void ConnState::adopt(StreamState& s) {
  if (!s.implied) return;
  s.implied = false;
  ngtcp2_conn_set_stream_user_data(conn, s.id, &s);
  // What the application did while the engine did not have the stream; applied after
  // the engine's current callback.
  if (s.rx_stopped || s.tx_reset) {
    auto self = shared_from_this();
    asio::post(ep->strand, [self, id = s.id, stop = s.rx_stopped, stop_code = s.stop_code, reset = s.tx_reset,
                            reset_code = s.reset_code] {
      // Checked again because the connection or the stream may have ended between the post and
      // this call.
      if (!self->conn || !self->open() || !self->streams.count(id)) return;
      if (stop) ngtcp2_conn_shutdown_stream_read(self->conn, id, stop_code);
      if (reset) ngtcp2_conn_shutdown_stream_write(self->conn, id, reset_code);
      self->schedule_flush();
    });
  }
  // Data written while the stream was implied has waited in tx, since enqueue_send does not queue
  // implied streams. It can go out now.
  enqueue_send(&s);
}

void ConnState::forget(StreamState& s) {
  s.known = false;
  std::erase(sendq, &s);
  s.in_sendq = false;
  // The engine drops its references to our buffers now.
  s.tx.clear();
  // Counts everything as acknowledged, so that flush waiters are released. A stream stopped by the
  // peer still reports its error, because check_flushed looks at tx_stopped first.
  s.tx_acked = s.tx_end;
  s.try_complete_reader();
  s.pump_writer();
  s.check_flushed();
  auto keep = streams.find(s.id);
  if (keep != streams.end()) {
    auto hold = keep->second;
    streams.erase(keep);
    asio::post(ep->strand, [hold] {});  // released after the current callback returns
  }
}

void ConnState::serve_accepts() {
  // Stream handles need a ConnRef. Until the connection has been accepted there is none, and
  // streams simply wait in their queues; accept_bi and accept_uni call this again.
  auto r = ref.lock();
  if (accept_bi_w && !incoming_bi.empty() && r) {
    auto s = incoming_bi.front();
    incoming_bi.pop_front();
    auto w = std::move(*accept_bi_w);
    accept_bi_w.reset();
    w.complete(make_bi(r, s));
  }
  if (accept_uni_w && !incoming_uni.empty() && r) {
    auto s = incoming_uni.front();
    incoming_uni.pop_front();
    auto w = std::move(*accept_uni_w);
    accept_uni_w.reset();
    w.complete(RecvStream(std::shared_ptr<RecvHandle>(new RecvHandle{r, s})));
  }
  // Comes after the queues were served, so a stream that arrived before the connection ended is
  // still handed out, and the error follows with the next request.
  if (!open() || !r) {
    auto e = r ? end_error() : NetError::quic("connection closed");
    if (accept_bi_w) {
      auto w = std::move(*accept_bi_w);
      accept_bi_w.reset();
      w.complete(std::unexpected(e));
    }
    if (accept_uni_w) {
      auto w = std::move(*accept_uni_w);
      accept_uni_w.reset();
      w.complete(std::unexpected(e));
    }
  }
}

// Serves open requests in the order they were made. It is called when a request is added, when the
// peer raises its limit and when the connection closes.
void ConnState::retry_opens() {
  auto r = ref.lock();
  while (!open_bi_w.empty()) {
    if (!open() || !r) {
      open_bi_w.front().complete(std::unexpected(r ? end_error() : NetError::quic("connection closed")));
      open_bi_w.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    // The peer's stream limit is reached. The request stays at the head of the list until
    // extend_max_local_streams_cb leads here again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      open_bi_w.front().complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      open_bi_w.pop_front();
      continue;
    }
    auto s = add_stream(id, true);
    open_bi_w.front().complete(make_bi(r, s));
    open_bi_w.pop_front();
  }
  while (!open_uni_w.empty()) {
    if (!open() || !r) {
      open_uni_w.front().complete(std::unexpected(r ? end_error() : NetError::quic("connection closed")));
      open_uni_w.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      open_uni_w.front().complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      open_uni_w.pop_front();
      continue;
    }
    auto s = add_stream(id, true);
    open_uni_w.front().complete(SendStream(std::shared_ptr<SendHandle>(new SendHandle{r, s})));
    open_uni_w.pop_front();
  }
}

void ConnState::on_handshake_completed() {
  // The connection may have closed between the callback and this posted call. The flag makes sure
  // it is delivered at most once.
  if (!open() || delivered) return;
  delivered = true;
  if (is_server) {
    ep->deliver_incoming(shared_from_this());
  } else if (connect_w) {
    auto r = std::make_shared<ConnRef>(shared_from_this());
    ref = r;
    auto w = std::move(*connect_w);
    connect_w.reset();
    w.complete(Connection(r));
  } else {
    // Nobody waits for the result of this connection, so it is closed.
    close_app(0, "");
  }
}

// ---------------------------------------------------------------- packets

void ConnState::on_packet(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  // The peer has not seen our close yet, so it gets the stored packet again. The engine is not
  // asked, and the packet is sent to the address the first copy went to.
  if (phase == Phase::Closing) {
    if (!close_pkt.empty())
      ep->send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size(), reinterpret_cast<sockaddr*>(&close_to),
                     close_to_len);
    return;
  }
  if (!open() || !conn) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&ep->local);
  path.local.addrlen = ep->local_len;
  path.remote.addr = const_cast<sockaddr*>(from);
  path.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Remembered for flush_dirty, which runs after the datagrams at hand have been read. The flag
  // keeps a connection from being listed twice.
  if (!in_dirty) {
    in_dirty = true;
    ep->dirty.push_back(shared_from_this());
  }
}

void ConnState::handle_error(int rv) {
  if (!open()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    // The peer closed the connection. No answer is sent; its code and reason are recorded, and the
    // type tells whether its application or its QUIC layer ended it.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn, &peer);
      CloseInfo info;
      info.code = peer.error_code;
      info.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      info.kind = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::PeerApplication
                                                                                  : CloseInfo::Kind::PeerTransport;
      enter_draining(std::move(info));
      return;
    }
    // The idle timeout ends the connection silently on both sides, so there is no packet to send
    // and no period to wait for.
    case NGTCP2_ERR_IDLE_CLOSE:
      finish_close(CloseInfo{CloseInfo::Kind::TimedOut, 0, {}});
      drop();
      return;
    // For these two codes the connection is forgotten at once, without a close packet.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish_close(CloseInfo{CloseInfo::Kind::Failed, 0, ngtcp2_strerror(rv)});
      drop();
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The alert is sent to the peer as part of the close code. The local message prefers
      // tls_fail, which names the check that failed, over the general name of the alert.
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      std::string text = tls_fail.empty() ? fmt::format("TLS handshake failed: {}",
                                                        gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)))
                                          : fmt::format("TLS handshake failed: {}", tls_fail);
      enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, std::move(text)});
      return;
    }
    default: {
      // ngtcp2 maps its library error to the transport error code the peer should see.
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      std::string text = tls_fail.empty() ? ngtcp2_strerror(rv) : tls_fail;
      enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Failed, 0, std::move(text)});
      return;
    }
  }
}

void ConnState::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info) {
  if (!open() || !conn) return;
  // Starts with room for the largest packet and is cut to the real size below. The result is kept,
  // since on_packet may have to send it again.
  close_pkt.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(), &ccerr,
                                              now_ts());
  if (n > 0) {
    close_pkt.resize(static_cast<size_t>(n));
    // Copied because ps is local to this function while the address is needed for repeats.
    std::memcpy(&close_to, ps.path.remote.addr, ps.path.remote.addrlen);
    close_to_len = ps.path.remote.addrlen;
    ep->send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size(), reinterpret_cast<sockaddr*>(&close_to),
                   close_to_len);
  } else {
    close_pkt.clear();
  }
  // Set before finish_close, so that the waiters it wakes already find open() false and get their
  // final error.
  phase = Phase::Closing;
  finish_close(std::move(info));
  // With no packet to repeat there is nothing to wait for.
  if (close_pkt.empty()) {
    drop();
    return;
  }
  // Answer stragglers for three probe timeouts, then forget the connection.
  auto pto = ngtcp2_conn_get_pto(conn);
  // Example: a probe timeout of 50 ms gives 150 ms. One of 5 ms would give 15 ms and is raised to
  // the minimum of 30 ms.
  timer.expires_after(std::chrono::nanoseconds(std::max<uint64_t>(3 * pto, 30'000'000)));
  // Invalidates an engine timer handler that was already queued: it compares its own expiry with
  // this value and returns.
  armed = 0;
  auto self = shared_from_this();
  timer.async_wait(asio::bind_executor(ep->strand, [self](boost::system::error_code ec) {
    if (!ec) self->drop();
  }));
}

void ConnState::enter_draining(CloseInfo info) {
  if (!open()) return;
  // From here on_packet ignores what still arrives. The connection stays in the endpoint's table
  // for the waiting time, so late packets are not taken for a new connection.
  phase = Phase::Draining;
  finish_close(std::move(info));
  auto pto = ngtcp2_conn_get_pto(conn);
  timer.expires_after(std::chrono::nanoseconds(std::max<uint64_t>(3 * pto, 30'000'000)));
  armed = 0;
  auto self = shared_from_this();
  timer.async_wait(asio::bind_executor(ep->strand, [self](boost::system::error_code ec) {
    if (!ec) self->drop();
  }));
}

void ConnState::finish_close(CloseInfo info) {
  // The first cause is kept; a later one, for example from drop, does not overwrite it. The copy
  // for other threads is written together with it.
  if (close.kind == CloseInfo::Kind::Open) {
    close = std::move(info);
    std::lock_guard lk(pub_mu);
    pub_close = close;
  }
  // The timeout and drop paths come here with the phase still open. The calls below must see a
  // closed connection, or they would leave their waiters parked.
  if (phase == Phase::Handshaking || phase == Phase::Established) phase = Phase::Closing;
  NetError e = end_error();
  if (connect_w) {
    auto w = std::move(*connect_w);
    connect_w.reset();
    w.complete(std::unexpected(e));
  }
  if (is_server && !delivered) logx::debug("quic", "incoming connection failed: {}", close.to_string());
  serve_accepts();
  retry_opens();
  sendq.clear();
  std::vector<std::shared_ptr<StreamState>> all;
  for (auto& [id, s] : streams) all.push_back(s);
  // in_sendq is cleared because the queue was emptied above; each stream then fails its reader,
  // writer and flush waiters.
  for (auto& s : all) {
    s->in_sendq = false;
    s->fail_all(e);
  }
  auto ws = std::move(closed_w);
  closed_w.clear();
  for (auto& w : ws) w.complete(close);
}

void ConnState::drop() {
  // Can be reached from a timer after the connection is gone already. The early return keeps the
  // cleanup from running twice.
  if (phase == Phase::Gone) return;
  if (open()) finish_close(CloseInfo{CloseInfo::Kind::Local, 0, {}});
  phase = Phase::Gone;
  timer.cancel();
  // Keeps the object alive to the end of the function, since the maps cleared below may hold the
  // last references to it.
  auto self = shared_from_this();
  for (auto& k : cids) ep->by_cid.erase(k);
  cids.clear();
  // Streams still held by handles keep a pointer to us; they see a closed connection.
  sendq.clear();
  // Handles may outlive the engine objects. With known false their later calls no longer reach
  // ngtcp2.
  for (auto& [id, s] : streams) s->known = false;
  streams.clear();
  incoming_bi.clear();
  incoming_uni.clear();
  release();
  // Last, because this may close the socket once no connection is left.
  ep->remove_conn(self);
}

void ConnState::close_app(uint64_t code, std::string_view reason) {
  if (!open()) return;
  if (!conn) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<uint8_t*>(const_cast<char*>(reason.data())), reason.size());
  // Also serves a connection that is still in its handshake. The reason is copied into the record,
  // as the caller's text need not outlive the call.
  enter_closing(ccerr, CloseInfo{CloseInfo::Kind::Local, code, std::string(reason)});
}

void ConnState::schedule_flush() {
  // Any number of requests in one turn lead to one flush. It is posted because requests come from
  // engine callbacks too, where packets must not be written.
  if (flush_scheduled) return;
  flush_scheduled = true;
  auto self = shared_from_this();
  asio::post(ep->strand, [self] {
    self->flush_scheduled = false;
    self->flush();
  });
}

// Collects packets into one buffer and sends them as segmented batches. Each round picks a stream,
// lets ngtcp2 fill a packet, and adds it to the batch or sends the batch first. It ends when there
// is nothing to write, the packet budget is used up or the socket is full.
void ConnState::flush() {
  if (!open() || !conn) return;
  // Building packets now would only make them age in the queue. The connection is flushed again
  // when the socket is writable.
  if (ep->write_blocked) {
    ep->wait_writable(shared_from_this());
    return;
  }
  update_public_stats();
  ngtcp2_tstamp ts = now_ts();
  size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // Example: a quantum of 12000 with 1200-byte packets allows 10 packets. A quantum below one
  // packet still allows 1, and 65536 would give 54, which is cut to 32.
  size_t max_pkts = std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, kMaxBatch);
  if (txbuf.size() < max_udp * kMaxBatch) txbuf.resize(max_udp * kMaxBatch);

  ngtcp2_path_storage ps, prev;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&prev);
  ngtcp2_pkt_info pi{};
  uint8_t* base = txbuf.data();
  size_t batch_len = 0, seg = 0, npkts = 0;

  // Sends the running batch and starts an empty one. False means that the endpoint has kept the
  // data and the socket is full, so the caller must stop and wait.
  auto send_out = [&]() -> bool {
    if (batch_len == 0) return true;
    bool ok = ep->send_batch(base, batch_len, seg, prev.path.remote.addr, prev.path.remote.addrlen);
    batch_len = 0;
    seg = 0;
    return ok;
  };

  for (size_t total = 0;;) {
    StreamState* s = nullptr;
    while (!sendq.empty()) {
      StreamState* cand = sendq.front();
      // Entries may have become useless since they were queued, through a reset, a stop or a used
      // up window. They are removed until a stream that can send is found; without one s stays
      // null and ngtcp2 writes control frames only.
      if (cand->send_pending() && !cand->blocked && cand->known) {
        s = cand;
        break;
      }
      cand->in_sendq = false;
      sendq.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    // Allows ngtcp2 to leave a packet unfinished, so that data of several streams can share it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    uint64_t datalen = 0;
    if (s) {
      sid = s->id;
      uint64_t pos = s->tx_sent;
      for (auto& c : s->tx) {
        if (nvec == 16) break;
        uint64_t end = c.off + c.data.size();
        if (end <= pos) continue;
        // Example: chunks covering 0 to 1000 and 1000 to 3000 with tx_sent at 1500. The first is
        // passed over, the second gives skip 500 and 1500 bytes, and pos becomes 3000. Later
        // chunks start at pos, so their skip is 0.
        size_t skip = static_cast<size_t>(pos - c.off);
        vec[nvec].base = const_cast<uint8_t*>(c.data.data()) + skip;
        vec[nvec].len = c.data.size() - skip;
        datalen += vec[nvec].len;
        pos = end;
        ++nvec;
      }
      // The FIN may be offered only if the pieces reach the end of the data. When more than 16
      // chunks are waiting, the 16 collected do not, and the FIN comes in a later round.
      if (s->fin_queued && s->tx_sent + datalen == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 if no stream frame was written, which differs from 0: a lone FIN reports 0 bytes
    // and still counts as sent.
    ngtcp2_ssize ndatalen = -1;
    uint8_t* out = base + batch_len;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, out, max_udp, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Only this stream is held up. The loop goes on with the next one, and blocked keeps it
          // out of the queue until the peer extends its window.
          s->blocked = true;
          unqueue(s);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // We neither finished nor reset this half (it had data queued): the peer stopped
          // reading and ngtcp2 reset it.
          unqueue(s);
          s->peer_stopped(std::nullopt);
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          unqueue(s);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The packet has room left and is still open in ngtcp2. The next round must continue
          // with the same output position, which holds because batch_len has not changed. What was
          // taken is recorded now, or it would be offered a second time.
          if (s && ndatalen >= 0) {
            s->tx_sent += static_cast<uint64_t>(ndatalen);
            // The FIN went out only if ngtcp2 took all the bytes offered with it; otherwise it is
            // offered again with the rest.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == datalen) s->fin_sent = true;
            if (!s->send_pending()) unqueue(s);
          }
          continue;
        default:
          // Packets already built go out before the error is handled, as handling it may write a
          // close packet that follows them.
          send_out();
          handle_error(static_cast<int>(nwrite));
          return;
      }
    }
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == datalen) s->fin_sent = true;
    }
    // Checked because a callback during the write may have taken the stream off the queue.
    if (s && s->in_sendq) {
      // round robin between streams with data
      unqueue(s);
      if (s->send_pending() && !s->blocked && s->known) {
        s->in_sendq = true;
        sendq.push_back(s);
      }
    }
    // Nothing left to send, or congestion control or pacing forbids it. Streams with data stay
    // queued for the flush that follows the next packet or timer.
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    bool same_path = batch_len == 0 || ngtcp2_path_eq(&prev.path, &ps.path);
    // All segments of a batch go to one address and have the size of the first; only the last may
    // be shorter. A larger packet or one for another path therefore needs a new batch.
    if (batch_len > 0 && (!same_path || n > seg)) {
      // does not fit the running batch: send the batch, then move this packet to the front
      size_t old = batch_len;
      bool ok = send_out();
      // The packet was written behind the batch just sent. It is moved, not copied, because the
      // two ranges can overlap when the packet is longer than the old batch.
      std::memmove(base, base + old, n);
      if (!ok) {
        // The old batch is already held, so this packet is queued behind it and must not be sent
        // directly.
        ep->hold(base, n, n, ps.path.remote.addr, ps.path.remote.addrlen);
        ep->wait_writable(shared_from_this());
        return;
      }
    }
    if (batch_len == 0) {
      ngtcp2_path_copy(&prev.path, &ps.path);
      seg = n;
    }
    batch_len += n;
    ++npkts;
    ++total;
    // A packet shorter than seg has to be the last of its batch. The second test makes sure that
    // the next packet, at most max_udp bytes, still fits into the buffer.
    if (n < seg || batch_len + max_udp > txbuf.size()) {
      if (!send_out()) {
        ep->wait_writable(shared_from_this());
        return;
      }
    }
    if (total >= max_pkts) {
      // let timers and other connections run; continue on the next turn
      if (!send_out()) {
        ep->wait_writable(shared_from_this());
        return;
      }
      // Tells ngtcp2 when this burst was sent, from which it works out when the next may follow.
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
      schedule_flush();
      arm_timer();
      return;
    }
  }
  if (!send_out()) {
    ep->wait_writable(shared_from_this());
    return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnState::arm_timer() {
  if (!open() || !conn) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  // The timer is already set for this moment, so it is left alone; flush comes here very often.
  if (exp == armed) return;
  armed = exp;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  // The expiry is an absolute time on the clock now_ts uses, so it needs no conversion to a delay.
  // A time in the past fires at once.
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  auto self = shared_from_this();
  timer.async_wait(asio::bind_executor(ep->strand, [self, exp](boost::system::error_code ec) {
    // Cancelling does not stop a handler that is already queued. Comparing the expiry it was set
    // for with the current one sorts it out.
    if (ec || self->armed != exp) return;
    self->on_timer();
  }));
}

void ConnState::on_timer() {
  // Marks the timer as unset, so the flush below sets it again even if the engine names the same
  // expiry.
  armed = UINT64_MAX;
  if (!open() || !conn) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Handling an expiry only updates the engine's state; the probe or retransmission it calls for
  // is written here.
  flush();
}

ConnRef::~ConnRef() {
  auto conn = c;
  // The reference is gone from ep after teardown, and then there is no strand to post to.
  // Otherwise the last user has left and the connection closes with code 0.
  if (conn->ep) asio::post(conn->ep->strand, [conn] { conn->close_app(0, ""); });
}

SendHandle::~SendHandle() {
  auto st = s;
  auto r = ref;
  if (!r->c->ep) return;
  asio::post(r->c->ep->strand, [st, r] {
    // Data already accepted into tx is still sent; the FIN follows it. The captured r holds the
    // connection until this has run.
    if (!st->fin_queued && !st->tx_reset && st->known && r->c->open()) {
      st->fin_queued = true;
      r->c->enqueue_send(st.get());
    }
  });
}

RecvHandle::~RecvHandle() {
  auto st = s;
  auto r = ref;
  if (!r->c->ep) return;
  asio::post(r->c->ep->strand, [st, r] {
    // Stopping our receive half leaves the send half alone: the peer's STOP_SENDING only
    // asks it to stop sending to us.
    if (!st->rx_fin && !st->rx_reset && !st->rx_stopped && st->known && r->c->open() && r->c->conn) {
      st->rx_stopped = true;
      st->stop_code = 0;
      // For an implied stream the stop is only recorded, and adopt passes it on when the engine
      // has the stream.
      if (!st->implied) {
        ngtcp2_conn_shutdown_stream_read(r->c->conn, st->id, 0);
        r->c->schedule_flush();
      }
    }
  });
}

// ---------------------------------------------------------------- endpoint

void EndpointState::start_reading() {
  // The flag allows one pending wait at a time, so on_readable is not started twice for the same
  // data.
  if (reading || !sock.is_open()) return;
  reading = true;
  auto self = shared_from_this();
  sock.async_wait(asio::ip::udp::socket::wait_read,
                  asio::bind_executor(strand, [self](boost::system::error_code ec) {
                    self->reading = false;
                    if (ec) return;
                    self->on_readable();
                  }));
}

void EndpointState::on_readable() {
  int fd = sock.native_handle();
  // After 256 reads the strand is given up, even if more is queued. Readiness is then reported
  // again, and reading goes on in a later turn.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    iovec iov{rxbuf.data(), rxbuf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    if (gro) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
    }
    // Does not block. An empty queue ends the loop as any other receive error does, and the
    // connections touched so far are flushed.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) break;
    // With receive offload one read may hold several datagrams of the same sender, all of
    // the size given (the last one may be shorter).
    size_t seg = static_cast<size_t>(n);
    for (cmsghdr* cm = gro ? CMSG_FIRSTHDR(&msg) : nullptr; cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int gso_size = 0;
        std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
        // Replaces the whole length by the size of one datagram: 2500 bytes with a size of 1000
        // are handled as 1000, 1000 and 500.
        if (gso_size > 0) seg = static_cast<size_t>(gso_size);
      }
    }
    for (size_t off = 0; off < static_cast<size_t>(n); off += seg)
      handle_datagram(rxbuf.data() + off, std::min(seg, static_cast<size_t>(n) - off),
                      reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
  }
  flush_dirty();
  start_reading();
}

void EndpointState::flush_dirty() {
  // The list is moved out first and the flag is cleared before each flush, so a connection can be
  // listed again for the next run.
  auto d = std::move(dirty);
  dirty.clear();
  for (auto& c : d) {
    c->in_dirty = false;
    c->flush();
  }
}

void EndpointState::handle_datagram(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  // A datagram whose header cannot be read is ignored without an answer.
  if (rv != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy of the pointer, because handling the packet may drop the connection and erase this
    // map entry.
    auto c = it->second;
    c->on_packet(data, len, from, fromlen);
    return;
  }
  // Only a server that still takes connections looks at packets with an unknown ID; a client
  // ignores them.
  if (is_server && !closed && !user_gone) accept_new(data, len, from, fromlen);
}

void EndpointState::accept_new(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen) {
  ngtcp2_pkt_hd hd;
  // Accepts only a packet that can start a connection. Nothing has been allocated up to this
  // point.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnState>(shared_from_this());
  c->is_server = true;
  std::memcpy(&c->remote, from, fromlen);
  c->remote_len = fromlen;
  if (auto r = c->init_tls(true, nullptr); !r) {
    logx::debug("quic", "incoming connection failed: {}", r.error().to_string());
    return;
  }
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<sockaddr*>(&c->remote);
  path.remote.addrlen = c->remote_len;
  ngtcp2_settings settings;
  fill_settings(settings, cfg);
  ngtcp2_transport_params params;
  fill_params(params, cfg);
  params.original_dcid = hd.dcid;
  auto cb = ConnState::callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) {
    logx::debug("quic", "incoming connection failed: {}", ngtcp2_strerror(rv));
    return;
  }
  c->setup_common();
  auto k1 = cid_key(hd.dcid.data, hd.dcid.datalen);
  auto k2 = cid_key(scid.data, scid.datalen);
  c->cids.insert(k1);
  c->cids.insert(k2);
  by_cid[k1] = c;
  // The entries must exist before the first packet is processed below, as that may already add or
  // remove IDs or drop the connection.
  by_cid[k2] = c;
  conns.insert(c);
  c->on_packet(data, len, from, fromlen);
}

void EndpointState::hold(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  Pending p;
  // The data is copied, as the sender's buffer is filled anew while this waits.
  p.buf.assign(data, data + len);
  p.seg = seg;
  std::memcpy(&p.to, to, tolen);
  p.tolen = tolen;
  pending_tx.push_back(std::move(p));
}

bool EndpointState::send_batch(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  if (!sock.is_open()) return true;
  if (write_blocked) {
    hold(data, len, seg, to, tolen);
    return false;
  }
  return send_now(data, len, seg, to, tolen);
}

// 1 sent (or dropped for good), 0 would block
bool EndpointState::send_now(const uint8_t* data, size_t len, size_t seg, const sockaddr* to, socklen_t tolen) {
  int fd = sock.native_handle();
  // Without offload the batch is cut here: 2500 bytes with seg 1000 make sends of 1000, 1000 and
  // 500. If the second one blocks, the inner call has held it and the last 500 are held after it.
  if (len > seg && !gso) {
    // no segmentation offload: one datagram at a time
    for (size_t off = 0; off < len; off += seg) {
      size_t n = std::min(seg, len - off);
      if (!send_now(data + off, n, n, to, tolen)) {
        // the failed datagram was held by the inner call; keep the rest behind it
        if (off + n < len) hold(data + off + n, len - off - n, seg, to, tolen);
        return false;
      }
    }
    return true;
  }
  for (;;) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    // A single datagram needs no control message. For more, the kernel is told the segment size as
    // a 16-bit number, which is enough for any UDP payload.
    if (len > seg) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s16 = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    }
    ssize_t r = ::sendmsg(fd, &msg, 0);
    if (r >= 0) return true;
    if (errno == EINTR) continue;
    // A lack of buffer space is treated like a full socket: keep the data and wait until it is
    // writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      write_blocked = true;
      hold(data, len, seg, to, tolen);
      return false;
    }
    if ((errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) && len > seg) {
      // Other causes can give these errors too, so the send is repeated one datagram at a time. If
      // it fails again, it is logged and dropped there.
      gso = false;
      return send_now(data, len, seg, to, tolen);
    }
    logx::debug("quic", "send failed: {}", std::strerror(errno));
    return true;  // dropped; loss recovery resends
  }
}

void EndpointState::wait_writable(std::shared_ptr<ConnState> c) {
  if (c && std::find(waiting_writable.begin(), waiting_writable.end(), c) == waiting_writable.end())
    waiting_writable.push_back(std::move(c));
  // One wait serves the whole endpoint, however many connections are listed.
  if (write_waiting || !sock.is_open()) return;
  write_waiting = true;
  auto self = shared_from_this();
  sock.async_wait(asio::ip::udp::socket::wait_write, asio::bind_executor(strand, [self](boost::system::error_code ec) {
                    self->write_waiting = false;
                    if (ec) return;
                    self->write_blocked = false;
                    while (!self->pending_tx.empty()) {
                      auto p = std::move(self->pending_tx.front());
                      self->pending_tx.pop_front();
                      if (!self->send_now(p.buf.data(), p.buf.size(), p.seg, reinterpret_cast<sockaddr*>(&p.to),
                                          p.tolen)) {
                        // send_now held it at the back: move it to the front again
                        auto back = std::move(self->pending_tx.back());
                        self->pending_tx.pop_back();
                        self->pending_tx.push_front(std::move(back));
                        self->wait_writable(nullptr);
                        return;
                      }
                    }
                    // Runs only after the held batches are gone, so new packets do not overtake
                    // them. The list is moved out because a flush may add its connection to it
                    // again.
                    auto ws = std::move(self->waiting_writable);
                    self->waiting_writable.clear();
                    for (auto& c : ws) c->flush();
                  }));
}

void EndpointState::deliver_incoming(std::shared_ptr<ConnState> c) {
  // The endpoint was closed while the handshake ran, so the new connection is closed as well.
  if (closed || user_gone) {
    c->close_app(0, "");
    return;
  }
  if (accept_w) {
    auto r = std::make_shared<ConnRef>(c);
    // Stored before the Connection is handed over, because serve_accepts needs it to give out
    // streams.
    c->ref = r;
    auto w = std::move(*accept_w);
    accept_w.reset();
    w.complete(Connection(r));
    return;
  }
  accept_q.push_back(std::move(c));
}

void EndpointState::remove_conn(const std::shared_ptr<ConnState>& c) {
  // Removes the remaining references. The caller has already cleared its entries in by_cid.
  std::erase(accept_q, c);
  std::erase(waiting_writable, c);
  conns.erase(c);
  maybe_shutdown();
}

void EndpointState::maybe_shutdown() {
  // Closing the socket ends its pending waits with an error. Their handlers hold references to the
  // endpoint, so this is also what lets it be destroyed.
  if ((closed || user_gone) && conns.empty() && sock.is_open()) {
    boost::system::error_code ec;
    sock.close(ec);
  }
}

void EndpointState::close_all(uint64_t code, std::string reason) {
  closed = true;
  if (accept_w) {
    auto w = std::move(*accept_w);
    accept_w.reset();
    w.complete(std::unexpected(NetError::quic("endpoint closed")));
  }
  // A copy, because closing a connection can remove it from conns while the loop runs.
  std::vector<std::shared_ptr<ConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    if (c->open())
      c->close_app(code, reason);
  }
  accept_q.clear();
  maybe_shutdown();
}

void EndpointState::teardown() {
  // Runs when the io_context shuts down. Waiters are destroyed and not completed, since no handler
  // can run any more. The flag comes first, as destroying a waiter can release handles whose
  // destructors look at it.
  torn_down = true;
  auto all = std::move(conns);
  conns.clear();
  by_cid.clear();
  accept_q.clear();
  dirty.clear();
  waiting_writable.clear();
  pending_tx.clear();
  auto cancel = std::move(cancellers);
  cancellers.clear();
  accept_w.reset();
  for (auto& c : all) {
    c->sendq.clear();
    c->incoming_bi.clear();
    c->incoming_uni.clear();
    c->accept_bi_w.reset();
    c->accept_uni_w.reset();
    c->open_bi_w.clear();
    c->open_uni_w.clear();
    c->closed_w.clear();
    c->connect_w.reset();
    for (auto& [id, st] : c->streams) {
      st->known = false;
      st->reader.reset();
      st->writer.reset();
      st->flush_waiters.clear();
      st->tx.clear();
    }
    c->streams.clear();
    c->phase = ConnState::Phase::Gone;
    // Freed while the endpoint reference is still held, because the session was set up with the
    // endpoint's credentials. Dropping that reference afterwards breaks the ownership cycle.
    c->release();
    c->ep.reset();
  }
}

void Registry::shutdown() {
  std::vector<std::shared_ptr<EndpointState>> live;
  {
    std::lock_guard lk(mu);
    for (auto& w : eps)
      if (auto e = w.lock()) live.push_back(std::move(e));
    eps.clear();
  }
  // Done outside the lock, with strong references, so that each endpoint stays alive during its
  // own teardown.
  for (auto& e : live) e->teardown();
}

namespace {

Result<std::shared_ptr<EndpointState>> make_endpoint(asio::any_io_executor ex, const SocketAddr& addr,
                                                     const TransportConfig& cfg) {
  // Error returns below simply drop st; its destructor frees what had been created by then.
  auto st = std::make_shared<EndpointState>(ex);
  asio::use_service<Registry>(asio::query(ex, asio::execution::context)).add(st);
  st->cfg = cfg;
  boost::system::error_code ec;
  auto proto = addr.ip.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  st->sock.open(proto, ec);
  if (ec) return std::unexpected(NetError::Io{std::error_code(ec.value(), std::generic_category())});
  int fd = st->sock.native_handle();
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  int on = 1;
  // Receive offload is optional. If the system refuses it, on_readable does not look for control
  // messages.
  st->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  sockaddr_storage ss;
  socklen_t len;
  to_sockaddr(addr, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::unexpected(NetError::Io{std::error_code(errno, std::generic_category())});
  st->sock.non_blocking(true, ec);
  st->local_len = sizeof st->local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&st->local), &st->local_len) != 0)
    return std::unexpected(NetError::Io{std::error_code(errno, std::generic_category())});
  // Kept for local_address and for the address family check in connect. It shows the real port
  // when 0 was requested.
  st->local_addr = from_sockaddr(reinterpret_cast<sockaddr*>(&st->local));
  int rv = gnutls_priority_init(&st->prio, kPriority, nullptr);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  rv = gnutls_certificate_allocate_credentials(&st->cred);
  if (rv != 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  return st;
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- public handles

using detail::run_op;
using detail::Waiter;

Result<Endpoint> Endpoint::server(asio::any_io_executor ex, const SocketAddr& listen, const ServerTlsConfig& tls,
                                  const TransportConfig& cfg) {
  // Check the identity before touching the network.
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  // The pointers are null until their init call succeeds, so this can be called after any of the
  // steps below.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  gnutls_datum_t cd{const_cast<unsigned char*>(tls.cert_der.data()), static_cast<unsigned>(tls.cert_der.size())};
  gnutls_datum_t kd{const_cast<unsigned char*>(tls.key_der.data()), static_cast<unsigned>(tls.key_der.size())};
  // Each step runs only if those before it succeeded, and rv keeps the first error. The key must
  // be unencrypted PKCS #8 in DER form.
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
  if (rv < 0) return std::unexpected(NetError::tls(gnutls_strerror(rv)));
  (*st)->is_server = true;
  (*st)->alpn = tls.alpn;
  auto s = *st;
  // The role, protocol and certificate are in place before reading is started on the strand, so
  // the first datagram already meets a complete server.
  asio::post(s->strand, [s] { s->start_reading(); });
  return Endpoint(std::make_shared<detail::EndpointRef>(s));
}

Result<Endpoint> Endpoint::client(asio::any_io_executor ex, const SocketAddr& local, const TransportConfig& cfg) {
  auto st = detail::make_endpoint(ex, local, cfg);
  if (!st) return std::unexpected(st.error());
  auto s = *st;
  // A client endpoint reads from the start too, although it has no connection yet; unknown
  // datagrams are ignored.
  asio::post(s->strand, [s] { s->start_reading(); });
  return Endpoint(std::make_shared<detail::EndpointRef>(s));
}

SocketAddr Endpoint::local_address() const { return r_ ? r_->s->local_addr : SocketAddr{}; }

void Endpoint::close(uint64_t code, std::string_view reason) {
  if (!r_) return;
  auto s = r_->s;
  // The text is copied because the call returns before the strand gets to it.
  asio::post(s->strand, [s, code, reason = std::string(reason)] { s->close_all(code, reason); });
}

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
      // A connection may have ended while it waited in the queue; it is passed over and the next
      // one is tried.
      if (!c->open()) continue;
      auto r = std::make_shared<detail::ConnRef>(c);
      c->ref = r;
      w.complete(Connection(r));
      return;
    }
    // One accept can wait at a time. A second one fails at once and leaves the first in place.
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
      // The waiter may already be gone. If it is there, it is taken out before completion, so the
      // next accept finds the place free.
      if (!s2 || !s2->accept_w) return;
      auto w2 = std::move(*s2->accept_w);
      s2->accept_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
    });
  };
  co_return co_await run_op<Result<Connection>>(s, std::move(op));
}

Task<Result<Connection>> Endpoint::connect(const SocketAddr& remote, const ClientTlsConfig& tls) {
  if (!r_) co_return std::unexpected(NetError::quic("endpoint closed"));
  auto s = r_->s;
  auto op = [s, remote, tls](Waiter<Result<Connection>> w) {
    if (s->closed || !s->sock.is_open()) {
      w.complete(std::unexpected(NetError::quic("endpoint closed")));
      return;
    }
    // The socket was opened for one address family and cannot send to the other.
    if (remote.ip.v6 != s->local_addr.ip.v6) {
      w.complete(std::unexpected(NetError::quic("invalid remote address")));
      return;
    }
    // Has to come before init_tls, which takes the protocol name from the endpoint.
    s->alpn = tls.alpn;
    auto c = std::make_shared<detail::ConnState>(s);
    c->is_server = false;
    detail::to_sockaddr(remote, c->remote, c->remote_len);
    if (auto r = c->init_tls(false, &tls); !r) {
      w.complete(std::unexpected(r.error()));
      return;
    }
    ngtcp2_cid dcid, scid;
    // The client invents the server's first connection ID. The protocol asks for at least 8
    // unpredictable bytes; it is replaced by the ID the server chooses.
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
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, c.get());
    if (rv != 0) {
      w.complete(std::unexpected(NetError::quic(ngtcp2_strerror(rv))));
      return;
    }
    c->setup_common();
    auto k = detail::cid_key(scid.data, scid.datalen);
    c->cids.insert(k);
    // Only our own ID is entered, because the server addresses us by that one from its first
    // reply.
    s->by_cid[k] = c;
    s->conns.insert(c);
    uint64_t id = w.id;
    c->connect_w = std::move(w);
    std::weak_ptr<detail::ConnState> wc = c;
    s->park(id, [wc] {
      auto c2 = wc.lock();
      if (!c2 || !c2->connect_w) return;
      // The waiter is removed before the connection is closed; otherwise finish_close would
      // complete it a second time.
      auto w2 = std::move(*c2->connect_w);
      c2->connect_w.reset();
      w2.complete(std::unexpected(detail::aborted()));
      c2->close_app(0, "");
    });
    // Writes the first handshake packet and sets the timer for its retransmission.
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
  // Read before the waiter is moved into the list; the cancellation hook needs it to find the
  // entry again.
  uint64_t id = w.id;
  ((*c).*list).push_back(std::move(w));
  std::weak_ptr<detail::ConnState> wc = c;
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
  // Comes after park, because it may complete the request at once. Completion removes the hook,
  // and one parked afterwards would stay in the map.
  c->retry_opens();
}

}  // namespace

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
    // Serves a stream that is already waiting, or fails at once on a closed connection. It follows
    // park so that completion can remove the hook.
    c->serve_accepts();
  };
  co_return co_await run_op<Result<BiStream>>(c->ep, std::move(op));
}

Task<Result<RecvStream>> Connection::accept_uni() {
  if (!r_) co_return std::unexpected(NetError::quic("connection closed"));
  auto c = r_->c;
  auto op = [c](Waiter<Result<RecvStream>> w) {
    // The two directions wait independently, so an accept for bidirectional streams does not make
    // this one busy.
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
  // Returns before the connection is closed; closed() can be used to wait for it.
  asio::post(c->ep->strand, [c, code, reason = std::string(reason)] { c->close_app(code, reason); });
}

Task<CloseInfo> Connection::closed() {
  if (!r_) co_return CloseInfo{CloseInfo::Kind::Local, 0, {}};
  auto c = r_->c;
  auto op = [c](Waiter<CloseInfo> w) {
    // After the end the recorded cause is returned at once, as often as it is asked for.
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
          // This operation has no error result, so a cancelled wait is told by the kind Open: the
          // connection had not been reported closed.
          CloseInfo ci;
          ci.kind = CloseInfo::Kind::Open;
          w2.complete(ci);
          return;
        }
      }
    });
  };
  co_return co_await run_op<CloseInfo>(c->ep, std::move(op));
}

CloseInfo Connection::close_info() const {
  if (!r_) return CloseInfo{CloseInfo::Kind::Local, 0, {}};
  // Reads the copy made for other threads, which finish_close writes under the same lock. The
  // strand is not involved.
  std::lock_guard lk(r_->c->pub_mu);
  return r_->c->pub_close;
}

SocketAddr Connection::remote_address() const {
  if (!r_) return {};
  // Needs no lock because the address is written only while the connection is being set up, before
  // any handle exists.
  return detail::from_sockaddr(reinterpret_cast<const sockaddr*>(&r_->c->remote));
}

ConnStats Connection::stats() const {
  if (!r_) return {};
  // The values are those of the last flush, so they can be out of date on a quiet connection and
  // are 0 before the first one.
  std::lock_guard lk(r_->c->pub_mu);
  ConnStats st;
  st.smoothed_rtt = r_->c->pub_rtt;
  st.cwnd = r_->c->pub_cwnd;
  st.bytes_in_flight = r_->c->pub_in_flight;
  return st;
}

bool is_application_close(const Connection& conn) {
  return conn.close_info().kind == CloseInfo::Kind::PeerApplication;
}

// ---- streams

int64_t SendStream::id() const noexcept { return h_ ? h_->s->id : -1; }
int64_t RecvStream::id() const noexcept { return h_ ? h_->s->id : -1; }

Task<Result<void>> SendStream::write_all(std::span<const uint8_t> data) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto h = h_;
  auto op = [h, data](Waiter<Result<void>> w) {
    auto& s = *h->s;
    // Only one write may be pending, as there is a single place for its buffer and progress.
    if (s.writer) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    if (s.fin_queued) {
      w.complete(std::unexpected(NetError::quic("stream finished")));
      return;
    }
    uint64_t id = w.id;
    s.writer = std::move(w);
    s.wdata = data;
    s.wdone = 0;
    s.pump_writer();
    // Parked only if the write did not complete in pump_writer, because a completed one would
    // leave its hook behind.
    if (s.writer) {
      std::weak_ptr<detail::StreamState> ws = h->s;
      h->ref->c->ep->park(id, [ws] {
        auto st = ws.lock();
        if (!st || !st->writer) return;
        auto w2 = std::move(*st->writer);
        st->writer.reset();
        // The caller's memory must not be read after this. Bytes already copied into tx are not
        // taken back and are still sent.
        st->wdata = {};
        w2.complete(std::unexpected(detail::aborted()));
      });
    }
  };
  co_return co_await run_op<Result<void>>(h->ref->c->ep, std::move(op));
}

void SendStream::finish() {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h] {
    auto& s = *h->s;
    if (s.fin_queued || s.tx_reset || !s.known || !h->ref->c->open()) return;
    // From here write_all is refused. flush attaches the FIN to the last of the queued data.
    s.fin_queued = true;
    h->ref->c->enqueue_send(&s);
  });
}

void SendStream::reset(uint64_t code) {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h, code] {
    auto& s = *h->s;
    auto& c = *h->ref->c;
    if (s.tx_reset) return;
    s.tx_reset = true;
    s.reset_code = code;
    // For an implied stream the reset is only recorded together with its code, and adopt passes it
    // on later.
    if (c.conn && c.open() && s.known && !s.implied) {
      ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
      c.schedule_flush();
    }
    // Taken off the queue, but tx is left alone: the engine may still refer to those buffers until
    // it closes the stream.
    std::erase(c.sendq, &s);
    s.in_sendq = false;
    s.pump_writer();
    s.check_flushed();
  });
}

Task<Result<void>> SendStream::flushed() {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto h = h_;
  auto op = [h](Waiter<Result<void>> w) {
    auto& s = *h->s;
    uint64_t id = w.id;
    // Several flush waits may be pending at once, unlike reads and writes; one result serves them
    // all.
    s.flush_waiters.push_back(std::move(w));
    std::weak_ptr<detail::StreamState> ws = h->s;
    h->ref->c->ep->park(id, [ws, id] {
      auto st = ws.lock();
      if (!st) return;
      for (auto it = st->flush_waiters.begin(); it != st->flush_waiters.end(); ++it) {
        if (it->id == id) {
          auto w2 = std::move(*it);
          st->flush_waiters.erase(it);
          w2.complete(std::unexpected(detail::aborted()));
          return;
        }
      }
    });
    // If everything has been acknowledged, or nothing was ever written, the wait completes here at
    // once.
    s.check_flushed();
  };
  co_return co_await run_op<Result<void>>(h->ref->c->ep, std::move(op));
}

namespace {
Task<Result<size_t>> start_read(std::shared_ptr<detail::RecvHandle> h, std::span<uint8_t> buf, bool exact) {
  return run_op<Result<size_t>>(h->ref->c->ep, [h, buf, exact](Waiter<Result<size_t>> w) {
    auto& s = *h->s;
    if (s.reader) {
      w.complete(std::unexpected(NetError::quic("stream busy")));
      return;
    }
    uint64_t id = w.id;
    s.reader = std::move(w);
    s.rbuf = buf;
    s.rfilled = 0;
    s.rexact = exact;
    // Buffered data can satisfy the read at once, and then the hook below is not needed.
    s.try_complete_reader();
    if (s.reader) {
      std::weak_ptr<detail::StreamState> ws = h->s;
      h->ref->c->ep->park(id, [ws] {
        auto st = ws.lock();
        if (!st || !st->reader) return;
        auto w2 = std::move(*st->reader);
        st->reader.reset();
        // Releases the caller's buffer, so data arriving later is not written into it.
        st->rbuf = {};
        w2.complete(std::unexpected(detail::aborted()));
      });
    }
  });
}
}  // namespace

Task<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  co_return co_await start_read(h_, buf, false);
}

Task<Result<void>> RecvStream::read_exact(std::span<uint8_t> buf) {
  if (!h_) co_return std::unexpected(NetError::quic("stream closed"));
  auto r = co_await start_read(h_, buf, true);
  // The byte count is dropped, since success means that the whole buffer was filled.
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

void RecvStream::stop(uint64_t code) {
  if (!h_) return;
  auto h = h_;
  asio::post(h->ref->c->ep->strand, [h, code] {
    auto& s = *h->s;
    auto& c = *h->ref->c;
    if (s.rx_stopped) return;
    s.rx_stopped = true;
    s.stop_code = code;
    // Counted before the buffer is cleared. These bytes were received but not read, so their share
    // of the connection window is given back below for use by other streams.
    size_t dropped = s.rx_avail();
    s.rx.clear();
    s.rx_pos = 0;
    if (c.conn && c.open() && s.known && !s.implied) {
      ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
      if (dropped) ngtcp2_conn_extend_max_offset(c.conn, dropped);
      c.schedule_flush();
    }
    // A pending read ends here with an error, since no data will come any more.
    s.try_complete_reader();
  });
}

}  // namespace vurn_net
