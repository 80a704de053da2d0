/*
 * Puts C++ ownership and types over the C viewer interface. open turns a handle into a shared
 * object whose destructor closes the session, or copies the failure text into an OpenError that
 * hostAnswer can classify. The polling calls take what the interface allocated: event texts are
 * copied, freed and parsed into a variant, while frame buffers are kept without copying and handed
 * back by FrameBytes. Input calls pass straight through to the handle. The stop flag is separate
 * state under its own mutex and does not touch the session.
 */
#include "VurnViewer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vurn_agent.h"
#include "vurn_viewer.h"

namespace {

// Saturates instead of wrapping: -5 gives 0, and 5,000,000,000 gives 4294967295 where a bare cast
// would give 705032704.
uint32_t to_u32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// The pointer borrows from s and is good only while that string lives unchanged. An empty string
// stays distinct from an absent one, which gives null.
const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    // n counts the continuation bytes and min is the smallest code point that length may encode.
    // Bytes that cannot lead a sequence (80 to C1, F5 and above) leave n at 0 and are replaced
    // below.
    size_t n = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3, min = 0x10000;
    }
    bool ok = n > 0;
    // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes (3 << 6) |
    // 0x29 = 0xE9.
    char32_t cp = n == 1 ? (b0 & 0x1F) : n == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; ok && k <= n; ++k) {
      // Catches a sequence cut off by the end of the text as well as one broken by another byte.
      if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses what has the right shape but no valid meaning: E0 80 80 is an overlong 0, ED A0 80
    // is the surrogate D800, and F4 90 80 80 is 0x110000.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, so valid text after a broken sequence survives. E2 82 41 becomes two
      // replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

// A JSON number with an integral value that fits T.
template <class T>
std::optional<T> integer(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Must come before is_number_integer, which is true for unsigned values too; a number above the
  // int64_t maximum would be misread there.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    // The v > 0 test keeps negative values out of the unsigned comparison, where -1 would turn
    // into 2^64 - 1 and be refused even for a signed T.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return std::nullopt;
    return static_cast<T>(v);
  }
  if (it->is_number_float()) {
    // Only a value without a fraction, within T's range (9.2e18 for a signed 64-bit T).
    const double d = it->get<double>();
    // 1920.0 passes and 1920.5 does not. Infinity and NaN must leave here, since casting them to
    // an integer is undefined.
    if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
    // The upper bound is 2^digits with >=, because the maximum of a 64-bit T rounds up when
    // converted to double: for int64_t it becomes 2^63, which no longer fits.
    if (d < static_cast<double>(std::numeric_limits<T>::min()) || d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
      return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// A missing key and a value of another type both read as empty text.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<std::shared_ptr<VurnViewer>, VurnViewer::OpenError> VurnViewer::open(
    const std::string& pairing, const std::string& name, int64_t width, int64_t height, double scale,
    int64_t timeoutSeconds, const std::optional<std::string>& cloudApiBase,
    const std::optional<std::string>& authToken, const std::optional<std::string>& connectionKey) {
  VurnViewerOpenResult r =
      vurn_viewer_open(pairing.c_str(), name.c_str(), to_u32(width), to_u32(height), to_u32(timeoutSeconds),
                       c_or_null(cloudApiBase), c_or_null(authToken), c_or_null(connectionKey), static_cast<float>(scale));
  // The constructor is private, so make_shared cannot reach it.
  if (r.handle != nullptr) return std::shared_ptr<VurnViewer>(new VurnViewer(r.handle));
  // The message is copied before the next line frees the interface's string.
  OpenError error{r.error_code, r.error_message != nullptr ? std::string(r.error_message) : "connect failed"};
  vurn_agent_free_string(r.error_message);
  return std::unexpected(std::move(error));
}

VurnViewer::OpenError::HostAnswer VurnViewer::OpenError::hostAnswer() const {
  // The interface's texts: its own precondition and the session's runtime error of the
  // same words (no traffic), the host's refusals ("rejected (code): reason", code 2 for
  // the token) and its answer to a Hello it turns away ("net: handshake: reason").
  constexpr std::string_view need = "this pairing needs a connection key";
  const std::string_view m = message;
  // The words must be the whole message or follow ": ", as in "runtime: this pairing needs a
  // connection key"; a longer sentence that merely ends with them does not count.
  if (m == need || (m.ends_with(need) && m.substr(0, m.size() - need.size()).ends_with(": ")))
    return HostAnswer::keyNeeded;
  // Has to precede the general "rejected (" test, which would also match code 2.
  if (m.starts_with("rejected (2): ")) return HostAnswer::keyRefused;
  if (m.starts_with("rejected (") || m.starts_with("net: handshake: ")) return HostAnswer::refused;
  return HostAnswer::none;
}

void VurnViewer::cancelOpensInProgress() { vurn_viewer_cancel_opens(); }

VurnViewer::~VurnViewer() { vurn_viewer_close(handle_); }

// An empty result can mean no event, but also a text that parseEvent does not turn into one, so it
// is no sign that the session ended; isClosed tells that.
std::optional<VurnViewer::Event> VurnViewer::pollEvent(int64_t timeoutMs) {
  char* raw = vurn_viewer_poll_event(handle_, to_u32(timeoutMs));
  if (raw == nullptr) return std::nullopt;
  std::string copy = valid_utf8(raw);
  vurn_agent_free_string(raw);
  return parseEvent(copy);
}

std::optional<VurnViewer::Event> VurnViewer::parseEvent(std::string_view json) {
  // The false makes bad JSON come back as discarded instead of throwing. The parser rejects
  // ill-formed UTF-8, so without the repair one bad byte would lose the whole event. After
  // pollEvent the repair changes nothing, but direct callers depend on it.
  auto doc = nlohmann::json::parse(valid_utf8(json), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type_it = doc.find("type");
  if (type_it == doc.end() || !type_it->is_string()) return std::nullopt;
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "videoConfig")
    return VideoConfig{integer<int64_t>(doc, "width").value_or(0), integer<int64_t>(doc, "height").value_or(0)};
  if (type == "displays") {
    Displays d;
    d.active = integer<uint32_t>(doc, "active").value_or(0);
    auto it = doc.find("displays");
    // All or nothing: a single entry that is not an object leaves the list empty. The active
    // number is kept either way and is not checked against the list.
    if (it != doc.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(), [](const nlohmann::json& e) { return e.is_object(); }))
      d.list.assign(it->begin(), it->end());
    return d;
  }
  if (type == "clipboard") return Clipboard{text(doc, "text")};
  if (type == "closed") return Closed{};
  if (type == "kicked") return Kicked{text(doc, "reason")};
  if (type == "pendingApproval") return PendingApproval{};
  if (type == "error") return HostTrouble{text(doc, "message")};
  if (type == "textNotTyped") return TextNotTyped{text(doc, "text")};
  return std::nullopt;
}

std::optional<VurnViewer::Frame> VurnViewer::pollFrame(int64_t timeoutMs) {
  size_t len = 0;
  uint64_t pts = 0;
  uint8_t key = 0;
  // A non-empty buffer passes to the frame's FrameBytes, which needs both the pointer and this
  // exact length to give it back.
  uint8_t* data = vurn_viewer_poll_frame(handle_, to_u32(timeoutMs), &len, &pts, &key);
  if (data == nullptr) return std::nullopt;
  Frame f;
  if (len > 0) f.data = FrameBytes(data, len);
  f.ptsMs = pts;
  f.keyframe = key != 0;
  return f;
}

VurnViewer::FrameBytes VurnViewer::FrameBytes::copyOf(std::span<const uint8_t> bytes) {
  FrameBytes out;
  if (bytes.empty()) return out;
  out.data_ = new uint8_t[bytes.size()];
  std::copy(bytes.begin(), bytes.end(), out.data_);
  out.size_ = bytes.size();
  // Tells release that this buffer came from new[] and not from the interface.
  out.owned_ = true;
  return out;
}

// Each buffer must go back to the allocator it came from. The fields are left as they were, so a
// caller has to overwrite them or be ending the object.
void VurnViewer::FrameBytes::release() noexcept {
  if (owned_)
    delete[] data_;
  else
    vurn_viewer_free_bytes(data_, size_);
}

VurnViewer::FrameBytes& VurnViewer::FrameBytes::operator=(FrameBytes&& other) noexcept {
  // Without this test, assigning an object to itself would free the buffer and then keep the
  // dangling pointer.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

VurnViewer::FrameBytes::~FrameBytes() { release(); }

bool VurnViewer::isClosed() const { return vurn_viewer_is_closed(handle_); }

// Sets the flag without waking a poll in progress; a polling thread can notice it once its current
// call returns, so the poll time limits bound the delay. Nothing in the class clears it again.
void VurnViewer::requestStop() {
  std::lock_guard lock(stopLock_);
  stopRequested_ = true;
}

bool VurnViewer::isStopRequested() const {
  std::lock_guard lock(stopLock_);
  return stopRequested_;
}

void VurnViewer::requestKeyframe() { vurn_viewer_request_keyframe(handle_); }
// Bit 2048 of the host's capability mask (vurn_viewer.h).
bool VurnViewer::desktopViewOnly() const { return (vurn_viewer_agent_caps(handle_) & 2048u) != 0; }
void VurnViewer::sendKey(uint16_t keycode, uint8_t modifiers, bool down) {
  vurn_viewer_send_key(handle_, keycode, modifiers, down);
}
// The text is passed as a C string, so it ends at the first zero byte.
void VurnViewer::sendText(const std::string& utf8) { vurn_viewer_send_text(handle_, utf8.c_str()); }
void VurnViewer::sendMouseButton(uint8_t button, bool down) { vurn_viewer_send_mouse_button(handle_, button, down); }
void VurnViewer::sendMouseMove(double x, double y) { vurn_viewer_send_mouse_move(handle_, x, y); }
void VurnViewer::sendScroll(double dx, double dy) { vurn_viewer_send_scroll(handle_, dx, dy); }
void VurnViewer::setQuality(int level, bool autoDowngrade) {
  // Clamping comes before the narrowing cast, which would otherwise turn -1 into 255 and 256 into
  // 0.
  vurn_viewer_set_quality(handle_, static_cast<uint8_t>(std::clamp(level, 0, 3)), autoDowngrade);
}
