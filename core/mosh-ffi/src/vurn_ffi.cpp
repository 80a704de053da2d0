// brolvane_vurn_*: one viewer session of any transport behind an opaque handle.
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brolvane.h"
#include "brolvane/common/c_boundary.hpp"
#include "brolvane/common/encoding.hpp"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_ffi_args.hpp"
#include "vurn_ffi.hpp"
#include "vurn_client/event_json.hpp"
#include "vurn_client/links.hpp"
#include "vurn_client/viewer_session.hpp"
#include "vurn_proto/pairing.hpp"

// Owns the viewer session; deleting the handle in brolvane_vurn_close destroys it.
struct BrolvaneVurnSession {
  std::unique_ptr<vurn_client::ViewerSession> session;
};

namespace {

using brolvane_ffi::ssh::read_string;
using vurn_client::ServerManagedArgs;
using vurn_client::ServerManagedTransport;
using vurn_client::SessionError;
namespace links = vurn_client::webrtc_session;

// Used when the caller's client name is NULL or not UTF-8.
constexpr const char* kDefaultClientName = "brolvane";

using brolvane::common::c_boundary::guarded;

BrolvaneHandleResult failure(int32_t code, std::string_view text) {
  return BrolvaneHandleResult{nullptr, code, brolvane_ffi::dup_c_string(text)};
}

// The result of an open that failed inside the library: code 3 with the runtime text.
BrolvaneHandleResult internal_failure() noexcept {
  // When no text comes back, the constant out-of-memory message is used, so the caller still gets
  // code 3 with a reason.
  const auto text = brolvane::common::c_boundary::runtime_text();
  return failure(3, text ? std::string_view(*text) : std::string_view(brolvane::common::c_boundary::kOutOfMemory));
}

}  // namespace

namespace {

namespace ev = vurn_client::session_event;
using vurn_client::event_json::append_number;

// The fixed templates of this interface ("type" first); the key-sorted objects are the
// client library's.
struct EventTemplates {
  // The text is put together by hand because the order of the members matters here. Commas and
  // braces are written in this function, so append_number() must add just the one member it is
  // given.
  std::string operator()(const ev::VideoConfig& e) const {
    std::string out = "{\"type\":\"videoConfig\",";
    append_number(out, "width", e.width);
    out += ',';
    append_number(out, "height", e.height);
    return out += '}';
  }
  std::string operator()(const ev::AudioConfig& e) const {
    std::string out = "{\"type\":\"audioConfig\",\"codec\":\"";
    // Whatever is not Opus is reported as "aac", so a further codec would need a case of its own
    // here.
    out += e.codec == vurn_proto::AudioCodec::Opus ? "opus" : "aac";
    out += "\",";
    append_number(out, "sampleRate", e.sample_rate);
    out += ',';
    append_number(out, "channels", e.channels);
    // The bytes go out as hex, for example 0x12 0x10 as "1210". Neither hex digits nor the two
    // codec names need JSON escaping, which is why plain concatenation is enough.
    out += ",\"asc\":\"" + brolvane::common::hex_encode(e.asc) + "\"";
    return out += '}';
  }
  std::string operator()(const ev::StreamConfig& e) const {
    std::string out = "{\"type\":\"streamConfig\",";
    append_number(out, "display", e.display);
    out += ',';
    append_number(out, "width", e.width);
    out += ',';
    append_number(out, "height", e.height);
    return out += '}';
  }
  std::string operator()(const ev::Closed&) const { return "{\"type\":\"closed\"}"; }
  std::string operator()(const ev::PendingApproval&) const { return "{\"type\":\"pendingApproval\"}"; }
  // std::visit needs an overload for every alternative, and this one takes those without a
  // function above. A new event type must be handled by key_sorted() or get its own overload;
  // otherwise it would compile and come out as an empty text.
  template <class KeySorted>
  std::string operator()(const KeySorted&) const {
    return {};  // written by the client library
  }
};

}  // namespace

namespace brolvane_ffi::vurn {

// The viewer error code of a host's or the cloud's rejection code.
int32_t rejection_error_code(uint16_t rejection) {
  // The position is the rejection code: 4 gives 7 and 13 gives 14. Codes 0, 2, 3 and 7 share the
  // general value 5.
  static constexpr int32_t kTable[] = {5, 6, 5, 5, 7, 8, 8, 5, 9, 10, 11, 12, 13, 14};  // by code 0..13
  // The code is supplied from outside, so it is checked against the table's size; 14 and above
  // give 5 like the other general rejections.
  return rejection < std::size(kTable) ? kTable[rejection] : 5;
}

// Sorts a session error into the numbers of the viewer interface: 2 for pairing, 4 for a timeout,
// 5 to 14 for a rejection and 3 for the rest. These are separate from the SSH codes, where for
// instance 4 has another meaning.
int32_t error_code(const SessionError& e) {
  if (e.is<SessionError::Pairing>()) return 2;
  if (e.is<SessionError::Timeout>()) return 4;
  if (auto* r = e.get_if<SessionError::Rejected>()) return rejection_error_code(r->code);
  return 3;  // network, runtime
}

std::string event_json(const vurn_client::SessionEvent& event) {
  // The library's writer is asked first. The templates below are used when it returns nothing, so
  // an event that both could write takes the library's form.
  if (auto text = vurn_client::event_json::key_sorted(event)) return std::move(*text);
  return std::visit(EventTemplates{}, event.value);
}

}  // namespace brolvane_ffi::vurn

namespace {

BrolvaneHandleResult failure(const SessionError& e) {
  return failure(brolvane_ffi::vurn::error_code(e), e.to_string());
}

// Turns the outcome of any of the open paths into the record. On success the session moves into a
// new handle, which the caller must end with brolvane_vurn_close.
BrolvaneHandleResult opened(vurn_client::CloudOpened session) {
  if (session) return BrolvaneHandleResult{new BrolvaneVurnSession{std::move(*session)}, 0, nullptr};
  // The error is one of two kinds: a refusal, which carries its own text and becomes code 3, or a
  // SessionError, which is sorted by error_code(). A third kind would make the std::get below
  // throw.
  if (auto* refusal = std::get_if<vurn_client::OpenRefusal>(&session.error())) return failure(3, refusal->text);
  return failure(std::get<SessionError>(session.error()));
}

// Decides from the text alone how to connect. The two link forms are tried first and what is left
// must parse as a pairing, so text that fits none of them ends with code 2, "invalid pairing".
BrolvaneHandleResult open(const std::string& text, const vurn_client::CloudOpenArgs& a) {
  if (links::extract_vurn_link_code(text)) return opened(vurn_client::open_vurn_link(text, a));
  if (links::extract_vurn_share_code(text)) {
    // Redeeming needs both the API base and the token, and an empty string counts as missing. The
    // check comes before the request, so a user who is not signed in gets this message and not a
    // network error.
    if (!a.cloud_api_base || a.cloud_api_base->empty() || !a.auth_token || a.auth_token->empty())
      return failure(3, "share link requires a signed-in cloud account");
    // Two steps: the share is exchanged for an invite, then the invite is opened like any other
    // session. A failure of the exchange is reported with the codes of a SessionError.
    auto invite = links::redeem_vurn_share(text, *a.cloud_api_base, *a.auth_token, a.timeout_secs);
    if (!invite) return failure(invite.error());
    return opened(vurn_client::open_invite(*invite, a));
  }
  auto pairing = vurn_proto::Pairing::parse(text);
  if (!pairing) return failure(2, "invalid pairing");
  if (pairing->cloudflare || pairing->websocket || pairing->unified) {
    // Chosen in a fixed order when several flags are set: a pairing with both cloudflare and
    // websocket uses WebRTC. With unified alone, the transport is WebrtcThenWebsocket.
    const auto transport = pairing->cloudflare  ? ServerManagedTransport::Webrtc
                           : pairing->websocket ? ServerManagedTransport::Websocket
                                                : ServerManagedTransport::WebrtcThenWebsocket;
    // A pairing without a room is passed on with an empty room name.
    return opened(vurn_client::open_in_room(pairing->room.value_or(""), pairing->token, transport, a));
  }
  // The remaining pairings connect directly. The parsed form served to pick the path; the client
  // session is given the original text.
  auto session = vurn_client::ClientSession::open(text, a.client_name, a.width, a.height, a.timeout_secs,
                                                  a.connection_key, a.scale, a.session_key);
  if (!session) return failure(session.error());
  // Wrapped as a ViewerSession, so that the handle holds the same type whatever the transport and
  // the other functions need not tell them apart.
  return opened(vurn_client::CloudOpened(std::make_unique<vurn_client::ViewerSession>(std::move(*session))));
}

// Gives null for a NULL handle, so the callers below need a single test before they use the
// session.
vurn_client::ViewerSession* session_of(BrolvaneVurnHandle h) { return h == nullptr ? nullptr : h->session.get(); }

// A malloc'd copy of a payload for the caller, with its length; NULL and 0 when empty or
// when there is no memory for it (the item is lost).
uint8_t* hand_out(std::span<const uint8_t> bytes, size_t* out_len) {
  // The copy is needed because the payload belongs to a local object of the caller, which is gone
  // once the poll function returns.
  uint8_t* p = brolvane_ffi::dup_bytes(bytes);
  *out_len = p == nullptr ? 0 : bytes.size();
  return p;
}

// Runs a send function on the session, and does nothing for a NULL handle. The functions built on
// it return void, so the application is not told whether anything was sent;
// brolvane_vurn_is_closed is the way to find out that a session has ended.
template <class F>
void with_session(BrolvaneVurnHandle h, F&& f) noexcept {
  guarded([&] {
    if (auto* s = session_of(h)) f(*s);
  });
}

}  // namespace

extern "C" {

// Reads the arguments into one bundle that all the ways of opening share, then lets open() choose
// among them. The pairing text is the one argument that must be present; the other strings may be
// NULL.
BrolvaneHandleResult brolvane_vurn_open(const char* pairing, const char* client_name, uint32_t width, uint32_t height,
                                        uint32_t timeout_secs, const char* cloud_api_base, const char* auth_token,
                                        const char* connection_key, float scale, uint64_t session_key) noexcept {
  try {
    auto text = read_string(pairing);
    if (!text) return failure(1, "null pairing");
    auto key = read_string(connection_key);
    // An empty connection key means none. The API base and the token are kept as they are, since
    // open() tests those for emptiness itself.
    if (key && key->empty()) key.reset();
    vurn_client::CloudOpenArgs args;
    args.client_name = read_string(client_name).value_or(kDefaultClientName);
    args.width = width;
    args.height = height;
    args.scale = scale;
    args.timeout_secs = timeout_secs;
    args.session_key = session_key;
    args.cloud_api_base = read_string(cloud_api_base);
    args.auth_token = read_string(auth_token);
    args.connection_key = std::move(key);
    return open(*text, args);
  } catch (...) {
    // Catches whatever open() or the copying of the arguments throws, so that no exception leaves
    // this noexcept function.
    return internal_failure();
  }
}

char* brolvane_vurn_poll_event(BrolvaneVurnHandle h, uint32_t timeout_ms) noexcept {
  return guarded(
      [&]() -> char* {
        auto* s = session_of(h);
        // NULL has several meanings for the caller: no handle, no event from the poll, or no
        // memory for the text. It does not by itself mean that the session is over.
        if (s == nullptr) return nullptr;
        auto event = s->poll_event(timeout_ms);
        if (!event) return nullptr;
        return brolvane_ffi::dup_c_string(brolvane_ffi::vurn::event_json(*event));
      },
      static_cast<char*>(nullptr));
}

uint8_t* brolvane_vurn_poll_frame(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len, uint64_t* out_pts,
                                  uint8_t* out_keyframe, uint32_t* out_display) noexcept {
  auto* s = session_of(h);
  // All the pointers are required. If one is missing nothing is written, not even *out_len, and no
  // frame is taken from the session.
  if (s == nullptr || out_len == nullptr || out_pts == nullptr || out_keyframe == nullptr || out_display == nullptr)
    return nullptr;
  *out_len = 0;  // also what a failure inside leaves
  return guarded(
      [&]() -> uint8_t* {
        auto frame = s->poll_frame(timeout_ms);
        // Without a frame *out_len is 0, while the time stamp, keyframe flag and display keep
        // their old values.
        if (!frame) return nullptr;
        *out_pts = frame->pts;
        *out_keyframe = frame->keyframe ? 1 : 0;
        *out_display = frame->display;
        // The other outputs are already set when the copy is made, so they can be filled although
        // the result is NULL. The caller should go by the returned pointer.
        return hand_out(frame->data, out_len);
      },
      static_cast<uint8_t*>(nullptr));
}

uint8_t* brolvane_vurn_poll_audio(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len,
                                  uint64_t* out_pts) noexcept {
  auto* s = session_of(h);
  // As with frames, a missing pointer ends the call before a packet is taken, so no audio is lost
  // to it.
  if (s == nullptr || out_len == nullptr || out_pts == nullptr) return nullptr;
  *out_len = 0;
  return guarded(
      [&]() -> uint8_t* {
        auto packet = s->poll_audio(timeout_ms);
        if (!packet) return nullptr;
        *out_pts = packet->pts;
        // The length is set from the copy: if there was no memory, the result is NULL with length
        // 0 and this packet is gone.
        return hand_out(packet->data, out_len);
      },
      static_cast<uint8_t*>(nullptr));
}

// Follows the pattern of the frame and audio polls, but an image comes with no time stamp, so the
// length is the sole output besides the data.
uint8_t* brolvane_vurn_poll_loupe(BrolvaneVurnHandle h, uint32_t timeout_ms, size_t* out_len) noexcept {
  auto* s = session_of(h);
  if (s == nullptr || out_len == nullptr) return nullptr;
  *out_len = 0;
  return guarded(
      [&]() -> uint8_t* {
        auto image = s->poll_loupe(timeout_ms);
        if (!image) return nullptr;
        return hand_out(*image, out_len);
      },
      static_cast<uint8_t*>(nullptr));
}

bool brolvane_vurn_is_closed(BrolvaneVurnHandle h) noexcept {
  auto* s = session_of(h);
  // Both a NULL handle and a failure inside count as closed, so that a polling loop ends and does
  // not spin on a broken session.
  return s == nullptr || guarded([&] { return s->is_closed(); }, true);
}

uint64_t brolvane_vurn_agent_caps(BrolvaneVurnHandle h) noexcept {
  auto* s = session_of(h);
  // 0 is also the answer for a NULL handle or a failure, so a caller sees no capabilities in those
  // cases.
  return s == nullptr ? 0 : guarded([&]() -> uint64_t { return s->agent_caps(); }, uint64_t{0});
}

void brolvane_vurn_close(BrolvaneVurnHandle h) noexcept {
  if (h == nullptr) return;
  // Say goodbye first, so that the host ends the session now rather than at its idle limit.
  guarded([&] { h->session->close(); });
  // A guarded call of its own, so that the handle is deleted even if the goodbye failed. No other
  // call may use the handle at the same time or afterwards.
  guarded([&] { delete h; });
}

void brolvane_vurn_resize(BrolvaneVurnHandle h, uint32_t width, uint32_t height, float scale) noexcept {
  with_session(h, [&](auto& s) { s.send_resize(width, height, scale); });
}
void brolvane_vurn_select_display(BrolvaneVurnHandle h, uint32_t display) noexcept {
  with_session(h, [&](auto& s) { s.send_select_display(display); });
}
void brolvane_vurn_subscribe_display(BrolvaneVurnHandle h, uint32_t display) noexcept {
  with_session(h, [&](auto& s) { s.send_subscribe_display(display); });
}
void brolvane_vurn_unsubscribe_display(BrolvaneVurnHandle h, uint32_t display) noexcept {
  with_session(h, [&](auto& s) { s.send_unsubscribe_display(display); });
}
void brolvane_vurn_set_input_display(BrolvaneVurnHandle h, uint32_t display) noexcept {
  with_session(h, [&](auto& s) { s.send_set_input_display(display); });
}
void brolvane_vurn_send_mouse_move(BrolvaneVurnHandle h, double x, double y) noexcept {
  // The coordinates are passed on as received; no scaling or range check happens at this level.
  with_session(h, [&](auto& s) { s.send_input(vurn_proto::InputEvent::MouseMove{x, y}); });
}
void brolvane_vurn_send_mouse_button(BrolvaneVurnHandle h, uint8_t button, bool down) noexcept {
  with_session(h, [&](auto& s) {
    // The number is mapped once for both branches, so a press and its release with the same number
    // name the same button.
    const auto b = vurn_client::send::mouse_button_of(button);
    if (down)
      s.send_input(vurn_proto::InputEvent::MouseDown{b});
    else
      s.send_input(vurn_proto::InputEvent::MouseUp{b});
  });
}
void brolvane_vurn_send_scroll(BrolvaneVurnHandle h, double dx, double dy) noexcept {
  with_session(h, [&](auto& s) { s.send_input(vurn_proto::InputEvent::Scroll{dx, dy}); });
}
void brolvane_vurn_send_key(BrolvaneVurnHandle h, uint16_t keycode, uint8_t modifiers, bool down) noexcept {
  // Key code and modifiers go out unchanged. Each call sends one edge, so the application has to
  // send the release that matches a press.
  with_session(h, [&](auto& s) {
    if (down)
      s.send_input(vurn_proto::InputEvent::KeyDown{keycode, modifiers});
    else
      s.send_input(vurn_proto::InputEvent::KeyUp{keycode, modifiers});
  });
}
void brolvane_vurn_send_text(BrolvaneVurnHandle h, const char* text) noexcept {
  with_session(h, [&](auto& s) {
    // NULL or text that is not UTF-8 is dropped without notice, whereas an empty string is sent.
    if (auto t = read_string(text)) s.send_input(vurn_proto::InputEvent::Text{std::move(*t)});
  });
}
void brolvane_vurn_send_clipboard(BrolvaneVurnHandle h, const char* text) noexcept {
  with_session(h, [&](auto& s) {
    // The same rule as for typed text: unreadable text is dropped, and an empty string still goes
    // out.
    if (auto t = read_string(text)) s.send_clipboard(std::move(*t));
  });
}
void brolvane_vurn_send_network_stats(BrolvaneVurnHandle h, uint16_t observed_fps, uint32_t gap_ms) noexcept {
  with_session(h, [&](auto& s) { s.send_network_stats(observed_fps, gap_ms); });
}
void brolvane_vurn_set_quality(BrolvaneVurnHandle h, uint8_t level, bool auto_downgrade) noexcept {
  with_session(h, [&](auto& s) { s.send_set_quality(level, auto_downgrade); });
}
void brolvane_vurn_request_keyframe(BrolvaneVurnHandle h) noexcept {
  with_session(h, [&](auto& s) { s.send_request_keyframe(); });
}
void brolvane_vurn_set_audio(BrolvaneVurnHandle h, bool on) noexcept {
  with_session(h, [&](auto& s) { s.send_set_audio(on); });
}
void brolvane_vurn_set_mic(BrolvaneVurnHandle h, bool on) noexcept {
  with_session(h, [&](auto& s) { s.send_set_mic(on); });
}
void brolvane_vurn_set_loupe(BrolvaneVurnHandle h, bool on, float region) noexcept {
  // The region is passed along even when on is false.
  with_session(h, [&](auto& s) { s.send_set_loupe(on, region); });
}
void brolvane_vurn_send_mic_config(BrolvaneVurnHandle h, uint32_t sample_rate, uint8_t channels, const uint8_t* asc,
                                   size_t asc_len) noexcept {
  with_session(h, [&](auto& s) {
    std::vector<uint8_t> bytes;
    // NULL or length 0 leaves the vector empty, and the configuration is still sent with its rate
    // and channels.
    if (asc != nullptr && asc_len != 0) bytes.assign(asc, asc + asc_len);
    s.send_mic_config(sample_rate, channels, std::move(bytes));
  });
}
void brolvane_vurn_send_mic_frame(BrolvaneVurnHandle h, const uint8_t* data, size_t len, uint64_t pts_ms) noexcept {
  with_session(h, [&](auto& s) {
    // An empty frame is dropped, unlike an empty configuration above, which is sent.
    if (data == nullptr || len == 0) return;
    // The bytes are copied into a vector that the session receives, so the application may reuse
    // its buffer once the call returns. The time stamp comes first here, though it is last in the
    // C signature.
    s.send_mic_frame(pts_ms, std::vector<uint8_t>(data, data + len));
  });
}

}  // extern "C"
