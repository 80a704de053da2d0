#pragma once
// QUIC transport: endpoints, connections and streams, awaited from Asio coroutines.
//
// This is the only face of the QUIC engine; the QUIC and TLS libraries stay inside the
// library. Every type here is a cheap handle to shared state.
//
// Threads and executors
//   An endpoint (one UDP socket, and every connection on it) runs on one strand of the
//   executor it was created with. Its operations may be awaited from coroutines on any
//   executor, from any thread: each operation hops onto the endpoint's strand and its
//   completion is posted back to the awaiting coroutine's own executor. Non-awaitable
//   calls (close, finish, reset, stop) may also be made from any thread.
//
// Cancellation
//   Every awaitable operation honours per-operation cancellation (for instance the
//   `||` of boost/asio/experimental/awaitable_operators.hpp, or a cancellation slot
//   bound with bind_cancellation_slot). A cancelled operation completes with
//   NetError::Io{operation_aborted}; a cancelled read or write may have moved part of
//   the data.
//
// Concurrency of one stream
//   At most one read (read_some / read_exact) may wait on a RecvStream at a time, and
//   at most one write_all on a SendStream; a second concurrent call fails with
//   NetError::Quic("stream busy"). Different streams are independent.
//
// Lifetimes
//   When the last Endpoint handle is dropped the endpoint stops accepting; its socket
//   stays open while connections made on it are alive. A Connection handle (and every stream handle taken from it) keeps the connection
//   open; when the last of them is dropped, the connection is closed with application
//   code 0 and an empty reason. A connection keeps its endpoint's socket alive. Dropping
//   a SendStream that was neither finished nor reset finishes it; dropping a RecvStream
//   before its end asks the peer to stop sending (code 0).
//
// Flow control and back-pressure
//   write_all completes once every byte is held by the stream's send buffer (data stays
//   there until the peer acknowledges it). While more than kSendBufferLimit bytes are
//   unacknowledged, or the peer's flow-control window is closed, write_all waits.
//   Received data is handed out in order; the peer's window is reopened only as the
//   application reads, so a reader that stops reading stops its sender.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vurn_net/error.hpp"

namespace vurn_net {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
struct EndpointState;
struct EndpointRef;
struct ConnState;
struct StreamState;
struct ConnRef;
struct SendHandle;
struct RecvHandle;
}  // namespace detail

// Unacknowledged bytes one stream may hold before write_all waits.
inline constexpr size_t kSendBufferLimit = 4 * 1024 * 1024;

// The transport settings shared by both ends.
struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{10'000};
  std::chrono::milliseconds keep_alive_interval{2'000};
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  uint64_t stream_receive_window = 1'250'000;      // initial per-stream window
  uint64_t max_stream_receive_window = 8 << 20;    // the window may grow up to this
  uint64_t receive_window = 4 * 1'250'000;         // initial connection window
  uint64_t max_receive_window = 32 << 20;
};
// Idle limit 10 s, keep-alive every 2 s; everything else at the engine's defaults.
TransportConfig transport_config();
// A viewer's connection to its host: a host that has gone (killed, its machine or its
// network gone) is given up after 5 s without a packet from it, so that its window says
// so soon. A live host answers the keep-alive sent after each second without a packet
// from it, so it would have to leave four of them unanswered in a row. The idle limit
// in force is the lower of the two ends', so the host's side of this connection uses it
// too.
TransportConfig viewer_transport_config();

// The pinned server-certificate check of the client: the SHA-256 digest of the
// presented end-entity certificate must equal `expected`. Names, dates and issuers
// are not looked at; the handshake signatures are still checked against the
// certificate's key by the TLS stack's default provider.
struct FingerprintVerifier {
  std::array<uint8_t, 32> expected{};

  // Base64url without padding of 32 bytes. Errors: Tls "invalid fingerprint
  // encoding", Tls "fingerprint must be 32 bytes".
  static Result<FingerprintVerifier> create(std::string_view fingerprint);
  bool matches(std::span<const uint8_t> cert_der) const;
  // "FingerprintVerifier { expected: <hex>, provider: gnutls-default }"
  std::string debug() const;
};

// What a server presents.
struct ServerTlsConfig {
  std::vector<uint8_t> cert_der;
  std::vector<uint8_t> key_der;  // PKCS#8
  std::string alpn;
};

// How a client checks the server.
struct ClientTlsConfig {
  FingerprintVerifier verifier;
  std::string alpn;
  std::string server_name;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    Open,             // not ended
    Local,            // closed by this side
    PeerApplication,  // the peer closed it with an application code
    PeerTransport,    // the peer closed it with a transport error
    TimedOut,         // idle time-out
    Failed,           // a local protocol or TLS failure
  };
  Kind kind = Kind::Open;
  uint64_t code = 0;
  std::string reason;

  // Display text used in NetError::Quic, e.g. "closed by peer: code 2: not allowed".
  std::string to_string() const;
};

class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<detail::SendHandle> h) : h_(std::move(h)) {}
  bool valid() const noexcept { return h_ != nullptr; }
  int64_t id() const noexcept;

  // Queues all bytes (see back-pressure above). Errors: NetError::Quic with the
  // connection's or the stream's end ("stream stopped by peer (code N)").
  Task<Result<void>> write_all(std::span<const uint8_t> data);
  // Ends the stream after the queued bytes. Idempotent.
  void finish();
  // Abandons unsent and unacknowledged data and resets the stream with `code`.
  void reset(uint64_t code);
  // Completes when every queued byte is acknowledged by the peer, or with an error
  // when that can no longer happen.
  Task<Result<void>> flushed();

 private:
  std::shared_ptr<detail::SendHandle> h_;
};

class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<detail::RecvHandle> h) : h_(std::move(h)) {}
  bool valid() const noexcept { return h_ != nullptr; }
  int64_t id() const noexcept;

  // Up to buf.size() bytes; 0 means the peer finished the stream. Errors:
  // NetError::Quic (reset by the peer "stream reset by peer (code N)", connection end).
  Task<Result<size_t>> read_some(std::span<uint8_t> buf);
  // Exactly buf.size() bytes; a stream that ends first gives NetError::PeerClosed.
  Task<Result<void>> read_exact(std::span<uint8_t> buf);
  // Asks the peer to stop sending (STOP_SENDING with `code`) and drops buffered data.
  void stop(uint64_t code);

 private:
  std::shared_ptr<detail::RecvHandle> h_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

struct ConnStats {
  std::chrono::microseconds smoothed_rtt{0};
  std::uint64_t cwnd = 0;             // congestion window, bytes
  std::uint64_t bytes_in_flight = 0;  // sent and not yet acknowledged
  // When the last packet of the peer came (acknowledgements and keep-alives too).
  std::chrono::steady_clock::time_point last_received{};
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnRef> r) : r_(std::move(r)) {}
  bool valid() const noexcept { return r_ != nullptr; }

  Task<Result<BiStream>> open_bi();
  Task<Result<SendStream>> open_uni();
  // The next stream the peer opened (in the order the streams were opened).
  Task<Result<BiStream>> accept_bi();
  Task<Result<RecvStream>> accept_uni();

  // Closes with an application code and reason (sent to the peer). Pending operations
  // fail. Idempotent; later calls are ignored.
  void close(uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with why.
  Task<CloseInfo> closed();
  // Why it ended (Kind::Open while it has not).
  CloseInfo close_info() const;
  SocketAddr remote_address() const;
  ConnStats stats() const;
  // Sends a keep-alive after `interval` without a packet either way (the peer acknowledges
  // it); none: back to the endpoint's own interval.
  void set_keep_alive(std::optional<std::chrono::milliseconds> interval);

 private:
  std::shared_ptr<detail::ConnRef> r_;
};

// True when the connection has ended by an application close sent by the peer.
bool is_application_close(const Connection& conn);

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointRef> r) : r_(std::move(r)) {}
  bool valid() const noexcept { return r_ != nullptr; }

  // A server endpoint bound to `listen`. Errors: Tls (certificate or key unusable),
  // Io (bind failure, e.g. address in use).
  static Result<Endpoint> server(boost::asio::any_io_executor ex, const SocketAddr& listen, const ServerTlsConfig& tls,
                                 const TransportConfig& cfg = transport_config());
  // A client endpoint bound to `local` (port 0 for any).
  static Result<Endpoint> client(boost::asio::any_io_executor ex, const SocketAddr& local,
                                 const TransportConfig& cfg = transport_config());

  // The next incoming connection whose QUIC and TLS handshake completed. Incoming
  // connections that fail their handshake are skipped (debug line "incoming
  // connection failed: {}"). After close(): NetError::Quic("endpoint closed").
  Task<Result<Connection>> accept();
  // Connects to `remote`. Errors: NetError::Quic with the connection's end text.
  Task<Result<Connection>> connect(const SocketAddr& remote, const ClientTlsConfig& tls);

  SocketAddr local_address() const;
  // Closes every connection with the code and reason, ends pending accepts and
  // releases the socket.
  void close(uint64_t code = 0, std::string_view reason = {});

 private:
  std::shared_ptr<detail::EndpointRef> r_;
};

}  // namespace vurn_net
