#pragma once
// The two state streams of a mosh client: user events out, server output in.
//
// Both directions' states are prefixes of one growing byte string, so a state is
// kept as its length into that string; only the bytes the peer may still need (user
// side) or that have not been handed out yet (host side) are held in memory.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mosh_sync/host_message.hpp"
#include "mosh_sync/instruction.hpp"
#include "mosh_sync/user_message.hpp"

namespace mosh_sync::client_stream {

class ClientUserStream {
 public:
  ClientUserStream();

  void push_keystroke(std::span<const uint8_t> bytes);
  void push_resize(uint32_t width, uint32_t height);
  // Pending events become one new state; nothing pending: nothing happens.
  void flush();
  // Brings the server from the last confirmed state to the newest.
  Instruction build_instruction(uint64_t ack_num, uint64_t prune_num) const;
  void record_peer_ack(uint64_t n);

  bool has_pending() const { return !pending_.empty(); }
  uint64_t most_recent_num() const { return most_recent_num_; }
  uint64_t confirmed_num() const { return confirmed_num_; }
  bool holds(uint64_t n) const { return states_.contains(n); }
  std::size_t state_count() const { return states_.size(); }
  // Bytes of state n beyond the confirmed state (the whole state while nothing is confirmed).
  std::optional<std::vector<uint8_t>> state_beyond_confirmed(uint64_t n) const;

 private:
  std::vector<UserEvent> pending_;
  std::map<uint64_t, uint64_t> states_;  // state number -> length of its byte string
  std::vector<uint8_t> tail_;            // the string from byte `tail_start_` on
  uint64_t tail_start_ = 0;
  uint64_t most_recent_num_ = 0;
  uint64_t confirmed_num_ = 0;
};

namespace ingest_outcome {
struct Duplicate {
  uint64_t target_num;
  bool operator==(const Duplicate&) const = default;
};
struct MissingBase {
  uint64_t base_num;
  bool operator==(const MissingBase&) const = default;
};
// The base is held but older than the newest state already applied, and the
// difference does not begin with the output that came after its base: it cannot be
// put on the screen as it stands, so it is not applied.
struct StaleBase {
  uint64_t base_num;
  bool operator==(const StaleBase&) const = default;
};
struct Applied {
  uint64_t target_num;
  uint64_t most_recent_num;
  bool operator==(const Applied&) const = default;
};
}  // namespace ingest_outcome
using IngestOutcome = std::variant<ingest_outcome::Duplicate, ingest_outcome::MissingBase,
                                   ingest_outcome::StaleBase, ingest_outcome::Applied>;

namespace ingest_error {
struct BadHostMessage {
  bool operator==(const BadHostMessage&) const = default;
};
struct BadVersion {
  uint32_t version;
  bool operator==(const BadVersion&) const = default;
};
}  // namespace ingest_error
using IngestError = std::variant<ingest_error::BadHostMessage, ingest_error::BadVersion>;

// A difference usually starts from the newest state. A server also sends one from an
// older state the client holds (the one it last heard acknowledged, while newer ones
// are still on their way back to it). Such a difference is applied when its output
// begins with the output the client took after that base: feeding a terminal the base's
// output and then the whole difference gives the same screen as feeding it the newest
// state's output and then the rest, so only the rest is new.
class ClientHostStream {
 public:
  // Output kept to check differences from older states against: many screens' worth of
  // changes; a difference from a base further back is refused.
  static constexpr std::size_t kHistoryLimit = 64 * 1024;

  ClientHostStream();

  std::expected<IngestOutcome, IngestError> ingest(const Instruction& inst);
  // Output not handed out before, possibly empty.
  std::vector<uint8_t> drain_host_bytes();
  std::vector<uint64_t> drain_echo_acks();

  uint64_t most_recent_num() const { return most_recent_num_; }
  bool holds(uint64_t n) const { return states_.contains(n); }
  std::vector<uint64_t> held_states() const;

 private:
  // Drops output history below the oldest held state, and beyond kHistoryLimit.
  void trim_history();

  std::map<uint64_t, uint64_t> states_;  // state number -> length of its output
  uint64_t most_recent_num_ = 0;
  std::vector<uint8_t> undrained_;  // output of state most_recent_num_ not handed out yet
  std::vector<uint8_t> history_;  // the output from byte history_origin_ to the newest state's end
  uint64_t history_origin_ = 0;
  uint64_t history_start_ = 0;    // where the part still needed begins (history_origin_ or later)
  std::deque<uint64_t> echo_acks_;
};

}  // namespace mosh_sync::client_stream

namespace mosh_sync {
using client_stream::ClientHostStream;
using client_stream::ClientUserStream;
}
