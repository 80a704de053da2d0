#include "vurn_client/webrtc_session.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <system_error>

#include <brolvane/common/log.hpp>

#include "runtime.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_net/client.hpp"
#include "vurn_proto/tickets.hpp"
#include "vurn_webrtc/ice_fetch.hpp"
#include "vurn_webrtc/signaling.hpp"
#include "vurn_webrtc/webrtc.hpp"
#include "vurn_webrtc/ws_relay.hpp"

namespace vurn_client::webrtc_session {

namespace asio = boost::asio;
namespace log = brolvane::common::log;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_webrtc::WebrtcError;
using Flag = std::shared_ptr<std::atomic<bool>>;

SessionError session_error_from(const WebrtcError& e) {
  if (e.is<WebrtcError::Timeout>()) return SessionError::Timeout{};
  if (auto* r = e.get_if<WebrtcError::Rejected>()) return SessionError::Rejected{r->code, r->reason};
  return SessionError::Runtime{e.to_string()};
}

namespace {

using HelloArgs = vurn_net::HelloValues;

ClientMsg hello_message(const HelloArgs& a) {
  ClientMsg::Hello h;
  h.version = vurn_net::kProtocolVersion;
  h.token = a.token;
  h.name = a.name;
  h.width = a.width;
  h.height = a.height;
  h.scale = a.scale;
  h.session_key = a.session_key;
  h.caps = vurn_net::kViewerCaps;
  return h;
}

// The agent's answer to the Hello: its capability bits, or why not.
vurn_webrtc::Result<uint64_t> read_hello_reply(std::optional<AgentMsg> first) {
  if (first) {
    if (auto* ack = first->get_if<AgentMsg::HelloAck>()) return ack->caps;
    if (auto* rej = first->get_if<AgentMsg::Rejected>())
      return std::unexpected(WebrtcError(WebrtcError::Rejected{rej->reason, rej->code}));
    if (auto* rej = first->get_if<AgentMsg::HelloReject>())
      return std::unexpected(WebrtcError(WebrtcError::Rejected{rej->reason, 0}));
  }
  return vurn_webrtc::timeout_error("HelloAck");
}

// What the viewer's user holds down through the session: the keys and buttons sent down
// and not yet up.
class HeldByUser {
 public:
  void note(const ClientMsg& msg) {
    auto* in = msg.get_if<ClientMsg::Input>();
    if (!in) return;
    using E = vurn_proto::InputEvent;
    std::lock_guard lock(mutex_);
    if (auto* d = in->event.get_if<E::KeyDown>()) keys_.insert(d->keycode);
    else if (auto* u = in->event.get_if<E::KeyUp>()) keys_.erase(u->keycode);
    else if (auto* b = in->event.get_if<E::MouseDown>()) buttons_.insert(b->button);
    else if (auto* r = in->event.get_if<E::MouseUp>()) buttons_.erase(r->button);
  }
  bool any() const {
    std::lock_guard lock(mutex_);
    return !keys_.empty() || !buttons_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::set<uint16_t> keys_;
  std::set<vurn_proto::MouseButton> buttons_;
};

// While the user holds something down, the viewer tells the host every kHeldKeepAlive that
// it is there, with a Pong of its own: the host lets go of what a viewer holds after a
// second without a word from it, and its own pings may wait behind its video on the way
// here. The host takes a Pong as a sign of life only.
constexpr std::chrono::milliseconds kHeldKeepAlive{250};

template <class Viewer>
asio::awaitable<void> say_present_while_holding(std::weak_ptr<Viewer> viewer, std::shared_ptr<HeldByUser> held) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kHeldKeepAlive);
    co_await t.async_wait(asio::use_awaitable);
    auto v = viewer.lock();
    if (!v || v->is_closed()) co_return;
    if (held->any()) (void)v->send_client_msg(ClientMsg(ClientMsg::Pong{0}));
  }
}

// What both relayed sessions hold: their runtime, the viewer end, the closed flag, the
// agent's capability bits, what the user holds down and one lock per kind of poll.
template <class Viewer>
struct RelayedCore {
  detail::SessionRuntime rt;  // first: goes last
  std::shared_ptr<Viewer> viewer;
  std::atomic<bool> closed{false};
  uint64_t agent_caps = 0;
  std::shared_ptr<HeldByUser> held = std::make_shared<HeldByUser>();
  std::mutex event_lock, frame_lock, audio_lock, loupe_lock;

  void send(const ClientMsg& msg) {
    held->note(msg);
    (void)viewer->send_client_msg(msg);
  }
  void start_keep_alive() {
    rt.spawn(say_present_while_holding(std::weak_ptr<Viewer>(viewer), held));
  }

  // The agent has been silent too long: it, or the way to it, has gone.
  bool agent_silent() const { return viewer->silent_for() > kAgentSilenceLimit; }

  // The mapping of poll_event: the event of a message (none for a message without one),
  // Kicked closing the session; an ended queue, or a passed deadline while `gone()`
  // holds or the agent is silent, giving Closed.
  template <class Gone>
  std::optional<SessionEvent> poll_event(uint64_t timeout_ms, Gone gone) {
    std::lock_guard guard(event_lock);
    auto polled = viewer->poll_agent_msg(detail::deadline_after_ms(timeout_ms));
    if (polled.item) {
      auto event = event_from(std::move(*polled.item));
      if (event && event->template is<SessionEvent::Kicked>()) closed.store(true);
      return event;
    }
    if (polled.ended || gone() || agent_silent()) {
      closed.store(true);
      return SessionEvent::Closed{};
    }
    return std::nullopt;
  }
  std::optional<vurn_proto::VideoFrame> poll_frame(uint64_t timeout_ms) {
    std::lock_guard guard(frame_lock);
    return viewer->poll_frame(detail::deadline_after_ms(timeout_ms)).item;
  }
  std::optional<vurn_proto::AudioFrame> poll_audio(uint64_t timeout_ms) {
    std::lock_guard guard(audio_lock);
    return viewer->poll_audio_frame(detail::deadline_after_ms(timeout_ms)).item;
  }
  std::optional<std::vector<uint8_t>> poll_loupe(uint64_t timeout_ms) {
    std::lock_guard guard(loupe_lock);
    return viewer->poll_loupe_tile(detail::deadline_after_ms(timeout_ms)).item;
  }
};

// Starts the runtime and runs the open on it; the error of either is the open's.
template <class Impl, class Opened, class Args, class Open>
std::expected<Opened, SessionError> run_open(Impl& impl, Args args, Open open) {
  try {
    impl.rt.start();
  } catch (const std::system_error& e) {
    return std::unexpected(SessionError::Runtime{e.what()});
  }
  try {
    return impl.rt.run(open(std::move(args)));
  } catch (const std::exception& e) {
    return std::unexpected(SessionError::Runtime{e.what()});
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// WebRTC

struct WebrtcSession::Impl : RelayedCore<vurn_webrtc::WebrtcViewer> {
  std::shared_ptr<vurn_webrtc::ws::WsSignaling> signaling;

  ~Impl() { rt.shutdown(std::chrono::milliseconds(0)); }
};

namespace {

struct WebrtcOpenArgs {
  std::string room;
  HelloArgs hello;
  std::string cloud_base;
  std::string cloud_token;
  uint64_t timeout_secs = 0;
  std::shared_ptr<detail::OpenCancel> cancel = detail::current_open_cancel();
};

struct WebrtcOpened {
  vurn_webrtc::WebrtcViewer viewer;
  std::unique_ptr<vurn_webrtc::ws::WsSignaling> signaling;
  uint64_t caps = 0;
};

struct WebrtcSetup {
  vurn_webrtc::IceConfig ice;
  std::unique_ptr<vurn_webrtc::ws::WsSignaling> signaling;
};

asio::awaitable<std::expected<WebrtcSetup, SessionError>> fetch_and_join(const WebrtcOpenArgs& a,
                                                                         detail::Deadline deadline) {
  // The shared limit decides (the request's own limit is a little longer).
  const auto request_limit = detail::time_left(deadline) + std::chrono::seconds(1);
  auto ice = co_await vurn_webrtc::fetch_ice_config(a.cloud_base, a.cloud_token, request_limit);
  if (!ice) co_return std::unexpected(SessionError(SessionError::Runtime{ice.error()}));
  auto sig = co_await vurn_webrtc::ws::WsSignaling::connect(a.cloud_base, a.room, true, a.cloud_token);
  if (!sig) co_return std::unexpected(session_error_from(sig.error()));
  co_return WebrtcSetup{std::move(*ice), std::move(*sig)};
}

asio::awaitable<vurn_webrtc::Result<WebrtcOpened>> connect_and_hello(WebrtcSetup& setup, const WebrtcOpenArgs& a,
                                                                     detail::Deadline deadline) {
  auto viewer = co_await vurn_webrtc::WebrtcViewer::connect(*setup.signaling, a.room, setup.ice,
                                                             detail::time_left(deadline));
  if (!viewer) co_return std::unexpected(viewer.error());
  if (viewer->is_closed()) co_return vurn_webrtc::peer_closed_error();
  const ClientMsg hello = hello_message(a.hello);
  viewer->send_client_msg(hello);
  auto first = co_await viewer->recv_agent_msg();
  auto caps = read_hello_reply(std::move(first));
  if (!caps) co_return std::unexpected(caps.error());
  co_return WebrtcOpened{std::move(*viewer), std::move(setup.signaling), *caps};
}

asio::awaitable<std::expected<WebrtcOpened, SessionError>> open_webrtc(WebrtcOpenArgs a) {
  // The ICE servers and the room share one limit, so that a silent cloud cannot hold the
  // open for ever; the connection and the Hello have the open's own limit.
  auto setup_deadline = detail::deadline_after_secs(std::max<uint64_t>(a.timeout_secs, 1));
  auto setup_steps = fetch_and_join(a, setup_deadline);
  auto setup = co_await detail::within(std::move(setup_steps), setup_deadline, *a.cancel);
  if (!setup) co_return std::unexpected(detail::unfinished(*a.cancel));
  if (!*setup) co_return std::unexpected(std::move(setup->error()));
  auto deadline = detail::deadline_after_secs(a.timeout_secs);
  auto connecting = connect_and_hello(**setup, a, deadline);
  auto opened = co_await detail::within(std::move(connecting), deadline, *a.cancel);
  if (!opened) co_return std::unexpected(detail::unfinished(*a.cancel));
  if (!*opened) co_return std::unexpected(session_error_from(opened->error()));
  co_return std::move(**opened);
}

// Ends the peer connection when the room reports the agent gone or the room's connection
// ends.
asio::awaitable<void> watch_signaling(std::shared_ptr<vurn_webrtc::WebrtcViewer> viewer,
                                      std::shared_ptr<vurn_webrtc::ws::WsSignaling> signaling) {
  co_await signaling->wait_gone();
  viewer->close_signal().fire();
  co_await viewer->close();
}

}  // namespace

WebrtcSession::WebrtcSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebrtcSession::~WebrtcSession() = default;

std::expected<std::unique_ptr<WebrtcSession>, SessionError> WebrtcSession::open(
    std::string_view room, std::string_view token, std::string client_name, uint32_t width, uint32_t height,
    float scale, std::string_view cloud_base, std::string_view cloud_token, uint64_t timeout_secs,
    uint64_t session_key) {
  WebrtcOpenArgs args{std::string(room),
                      HelloArgs{std::string(token), std::move(client_name), width, height, scale, session_key},
                      std::string(cloud_base), std::string(cloud_token), timeout_secs};
  auto impl = std::make_shared<Impl>();
  auto opened = run_open<Impl, WebrtcOpened>(*impl, std::move(args), open_webrtc);
  if (!opened) return std::unexpected(std::move(opened.error()));
  impl->viewer = std::make_shared<vurn_webrtc::WebrtcViewer>(std::move(opened->viewer));
  impl->signaling = std::move(opened->signaling);
  impl->agent_caps = opened->caps;
  impl->rt.spawn(watch_signaling(impl->viewer, impl->signaling));
  impl->start_keep_alive();
  return std::unique_ptr<WebrtcSession>(new WebrtcSession(std::move(impl)));
}

std::optional<SessionEvent> WebrtcSession::poll_event(uint64_t timeout_ms) {
  auto& s = *impl_;
  return s.poll_event(timeout_ms, [&] { return s.viewer->is_closed() || s.signaling->is_disconnected(); });
}
std::optional<vurn_proto::VideoFrame> WebrtcSession::poll_frame(uint64_t timeout_ms) {
  return impl_->poll_frame(timeout_ms);
}
std::optional<vurn_proto::AudioFrame> WebrtcSession::poll_audio(uint64_t timeout_ms) {
  return impl_->poll_audio(timeout_ms);
}
std::optional<std::vector<uint8_t>> WebrtcSession::poll_loupe(uint64_t timeout_ms) {
  return impl_->poll_loupe(timeout_ms);
}

void WebrtcSession::send(ClientMsg msg) { impl_->send(msg); }

bool WebrtcSession::is_closed() const noexcept {
  return impl_->closed.load() || impl_->viewer->is_closed() || impl_->signaling->is_disconnected() ||
         impl_->agent_silent();
}

void WebrtcSession::close() {
  if (impl_->closed.exchange(true)) return;
  auto viewer = impl_->viewer;
  auto closing = [](std::shared_ptr<vurn_webrtc::WebrtcViewer> v) -> asio::awaitable<void> { co_await v->close(); };
  try {
    impl_->rt.run(closing(std::move(viewer)));
  } catch (...) {
    // A failure to close still leaves the session closed.
  }
}

uint64_t WebrtcSession::agent_caps() const noexcept { return impl_->agent_caps; }

// ---------------------------------------------------------------------------------------
// WebSocket stream relay

struct WebsocketSession::Impl : RelayedCore<vurn_webrtc::WebsocketViewer> {
  std::atomic<bool> farewell{false};
  bool sealed = false;

  ~Impl() {
    // A farewell queued by close() gets a moment to reach the relay before the
    // connection goes, so that the host learns of the end at once.
    if (farewell.load() && viewer) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (!viewer->is_closed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    viewer.reset();
    rt.shutdown(std::chrono::milliseconds(0));
  }
};

namespace {

struct WsOpenArgs {
  std::string room;
  HelloArgs hello;
  std::string relay_base;
  std::string relay_token;
  uint64_t timeout_secs = 0;
  std::shared_ptr<detail::OpenCancel> cancel = detail::current_open_cancel();
};

struct WsOpened {
  vurn_webrtc::WebsocketViewer viewer;
  uint64_t caps = 0;
  bool sealed = false;
};

asio::awaitable<vurn_webrtc::Result<WsOpened>> connect_once(const WsOpenArgs& a, std::optional<std::string> secret) {
  const bool sealed = secret && !a.room.empty() && !secret->empty();
  auto viewer = co_await vurn_webrtc::WebsocketViewer::connect(a.relay_base, a.room, a.relay_token, std::move(secret));
  if (!viewer) co_return std::unexpected(viewer.error());
  const ClientMsg hello = hello_message(a.hello);
  if (auto sent = viewer->send_client_msg(hello); !sent) co_return std::unexpected(sent.error());
  auto first = co_await viewer->recv_agent_msg();
  auto caps = read_hello_reply(std::move(first));
  if (!caps) co_return std::unexpected(caps.error());
  co_return WsOpened{std::move(*viewer), *caps, sealed};
}

asio::awaitable<std::expected<WsOpened, SessionError>> sealed_then_plain(WsOpenArgs a) {
  const uint64_t sealed_secs = std::max<uint64_t>(a.timeout_secs / 2, 3);
  // Named first: g++ 12 mishandles temporaries passed to coroutines.
  std::optional<std::string> secret = a.hello.token;
  auto sealed_attempt = connect_once(a, std::move(secret));
  const detail::Deadline sealed_deadline = detail::deadline_after_secs(sealed_secs);
  auto first = co_await detail::within(std::move(sealed_attempt), sealed_deadline, *a.cancel);
  if (!first && a.cancel->cancelled()) co_return std::unexpected(detail::unfinished(*a.cancel));
  vurn_webrtc::Result<WsOpened> outcome =
      first ? std::move(*first) : vurn_webrtc::Result<WsOpened>(vurn_webrtc::timeout_error("encrypted HelloAck"));
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().is<WebrtcError::Rejected>()) co_return std::unexpected(session_error_from(outcome.error()));
  // Retrying in the clear would send the token, which is also the sealing secret, where
  // the relay can read it: only a guest ticket (which cannot seal anyway) and a first
  // attempt that could not seal are tried again.
  const bool could_seal = !a.room.empty() && !a.hello.token.empty();
  if (could_seal && !vurn_proto::is_guest_ticket(a.hello.token))
    co_return std::unexpected(session_error_from(outcome.error()));
  log::debug("vurn_client", "encrypted websocket connect failed; retrying plaintext error={}",
             outcome.error().to_string());
  std::optional<std::string> no_secret;
  auto second = co_await connect_once(a, std::move(no_secret));
  if (!second) co_return std::unexpected(session_error_from(second.error()));
  co_return std::move(*second);
}

asio::awaitable<std::expected<WsOpened, SessionError>> open_websocket(WsOpenArgs a) {
  auto deadline = detail::deadline_after_secs(a.timeout_secs);
  auto cancel = a.cancel;
  auto attempts = sealed_then_plain(std::move(a));
  auto opened = co_await detail::within(std::move(attempts), deadline, *cancel);
  if (!opened) co_return std::unexpected(detail::unfinished(*cancel));
  co_return std::move(*opened);
}

}  // namespace

WebsocketSession::WebsocketSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebsocketSession::~WebsocketSession() = default;

std::expected<std::unique_ptr<WebsocketSession>, SessionError> WebsocketSession::open(
    std::string_view room, std::string_view token, std::string client_name, uint32_t width, uint32_t height,
    float scale, std::string_view relay_base, std::string_view relay_auth_token, uint64_t timeout_secs,
    uint64_t session_key) {
  WsOpenArgs args{std::string(room),
                  HelloArgs{std::string(token), std::move(client_name), width, height, scale, session_key},
                  std::string(relay_base), std::string(relay_auth_token), timeout_secs};
  auto impl = std::make_shared<Impl>();
  auto opened = run_open<Impl, WsOpened>(*impl, std::move(args), open_websocket);
  if (!opened) return std::unexpected(std::move(opened.error()));
  impl->viewer = std::make_shared<vurn_webrtc::WebsocketViewer>(std::move(opened->viewer));
  impl->agent_caps = opened->caps;
  impl->sealed = opened->sealed;
  impl->start_keep_alive();
  return std::unique_ptr<WebsocketSession>(new WebsocketSession(std::move(impl)));
}

std::optional<SessionEvent> WebsocketSession::poll_event(uint64_t timeout_ms) {
  auto& s = *impl_;
  return s.poll_event(timeout_ms, [&] { return s.viewer->is_closed(); });
}
std::optional<vurn_proto::VideoFrame> WebsocketSession::poll_frame(uint64_t timeout_ms) {
  return impl_->poll_frame(timeout_ms);
}
std::optional<vurn_proto::AudioFrame> WebsocketSession::poll_audio(uint64_t timeout_ms) {
  return impl_->poll_audio(timeout_ms);
}
std::optional<std::vector<uint8_t>> WebsocketSession::poll_loupe(uint64_t timeout_ms) {
  return impl_->poll_loupe(timeout_ms);
}

void WebsocketSession::send(ClientMsg msg) { impl_->send(msg); }

bool WebsocketSession::is_closed() const noexcept {
  return impl_->closed.load() || impl_->viewer->is_closed() || impl_->agent_silent();
}

void WebsocketSession::close() {
  if (impl_->closed.exchange(true)) return;
  impl_->farewell.store(true);
  impl_->viewer->close();
}

uint64_t WebsocketSession::agent_caps() const noexcept { return impl_->agent_caps; }
bool WebsocketSession::sealed() const noexcept { return impl_->sealed; }

}  // namespace vurn_client::webrtc_session
