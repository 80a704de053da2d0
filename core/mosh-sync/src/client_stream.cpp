/*
 * Keeps user input until the server confirms it and turns server differences into output that is
 * handed out once. On the sending side, pushed events wait until flush encodes them as a new
 * numbered state, build_instruction cuts the bytes past the confirmed state out of the tail, and
 * record_peer_ack moves the tail forward. On the receiving side, ingest checks a difference before
 * it changes anything, then updates the held states, the undrained output and the history that
 * later checks compare against. The two classes share no state.
 */
#include "mosh_sync/client_stream.hpp"

#include <algorithm>
#include <cstdlib>

namespace mosh_sync::client_stream {

ClientUserStream::ClientUserStream() { states_.emplace(0, 0); }

void ClientUserStream::push_keystroke(std::span<const uint8_t> bytes) {
  pending_.emplace_back(user_message::Keystroke{{bytes.begin(), bytes.end()}});
}

void ClientUserStream::push_resize(uint32_t width, uint32_t height) {
  pending_.emplace_back(user_message::Resize{width, height});
}

void ClientUserStream::flush() {
  if (pending_.empty()) return;
  // This relies on encode_into appending, because the tail still holds unconfirmed bytes. With
  // tail_start_ at 10 and the tail grown to 25 bytes, the new state's length is 35.
  UserMessage::encode_into(pending_, tail_);
  pending_.clear();
  ++most_recent_num_;
  states_[most_recent_num_] = tail_start_ + tail_.size();
}

Instruction ClientUserStream::build_instruction(uint64_t ack_num, uint64_t prune_num) const {
  const auto base = states_.find(confirmed_num_);
  const auto target = states_.find(most_recent_num_);
  if (base == states_.end() || target == states_.end()) std::abort();  // broken invariant
  Instruction inst;
  inst.base_num = confirmed_num_;
  inst.target_num = most_recent_num_;
  inst.ack_num = ack_num;
  inst.prune_num = prune_num;
  if (target->second > base->second) {
    // tail_start_ equals the confirmed state's length, so the difference begins at the front of
    // the tail.
    inst.diff.assign(tail_.begin() + static_cast<std::ptrdiff_t>(base->second - tail_start_),
                     tail_.begin() + static_cast<std::ptrdiff_t>(target->second - tail_start_));
  }
  return inst;
}

// Old, repeated or unknown numbers change nothing. With lengths 0, 10 and 25 for states 0, 1 and
// 2, acknowledging 1 drops state 0 and ten bytes, and state 2 then ends at tail offset 15.
void ClientUserStream::record_peer_ack(uint64_t n) {
  if (n <= confirmed_num_) return;
  const auto it = states_.find(n);
  if (it == states_.end()) return;
  confirmed_num_ = n;
  const uint64_t keep_from = it->second;
  states_.erase(states_.begin(), it);
  tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(keep_from - tail_start_));
  tail_start_ = keep_from;
}

std::optional<std::vector<uint8_t>> ClientUserStream::state_beyond_confirmed(uint64_t n) const {
  const auto it = states_.find(n);
  if (it == states_.end()) return std::nullopt;
  return std::vector<uint8_t>(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(it->second - tail_start_));
}

ClientHostStream::ClientHostStream() { states_.emplace(0, 0); }

namespace {

// A state held for its number only: it came after a newer one, so the screen never
// showed it and its output is no prefix of the screen's.
constexpr uint64_t kOffStream = UINT64_MAX;

// Whether the output of `events` begins with `known`.
bool output_begins_with(const std::vector<host_message::HostEventView>& events, std::span<const uint8_t> known) {
  // The known bytes may be spread over several events: "abcd" is matched by "ab", a resize and
  // "cdef".
  for (const auto& ev : events) {
    if (known.empty()) return true;
    const auto* hb = std::get_if<host_message::HostBytesView>(&ev);
    if (hb == nullptr) continue;
    const std::size_t n = std::min(known.size(), hb->bytes.size());
    if (!std::equal(hb->bytes.begin(), hb->bytes.begin() + static_cast<std::ptrdiff_t>(n), known.begin())) return false;
    known = known.subspan(n);
  }
  // Output shorter than the known bytes is no match, which keeps the later subtraction of known
  // from added from wrapping around.
  return known.empty();
}

}  // namespace

std::expected<IngestOutcome, IngestError> ClientHostStream::ingest(const Instruction& inst) {
  // The views point into inst.diff, so the bytes are copied out before returning.
  auto events = HostMessage::decode_views(inst.diff);
  if (!events) return std::unexpected(IngestError{ingest_error::BadHostMessage{}});
  if (inst.version != instruction::kProtocolVersion)
    return std::unexpected(IngestError{ingest_error::BadVersion{inst.version}});
  if (states_.contains(inst.target_num)) return IngestOutcome{ingest_outcome::Duplicate{inst.target_num}};
  const auto base = states_.find(inst.base_num);
  if (base == states_.end()) return IngestOutcome{ingest_outcome::MissingBase{inst.base_num}};
  // Taken by value because the pruning below may erase the base's entry.
  const uint64_t base_len = base->second;
  const uint64_t newest_len = states_.at(most_recent_num_);
  // Output of this difference the screen already shows (it starts from an older state).
  uint64_t known = 0;
  if (inst.base_num != most_recent_num_) {
    // The last test also refuses an off-stream base, whose length is kOffStream.
    if (inst.target_num < most_recent_num_ || base_len < history_start_ || base_len > newest_len)
      return IngestOutcome{ingest_outcome::StaleBase{inst.base_num}};
    // With a base of length 100 and a newest state of 130, the first 30 bytes must equal the end
    // of the history and are skipped below.
    known = newest_len - base_len;
    const auto since_base = std::span(history_).subspan(static_cast<std::size_t>(base_len - history_origin_));
    if (!output_begins_with(*events, since_base)) return IngestOutcome{ingest_outcome::StaleBase{inst.base_num}};
  }

  std::size_t added = 0;
  for (const auto& ev : *events)
    if (const auto* hb = std::get_if<host_message::HostBytesView>(&ev)) added += hb->bytes.size();

  // Refused differences have returned by now and left the stream unchanged. The highest state
  // survives whatever prune_num says: it is most_recent_num_, whose length the next call looks up.
  if (states_.size() >= 2) {
    auto keep = states_.lower_bound(inst.prune_num);
    if (keep == states_.end()) keep = std::prev(states_.end());
    states_.erase(states_.begin(), keep);
  }
  if (inst.target_num > most_recent_num_) {
    states_[inst.target_num] = base_len + added;
    most_recent_num_ = inst.target_num;
    // The new output follows the part the screen already shows. Of it the history keeps
    // at most its limit.
    const uint64_t fresh = added - known;
    // Of 70000 fresh bytes, the first 4464 bypass the history and the last 65536 replace it;
    // undrained_ still receives them all.
    uint64_t history_skip = 0;
    if (fresh >= kHistoryLimit) {
      history_skip = fresh - kHistoryLimit;
      history_.clear();
      history_origin_ = history_start_ = newest_len + history_skip;
    }
    if (history_.capacity() < 2 * kHistoryLimit) history_.reserve(2 * kHistoryLimit);
    uint64_t skip = known;
    undrained_.reserve(undrained_.size() + fresh);
    for (const auto& ev : *events) {
      const auto* hb = std::get_if<host_message::HostBytesView>(&ev);
      if (hb == nullptr) continue;
      auto bytes = hb->bytes;
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(skip, bytes.size()));
      skip -= n;
      bytes = bytes.subspan(n);
      undrained_.insert(undrained_.end(), bytes.begin(), bytes.end());
      const std::size_t h = static_cast<std::size_t>(std::min<uint64_t>(history_skip, bytes.size()));
      history_skip -= h;
      history_.insert(history_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(h), bytes.end());
    }
  } else {
    // Reached when the base is the newest state but the target's number is lower. Its output is
    // not shown, and holding the number makes a repeat a duplicate.
    states_[inst.target_num] = kOffStream;
  }
  trim_history();
  for (const auto& ev : *events)
    if (const auto* ack = std::get_if<host_message::EchoAck>(&ev)) echo_acks_.push_back(ack->num);
  return IngestOutcome{ingest_outcome::Applied{inst.target_num, most_recent_num_}};
}

void ClientHostStream::trim_history() {
  const uint64_t end = history_origin_ + history_.size();
  uint64_t keep_from = end;
  for (const auto& [n, len] : states_)
    if (len != kOffStream) keep_from = std::min(keep_from, len);
  // The start never moves back, since bytes before it may already be erased.
  history_start_ = std::max({keep_from, history_start_, end > kHistoryLimit ? end - kHistoryLimit : 0});
  // The bytes before it go once they are as many as the ones kept: each byte moves once
  // on average.
  const uint64_t dropped = history_start_ - history_origin_;
  if (dropped < history_.size() - dropped) return;
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(dropped));
  history_origin_ = history_start_;
}

std::vector<uint8_t> ClientHostStream::drain_host_bytes() {
  std::vector<uint8_t> out;
  // The history has its own copy of the output, so draining does not affect checks against older
  // bases.
  out.swap(undrained_);
  return out;
}

std::vector<uint64_t> ClientHostStream::drain_echo_acks() {
  std::vector<uint64_t> out(echo_acks_.begin(), echo_acks_.end());
  echo_acks_.clear();
  return out;
}

std::vector<uint64_t> ClientHostStream::held_states() const {
  std::vector<uint64_t> out;
  for (const auto& [n, _] : states_) out.push_back(n);
  return out;
}

}  // namespace mosh_sync::client_stream
