#include "brolvane_ffi/session.hpp"

#include <chrono>
#include <cstdlib>

#include "mosh_sync/compress.hpp"

namespace brolvane_ffi::session {

namespace {

uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A 16-bit time; 0xFFFF on the wire means none.
uint16_t wire_time(uint64_t ms) {
  const auto t = static_cast<uint16_t>(ms & 0xFFFF);
  return t == 0xFFFF ? 0 : t;
}

}  // namespace

BrolvaneSession::BrolvaneSession(mosh_crypto::SessionKey key, Role role)
    : transport_(std::move(key), role == Role::Server), clock_(steady_ms) {}

int32_t BrolvaneSession::ingest(std::span<const uint8_t> datagram) {
  auto opened = transport_.open(datagram);
  if (!opened) return kOpenFailed;
  const uint64_t n = opened->datagram_number & ~mosh_transport::session::kDirectionBit;
  if (last_received_ && n <= *last_received_) return kStale;
  last_received_ = n;
  if (opened->timestamp) peer_timestamp_ = PeerTimestamp{*opened->timestamp, clock_()};

  auto assembled = reassembler_.ingest(opened->fragment());
  if (!assembled) return kBadFragment;
  if (!assembled->has_value()) return kAccepted;

  if (!mosh_sync::compress::decompress_into(**assembled, plain_)) return kDecompressFailed;
  auto inst = mosh_sync::Instruction::decode(plain_);
  if (!inst) return kBadInstruction;

  user_.record_peer_ack(inst->ack_num);
  if (shutdown_ && inst->ack_num == kShutdownNum) shutdown_acknowledged_ = true;
  auto outcome = host_.ingest(*inst);
  if (!outcome) return kBadHostMessage;
  if (host_.most_recent_num() == kShutdownNum && !server_ended_) {
    // The server's last state: its shell ended. The next flush acknowledges it, which
    // lets the server go; for this side the session is over.
    server_ended_ = true;
    requests_.push_back(static_cast<uint8_t>(escape::Request::Close));
  }
  using namespace mosh_sync::client_stream::ingest_outcome;
  if (const auto* dup = std::get_if<Duplicate>(&*outcome)) {
    // The server did not hear our acknowledgement of its newest state.
    if (dup->target_num == host_.most_recent_num()) ack_again_ = true;
  } else if (std::holds_alternative<StaleBase>(*outcome)) {
    ack_again_ = true;
  }
  return kAccepted;
}

void BrolvaneSession::push_keystroke(std::span<const uint8_t> bytes) {
  if (shutdown_) return;
  auto out = escape_.process_bytes(bytes);
  for (auto r : out.requests) requests_.push_back(static_cast<uint8_t>(r));
  if (out.bytes.empty()) return;
  user_.push_keystroke(out.bytes);
  if (predictor_.mode() == mosh_predictor::PredictionMode::Never) return;
  predictions_.push_back(predictor_.predict_text(user_.most_recent_num() + 1, out.bytes));
}

void BrolvaneSession::push_resize(uint32_t columns, uint32_t rows) {
  if (shutdown_) return;
  user_.push_resize(columns, rows);
  if (columns < 65536 && rows < 65536) predictor_.resize(static_cast<uint16_t>(rows), static_cast<uint16_t>(columns));
}

std::size_t BrolvaneSession::flush_outgoing() {
  const uint64_t ack = host_.most_recent_num();
  if (shutdown_) {
    // Sent again at every flush: nothing else resends it until the server answers.
    if (shutdown_acknowledged_) return 0;
  } else if (!user_.has_pending() && ack == last_acknowledged_ && !ack_again_) {
    return 0;
  }
  user_.flush();
  // The server may drop every state of ours below the one we diff from: we never
  // build from an older base again. Without this it keeps them all and, once it holds
  // too many, takes new ones only every few seconds.
  auto inst = user_.build_instruction(ack, user_.confirmed_num());
  if (shutdown_) inst.target_num = kShutdownNum;
  auto fragments = fragmenter_.fragment(mosh_sync::compress::compress(inst.encode()));
  if (!fragments) return 0;
  for (const auto& f : *fragments) {
    const uint64_t now = clock_();
    std::optional<uint16_t> reply;
    if (peer_timestamp_ && now - peer_timestamp_->received_ms < kTimestampReplyLimitMs)
      reply = wire_time(peer_timestamp_->value + (now - peer_timestamp_->received_ms));
    peer_timestamp_.reset();
    auto datagram = transport_.seal({f, wire_time(now), reply});
    if (!datagram) std::abort();  // 2^63 datagrams: cannot happen
    outgoing_.push_back(std::move(*datagram));
  }
  last_acknowledged_ = ack;
  ack_again_ = false;
  return fragments->size();
}

std::optional<std::vector<uint8_t>> BrolvaneSession::take_next_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  auto d = std::move(outgoing_.front());
  outgoing_.pop_front();
  return d;
}

std::optional<mosh_predictor::Prediction> BrolvaneSession::take_prediction() {
  if (predictions_.empty()) return std::nullopt;
  auto p = std::move(predictions_.front());
  predictions_.pop_front();
  return p;
}

std::optional<std::vector<uint8_t>> BrolvaneSession::take_prediction_overlay() {
  while (auto p = take_prediction()) {
    if (!p->text.empty()) return mosh_predictor::Predictor::overlay(*p);
  }
  return std::nullopt;
}

std::vector<uint8_t> BrolvaneSession::drain_host_bytes() {
  auto bytes = host_.drain_host_bytes();
  if (!bytes.empty()) predictor_.observe_host_bytes(bytes);
  return bytes;
}

std::vector<uint64_t> BrolvaneSession::drain_echo_acks() {
  auto acks = host_.drain_echo_acks();
  for (auto a : acks) predictor_.on_echo_ack(a);
  return acks;
}

std::vector<uint8_t> BrolvaneSession::drain_session_requests() {
  std::vector<uint8_t> out(requests_.begin(), requests_.end());
  requests_.clear();
  return out;
}

void BrolvaneSession::set_prediction_mode(mosh_predictor::PredictionMode mode) {
  predictor_.set_mode(mode);
  if (mode == mosh_predictor::PredictionMode::Never) predictions_.clear();
}

void BrolvaneSession::start_shutdown() {
  if (shutdown_) return;
  shutdown_ = true;
  predictions_.clear();
}

}  // namespace brolvane_ffi::session
