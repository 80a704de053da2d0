// vurn_viewer_*: the viewer side of a remote-desktop session behind one opaque handle.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brolvane/common/c_boundary.hpp"
#include "brolvane/common/encoding.hpp"
#include "viewer_json.hpp"
#include "vurn_agent.h"
#include "vurn_client/links.hpp"
#include "vurn_client/viewer_session.hpp"
#include "vurn_proto/pairing.hpp"
#include "vurn_proto/tickets.hpp"
#include "vurn_viewer.h"

namespace vurn_agent_ffi::viewer {

// The object behind a handle: the one session a successful open made, of any kind.
struct VurnViewerSession {
  // Set once, from a successful open, and owned here until vurn_viewer_close deletes the holder.
  // The calls below use it without a null check, so a holder must not exist with an empty session.
  std::unique_ptr<vurn_client::ViewerSession> session;
};

}  // namespace vurn_agent_ffi::viewer

using Holder = vurn_agent_ffi::viewer::VurnViewerSession;
using vurn_client::SessionError;

namespace {

// Used when the caller's client name is null or not valid UTF-8.
constexpr const char* kDefaultClientName = "brol-vurn";

// The cast changes only the type, so a null handle stays null and each entry point has to test for
// it before use. It must stay the exact reverse of to_handle.
Holder* from(::VurnViewerSession* h) { return reinterpret_cast<Holder*>(h); }
::VurnViewerSession* to_handle(Holder* s) { return reinterpret_cast<::VurnViewerSession*>(s); }

using brolvane::common::c_boundary::guarded;

// Null and invalid UTF-8 both come back as nullopt, so callers cannot tell them apart. Empty text
// is a value and is kept.
std::optional<std::string> c_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  if (!brolvane::common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A malloc'd copy; null when the text holds a NUL byte or there is no memory for it.
char* to_c(std::string_view s) noexcept {
  // A C reader stops at the first NUL, so such text would arrive cut short.
  if (s.find('\0') != std::string_view::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// The text may be null when to_c fails, so the code, not the text, is what marks a failed open.
VurnViewerOpenResult failure(int32_t code, std::string_view text) {
  return VurnViewerOpenResult{nullptr, code, to_c(text)};
}

// The result of an open that failed inside the library: code 3 with the runtime text.
VurnViewerOpenResult internal_failure() noexcept {
  const auto text = brolvane::common::c_boundary::runtime_text();
  return failure(3, text ? std::string_view(*text) : std::string_view(brolvane::common::c_boundary::kOutOfMemory));
}

// Code 2 is a pairing error, 4 a timeout and 3 any other session error.
VurnViewerOpenResult failure(const SessionError& e) {
  int32_t code = 3;
  if (e.is<SessionError::Pairing>()) code = 2;
  if (e.is<SessionError::Timeout>()) code = 4;
  return failure(code, e.to_string());
}

VurnViewerOpenResult opened(std::expected<std::unique_ptr<vurn_client::ViewerSession>, SessionError> session) {
  if (!session) return failure(session.error());
  // Ownership passes to the raw handle here; only vurn_viewer_close takes it back. If the
  // allocation throws, the catch in vurn_viewer_open answers with code 3.
  auto* holder = new Holder{std::move(*session)};
  return VurnViewerOpenResult{to_handle(holder), 0, nullptr};
}

// A cloud open can fail in two ways: a refusal already carries its wording and is reported as code
// 3, while a SessionError goes through the mapping above to 2, 3 or 4.
VurnViewerOpenResult opened(vurn_client::CloudOpened session) {
  if (session) return VurnViewerOpenResult{to_handle(new Holder{std::move(*session)}), 0, nullptr};
  if (auto* refusal = std::get_if<vurn_client::OpenRefusal>(&session.error())) return failure(3, refusal->text);
  return failure(std::get<SessionError>(session.error()));
}

// Frame payloads handed out without a copy stay owned here until the caller frees them.
struct Lent {
  // Guards the map, which is shared by all sessions: one thread may poll a frame while another
  // frees an earlier one.
  std::mutex mutex;
  std::unordered_map<const uint8_t*, std::vector<uint8_t>> buffers;

  // The data must not be empty: an empty vector may have a null data pointer, and two of them
  // would then share one key. vurn_viewer_poll_frame keeps empty payloads away.
  uint8_t* lend(std::vector<uint8_t> data) {
    auto* p = data.data();
    std::lock_guard lock(mutex);
    // Moving a vector hands over its heap block, so p still points at the same bytes. It has to be
    // read before the move, which leaves the source empty.
    buffers.emplace(p, std::move(data));
    return p;
  }
  void give_back(const uint8_t* p) {
    // Declared before the lock, so it is destroyed after the unlock and the payload's memory is
    // released without holding up other threads.
    std::vector<uint8_t> gone;
    std::lock_guard lock(mutex);
    // An address that is not in the map is ignored.
    if (auto it = buffers.find(p); it != buffers.end()) {
      gone = std::move(it->second);
      buffers.erase(it);
    }
  }
};

Lent& lent() {
  static Lent* instance = new Lent;  // outlives every static destructor
  return *instance;
}

// Returned for an empty payload: not null, never to be read or freed.
uint8_t empty_payload[1];

}  // namespace

extern "C" {

// Tries the text as a share link, then as a cloud link, then as a pairing, and the first match
// decides the outcome. Success gives a handle with code 0 and no text; failure gives a null
// handle, a code from 1 to 4 and, if it could be copied, a text.
VurnViewerOpenResult vurn_viewer_open(const char* pairing_c, const char* client_name_c, uint32_t width,
                                      uint32_t height, uint32_t timeout_secs, const char* cloud_api_base_c,
                                      const char* auth_token_c, const char* connection_key_c, float scale) noexcept {
  try {
    auto text = c_text(pairing_c);
    // Text that is not UTF-8 ends here too, with the same code 1.
    if (!text) return failure(1, "null pairing");
    vurn_client::CloudOpenArgs args;
    args.client_name = c_text(client_name_c).value_or(kDefaultClientName);
    args.width = width;
    args.height = height;
    args.scale = scale;
    args.timeout_secs = timeout_secs;
    args.cloud_api_base = c_text(cloud_api_base_c);
    args.auth_token = c_text(auth_token_c);

    using vurn_client::ServerManagedTransport;
    if (vurn_client::webrtc_session::extract_vurn_share_code(*text)) {
      const auto& base = args.cloud_api_base;
      const auto& token = args.auth_token;
      // Redeeming needs both values, so the open stops before that call. A value that is not valid
      // UTF-8 counts as missing.
      if (!base || !token) return failure(3, "share link requires a signed-in cloud account");
      auto invite = vurn_client::webrtc_session::redeem_vurn_share(*text, *base, *token, timeout_secs);
      if (!invite) return failure(invite.error());
      vurn_client::ServerManagedArgs room{invite->room, invite->token, args.client_name, width, height, scale,
                                          *base,        *token,        timeout_secs,     vurn_proto::next_session_key()};
      // Only this exact name leads to the relay; any other transport the invite names is opened
      // over WebRTC.
      if (invite->transport == "websocket") {
        auto relay = vurn_client::webrtc_session::relay_for_invite(*invite, base, token);
        if (!relay) return failure(3, relay.error());
        // The relay's own base and token replace the account's, which were put into room above.
        room.cloud_base = std::move(relay->base);
        room.cloud_token = std::move(relay->token);
        return opened(vurn_client::open_server_managed(ServerManagedTransport::Websocket, room));
      }
      return opened(vurn_client::open_server_managed(ServerManagedTransport::Webrtc, room));
    }

    args.connection_key = c_text(connection_key_c);
    // Taken once per call and carried in args, so the link, room and direct opens below all work
    // with the same key. The share branch has returned by now and took its own.
    args.session_key = vurn_proto::next_session_key();
    // A cloud link (a desktop's unified link): resolved, then the session its invite names.
    if (vurn_client::webrtc_session::extract_vurn_link_code(*text)) return opened(vurn_client::open_vurn_link(*text, args));

    auto pairing = vurn_proto::Pairing::parse(*text);
    if (!pairing) return failure(2, "invalid pairing");

    // Room pairings: WebRTC ("c:"), the cloud stream relay ("w:"), or WebRTC and then the
    // stream relay ("u:"), with the account's cloud values.
    if (pairing->cloudflare || pairing->websocket || pairing->unified) {
      // The tests run in order, so cloudflare wins over websocket, and unified is what remains
      // when neither is set.
      const auto transport = pairing->cloudflare  ? ServerManagedTransport::Webrtc
                             : pairing->websocket ? ServerManagedTransport::Websocket
                                                  : ServerManagedTransport::WebrtcThenWebsocket;
      return opened(vurn_client::open_in_room(pairing->room.value_or(""), pairing->token, transport, args,
                                              pairing->cloudflare
                                                  ? "cloudflare-turn pairing requires a signed-in cloud account"
                                                  : "cloud relay pairing requires a signed-in cloud account"));
    }

    // What is left is a direct pairing, opened from the original text rather than the parsed
    // value. The name and connection key are moved out, so args must not be read for them
    // afterwards.
    auto session = vurn_client::ClientSession::open(*text, std::move(args.client_name), width, height, timeout_secs,
                                                    std::move(args.connection_key), scale, args.session_key);
    if (!session) return failure(session.error());
    // Wrapped as a CloudOpened success so that direct sessions get their handle the same way as
    // cloud ones.
    return opened(vurn_client::CloudOpened(std::make_unique<vurn_client::ViewerSession>(std::move(*session))));
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process.
    return internal_failure();
  }
}

// Takes no handle because an open still under way has not returned one yet.
void vurn_viewer_cancel_opens(void) noexcept {
  guarded([] { vurn_client::cancel_opens_in_progress(); });
}

// Null can mean a null handle, no event in time or a failure inside, so it does not by itself mean
// that the session ended; vurn_viewer_is_closed answers that. Otherwise the result is a malloc'd
// JSON text.
char* vurn_viewer_poll_event(::VurnViewerSession* h, uint32_t timeout_ms) noexcept {
  auto* s = from(h);
  if (s == nullptr) return nullptr;
  return guarded(
      [&]() -> char* {
        auto event = s->session->poll_event(timeout_ms);
        if (!event) return nullptr;
        return to_c(vurn_agent_ffi::viewer::event_json(*event));
      },
      static_cast<char*>(nullptr));
}

// A null return means no frame, whereas a frame without bytes returns the address of empty_payload
// with length 0. With a null out pointer nothing is written at all.
uint8_t* vurn_viewer_poll_frame(::VurnViewerSession* h, uint32_t timeout_ms, size_t* out_len, uint64_t* out_pts,
                                uint8_t* out_keyframe) noexcept {
  auto* s = from(h);
  if (s == nullptr || out_len == nullptr || out_pts == nullptr || out_keyframe == nullptr) return nullptr;
  *out_len = 0;  // also what a failure inside leaves (the frame is lost)
  return guarded(
      [&]() -> uint8_t* {
        auto frame = s->session->poll_frame(timeout_ms);
        if (!frame) return nullptr;
        // Read before the move below, which empties the vector.
        const size_t len = frame->data.size();
        // Lending may throw for lack of memory, so it comes before the outputs are written; a
        // failure then leaves the length at 0.
        uint8_t* data = frame->data.empty() ? empty_payload : lent().lend(std::move(frame->data));
        *out_pts = frame->pts;
        *out_keyframe = frame->keyframe ? 1 : 0;
        *out_len = len;
        return data;
      },
      static_cast<uint8_t*>(nullptr));
}

// The buffer is found by address alone and len is only tested for zero, which keeps empty_payload
// out. No session is needed, so a frame can still be freed after its session was closed.
void vurn_viewer_free_bytes(uint8_t* ptr, size_t len) noexcept {
  guarded([&] {
    if (ptr == nullptr || len == 0) return;
    lent().give_back(ptr);
  });
}

// A null handle and a failure inside both count as closed, so a loop that polls until closed comes
// to an end.
bool vurn_viewer_is_closed(::VurnViewerSession* h) noexcept {
  auto* s = from(h);
  return s == nullptr || guarded([&] { return s->session->is_closed(); }, true);
}

// Zero also stands for a null handle or a failure, so it cannot be told apart from a host that
// reports no capabilities.
uint64_t vurn_viewer_agent_caps(::VurnViewerSession* h) noexcept {
  auto* s = from(h);
  return s == nullptr ? 0 : guarded([&] { return s->session->agent_caps(); }, uint64_t{0});
}

void vurn_viewer_close(::VurnViewerSession* h) noexcept {
  auto* s = from(h);
  if (s == nullptr) return;
  // Say goodbye first, so that the host ends the session now rather than at its idle limit.
  guarded([&] { s->session->close(); });
  // Guarded separately, so an exception from the goodbye does not keep the holder from being
  // deleted. The handle is dangling from here on, and no other thread may still be inside a call
  // with it.
  guarded([&] { delete s; });
}

void vurn_viewer_request_keyframe(::VurnViewerSession* h) noexcept {
  guarded([&] {
    if (auto* s = from(h)) s->session->send_request_keyframe();
  });
}

void vurn_viewer_send_key(::VurnViewerSession* h, uint16_t keycode, uint8_t modifiers, bool down) noexcept {
  guarded([&] {
    auto* s = from(h);
    if (s == nullptr) return;
    if (down)
      s->session->send_input(vurn_proto::InputEvent::KeyDown{keycode, modifiers});
    else
      s->session->send_input(vurn_proto::InputEvent::KeyUp{keycode, modifiers});
  });
}

// Null, invalid UTF-8 and empty text send nothing, and the caller is not told.
void vurn_viewer_send_text(::VurnViewerSession* h, const char* text) noexcept {
  guarded([&] {
    auto* s = from(h);
    if (s == nullptr) return;
    auto t = c_text(text);
    if (!t || t->empty()) return;
    s->session->send_input(vurn_proto::InputEvent::Text{std::move(*t)});
  });
}

void vurn_viewer_send_mouse_button(::VurnViewerSession* h, uint8_t button, bool down) noexcept {
  guarded([&] {
    auto* s = from(h);
    if (s == nullptr) return;
    if (down)
      s->session->send_input(vurn_proto::InputEvent::MouseDown{vurn_client::send::mouse_button_of(button)});
    else
      s->session->send_input(vurn_proto::InputEvent::MouseUp{vurn_client::send::mouse_button_of(button)});
  });
}

void vurn_viewer_send_mouse_move(::VurnViewerSession* h, double x, double y) noexcept {
  guarded([&] {
    if (auto* s = from(h)) s->session->send_input(vurn_proto::InputEvent::MouseMove{x, y});
  });
}

void vurn_viewer_send_scroll(::VurnViewerSession* h, double dx, double dy) noexcept {
  guarded([&] {
    if (auto* s = from(h)) s->session->send_input(vurn_proto::InputEvent::Scroll{dx, dy});
  });
}

void vurn_viewer_set_quality(::VurnViewerSession* h, uint8_t level, bool auto_downgrade) noexcept {
  guarded([&] {
    if (auto* s = from(h)) s->session->send_set_quality(level, auto_downgrade);
  });
}

}  // extern "C"
