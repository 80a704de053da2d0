/*
 * Runs the sending end of a session. It takes a viewer's offer from signaling, posts an answer and
 * waits until the viewer's control and video channels have arrived; after that, messages and
 * frames go out on those channels. Client messages come in through a callback that decodes them
 * into a queue, from which recv_client_msg reads. One close signal covers both the connection and
 * the control channel.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include <brolvane/common/log.hpp>

#include "async_queue.hpp"
#include "vurn_webrtc/webrtc.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;
namespace log = brolvane::common::log;
using namespace std::chrono_literals;

std::vector<Chunk> encode_frame_chunks(uint32_t frame_id, const vurn_proto::VideoFrame& f) {
  return encode_payload_chunks(frame_id, f.display, f.pts, f.keyframe, f.data);
}
std::vector<Chunk> encode_audio_chunks(uint32_t frame_id, const vurn_proto::AudioFrame& f) {
  // Audio belongs to no display and has no keyframes, hence the 0 and false.
  return encode_payload_chunks(frame_id, 0, f.pts, false, f.data);
}

namespace {

// Shared by the channel callback and the coroutines, hence the lock. It is separate from Impl so
// that the callback need not hold Impl: Impl owns the connection, and the connection holds the
// callback, which would form a cycle.
struct ChannelSlots {
  std::mutex m;
  std::shared_ptr<DataChannel> control, video, audio;
  std::vector<std::shared_ptr<DataChannel>> extra_controls;  // replaced ones keep feeding
};

// Decodes each message of a control channel into the client-message queue, waiting for
// room (the stack's thread holds back that channel meanwhile).
void attach_client_rx(DataChannel& ch, std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> q) {
  ch.on_message([q](std::span<const uint8_t> bytes) {
    auto msg = vurn_proto::decode_body<vurn_proto::ClientMsg>(bytes);
    // A message that does not decode is dropped, and the channel goes on.
    if (!msg) return;
    q->push_blocking(std::move(*msg));
  });
}

}  // namespace

struct WebrtcAgent::Impl {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<ChannelSlots> slots;
  // Set once, before serve_one hands out the agent, so the send methods read them without the
  // lock.
  std::shared_ptr<DataChannel> control, video;
  CloseSignal close;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> client_msgs;
  // Video and audio count separately. The atomic step gives concurrent senders different ids until
  // the counter wraps to 0 after 2^32 frames.
  std::atomic<uint32_t> next_video{0};
  std::atomic<uint32_t> next_audio{0};

  // Also runs when serve_one gives up early. The callback is detached so that the connection stops
  // using it even if something else still holds the connection.
  ~Impl() {
    if (client_msgs) client_msgs->close();
    if (pc) pc->on_data_channel(nullptr);
  }
};

WebrtcAgent::WebrtcAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebrtcAgent::WebrtcAgent(WebrtcAgent&&) noexcept = default;
WebrtcAgent& WebrtcAgent::operator=(WebrtcAgent&&) noexcept = default;
WebrtcAgent::~WebrtcAgent() = default;

// The signaling object is taken by reference and must outlive the handshake. The other arguments
// are copies held by the coroutine.
asio::awaitable<Result<WebrtcAgent>> WebrtcAgent::serve_one(Signaling& signaling, std::string room, IceConfig ice,
                                                            std::chrono::milliseconds offer_timeout,
                                                            std::chrono::milliseconds connect_timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto pcr = co_await build_pc(ice);
  if (!pcr) co_return std::unexpected(pcr.error());
  auto impl = std::make_shared<Impl>();
  impl->pc = *pcr;
  auto& pc = *impl->pc;
  impl->close = CloseSignal::watch(pc);
  impl->client_msgs = std::make_shared<detail::AsyncQueue<vurn_proto::ClientMsg>>(ex, 64);
  impl->slots = std::make_shared<ChannelSlots>();
  // Only a wake-up hint: the loop below decides by the slots, so a push that finds the queue full
  // loses nothing.
  auto ready = std::make_shared<detail::AsyncQueue<int>>(ex, 2);

  // Installed before the offer is applied, so that no channel the viewer opens can arrive
  // unnoticed.
  pc.on_data_channel([slots = impl->slots, q = impl->client_msgs, ready](std::shared_ptr<DataChannel> ch) {
    const auto& label = ch->label();
    {
      std::lock_guard lk(slots->m);
      if (label == "video") {
        slots->video = ch;
      } else if (label == "audio") {
        slots->audio = ch;
      } else if (label == "control") {
        attach_client_rx(*ch, q);
        // The slot held a reference to the old channel; keeping it here lets messages still
        // arriving on it reach the queue.
        if (slots->control) slots->extra_controls.push_back(slots->control);
        slots->control = ch;
      } else {
        return;
      }
    }
    ready->try_push(1);
  });

  bool trickle = signaling.supports_trickle();
  auto cands = std::make_shared<CandidateQueue>(64);
  // Attached before any description is set, so candidates gathered from then on are collected in
  // cands.
  if (trickle) forward_local_candidates(pc, cands);

  auto offer = co_await poll("offer", offer_timeout, [&]() { return signaling.get_offer(room); });
  if (!offer) co_return std::unexpected(offer.error());
  if (auto r = co_await pc.set_remote_description(true, *offer); !r) co_return std::unexpected(r.error());
  auto answer = co_await pc.create_answer();
  if (!answer) co_return std::unexpected(answer.error());
  auto sdp = co_await local_sdp_for(pc, false, std::move(*answer), trickle);
  if (!sdp) co_return std::unexpected(sdp.error());
  if (auto r = co_await signaling.post_answer(room, *sdp); !r) co_return std::unexpected(r.error());

  // Starts once the answer is posted, so time spent waiting for an offer does not count against
  // connect_timeout.
  auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  size_t cursor = 0;
  for (;;) {
    {
      std::lock_guard lk(impl->slots->m);
      // Audio is not waited for; send_audio_frame copes without it.
      if (impl->slots->control && impl->slots->video) break;
    }
    if (trickle) co_await pump_trickle(signaling, room, "answer", "offer", pc, *cands, cursor, true);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return timeout_error("data channels");
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Wakes early when a channel arrives and otherwise within 400 ms, so that candidates keep
    // flowing. With 150 ms left, it waits only those 150.
    co_await ready->pop_for(std::min<std::chrono::milliseconds>(remaining, 400ms));
  }
  {
    std::lock_guard lk(impl->slots->m);
    impl->control = impl->slots->control;
    impl->video = impl->slots->video;
  }
  if (!impl->control) co_return timeout_error("control");
  if (!impl->video) co_return timeout_error("video");
  // The viewer closing its control channel ends the session as well: the connection
  // state alone only notices a vanished viewer much later.
  impl->control->on_close([sig = impl->close] { sig.fire(); });
  co_return WebrtcAgent(impl);
}

asio::awaitable<Result<void>> WebrtcAgent::send_agent_msg(const vurn_proto::AgentMsg& msg) {
  // The local copy keeps the channel alive while the send is suspended, even if the agent is moved
  // or destroyed meanwhile.
  auto impl = impl_;
  co_return co_await impl->control->send(vurn_proto::encode(msg));
}

asio::awaitable<Result<void>> WebrtcAgent::send_frame(const vurn_proto::VideoFrame& frame) {
  auto impl = impl_;
  uint32_t id = impl->next_video.fetch_add(1);
  co_return co_await impl->video->send(encode_frame_chunks(id, frame));
}

asio::awaitable<Result<void>> WebrtcAgent::send_audio_frame(const vurn_proto::AudioFrame& frame) {
  auto impl = impl_;
  std::shared_ptr<DataChannel> audio;
  {
    std::lock_guard lk(impl->slots->m);
    audio = impl->slots->audio;
  }
  // A viewer without an audio channel is no error: the frame is skipped, reported as success and
  // uses up no id.
  if (!audio) co_return Result<void>{};
  uint32_t id = impl->next_audio.fetch_add(1);
  co_return co_await audio->send(encode_audio_chunks(id, frame));
}

asio::awaitable<std::optional<vurn_proto::ClientMsg>> WebrtcAgent::recv_client_msg() {
  auto q = impl_->client_msgs;
  co_return co_await q->pop();
}

asio::awaitable<void> WebrtcAgent::closed() {
  auto sig = impl_->close;
  co_await sig.closed();
}
const CloseSignal& WebrtcAgent::close_signal() const { return impl_->close; }

asio::awaitable<void> WebrtcAgent::close() {
  auto impl = impl_;
  // Closed before the connection so that a pending recv_client_msg need not wait for the teardown.
  impl->client_msgs->close();
  co_await impl->pc->close();
}

}  // namespace vurn_webrtc
