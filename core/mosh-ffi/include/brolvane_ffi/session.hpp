#pragma once
// One mosh client connection without input or output of its own.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "brolvane_ffi/escape.hpp"
#include "mosh_predictor/predictor.hpp"
#include "mosh_sync/client_stream.hpp"
#include "mosh_sync/fragment.hpp"
#include "mosh_transport/session.hpp"

namespace brolvane_ffi::session {

enum class Role : uint8_t { Client = 0, Server = 1 };

// Results of ingest, as the C interface reports them.
enum IngestCode : int32_t {
  kAccepted = 0,
  kOpenFailed = -4,
  kBadFragment = -5,
  kDecompressFailed = -6,
  kBadInstruction = -7,
  kBadHostMessage = -8,
  kStale = -9,
};

// Every datagram it seals carries the time it was sealed (milliseconds, 16 bits) and,
// when the server's last datagram came less than a second before, that datagram's time
// advanced by how long the client held it: the server measures the round trip with it
// and paces what it sends by it (without it the server takes a one-second round trip
// and sends at most four times a second).
class BrolvaneSession {
 public:
  // Milliseconds on a steady clock.
  using Clock = std::function<uint64_t()>;
  static constexpr uint64_t kTimestampReplyLimitMs = 1000;

  BrolvaneSession(mosh_crypto::SessionKey key, Role role);
  // The clock the timestamps come from (a steady clock's by default).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  int32_t ingest(std::span<const uint8_t> datagram);
  void push_keystroke(std::span<const uint8_t> bytes);
  void push_resize(uint32_t columns, uint32_t rows);
  std::size_t flush_outgoing();

  std::optional<std::vector<uint8_t>> take_next_outgoing();
  // The next prediction of a block of keystrokes, oldest first (one per block pushed
  // while the mode is not never, possibly with an empty text).
  std::optional<mosh_predictor::Prediction> take_prediction();
  // The underlined overlay of the next prediction that has text; the ones without text
  // before it are dropped.
  std::optional<std::vector<uint8_t>> take_prediction_overlay();
  std::vector<uint8_t> drain_host_bytes();
  std::vector<uint64_t> drain_echo_acks();
  std::vector<uint8_t> drain_session_requests();

  void set_prediction_mode(mosh_predictor::PredictionMode mode);

  // The client is leaving: from now on every flush sends the shutdown state (all
  // numbers' last, 2^64 - 1) until the server acknowledges it, which also ends the
  // session on its side. Keystrokes and resizes pushed afterwards are dropped.
  void start_shutdown();
  bool shutdown_started() const { return shutdown_; }
  bool shutdown_acknowledged() const { return shutdown_acknowledged_; }
  // The server sent its shutdown state (its shell ended); a close request was queued.
  bool server_ended() const { return server_ended_; }
  static constexpr uint64_t kShutdownNum = UINT64_MAX;
  mosh_predictor::PredictionMode prediction_mode() const { return predictor_.mode(); }

  // For tests and tools.
  const mosh_sync::ClientUserStream& user_stream() const { return user_; }
  const mosh_sync::ClientHostStream& host_stream() const { return host_; }
  const mosh_transport::session::Session& transport() const { return transport_; }

 private:
  mosh_sync::fragment::Reassembler reassembler_;
  std::vector<uint8_t> plain_;  // the last instruction decompressed; its storage is reused
  std::optional<uint64_t> last_received_;
  mosh_sync::ClientUserStream user_;
  mosh_sync::ClientHostStream host_;
  mosh_predictor::Predictor predictor_{24, 80};
  std::deque<std::vector<uint8_t>> outgoing_;
  std::deque<mosh_predictor::Prediction> predictions_;
  std::deque<uint8_t> requests_;
  mosh_transport::session::Session transport_;
  mosh_sync::fragment::Fragmenter fragmenter_;
  uint64_t last_acknowledged_ = 0;
  // The newest server state must be acknowledged again (it came back as a duplicate,
  // or the server sent a difference from an older base).
  bool ack_again_ = false;
  escape::EscapeFilter escape_;
  Clock clock_;
  // The server's newest timestamp and when it came, until a datagram replies to it.
  struct PeerTimestamp {
    uint16_t value;
    uint64_t received_ms;
  };
  std::optional<PeerTimestamp> peer_timestamp_;
  bool shutdown_ = false;
  bool shutdown_acknowledged_ = false;
  bool server_ended_ = false;
};

}  // namespace brolvane_ffi::session

// The C interface's opaque handle type is this class.
struct BrolvaneMoshSession : brolvane_ffi::session::BrolvaneSession {
  using brolvane_ffi::session::BrolvaneSession::BrolvaneSession;
};
