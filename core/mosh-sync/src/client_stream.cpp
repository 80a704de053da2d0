#include "mosh_sync/client_stream.hpp"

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
    inst.diff.assign(tail_.begin() + static_cast<std::ptrdiff_t>(base->second - tail_start_),
                     tail_.begin() + static_cast<std::ptrdiff_t>(target->second - tail_start_));
  }
  return inst;
}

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

std::expected<IngestOutcome, IngestError> ClientHostStream::ingest(const Instruction& inst) {
  auto events = HostMessage::decode_views(inst.diff);
  if (!events) return std::unexpected(IngestError{ingest_error::BadHostMessage{}});
  if (inst.version != instruction::kProtocolVersion)
    return std::unexpected(IngestError{ingest_error::BadVersion{inst.version}});
  if (states_.contains(inst.target_num)) return IngestOutcome{ingest_outcome::Duplicate{inst.target_num}};
  const auto base = states_.find(inst.base_num);
  if (base == states_.end()) return IngestOutcome{ingest_outcome::MissingBase{inst.base_num}};
  if (inst.base_num != most_recent_num_) return IngestOutcome{ingest_outcome::StaleBase{inst.base_num}};

  std::size_t added = 0;
  for (const auto& ev : *events)
    if (const auto* hb = std::get_if<host_message::HostBytesView>(&ev)) added += hb->bytes.size();
  const uint64_t base_len = base->second;

  if (states_.size() >= 2) {
    auto keep = states_.lower_bound(inst.prune_num);
    if (keep == states_.end()) keep = std::prev(states_.end());
    states_.erase(states_.begin(), keep);
  }
  states_[inst.target_num] = base_len + added;
  if (inst.target_num > most_recent_num_) {
    // The base is the newest state, so its output is exactly what came before.
    most_recent_num_ = inst.target_num;
    undrained_.reserve(undrained_.size() + added);
    for (const auto& ev : *events)
      if (const auto* hb = std::get_if<host_message::HostBytesView>(&ev))
        undrained_.insert(undrained_.end(), hb->bytes.begin(), hb->bytes.end());
  }
  for (const auto& ev : *events)
    if (const auto* ack = std::get_if<host_message::EchoAck>(&ev)) echo_acks_.push_back(ack->num);
  return IngestOutcome{ingest_outcome::Applied{inst.target_num, most_recent_num_}};
}

std::vector<uint8_t> ClientHostStream::drain_host_bytes() {
  std::vector<uint8_t> out;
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
