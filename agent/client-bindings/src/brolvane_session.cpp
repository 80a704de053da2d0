/*
 * Wraps a C session handle in a C++ object: keystrokes, resizes and received datagrams go in;
 * outgoing datagrams, host bytes, echo acks and predictions are pulled out. The take and drain
 * methods copy what the C library hands back into C++ values and return the block to the matching
 * free function. Raw status codes and enum numbers become typed errors and optionals on the way.
 * No lock is taken here, so this layer does not order calls made from several threads.
 */
#include "brolvane_core/brolvane_session.hpp"

namespace brolvane_core {

namespace {

// Calls fn, which returns a block and writes its length through the pointer. NULL or a zero length
// gives nullopt, so a present result holds at least one byte.
template <typename Fn>
std::optional<std::vector<uint8_t>> take_buffer(BrolvaneSessionHandle h, Fn fn) {
  size_t len = 0;
  uint8_t* p = fn(h, &len);
  if (p == nullptr || len == 0) return std::nullopt;
  std::vector<uint8_t> out(p, p + len);
  brolvane_bytes_free(p, len);
  return out;
}

}  // namespace

// Refuses numbers outside the enum before the cast: 2 passes, 3 gives nullopt.
std::optional<BrolvanePredictionMode> prediction_mode_from_raw(uint32_t raw) {
  if (raw > 2) return std::nullopt;
  return static_cast<BrolvanePredictionMode>(raw);
}

std::optional<BrolvaneSessionRequest> session_request_from_raw(uint32_t raw) {
  if (raw > 1) return std::nullopt;
  return static_cast<BrolvaneSessionRequest>(raw);
}

// Both -2 and -3 become invalidKey, so a caller cannot tell them apart. A status without a case
// keeps its number: -12 becomes unknown{-12}. So would 0, which is why ingest tests for success
// first.
BrolvaneError error_from_status(int32_t status) {
  using namespace brolvane_error;
  switch (status) {
    case -1: return nullPointer{};
    case -2:
    case -3: return invalidKey{};
    case -4: return openFailed{};
    case -5: return reassembleFailed{};
    case -6: return decompressFailed{};
    case -7: return decodeFailed{};
    case -8: return ingestFailed{};
    case -9: return replayStale{};
    default: return unknown{status};
  }
}

// Gives null for a key that is not exactly 16 bytes or when the library returns no handle, so an
// object made here holds a non-null handle.
std::shared_ptr<BrolvaneSession> BrolvaneSession::create(std::span<const uint8_t> session_key, BrolvaneRole role) {
  if (session_key.size() != 16) return nullptr;
  BrolvaneSessionHandle h =
      brolvane_session_new(session_key.data(), session_key.size(), static_cast<uint8_t>(role));
  if (h == nullptr) return nullptr;
  return std::shared_ptr<BrolvaneSession>(new BrolvaneSession(h));
}

BrolvaneSession::~BrolvaneSession() { brolvane_session_free(handle_); }

// An empty span goes down as NULL with length 0, whatever pointer it carries. The status is
// dropped, so the caller does not learn of a failure.
void BrolvaneSession::push(std::span<const uint8_t> keystroke) {
  (void)brolvane_session_push_keystroke(handle_, keystroke.empty() ? nullptr : keystroke.data(), keystroke.size());
}

void BrolvaneSession::pushResize(int32_t width, int32_t height) {
  (void)brolvane_session_push_resize(handle_, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

std::size_t BrolvaneSession::flushOutgoing() { return brolvane_session_flush_outgoing(handle_); }

std::optional<std::vector<uint8_t>> BrolvaneSession::takeNextOutgoing() {
  return take_buffer(handle_, brolvane_session_take_next_outgoing);
}

std::expected<void, BrolvaneError> BrolvaneSession::ingest(std::span<const uint8_t> datagram) {
  const int32_t status =
      brolvane_session_ingest(handle_, datagram.empty() ? nullptr : datagram.data(), datagram.size());
  if (status == 0) return {};
  return std::unexpected(error_from_status(status));
}

// Turns "nothing there" into an empty vector, so callers such as render test for emptiness, not
// for nullopt.
std::vector<uint8_t> BrolvaneSession::drainHostBytes() {
  return take_buffer(handle_, brolvane_session_drain_host_bytes).value_or(std::vector<uint8_t>{});
}

std::vector<uint64_t> BrolvaneSession::drainEchoAcks() {
  size_t n = 0;
  uint64_t* p = brolvane_session_drain_echo_acks(handle_, &n);
  std::vector<uint64_t> out;
  // NULL leaves the result empty whatever n says; the free call below is made in either case.
  if (p != nullptr) out.assign(p, p + n);
  brolvane_u64_array_free(p, n);
  return out;
}

void BrolvaneSession::setPredictionMode(BrolvanePredictionMode mode) {
  (void)brolvane_session_set_prediction_mode(handle_, static_cast<uint8_t>(mode));
}

// The default covers 0 and also every number this code does not know.
BrolvanePredictionMode BrolvaneSession::predictionMode() {
  switch (brolvane_session_prediction_mode(handle_)) {
    case 1: return BrolvanePredictionMode::always;
    case 2: return BrolvanePredictionMode::never;
    default: return BrolvanePredictionMode::adaptive;
  }
}

std::optional<std::vector<uint8_t>> BrolvaneSession::takePredictionOverlay() {
  return take_buffer(handle_, brolvane_session_take_prediction_overlay);
}

std::optional<BrolvanePrediction> BrolvaneSession::takePrediction() {
  ::BrolvanePrediction raw{};
  // Only 1 announces a prediction. The leading :: above picks the C struct, which shares its name
  // with the C++ result type.
  if (brolvane_session_take_prediction(handle_, &raw) != 1) return std::nullopt;
  BrolvanePrediction out;
  out.stateNum = raw.state_num;
  out.complete = raw.complete;
  if (raw.text != nullptr) out.text.assign(raw.text, raw.text + raw.text_len);
  brolvane_bytes_free(raw.text, raw.text_len);
  return out;
}

void BrolvaneSession::startShutdown() { (void)brolvane_session_start_shutdown(handle_); }

bool BrolvaneSession::shutdownAcknowledged() { return brolvane_session_shutdown_acknowledged(handle_); }

// Numbers that session_request_from_raw does not know are skipped and the order is kept: 0, 7, 1
// gives two requests.
std::vector<BrolvaneSessionRequest> BrolvaneSession::drainSessionRequests() {
  size_t n = 0;
  uint32_t* p = brolvane_session_drain_session_requests(handle_, &n);
  std::vector<BrolvaneSessionRequest> out;
  for (size_t i = 0; p != nullptr && i < n; ++i)
    if (auto r = session_request_from_raw(p[i])) out.push_back(*r);
  brolvane_u32_array_free(p, n);
  return out;
}

// Takes its bytes through drainHostBytes, so render and a direct caller of that method compete for
// the same output.
void BrolvaneSession::render(TerminalRenderer& into) {
  auto bytes = drainHostBytes();
  if (!bytes.empty()) into.write_output(bytes);
}

namespace Brolvane {
// A string_view need not end in NUL, hence the copy before the C call.
std::optional<std::string> hello(std::string_view name) {
  const std::string copy(name);
  char* s = brolvane_hello(copy.c_str());
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  brolvane_free_string(s);
  return out;
}
}  // namespace Brolvane

}  // namespace brolvane_core
