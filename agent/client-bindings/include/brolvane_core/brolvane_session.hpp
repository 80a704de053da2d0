#pragma once
// Typed face of the mosh session functions: one BrolvaneSession owns one session handle.
// Used from one thread at a time; no call blocks.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brolvane.h"

namespace brolvane_core {

enum class BrolvaneRole : uint32_t { client = 0, server = 1 };

enum class BrolvanePredictionMode : uint32_t { adaptive = 0, always = 1, never = 2 };
std::optional<BrolvanePredictionMode> prediction_mode_from_raw(uint32_t raw);

enum class BrolvaneSessionRequest : uint32_t { close = 0, suspend = 1 };
std::optional<BrolvaneSessionRequest> session_request_from_raw(uint32_t raw);

namespace brolvane_error {
struct unknown {
  int32_t code;
  bool operator==(const unknown&) const = default;
};
#define BROLVANE_ERROR_CASE(name) \
  struct name {                   \
    bool operator==(const name&) const = default; \
  }
BROLVANE_ERROR_CASE(invalidKey);
BROLVANE_ERROR_CASE(nullPointer);
BROLVANE_ERROR_CASE(openFailed);
BROLVANE_ERROR_CASE(reassembleFailed);
BROLVANE_ERROR_CASE(decompressFailed);
BROLVANE_ERROR_CASE(decodeFailed);
BROLVANE_ERROR_CASE(ingestFailed);
BROLVANE_ERROR_CASE(replayStale);
#undef BROLVANE_ERROR_CASE
}  // namespace brolvane_error

using BrolvaneError =
    std::variant<brolvane_error::unknown, brolvane_error::invalidKey, brolvane_error::nullPointer,
                 brolvane_error::openFailed, brolvane_error::reassembleFailed, brolvane_error::decompressFailed,
                 brolvane_error::decodeFailed, brolvane_error::ingestFailed, brolvane_error::replayStale>;

// The error for an ingest status other than 0.
BrolvaneError error_from_status(int32_t status);

// One block of keystrokes as the predictor saw it (see brolvane_session_take_prediction).
struct BrolvanePrediction {
  uint64_t stateNum = 0;      // the client state that carries the keystrokes
  std::vector<uint8_t> text;  // printable ASCII that may be shown before the echo
  bool complete = false;      // every keystroke of the block is in `text`
  bool operator==(const BrolvanePrediction&) const = default;
};

// Receives terminal output.
class TerminalRenderer {
 public:
  virtual ~TerminalRenderer() = default;
  virtual void write_output(std::span<const uint8_t> bytes) = 0;
  virtual void reset() = 0;
};

class BrolvaneSession final {
 public:
  // Nothing when the key is not 16 bytes or the library refuses.
  static std::shared_ptr<BrolvaneSession> create(std::span<const uint8_t> session_key, BrolvaneRole role);

  BrolvaneSession(const BrolvaneSession&) = delete;
  BrolvaneSession& operator=(const BrolvaneSession&) = delete;
  ~BrolvaneSession();

  void push(std::span<const uint8_t> keystroke);
  void pushResize(int32_t width, int32_t height);
  std::size_t flushOutgoing();
  std::optional<std::vector<uint8_t>> takeNextOutgoing();
  std::expected<void, BrolvaneError> ingest(std::span<const uint8_t> datagram);
  std::vector<uint8_t> drainHostBytes();
  std::vector<uint64_t> drainEchoAcks();
  void setPredictionMode(BrolvanePredictionMode mode);
  BrolvanePredictionMode predictionMode();
  std::optional<std::vector<uint8_t>> takePredictionOverlay();
  // The oldest prediction; the overlays above come from the same queue.
  std::optional<BrolvanePrediction> takePrediction();
  std::vector<BrolvaneSessionRequest> drainSessionRequests();
  // Tells the server, with every later flush, that the client is leaving.
  void startShutdown();
  bool shutdownAcknowledged();
  void render(TerminalRenderer& into);

 private:
  explicit BrolvaneSession(BrolvaneSessionHandle handle) : handle_(handle) {}
  BrolvaneSessionHandle handle_;
};

namespace Brolvane {
// The library's greeting, or nothing when it refuses the name.
std::optional<std::string> hello(std::string_view name);
}  // namespace Brolvane

}  // namespace brolvane_core
