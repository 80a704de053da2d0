/*
 * Runs the receiving end of a session. It creates the control, video and audio channels, posts an
 * offer, and waits for the answer and for the control channel to open. Channel callbacks decode
 * what arrives into one queue per kind, which the recv and poll methods empty. Client messages
 * travel the other way, through a queue drained by a single writer coroutine. A shared close
 * signal ends the writer, and the queues are closed along with the viewer.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>

#include "async_queue.hpp"
#include "vurn_webrtc/webrtc.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Display ids of the StreamConfig messages seen, for restoring a frame's display from the
// four bits its chunks carry.
struct DisplayIds {
  // The control channel's callback adds ids while the video channel's callback looks them up,
  // hence the lock.
  std::mutex m;
  std::vector<uint32_t> ids;

  void note(uint32_t id) {
    std::lock_guard lk(m);
    // Each id is kept once, so repeated configurations of the same display do not make the list
    // grow.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  uint32_t restore(uint32_t tag) {
    std::lock_guard lk(m);
    return restore_display_id(tag, ids);
  }
};

}  // namespace

struct WebrtcViewer::Impl {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> control, video, audio;
  CloseSignal close;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> outgoing;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::AgentMsg>> agent_msgs;
  std::shared_ptr<detail::AsyncQueue<std::vector<uint8_t>>> tiles;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::VideoFrame>> frames;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::AudioFrame>> audio_frames;
  std::shared_ptr<DisplayIds> displays = std::make_shared<DisplayIds>();
  std::shared_ptr<LastHeard> heard = std::make_shared<LastHeard>();

  // Needs all five queues to exist. connect creates them before its first early return that
  // follows the creation of Impl.
  void close_queues() {
    outgoing->close();
    agent_msgs->close();
    tiles->close();
    frames->close();
    audio_frames->close();
  }
  // Covers the cases ~WebrtcViewer does not: a connect that fails before a viewer exists, and a
  // move assignment that drops the previous state.
  ~Impl() {
    close.fire();
    close_queues();
  }
};

namespace {

void attach_control_rx(DataChannel& ch, std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> out,
                       std::shared_ptr<detail::AsyncQueue<vurn_proto::AgentMsg>> msgs,
                       std::shared_ptr<detail::AsyncQueue<std::vector<uint8_t>>> tiles,
                       std::shared_ptr<DisplayIds> displays, std::shared_ptr<LastHeard> heard) {
  ch.on_message([out, msgs, tiles, displays, heard](std::span<const uint8_t> bytes) {
    // Noted before decoding, so even an unreadable message counts as a sign of life.
    heard->note();
    auto msg = vurn_proto::decode_body<vurn_proto::AgentMsg>(bytes);
    if (!msg) return;
    // The configuration is only noted here; it still goes on to the message queue below.
    if (auto* sc = msg->get_if<vurn_proto::AgentMsg::StreamConfig>()) displays->note(sc->display_id);
    if (auto* ping = msg->get_if<vurn_proto::AgentMsg::Ping>()) {
      // Pings are answered at once with their own nonce and do not reach recv_agent_msg.
      out->try_push(vurn_proto::ClientMsg(vurn_proto::ClientMsg::Pong{ping->nonce}));
    } else if (auto* tile = msg->get_if<vurn_proto::AgentMsg::LoupeTile>()) {
      // Tiles are pushed without waiting for room, while the other messages below wait, which
      // holds back this channel until the reader catches up.
      tiles->try_push(std::move(tile->jpeg));
    } else {
      msgs->push_blocking(std::move(*msg));
    }
  });
}

template <class F>
void attach_chunked_rx(DataChannel& ch, std::shared_ptr<LastHeard> heard, F deliver) {
  // Each channel has its own reassembler, owned by its callback, so chunks of video and audio do
  // not mix.
  auto re = std::make_shared<std::pair<std::mutex, FrameReassembler>>();
  ch.on_message([re, heard, deliver = std::move(deliver)](std::span<const uint8_t> bytes) {
    heard->note();
    std::optional<ReassembledFrame> f;
    {
      std::lock_guard lk(re->first);
      f = re->second.push(bytes);
    }
    // Delivered after the lock is released, so the reassembler is not blocked while the frame is
    // handed on.
    if (f) deliver(std::move(*f));
  });
}

// The only sender on the control channel, which keeps messages in queue order. It holds the
// channel, queue and signal, not Impl, so it does not keep the viewer's state alive.
asio::awaitable<void> viewer_writer(std::shared_ptr<DataChannel> control,
                                    std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> out, CloseSignal sig) {
  for (;;) {
    // Tested before each race so that no message is taken or sent once the signal has fired.
    if (sig.is_closed()) break;
    auto r = co_await (sig.closed() || out->pop());
    if (r.index() == 0) break;
    auto msg = std::move(std::get<1>(r));
    if (!msg) break;
    auto bytes = vurn_proto::encode(*msg);
    if (sig.is_closed()) break;
    auto sent = co_await (sig.closed() || control->send(std::move(bytes)));
    // Index 0 means the signal won. It must be tested first, because only otherwise is there a
    // send result to read.
    if (sent.index() == 0 || !std::get<1>(sent)) break;
  }
  // Whatever ended the loop, a failed send included, the rest of the session learns of it here.
  sig.fire();
}

}  // namespace

WebrtcViewer::WebrtcViewer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebrtcViewer::WebrtcViewer(WebrtcViewer&&) noexcept = default;
WebrtcViewer& WebrtcViewer::operator=(WebrtcViewer&&) noexcept = default;
// A moved-from viewer has no state, hence the test. The shutdown is done here as well as in ~Impl
// because a close() still in progress holds the state and would delay ~Impl.
WebrtcViewer::~WebrtcViewer() {
  if (impl_) {
    impl_->close.fire();
    impl_->close_queues();
  }
}

asio::awaitable<Result<WebrtcViewer>> WebrtcViewer::connect(Signaling& signaling, std::string room, IceConfig ice,
                                                            std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto pcr = co_await build_pc(ice);
  if (!pcr) co_return std::unexpected(pcr.error());
  auto impl = std::make_shared<Impl>();
  impl->pc = *pcr;
  auto& pc = *impl->pc;
  impl->close = CloseSignal::watch(pc);
  impl->outgoing = std::make_shared<detail::AsyncQueue<vurn_proto::ClientMsg>>(ex, 0);
  impl->agent_msgs = std::make_shared<detail::AsyncQueue<vurn_proto::AgentMsg>>(ex, 64);
  impl->tiles = std::make_shared<detail::AsyncQueue<std::vector<uint8_t>>>(ex, 8);
  impl->frames = std::make_shared<detail::AsyncQueue<vurn_proto::VideoFrame>>(ex, 64);
  impl->audio_frames = std::make_shared<detail::AsyncQueue<vurn_proto::AudioFrame>>(ex, 64);
  // Receives a value when the control channel opens and is closed when the channel closes, so the
  // wait below can tell the two apart.
  auto control_open = std::make_shared<detail::AsyncQueue<int>>(ex, 1);

  // The channels are created and their callbacks attached before the offer is made, so the offer
  // covers them and no early message is missed.
  auto control = co_await pc.create_data_channel("control", DataChannelInit{});
  if (!control) co_return std::unexpected(control.error());
  impl->control = *control;
  auto video = co_await pc.create_data_channel("video", DataChannelInit{true, 800});
  if (!video) co_return std::unexpected(video.error());
  impl->video = *video;
  attach_control_rx(*impl->control, impl->outgoing, impl->agent_msgs, impl->tiles, impl->displays, impl->heard);
  impl->control->on_open([control_open] {
    control_open->try_push(1);
  });
  impl->control->on_close([control_open] { control_open->close(); });
  // Captures just the queue and the display list. Holding impl would form a cycle through the
  // channel that impl owns.
  attach_chunked_rx(*impl->video, impl->heard, [q = impl->frames, displays = impl->displays](ReassembledFrame f) {
    q->try_push(vurn_proto::VideoFrame{f.timestamp, f.keyframe, std::move(f.payload), displays->restore(f.tag)});
  });
  auto audio = co_await pc.create_data_channel("audio", DataChannelInit{true, 800});
  if (!audio) co_return std::unexpected(audio.error());
  impl->audio = *audio;
  attach_chunked_rx(*impl->audio, impl->heard, [q = impl->audio_frames](ReassembledFrame f) {
    q->try_push(vurn_proto::AudioFrame{f.timestamp, std::move(f.payload)});
  });

  bool trickle = signaling.supports_trickle();
  auto cands = std::make_shared<CandidateQueue>(64);
  if (trickle) forward_local_candidates(pc, cands);

  auto offer = co_await pc.create_offer();
  if (!offer) co_return std::unexpected(offer.error());
  auto sdp = co_await local_sdp_for(pc, true, std::move(*offer), trickle);
  if (!sdp) co_return std::unexpected(sdp.error());
  if (auto r = co_await signaling.post_offer(room, *sdp); !r) co_return std::unexpected(r.error());
  // One deadline covers both the wait for the answer and the wait for the control channel.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t cursor = 0;
  asio::steady_timer timer(ex);
  std::string answer;
  for (;;) {
    // Sends local candidates only. Remote ones wait until the answer has been applied; the cursor
    // stays at 0 meanwhile, so the first fetch below gets them from the start.
    if (trickle) co_await pump_trickle(signaling, room, "offer", "answer", pc, *cands, cursor, false);
    auto a = co_await signaling.get_answer(room);
    if (!a) co_return std::unexpected(a.error());
    if (*a) {
      answer = std::move(**a);
      break;
    }
    // Tested after asking, so an answer that arrives during the last request is still used.
    if (std::chrono::steady_clock::now() >= deadline) co_return timeout_error("answer");
    timer.expires_after(400ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (auto r = co_await pc.set_remote_description(false, answer); !r) co_return std::unexpected(r.error());

  for (;;) {
    // Each timeout of 400 ms leads to another candidate round in both directions, since the
    // channel may need those candidates to open.
    auto [res, v] = co_await control_open->pop_for(400ms);
    using R = detail::AsyncQueue<int>::PopResult;
    if (res == R::Value) break;
    if (res == R::Closed) co_return peer_closed_error();
    if (trickle) co_await pump_trickle(signaling, room, "offer", "answer", pc, *cands, cursor, true);
    if (std::chrono::steady_clock::now() >= deadline) co_return timeout_error("control channel open");
  }
  // The handshake queue has served its purpose; later closings must not go to it.
  impl->control->on_close(nullptr);
  // The writer races its waits: on a strand of its own, whatever executor the caller uses.
  asio::co_spawn(asio::make_strand(ex), viewer_writer(impl->control, impl->outgoing, impl->close), asio::detached);
  co_return WebrtcViewer(impl);
}

void WebrtcViewer::send_client_msg(const vurn_proto::ClientMsg& msg) {
  // After the close, messages are dropped without an error, because the method returns nothing.
  if (impl_->close.is_closed()) return;
  impl_->outgoing->try_push(msg);
}

asio::awaitable<std::optional<vurn_proto::AgentMsg>> WebrtcViewer::recv_agent_msg() {
  // The coroutine holds the queue itself, so a pending receive stays valid when the viewer is
  // destroyed, whose destructor closes the queue.
  auto q = impl_->agent_msgs;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<vurn_proto::VideoFrame>> WebrtcViewer::recv_frame() {
  auto q = impl_->frames;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<vurn_proto::AudioFrame>> WebrtcViewer::recv_audio_frame() {
  auto q = impl_->audio_frames;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<std::vector<uint8_t>>> WebrtcViewer::recv_loupe_tile() {
  auto q = impl_->tiles;
  co_return co_await q->pop();
}
Polled<vurn_proto::AgentMsg> WebrtcViewer::poll_agent_msg(Deadline deadline) {
  // Takes from the same queue as recv_agent_msg, so a message goes to one or the other, not to
  // both.
  return detail::pop_polled(*impl_->agent_msgs, deadline);
}
Polled<vurn_proto::VideoFrame> WebrtcViewer::poll_frame(Deadline deadline) {
  return detail::pop_polled(*impl_->frames, deadline);
}
Polled<vurn_proto::AudioFrame> WebrtcViewer::poll_audio_frame(Deadline deadline) {
  return detail::pop_polled(*impl_->audio_frames, deadline);
}
Polled<std::vector<uint8_t>> WebrtcViewer::poll_loupe_tile(Deadline deadline) {
  return detail::pop_polled(*impl_->tiles, deadline);
}

bool WebrtcViewer::is_closed() const { return impl_->close.is_closed(); }
// Counts from the last message on any of the three channels, since each of their callbacks notes
// the time.
std::chrono::steady_clock::duration WebrtcViewer::silent_for() const { return impl_->heard->since(); }
const CloseSignal& WebrtcViewer::close_signal() const { return impl_->close; }

asio::awaitable<void> WebrtcViewer::close() {
  auto impl = impl_;
  // Fired first so that the writer stops before its channel is taken away.
  impl->close.fire();
  impl->outgoing->close();
  // Close the channels first so that the host learns of the end at once, waiting a
  // moment for the control channel's reset to go out.
  auto closed = std::make_shared<detail::AsyncQueue<int>>(co_await asio::this_coro::executor, 1);
  // Installed before the channel is tested and closed, so a close event in between is still
  // caught.
  impl->control->on_close([closed] { closed->try_push(1); });
  if (impl->control->is_open()) {
    impl->audio->close();
    impl->video->close();
    impl->control->close();
    // The result is ignored: after a second without the event, the connection is closed anyway.
    co_await closed->pop_for(1000ms);
  }
  impl->control->on_close(nullptr);
  co_await impl->pc->close();
}

}  // namespace vurn_webrtc
