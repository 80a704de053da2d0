// vurn_viewer_*: the viewer side of a remote-desktop session behind one opaque handle.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  std::unique_ptr<vurn_client::ViewerSession> session;
};

}  // namespace vurn_agent_ffi::viewer

using Holder = vurn_agent_ffi::viewer::VurnViewerSession;
using vurn_client::SessionError;

namespace {

constexpr const char* kDefaultClientName = "brol-vurn";

Holder* from(::VurnViewerSession* h) { return reinterpret_cast<Holder*>(h); }
::VurnViewerSession* to_handle(Holder* s) { return reinterpret_cast<::VurnViewerSession*>(s); }

template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::abort();  // never unwind into the caller
  }
}

std::optional<std::string> c_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  if (!brolvane::common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

char* to_c(const std::string& s) {
  if (s.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

VurnViewerOpenResult failure(int32_t code, const std::string& text) {
  return VurnViewerOpenResult{nullptr, code, to_c(text)};
}

VurnViewerOpenResult failure(const SessionError& e) {
  int32_t code = 3;
  if (e.is<SessionError::Pairing>()) code = 2;
  if (e.is<SessionError::Timeout>()) code = 4;
  return failure(code, e.to_string());
}

VurnViewerOpenResult opened(std::expected<std::unique_ptr<vurn_client::ViewerSession>, SessionError> session) {
  if (!session) return failure(session.error());
  auto* holder = new Holder{std::move(*session)};
  return VurnViewerOpenResult{to_handle(holder), 0, nullptr};
}

// Frame payloads handed out without a copy stay owned here until the caller frees them.
struct Lent {
  std::mutex mutex;
  std::unordered_map<const uint8_t*, std::vector<uint8_t>> buffers;

  uint8_t* lend(std::vector<uint8_t> data) {
    auto* p = data.data();
    std::lock_guard lock(mutex);
    buffers.emplace(p, std::move(data));
    return p;
  }
  void give_back(const uint8_t* p) {
    std::vector<uint8_t> gone;
    std::lock_guard lock(mutex);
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

VurnViewerOpenResult vurn_viewer_open(const char* pairing_c, const char* client_name_c, uint32_t width,
                                      uint32_t height, uint32_t timeout_secs, const char* cloud_api_base_c,
                                      const char* auth_token_c, const char* connection_key_c, float scale) noexcept {
  return guarded([&]() -> VurnViewerOpenResult {
    auto text = c_text(pairing_c);
    if (!text) return failure(1, "null pairing");
    std::string client_name = c_text(client_name_c).value_or(kDefaultClientName);
    auto cloud_api_base = c_text(cloud_api_base_c);
    auto auth_token = c_text(auth_token_c);

    using vurn_client::ServerManagedTransport;
    if (vurn_client::webrtc_session::extract_vurn_share_code(*text)) {
      if (!cloud_api_base || !auth_token) return failure(3, "share link requires a signed-in cloud account");
      auto invite = vurn_client::webrtc_session::redeem_vurn_share(*text, *cloud_api_base, *auth_token, timeout_secs);
      if (!invite) return failure(invite.error());
      vurn_client::ServerManagedArgs args{invite->room, invite->token, std::move(client_name), width, height, scale,
                                          *cloud_api_base, *auth_token, timeout_secs, vurn_proto::next_session_key()};
      if (invite->transport == "websocket") {
        auto relay = vurn_client::webrtc_session::relay_for_invite(*invite, cloud_api_base, auth_token);
        if (!relay) return failure(3, relay.error());
        args.cloud_base = std::move(relay->base);
        args.cloud_token = std::move(relay->token);
        return opened(vurn_client::open_server_managed(ServerManagedTransport::Websocket, args));
      }
      return opened(vurn_client::open_server_managed(ServerManagedTransport::Webrtc, args));
    }

    auto pairing = vurn_proto::Pairing::parse(*text);
    if (!pairing) return failure(2, "invalid pairing");
    auto connection_key = c_text(connection_key_c);
    const uint64_t session_key = vurn_proto::next_session_key();

    // Room pairings: WebRTC ("c:"), the cloud stream relay ("w:"), or WebRTC and then the
    // stream relay ("u:"), with the account's cloud values.
    if (pairing->cloudflare || pairing->websocket || pairing->unified) {
      if (!cloud_api_base || !auth_token)
        return failure(3, pairing->cloudflare ? "cloudflare-turn pairing requires a signed-in cloud account"
                                              : "cloud relay pairing requires a signed-in cloud account");
      if (pairing->token.empty() && !connection_key) return failure(3, "this pairing needs a connection key");
      const auto transport = pairing->cloudflare  ? ServerManagedTransport::Webrtc
                             : pairing->websocket ? ServerManagedTransport::Websocket
                                                  : ServerManagedTransport::WebrtcThenWebsocket;
      vurn_client::ServerManagedArgs args{pairing->room.value_or(""),
                                          pairing->token.empty() ? *connection_key : pairing->token,
                                          std::move(client_name),
                                          width,
                                          height,
                                          scale,
                                          *cloud_api_base,
                                          *auth_token,
                                          timeout_secs,
                                          session_key};
      return opened(vurn_client::open_server_managed(transport, args));
    }

    auto session = vurn_client::ClientSession::open(*text, std::move(client_name), width, height, timeout_secs,
                                                    std::move(connection_key), scale, session_key);
    if (!session) return failure(session.error());
    return opened(std::make_unique<vurn_client::ViewerSession>(std::move(*session)));
  });
}

char* vurn_viewer_poll_event(::VurnViewerSession* h, uint32_t timeout_ms) noexcept {
  return guarded([&]() -> char* {
    auto* s = from(h);
    if (s == nullptr) return nullptr;
    auto event = s->session->poll_event(timeout_ms);
    if (!event) return nullptr;
    return to_c(vurn_agent_ffi::viewer::event_json(*event));
  });
}

uint8_t* vurn_viewer_poll_frame(::VurnViewerSession* h, uint32_t timeout_ms, size_t* out_len, uint64_t* out_pts,
                                uint8_t* out_keyframe) noexcept {
  return guarded([&]() -> uint8_t* {
    auto* s = from(h);
    if (s == nullptr || out_len == nullptr || out_pts == nullptr || out_keyframe == nullptr) return nullptr;
    auto frame = s->session->poll_frame(timeout_ms);
    if (!frame) {
      *out_len = 0;
      return nullptr;
    }
    *out_pts = frame->pts;
    *out_keyframe = frame->keyframe ? 1 : 0;
    *out_len = frame->data.size();
    if (frame->data.empty()) return empty_payload;
    return lent().lend(std::move(frame->data));
  });
}

void vurn_viewer_free_bytes(uint8_t* ptr, size_t len) noexcept {
  guarded([&] {
    if (ptr == nullptr || len == 0) return;
    lent().give_back(ptr);
  });
}

bool vurn_viewer_is_closed(::VurnViewerSession* h) noexcept {
  return guarded([&] {
    auto* s = from(h);
    return s == nullptr || s->session->is_closed();
  });
}

void vurn_viewer_close(::VurnViewerSession* h) noexcept {
  guarded([&] {
    auto* s = from(h);
    if (s == nullptr) return;
    // Say goodbye first, so that the host ends the session now rather than at its idle limit.
    s->session->close();
    delete s;
  });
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
