/*
 * Drives a remote display session through a C handle and wraps an Opus decoder. VurnSession::open
 * connects in the background and yields a shared session; the polling methods then copy out
 * frames, audio and events, while the senders pass input and settings the other way. These calls
 * go through guarded, which counts them in flight, so they can run in parallel and the handle is
 * closed once the last one has returned. The mutex protects the flag and the counter, not the C
 * calls. The decoder is independent of the session and owns its own handle.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "binding_util.hpp"
#include "brolvane_bootstrap/vurn_session.hpp"

namespace brolvane_bootstrap {

namespace {

namespace err = vurn_session_error;

bool mentions_unsupported_version(const std::string& message) {
  std::string lower = message;
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("unsupported version") != std::string::npos;
}

// The limits must fit into T and lo must not exceed hi; then the cast cannot change the value.
template <class T>
T clamped(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<T>(std::clamp(v, lo, hi));
}

// Pulls a value to the nearest limit where the SSH calls refuse it: -5 becomes 0 and 5000000000
// becomes 4294967295.
uint32_t to_u32(int64_t v) { return clamped<uint32_t>(v, 0, 4294967295LL); }

// Takes over a buffer from the C library and hands it back on both paths. Null and zero length
// give the same nullopt, so callers cannot tell an empty packet from no packet.
std::optional<std::vector<uint8_t>> take_bytes(uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) {
    brolvane_bytes_free(data, len);
    return std::nullopt;
  }
  std::vector<uint8_t> out(data, data + len);
  brolvane_bytes_free(data, len);
  return out;
}

}  // namespace

// Codes 3 and 5 are split by their text: code 3 with "Unsupported Version 2" becomes
// unsupportedAgent, with other texts connectionFailed. The text is examined before it is moved
// into the error. Code 4 drops its message, and an unlisted code is kept in unknown.
VurnSessionError vurn_session_error_from(int32_t code, std::string message) {
  switch (code) {
    case 2: return err::invalidPairing{std::move(message)};
    case 3:
      if (mentions_unsupported_version(message)) return err::unsupportedAgent{std::move(message)};
      return err::connectionFailed{std::move(message)};
    case 4: return err::timeout{};
    case 5:
      if (mentions_unsupported_version(message)) return err::unsupportedAgent{std::move(message)};
      return err::rejected{std::move(message)};
    case 6: return err::unsupportedAgent{std::move(message)};
    case 7: return err::notAdmitted{std::move(message)};
    case 8: return err::approvalDenied{std::move(message)};
    case 9: return err::linkExpired{std::move(message)};
    case 10: return err::linkRevoked{std::move(message)};
    case 11: return err::maxConcurrent{std::move(message)};
    case 12: return err::userNotAllowed{std::move(message)};
    case 13: return err::linkFull{std::move(message)};
    case 14: return err::notBooked{std::move(message)};
    default: return err::unknown{code, std::move(message)};
  }
}

std::future<VurnSession::OpenResult> VurnSession::open(std::string pairing, std::string name, int64_t width,
                                                       int64_t height, double scale, int64_t timeoutSeconds,
                                                       std::optional<std::string> cloudApiBase,
                                                       std::optional<std::string> authToken,
                                                       std::optional<std::string> connectionKey, uint64_t sessionKey) {
  // Copies the parameters, since the work runs after open has returned and the caller's values may
  // be gone.
  auto work = [=]() -> OpenResult {
    // Owns the converted strings, so it must live until brolvane_vurn_open returns. The optional
    // arguments go through the same converter as the plain ones.
    detail::CStrings c;
    const char* p = c(pairing);
    const char* n = c(name);
    const char* base = c(cloudApiBase);
    const char* token = c(authToken);
    const char* key = c(connectionKey);
    BrolvaneHandleResult r = brolvane_vurn_open(p, n, to_u32(width), to_u32(height), to_u32(timeoutSeconds), base,
                                                token, key, static_cast<float>(scale), sessionKey);
    // The handle decides between success and failure; error_code is read when there is none.
    if (r.handle == nullptr) {
      std::string message = detail::take_message(r.error_message);
      return std::unexpected(vurn_session_error_from(r.error_code, std::move(message)));
    }
    brolvane_free_string(r.error_message);
    // Has to be created as a shared object: guarded relies on shared_from_this to keep the session
    // alive during a call.
    return std::make_shared<VurnSession>(static_cast<BrolvaneVurnHandle>(r.handle));
  };
  // A text reported by run_detached itself becomes unknown with code -1.
  return detail::run_detached<OpenResult>(std::move(work), [](std::string text) -> OpenResult {
    return std::unexpected(err::unknown{-1, std::move(text)});
  });
}

VurnSession::VurnSession(BrolvaneVurnHandle session) : session_(session) {}

// If close() came earlier, the handle was released there or by the last call in flight, so closed_
// prevents a second release.
VurnSession::~VurnSession() {
  // Every running call holds the object, so nothing is in flight here.
  bool close_now = false;
  {
    std::lock_guard lk(lock_);
    close_now = !closed_;
    closed_ = true;
  }
  if (close_now) closeHandle();
}

// Call it once, with closed_ set and no call in flight. It runs outside the mutex, so a slow
// shutdown does not hold up threads that merely check the flag.
void VurnSession::closeHandle() { brolvane_vurn_close(std::exchange(session_, nullptr)); }

// Runs f with the handle and returns its result, or a default-constructed R once the session is
// closed, so R needs a meaningful empty value. Example: with two polls running, close() sets
// closed_ and leaves the handle alone; the first poll to return brings the count to 1, the second
// to 0, and that one closes the handle.
template <class F>
std::invoke_result_t<F&, BrolvaneVurnHandle> VurnSession::guarded(F&& f) {
  using R = std::invoke_result_t<F&, BrolvaneVurnHandle>;
  // Declared first so that it is released last: if the caller drops its final reference during the
  // call, destruction waits until this function is done with the members. An object not held by a
  // shared_ptr must be kept alive by its caller.
  std::shared_ptr<VurnSession> self;
  try {
    self = shared_from_this();  // the call holds the object (when it is shared)
  } catch (const std::bad_weak_ptr&) {
  }
  {
    std::lock_guard lk(lock_);
    if (closed_) return R{};
    // Raised in the same locked section as the closed_ test. With a gap between the two, close()
    // could see zero calls and release the handle just before f uses it.
    ++inFlight_;
  }
  // Runs without the mutex, so a poll waiting for its timeout blocks neither senders nor close().
  R out = f(session_);
  bool last = false;
  {
    std::lock_guard lk(lock_);
    --inFlight_;
    // True for one call at most: after closed_ is set no new call gets in, so the count reaches
    // zero a single time.
    last = closed_ && inFlight_ == 0;
  }
  if (last) closeHandle();
  return out;
}

// Does not wait for running calls. It turns new ones away and, if some are still in flight, leaves
// the release of the handle to the last of them.
void VurnSession::close() {
  bool now = false;
  {
    std::lock_guard lk(lock_);
    if (closed_) return;
    closed_ = true;
    now = inFlight_ == 0;
  }
  if (now) closeHandle();
}

// Nullopt covers both no frame and a closed session. The key flag arrives as a byte, and any
// nonzero value counts as true.
std::optional<VurnFrame> VurnSession::pollFrame(int64_t timeoutMs) {
  return guarded(
      [&](BrolvaneVurnHandle h) -> std::optional<VurnFrame> {
        size_t len = 0;
        uint64_t pts = 0;
        uint8_t key = 0;
        uint32_t display = 0;
        uint8_t* p = brolvane_vurn_poll_frame(h, to_u32(timeoutMs), &len, &pts, &key, &display);
        auto data = take_bytes(p, len);
        if (!data) return std::nullopt;
        return VurnFrame{std::move(*data), pts, key != 0, display};
      });
}

std::optional<VurnAudioFrame> VurnSession::pollAudio(int64_t timeoutMs) {
  return guarded(
      [&](BrolvaneVurnHandle h) -> std::optional<VurnAudioFrame> {
        size_t len = 0;
        uint64_t pts = 0;
        uint8_t* p = brolvane_vurn_poll_audio(h, to_u32(timeoutMs), &len, &pts);
        auto data = take_bytes(p, len);
        if (!data) return std::nullopt;
        return VurnAudioFrame{std::move(*data), pts};
      });
}

std::optional<std::vector<uint8_t>> VurnSession::pollLoupe(int64_t timeoutMs) {
  return guarded(
      [&](BrolvaneVurnHandle h) {
        size_t len = 0;
        uint8_t* p = brolvane_vurn_poll_loupe(h, to_u32(timeoutMs), &len);
        return take_bytes(p, len);
      });
}

std::optional<VurnEvent> VurnSession::pollEvent(int64_t timeoutMs) {
  // Just the C call runs under the guard; the JSON is read afterwards from an owned copy, so
  // parsing does not delay the release of the handle.
  auto text = guarded(
      [&](BrolvaneVurnHandle h) { return detail::take_optional(brolvane_vurn_poll_event(h, to_u32(timeoutMs))); });
  if (!text) return std::nullopt;
  return vurn_event_from_json(*text);
}

bool VurnSession::isClosed() {
  // Closed here already: closed.
  return guarded([](BrolvaneVurnHandle h) { return std::optional<bool>(brolvane_vurn_is_closed(h)); }).value_or(true);
}

// Reads 0 after the session is closed, the default of uint64_t.
uint64_t VurnSession::agentCaps() {
  return guarded([](BrolvaneVurnHandle h) { return brolvane_vurn_agent_caps(h); });
}

namespace {
// Senders return nothing; the guard wants a value.
template <class F>
auto sender(F f) {
  // The constant true makes R a bool, as guarded cannot store or default-construct void. The
  // senders ignore the result, so a send after close is dropped silently.
  return [f = std::move(f)](BrolvaneVurnHandle h) {
    f(h);
    return true;
  };
}
}  // namespace

void VurnSession::resize(int64_t width, int64_t height, double scale) {
  // Capturing by reference is fine in these senders, because guarded runs the function before it
  // returns.
  guarded(sender([&](BrolvaneVurnHandle h) {
            brolvane_vurn_resize(h, to_u32(width), to_u32(height), static_cast<float>(scale));
          }));
}
void VurnSession::selectDisplay(uint32_t id) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_select_display(h, id); }));
}
void VurnSession::subscribeDisplay(uint32_t id) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_subscribe_display(h, id); }));
}
void VurnSession::unsubscribeDisplay(uint32_t id) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_unsubscribe_display(h, id); }));
}
void VurnSession::setInputDisplay(uint32_t id) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_set_input_display(h, id); }));
}
void VurnSession::sendMouseMove(double x, double y) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_mouse_move(h, x, y); }));
}
void VurnSession::sendScroll(double dx, double dy) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_scroll(h, dx, dy); }));
}
void VurnSession::sendMouseButton(int64_t button, bool down) {
  // Outside 0...255 no button of the wire: sent as the primary one.
  const uint8_t b = button >= 0 && button <= 255 ? static_cast<uint8_t>(button) : 0;
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_mouse_button(h, b, down); }));
}
void VurnSession::sendKey(uint16_t keycode, uint8_t modifiers, bool down) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_key(h, keycode, modifiers, down); }));
}
void VurnSession::sendText(const std::string& text) {
  // Passed as a C string without a length, so the text ends at its first NUL character.
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_text(h, text.c_str()); }));
}
void VurnSession::sendClipboard(const std::string& text) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_clipboard(h, text.c_str()); }));
}
void VurnSession::sendNetworkStats(int64_t observedFPS, int64_t gapMs) {
  guarded(sender([&](BrolvaneVurnHandle h) {
            // The rate has 16 bits here, so 70000 is sent as 65535, while the gap may use the full
            // 32 bits.
            brolvane_vurn_send_network_stats(h, clamped<uint16_t>(observedFPS, 0, 65535), to_u32(gapMs));
          }));
}
void VurnSession::setQuality(int64_t level, bool autoDowngrade) {
  guarded(sender([&](BrolvaneVurnHandle h) {
            // Levels are held to 0 through 3: 7 is sent as 3 and -1 as 0.
            brolvane_vurn_set_quality(h, clamped<uint8_t>(level, 0, 3), autoDowngrade);
          }));
}
void VurnSession::requestKeyframe() {
  guarded(sender([](BrolvaneVurnHandle h) { brolvane_vurn_request_keyframe(h); }));
}
void VurnSession::setAudio(bool on) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_set_audio(h, on); }));
}
void VurnSession::setMic(bool on) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_set_mic(h, on); }));
}
void VurnSession::setLoupe(bool on, double region) {
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_set_loupe(h, on, static_cast<float>(region)); }));
}
void VurnSession::sendMicConfig(int64_t sampleRate, int64_t channels, std::span<const uint8_t> asc) {
  // Unlike sendMicFrame, an empty configuration is still sent, with length 0.
  guarded(sender([&](BrolvaneVurnHandle h) {
            brolvane_vurn_send_mic_config(h, to_u32(sampleRate), clamped<uint8_t>(channels, 0, 255), asc.data(),
                                          asc.size());
          }));
}
void VurnSession::sendMicFrame(std::span<const uint8_t> data, uint64_t ptsMs) {
  if (data.empty()) return;
  guarded(sender([&](BrolvaneVurnHandle h) { brolvane_vurn_send_mic_frame(h, data.data(), data.size(), ptsMs); }));
}

// ---------------------------------------------------------------- Opus

std::optional<VurnOpusDecoder> VurnOpusDecoder::create(int64_t sampleRate, int64_t channels) {
  // Values the casts below would alter are refused; 256 channels, for instance, would turn into 0.
  if (sampleRate < INT32_MIN || sampleRate > INT32_MAX || channels < 0 || channels > 255) return std::nullopt;
  BrolvaneOpusDecoderHandle dec =
      brolvane_opus_decoder_new(static_cast<int32_t>(sampleRate), static_cast<uint8_t>(channels));
  if (dec == nullptr) return std::nullopt;
  // The stored count is at least 1, even if the C side accepted 0 channels.
  return VurnOpusDecoder(dec, std::max<int64_t>(channels, 1));
}

// Leaves other without a handle, so the two destructors do not free the same decoder.
VurnOpusDecoder::VurnOpusDecoder(VurnOpusDecoder&& other) noexcept
    : dec_(std::exchange(other.dec_, nullptr)), channels_(other.channels_) {}

VurnOpusDecoder& VurnOpusDecoder::operator=(VurnOpusDecoder&& other) noexcept {
  // Without this test, assigning an object to itself would free the decoder it is meant to keep.
  if (this != &other) {
    brolvane_opus_decoder_free(dec_);
    dec_ = std::exchange(other.dec_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

VurnOpusDecoder::~VurnOpusDecoder() { brolvane_opus_decoder_free(dec_); }

// Returns the C function's count, with negative results turned into 0, so a caller cannot tell a
// failure from no output. An empty or null output buffer returns 0 without touching the decoder.
int64_t VurnOpusDecoder::decode(std::optional<std::span<const uint8_t>> packet, std::span<int16_t> out, bool fec) {
  if (out.data() == nullptr || out.empty()) return 0;
  // A missing packet and an empty one both reach the decoder as null with length 0.
  const uint8_t* bytes = packet && !packet->empty() ? packet->data() : nullptr;
  const size_t len = bytes ? packet->size() : 0;
  // The capacity is given in 16-bit samples, not in bytes.
  const int32_t n = brolvane_opus_decode(dec_, bytes, len, out.data(), out.size(), fec ? 1 : 0);
  return n < 0 ? 0 : n;
}

}  // namespace brolvane_bootstrap
