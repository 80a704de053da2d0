#pragma once
// The host's QUIC server: identity, binding, the allow-list, the Hello handshake,
// viewers accepted directly or through a QUIC relay, and the pairing records.
//
// Usage from the host runtime (all on its own io_context, from coroutines):
//
//   auto server = vurn_net::VurnServer::bind(ex, *SocketAddr::parse("0.0.0.0:0"), dir);
//   server->set_auth_token(...);            // configure before the listeners start
//   for (;;) {
//     auto conn = co_await server->accept(); // authenticated viewers only
//     if (!conn) break;                      // "endpoint closed" after close()
//     auto parts = std::move(*conn).split(); // keep conn->hello first
//     co_await parts.tx.send(AgentMsg{...});
//     auto msg = co_await parts.rx.recv();
//     auto video = co_await parts.conn.open_uni();   // media streams
//     parts.conn.close(0, "kicked");
//   }
//
// Handshakes of directly connecting viewers run concurrently, each limited to 10 s;
// accept() hands out the ones that passed, in the order they passed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vurn_net/auth.hpp"
#include "vurn_net/error.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_net/quic.hpp"
#include "vurn_proto/pairing.hpp"

namespace vurn_net {

inline constexpr char kAlpn[] = "brol-vurn/1";
inline constexpr char kServerName[] = "brol-vurn";

// The send half of the control stream on the host.
class AgentCtrlTx {
 public:
  AgentCtrlTx() = default;
  explicit AgentCtrlTx(SendStream s) : stream_(std::move(s)) {}
  Task<Result<void>> send(const vurn_proto::AgentMsg& msg) { return write_frame(stream_, msg); }
  SendStream& stream() { return stream_; }

 private:
  SendStream stream_;
};

// The receive half of the control stream on the host (undecodable frames skipped).
class AgentCtrlRx {
 public:
  AgentCtrlRx() = default;
  explicit AgentCtrlRx(RecvStream s) : stream_(std::move(s)) {}
  Task<Result<vurn_proto::ClientMsg>> recv() { return read_control_frame(stream_); }
  RecvStream& stream() { return stream_; }

 private:
  RecvStream stream_;
};

// The host end of a media stream carrying AudioFrame frames.
class AudioTx {
 public:
  AudioTx() = default;
  explicit AudioTx(SendStream s) : stream_(std::move(s)) {}
  Task<Result<void>> send(const vurn_proto::AudioFrame& f) { return write_frame(stream_, f); }
  SendStream& stream() { return stream_; }

 private:
  SendStream stream_;
};

// The viewer end of it.
class AudioRx {
 public:
  AudioRx() = default;
  explicit AudioRx(RecvStream s) : stream_(std::move(s)) {}
  Task<Result<vurn_proto::AudioFrame>> recv() { return read_frame<vurn_proto::AudioFrame>(stream_); }

 private:
  RecvStream stream_;
};

// Opens the host's audio stream (a new unidirectional stream).
Task<Result<AudioTx>> open_audio(Connection& conn);

// An accepted, authenticated viewer.
struct AgentConn {
  AgentCtrlTx tx;
  AgentCtrlRx rx;
  Connection conn;
  ClientHello hello;
  std::optional<Endpoint> relay_endpoint;  // for a viewer that came through a relay

  struct Parts {
    AgentCtrlTx tx;
    AgentCtrlRx rx;
    Connection conn;
    std::optional<Endpoint> endpoint;
  };
  // Divides the record for the session; the Hello (and its guest claims) is released.
  Parts split() &&;
};

class VurnServer {
 public:
  VurnServer() = default;
  VurnServer(VurnServer&&) noexcept = default;
  VurnServer& operator=(VurnServer&&) noexcept;
  ~VurnServer();

  // Blocking: loads (or creates) the identity in `data_dir` and binds the QUIC
  // endpoint on `ex`, retrying 4 times 250 ms apart while the address is in use.
  static Result<VurnServer> bind(boost::asio::any_io_executor ex, const SocketAddr& listen,
                                 const std::filesystem::path& data_dir);

  const AgentIdentity& identity() const;
  uint16_t port() const;
  std::string token() const;
  void set_auth_token(std::string token);
  // Parses the entries; unparsable ones are dropped. When entries were given but none
  // parses, nobody is admitted (and a warning says why).
  void set_allowlist(const std::vector<std::string>& entries);
  void set_guest_policy(GuestPolicy policy);
  void set_separate_key(bool on);
  // Asked once a viewer's credentials have passed and before its HelloAck: false refuses
  // the viewer there ("handshake failed", code 1), as the host does for a session key
  // that is already live. Without a gate every authenticated viewer is taken.
  using SessionGate = std::function<bool(const ClientHello&)>;
  void set_session_gate(SessionGate gate);
  std::shared_ptr<AuthThrottle> throttle() const;
  // Time limit of one viewer's Hello handshake (10 s).
  void set_handshake_timeout(std::chrono::milliseconds t);

  vurn_proto::Pairing pairing(std::string advertise_host) const;
  vurn_proto::Pairing relay_pairing(std::string relay_host, uint16_t relay_port, std::string relay_fingerprint,
                                    std::string room) const;
  vurn_proto::Pairing websocket_pairing() const;
  vurn_proto::Pairing cloudflare_pairing() const;

  // The next directly connecting viewer that passed the allow-list and the handshake.
  // After close(): NetError::Quic("endpoint closed"). One caller at a time.
  Task<Result<AgentConn>> accept();
  // Registers `room` at a QUIC relay and waits for one viewer. `registered` (may be
  // empty) is called once the relay has taken the room: what ends the call after that is
  // no refusal of the host by the relay.
  Task<Result<AgentConn>> serve_one_via_relay(std::string relay_host, uint16_t relay_port,
                                              std::string relay_fingerprint, std::string room,
                                              std::function<void()> registered = {});
  // The host side of the Hello exchange on one connection.
  Task<Result<AgentConn>> handshake(Connection conn, std::optional<Endpoint> relay_endpoint = std::nullopt);

  // Closes the endpoint and every connection on it; a waiting accept ends.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_net
