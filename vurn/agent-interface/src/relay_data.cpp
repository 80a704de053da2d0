/*
 * Takes a viewer that comes over a relay from its first message to a running session. The
 * transport is either WebRTC or a WebSocket; one wrapper gives both the same awaitable calls, and
 * the session link reduces their send results to success or failure. serve_one_relay_data waits
 * for the Hello, then checks throttle, token, last kick and session key in that order, and answers
 * a failure with a refusal, a short wait and a close. Only a viewer that passes gets the
 * acknowledgement and is handed to serve_admitted.
 */
#include "relay_data.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <brolvane/common/log.hpp>

namespace vurn_agent_ffi {

namespace log = brolvane::common::log;
using namespace boost::asio::experimental::awaitable_operators;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_webrtc::WebrtcAgent;
using vurn_webrtc::WebsocketAgent;

// The WebRTC send is awaited, while the WebSocket one returns its result directly, so that branch
// does not suspend. The frame and audio sends follow the same pattern.
asio::awaitable<vurn_webrtc::Result<void>> RelayDataAgent::send_agent_msg(const AgentMsg& msg) {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) co_return co_await w->send_agent_msg(msg);
  co_return std::get<WebsocketAgent>(t_).send_agent_msg(msg);
}

asio::awaitable<vurn_webrtc::Result<void>> RelayDataAgent::send_frame(const vurn_proto::VideoFrame& frame) {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) co_return co_await w->send_frame(frame);
  co_return std::get<WebsocketAgent>(t_).send_frame(frame);
}

asio::awaitable<vurn_webrtc::Result<void>> RelayDataAgent::send_audio_frame(const vurn_proto::AudioFrame& frame) {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) co_return co_await w->send_audio_frame(frame);
  co_return std::get<WebsocketAgent>(t_).send_audio_frame(frame);
}

asio::awaitable<std::optional<ClientMsg>> RelayDataAgent::recv_client_msg() {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) co_return co_await w->recv_client_msg();
  co_return co_await std::get<WebsocketAgent>(t_).recv_client_msg();
}

asio::awaitable<void> RelayDataAgent::close() {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) {
    co_await w->close();
    co_return;
  }
  std::get<WebsocketAgent>(t_).close();
}

asio::awaitable<void> RelayDataAgent::closed() {
  if (auto* w = std::get_if<WebrtcAgent>(&t_)) {
    co_await w->closed();
    co_return;
  }
  auto& ws = std::get<WebsocketAgent>(t_);
  asio::steady_timer t(co_await asio::this_coro::executor);
  // The WebSocket's state is polled every 200 ms, so its end may be noticed about that much late;
  // the WebRTC side is awaited directly.
  while (!ws.is_closed()) {
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
  }
}

namespace {

// The relay data transport as a session's link.
class RelayLink final : public ViewerLink {
 public:
  explicit RelayLink(std::shared_ptr<RelayDataAgent> t) : t_(std::move(t)) {}

  const char* label() const override { return t_->label(); }
  bool relayed() const override { return true; }
  asio::awaitable<bool> send_msg(AgentMsg msg) override {
    auto r = co_await t_->send_agent_msg(msg);
    co_return r.has_value();
  }
  asio::awaitable<bool> send_video(FramePtr frame) override {
    auto r = co_await t_->send_frame(*frame);
    if (!r) {
      log::warn(label(), "send_frame failed after {} frames: {}", sent_, r.error().to_string());
      co_return false;
    }
    ++sent_;
    // Logs frame 1, then 120, 240 and so on; failed sends are not counted.
    if (sent_ == 1 || sent_ % 120 == 0)
      log::info(label(), "sent {} frames (last {} bytes, keyframe={})", sent_, frame->data.size(), frame->keyframe);
    co_return true;
  }
  asio::awaitable<bool> send_audio(AudioPtr frame) override {
    auto r = co_await t_->send_audio_frame(*frame);
    co_return r.has_value();
  }
  asio::awaitable<std::optional<ClientMsg>> recv() override { co_return co_await t_->recv_client_msg(); }
  asio::awaitable<void> lost() override { co_await t_->closed(); }
  asio::awaitable<void> close() override { co_await t_->close(); }

 private:
  std::shared_ptr<RelayDataAgent> t_;
  std::uint64_t sent_ = 0;
};

// After a refusal: the reply gets a moment (1 s at most) to reach the viewer, which then
// leaves, before the transport is closed.
asio::awaitable<void> let_reply_out(RelayDataAgent& t, bool stream_relay) {
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
  // The stream relay is closed first because its close still lets the queued reply out. The other
  // transport is closed only after the wait, or the reply could be lost. Whichever ends first, the
  // closing or the limit, cancels the other wait.
  if (stream_relay) co_await t.close();  // the writer sends the reply, the farewell, then ends
  (void)co_await (t.closed() || limit.async_wait(asio::use_awaitable));
  co_await t.close();
}

// A refusal as the viewer understands it: numeric with capability bit 512.
AgentMsg refusal(std::uint64_t caps, std::uint16_t code, std::string reason) {
  if (caps & vurn_net::kCapNumericRejections) return AgentMsg::Rejected{code, std::move(reason)};
  return AgentMsg::HelloReject{std::move(reason)};
}

}  // namespace

asio::awaitable<void> serve_one_relay_data(std::shared_ptr<AgentShared> agent, RelayDataAgent transport,
                                           RelayContext ctx, asio::strand<asio::any_io_executor> strand) {
  auto receivers = SessionReceivers::take(*agent);
  // The label is read before the next statement moves the transport away.
  const bool stream_relay = std::string_view(transport.label()) == "ws";
  auto t = std::make_shared<RelayDataAgent>(std::move(transport));

  // Messages before the Hello are dropped. A viewer that never says Hello would keep
  // every other relayed viewer out: it gets kRelayHelloWait.
  std::optional<ClientMsg::Hello> hello;
  // Armed once, outside the loop, so messages other than a Hello do not extend the wait.
  asio::steady_timer limit(strand, kRelayHelloWait);
  while (!hello) {
    auto next = co_await (t->recv_client_msg() || limit.async_wait(asio::use_awaitable));
    if (next.index() == 1) {
      co_await t->close();
      co_return;
    }
    auto& msg = std::get<0>(next);
    // No message means the transport has ended, so there is nobody left to refuse.
    if (!msg) co_return;
    if (auto* h = msg->get_if<ClientMsg::Hello>()) hello = std::move(*h);
  }

  // Captures by reference, so it must be awaited before this coroutine ends, as each use below
  // does.
  auto refuse = [&](AgentMsg reply) -> asio::awaitable<void> {
    (void)co_await t->send_agent_msg(reply);
    co_await let_reply_out(*t, stream_relay);
  };
  // Comes before authentication, so a throttled viewer's token is not looked at. This refusal
  // carries no numeric code, whatever the viewer's capabilities.
  if (!ctx.throttle->allow()) {
    AgentMsg reply = AgentMsg::HelloReject{"too many attempts; try again later"};
    co_await refuse(std::move(reply));
    co_return;
  }
  auto auth = vurn_net::authenticate_token(hello->token, ctx.token, ctx.room, ctx.guest);
  if (!auth) {
    // Not every refusal counts against the throttle; the error itself says whether it does.
    if (auth.error().counts_as_failure) ctx.throttle->record_failure();
    AgentMsg reply = refusal(hello->caps, auth.error().code, vurn_net::reject_reason(auth.error().code));
    co_await refuse(std::move(reply));
    co_return;
  }
  ctx.throttle->record_success();
  const std::uint64_t key = hello->session_key;
  const std::uint64_t kicked = agent->last_kicked->load();
  // 0 stands for no kick. Only the latest kicked key is compared, and this comes before
  // enter_session, so a viewer refused here does not enter the session table.
  if (kicked != 0 && kicked == key) {
    AgentMsg reply = AgentMsg::Kicked{"disconnected by host"};
    co_await refuse(std::move(reply));
    co_return;
  }
  // Read now because the claims are moved into admitted further down. A session without claims has
  // no link and does not count towards any link's limit.
  std::optional<std::uint64_t> link_id;
  if (*auth) link_id = (*auth)->link_id;
  // Key 0 would turn a kick of this session into a kick of every session; a key already
  // live would share that session's approval.
  if (!enter_session(*agent, key, link_id)) {
    AgentMsg reply = refusal(hello->caps, 1, "handshake failed");
    co_await refuse(std::move(reply));
    co_return;
  }

  AgentMsg ack = AgentMsg::HelloAck{vurn_net::kProtocolVersion, vurn_net::kAgentName, vurn_net::advertised_caps()};
  (void)co_await t->send_agent_msg(ack);
  if (hello->caps & vurn_net::kCapQualityOptions) {
    AgentMsg options = AgentMsg::QualityOptions{agent_quality_options()};
    (void)co_await t->send_agent_msg(options);
  }
  // A viewer without the capability is not told, but its session is pending all the same.
  if ((hello->caps & vurn_net::kCapNumericRejections) && agent->approval->is_pending(key)) {
    AgentMsg pending = AgentMsg::PendingApproval{};
    (void)co_await t->send_agent_msg(pending);
  }

  vurn_net::ClientHello admitted;
  admitted.name = std::move(hello->name);
  admitted.width = hello->width;
  admitted.height = hello->height;
  admitted.scale = hello->scale;
  admitted.session_key = key;
  admitted.caps = hello->caps;
  admitted.guest = std::move(*auth);
  // The link shares ownership of the transport, which therefore lives as long as the session holds
  // the link.
  auto link = std::make_shared<RelayLink>(t);
  co_await serve_admitted(std::move(agent), std::move(link), std::move(admitted), std::move(receivers), true, strand);
}

}  // namespace vurn_agent_ffi
