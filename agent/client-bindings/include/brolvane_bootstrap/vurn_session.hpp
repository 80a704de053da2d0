#pragma once
// Typed face of one viewer session: an asynchronous open, then polls, queries and
// senders from any thread at the same time. A lock guards only the closed flag and the
// count of calls in flight and is never held across a library call; close() defers the
// release of the handle to the last call still running, so the handle is closed exactly
// once and never under another call. Every call holds the object while it runs.
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "brolvane.h"
#include "brolvane_bootstrap/vurn_event.hpp"

namespace brolvane_bootstrap {

namespace vurn_session_error {
#define BROLVANE_VURN_ERROR_TEXT(name) \
  struct name {                        \
    std::string message;               \
    bool operator==(const name&) const = default; \
  }
BROLVANE_VURN_ERROR_TEXT(invalidPairing);
BROLVANE_VURN_ERROR_TEXT(connectionFailed);
BROLVANE_VURN_ERROR_TEXT(rejected);
BROLVANE_VURN_ERROR_TEXT(unsupportedAgent);
BROLVANE_VURN_ERROR_TEXT(notAdmitted);
BROLVANE_VURN_ERROR_TEXT(approvalDenied);
BROLVANE_VURN_ERROR_TEXT(linkExpired);
BROLVANE_VURN_ERROR_TEXT(linkRevoked);
BROLVANE_VURN_ERROR_TEXT(maxConcurrent);
BROLVANE_VURN_ERROR_TEXT(userNotAllowed);
BROLVANE_VURN_ERROR_TEXT(linkFull);
BROLVANE_VURN_ERROR_TEXT(notBooked);
#undef BROLVANE_VURN_ERROR_TEXT
struct unknown {
  int32_t code = 0;
  std::string message;
  bool operator==(const unknown&) const = default;
};
struct timeout {
  bool operator==(const timeout&) const = default;
};
}  // namespace vurn_session_error

using VurnSessionError =
    std::variant<vurn_session_error::invalidPairing, vurn_session_error::connectionFailed, vurn_session_error::rejected,
                 vurn_session_error::unsupportedAgent, vurn_session_error::notAdmitted,
                 vurn_session_error::approvalDenied, vurn_session_error::linkExpired, vurn_session_error::linkRevoked,
                 vurn_session_error::maxConcurrent, vurn_session_error::userNotAllowed, vurn_session_error::linkFull,
                 vurn_session_error::notBooked, vurn_session_error::unknown, vurn_session_error::timeout>;

// The case of an open failure's code and message.
VurnSessionError vurn_session_error_from(int32_t code, std::string message);

class VurnSession : public std::enable_shared_from_this<VurnSession> {
 public:
  using OpenResult = std::expected<std::shared_ptr<VurnSession>, VurnSessionError>;

  // Opens the session on a thread of its own; absent optionals are passed as NULL.
  static std::future<OpenResult> open(std::string pairing, std::string name, int64_t width, int64_t height,
                                      double scale, int64_t timeoutSeconds, std::optional<std::string> cloudApiBase,
                                      std::optional<std::string> authToken, std::optional<std::string> connectionKey,
                                      uint64_t sessionKey);

  // Takes over an open handle.
  explicit VurnSession(BrolvaneVurnHandle session);
  ~VurnSession();
  VurnSession(const VurnSession&) = delete;
  VurnSession& operator=(const VurnSession&) = delete;

  // Each waits at most timeoutMs; nothing when nothing came, the payload was empty or
  // the session is closed here.
  std::optional<VurnFrame> pollFrame(int64_t timeoutMs);
  std::optional<VurnAudioFrame> pollAudio(int64_t timeoutMs);
  std::optional<std::vector<uint8_t>> pollLoupe(int64_t timeoutMs);
  std::optional<VurnEvent> pollEvent(int64_t timeoutMs);

  bool isClosed();
  uint64_t agentCaps();

  void resize(int64_t width, int64_t height, double scale);
  void selectDisplay(uint32_t id);
  void subscribeDisplay(uint32_t id);
  void unsubscribeDisplay(uint32_t id);
  void setInputDisplay(uint32_t id);
  void sendMouseMove(double x, double y);
  void sendScroll(double dx, double dy);
  void sendMouseButton(int64_t button, bool down);
  void sendKey(uint16_t keycode, uint8_t modifiers, bool down);
  void sendText(const std::string& text);
  void sendClipboard(const std::string& text);
  // Clamped to 0...65535 and 0...4294967295.
  void sendNetworkStats(int64_t observedFPS, int64_t gapMs);
  // Clamped to 0...3.
  void setQuality(int64_t level, bool autoDowngrade);
  void requestKeyframe();
  void setAudio(bool on);
  void setMic(bool on);
  void setLoupe(bool on, double region);
  void sendMicConfig(int64_t sampleRate, int64_t channels, std::span<const uint8_t> asc);
  // Empty data sends nothing.
  void sendMicFrame(std::span<const uint8_t> data, uint64_t ptsMs);

  // Idempotent; see the class comment.
  void close();

 private:
  // Runs f(handle) unless closed here (then returns the empty result: no value, false,
  // 0), counting it in flight and closing the handle afterwards when close() came
  // meanwhile and it was the last.
  template <class F>
  std::invoke_result_t<F&, BrolvaneVurnHandle> guarded(F&& f);
  void closeHandle();

  BrolvaneVurnHandle session_;
  std::mutex lock_;
  bool closed_ = false;
  int64_t inFlight_ = 0;
};

// An Opus decoder for the session's Opus audio packets; one thread at a time.
class VurnOpusDecoder {
 public:
  // Nothing when the library refuses the sample rate or channel count.
  static std::optional<VurnOpusDecoder> create(int64_t sampleRate, int64_t channels);
  VurnOpusDecoder(VurnOpusDecoder&& other) noexcept;
  VurnOpusDecoder& operator=(VurnOpusDecoder&& other) noexcept;
  VurnOpusDecoder(const VurnOpusDecoder&) = delete;
  VurnOpusDecoder& operator=(const VurnOpusDecoder&) = delete;
  ~VurnOpusDecoder();

  // The requested channel count, at least 1: decoded samples interleave this many.
  int64_t channels() const { return channels_; }

  // Decodes a packet (none or empty: loss concealment) into `out`; the number of values
  // written, 0 on any failure or when `out` has no storage.
  int64_t decode(std::optional<std::span<const uint8_t>> packet, std::span<int16_t> out, bool fec);

 private:
  VurnOpusDecoder(BrolvaneOpusDecoderHandle dec, int64_t channels) : dec_(dec), channels_(channels) {}
  BrolvaneOpusDecoderHandle dec_;
  int64_t channels_;
};

}  // namespace brolvane_bootstrap
