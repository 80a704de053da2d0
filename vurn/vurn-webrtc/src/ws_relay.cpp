/*
 * Runs the agent and viewer ends of a room relayed over WebSocket. Once set up, an end has a
 * writer and a reader coroutine on the connection's strand, joined by a Shared block. Send calls
 * put commands in a queue; the writer encodes them, seals them if it has a key, and writes them in
 * turn. The reader passes binary messages through a WsFrameReceiver and sorts the frames into
 * queues that the receive calls empty. The agent first waits for a sign of the viewer before it
 * starts this pair.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <variant>

#include "async_queue.hpp"
#include "vurn_webrtc/ws_relay.hpp"
#include "ws_client.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;
using vurn_proto::WsRelayFrame;

namespace {

// One command for a writer task.
struct WsDataCmd {
  struct Frame {
    WsRelayFrame frame;
  };
  // Tells the writer to say goodbye, close the connection and stop.
  struct Bye {};
  std::variant<Frame, Bye> value;
};

using CmdQueue = detail::AsyncQueue<WsDataCmd>;

// Owned jointly by the handle's Impl and both coroutines, so it outlives the handle until they
// finish. closed is atomic because is_closed() can be called from outside the strand.
struct Shared {
  std::shared_ptr<detail::WsClient> ws;
  std::shared_ptr<CmdQueue> cmds;
  std::atomic<bool> closed{false};
};

// The one place that writes once the connection is running, which keeps writes from overlapping
// and counters in sending order: the first sealed frame carries 0, the next 1.
asio::awaitable<void> ws_writer(std::shared_ptr<Shared> sh, std::optional<WsFrameCrypto> key) {
  uint64_t counter = 0;
  std::vector<uint8_t> buf;
  for (;;) {
    auto cmd = co_await sh->cmds->pop();
    if (!cmd) break;
    if (auto* f = std::get_if<WsDataCmd::Frame>(&cmd->value)) {
      buf.clear();
      if (key) {
        auto sealed = key->encrypt(counter, f->frame);
        // Advances even if sealing failed, so that a nonce is not used twice.
        ++counter;
        if (!sealed) continue;
        vurn_proto::encode_into(*sealed, buf);
      } else {
        vurn_proto::encode_into(f->frame, buf);
      }
      if (!co_await sh->ws->write(true, buf.data(), buf.size())) break;
    } else {
      static const char bye[] = "{\"t\":\"bye\"}";
      // Sent as text, unlike frames. The array has 12 bytes with its terminating zero, and the - 1
      // sends the 11 visible ones.
      co_await sh->ws->write(false, reinterpret_cast<const uint8_t*>(bye), sizeof(bye) - 1);
      co_await sh->ws->close();
      break;
    }
  }
  // Reached by a closed queue, a failed write or a goodbye. Nothing drains the queue from here on,
  // so it is closed as well.
  sh->closed = true;
  sh->cmds->close();
}

// Success means that the frame was queued, not that it was written; a later write failure shows up
// through is_closed().
Result<void> queue_frame(Shared& sh, WsRelayFrame f) {
  if (!sh.cmds->try_push(WsDataCmd{WsDataCmd::Frame{std::move(f)}})) return peer_closed_error();
  return {};
}

// Prefixes the text with the failed stage, for example "stream auth header: failed to parse header
// value".
std::unexpected<WebrtcError> stream_error(const detail::WsConnectError& e) {
  using S = detail::WsConnectError::Stage;
  const char* prefix = e.stage == S::Request      ? "stream request: "
                       : e.stage == S::AuthHeader ? "stream auth header: "
                                                  : "stream connect: ";
  return signaling_error(prefix + e.text);
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct WebsocketAgent::Impl {
  std::shared_ptr<Shared> sh;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> msgs;
  bool seals = false;
  // The coroutines hold the Shared block and the queues but not Impl, so this can run while they
  // are still active. Closing the queues and aborting the socket is what makes them finish.
  ~Impl() {
    sh->cmds->close();
    msgs->close();
    sh->ws->abort();
  }
};

namespace {
// Feeds client messages to recv_client_msg until the connection ends. Text messages, rejected
// frames and other frame kinds are skipped without ending it.
asio::awaitable<void> agent_reader(std::shared_ptr<Shared> sh, std::shared_ptr<WsFrameReceiver> rx,
                                   std::shared_ptr<detail::AsyncQueue<vurn_proto::ClientMsg>> msgs) {
  for (;;) {
    auto in = co_await sh->ws->read();
    if (in.kind == detail::WsIncoming::Kind::Text) continue;
    if (in.kind != detail::WsIncoming::Kind::Binary) break;
    auto f = rx->accept(in.data);
    if (!f) continue;
    if (auto* c = f->first.get_if<WsRelayFrame::Client>()) {
      // A failed push ends the loop only if the queue is closed; otherwise reading goes on with
      // the next message.
      if (!co_await msgs->push(std::move(c->msg)) && msgs->is_closed()) break;
    }
  }
  sh->closed = true;
  msgs->close();
}
}  // namespace

WebsocketAgent::WebsocketAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebsocketAgent::WebsocketAgent(WebsocketAgent&&) noexcept = default;
WebsocketAgent& WebsocketAgent::operator=(WebsocketAgent&&) noexcept = default;
// Releasing the last reference to Impl aborts the socket and queues no goodbye; close() does that.
WebsocketAgent::~WebsocketAgent() = default;

// Connects as the agent, calls connected once the relay has accepted the connection, then waits
// without a limit of its own until the viewer shows up. If the stream ends first, the result is a
// peer-closed error.
asio::awaitable<Result<WebsocketAgent>> WebsocketAgent::accept(std::string base, std::string room, std::string token,
                                                               std::optional<std::string> secret,
                                                               std::function<void()> connected) {
  auto c = co_await detail::WsClient::connect(ws_stream_url(base, room, false), "Bearer " + token);
  if (!c) co_return stream_error(c.error());
  if (connected) connected();
  auto ws = *c;
  std::optional<WsFrameCrypto> key;
  if (secret) key = WsFrameCrypto::make(room, *secret, false);
  // The same receiver is later handed to agent_reader. A fresh one would forget the counter used
  // by the first sealed frame and refuse those that follow.
  auto rx = std::make_shared<WsFrameReceiver>(key);

  // Wait for the viewer on the connection's strand.
  std::optional<vurn_proto::ClientMsg> pending;
  bool first_sealed = false;
  bool ended = false;
  // Reads must run on the strand, while this coroutine may be on another executor. Capturing
  // locals by reference works because the await keeps them alive until the lambda is done.
  co_await asio::co_spawn(
      ws->strand(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto in = co_await ws->read();
          if (in.kind == detail::WsIncoming::Kind::Text) {
            if (ws_peer_present(std::string_view(reinterpret_cast<const char*>(in.data.data()), in.data.size())))
              co_return;
            continue;
          }
          if (in.kind == detail::WsIncoming::Kind::Binary) {
            // A binary message ends the wait even if it is rejected or is not a client message;
            // pending is then left empty.
            if (auto f = rx->accept(in.data)) {
              if (auto* m = f->first.get_if<WsRelayFrame::Client>()) {
                pending = std::move(m->msg);
                first_sealed = f->second;
              }
            }
            co_return;
          }
          ended = true;
          co_return;
        }
      },
      asio::use_awaitable);
  if (ended) co_return peer_closed_error();

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>();
  impl->sh = std::make_shared<Shared>();
  impl->sh->ws = ws;
  impl->sh->cmds = std::make_shared<CmdQueue>(ex, 0);
  impl->msgs = std::make_shared<detail::AsyncQueue<vurn_proto::ClientMsg>>(ex, 64);
  // The agent seals if the viewer's first message arrived sealed and opened with our key, which
  // shows that both hold the same one. The choice is made once: without it the writer gets no key
  // for the whole connection.
  impl->seals = key && pending && first_sealed;
  asio::co_spawn(ws->strand(), ws_writer(impl->sh, impl->seals ? key : std::nullopt), asio::detached);
  // Queued before the reader starts, so the viewer's first message stays ahead of later ones.
  if (pending) impl->msgs->try_push(std::move(*pending));
  asio::co_spawn(ws->strand(), agent_reader(impl->sh, rx, impl->msgs), asio::detached);
  co_return WebsocketAgent(impl);
}

// The three send calls differ in the frame kind they wrap, by which the viewer's reader picks the
// queue.
Result<void> WebsocketAgent::send_agent_msg(const vurn_proto::AgentMsg& msg) {
  return queue_frame(*impl_->sh, WsRelayFrame(WsRelayFrame::Agent{msg}));
}
Result<void> WebsocketAgent::send_frame(const vurn_proto::VideoFrame& frame) {
  return queue_frame(*impl_->sh, WsRelayFrame(WsRelayFrame::Video{frame}));
}
Result<void> WebsocketAgent::send_audio_frame(const vurn_proto::AudioFrame& frame) {
  return queue_frame(*impl_->sh, WsRelayFrame(WsRelayFrame::Audio{frame}));
}
// An awaitable starts when first awaited, so the agent must still exist then. After that the local
// pointer keeps the queue alive, even if the agent is moved or destroyed during the wait.
asio::awaitable<std::optional<vurn_proto::ClientMsg>> WebsocketAgent::recv_client_msg() {
  auto q = impl_->msgs;
  co_return co_await q->pop();
}
// Returns at once; the writer sends the goodbye and the close frame when it gets to this command.
void WebsocketAgent::close() { impl_->sh->cmds->try_push(WsDataCmd{WsDataCmd::Bye{}}); }
bool WebsocketAgent::is_closed() const { return impl_->sh->closed; }
bool WebsocketAgent::seals() const { return impl_->seals; }

// ---------------------------------------------------------------------------------------

struct WebsocketViewer::Impl {
  // Separate queues let callers wait for messages, video, audio and tiles independently.
  std::shared_ptr<Shared> sh;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::AgentMsg>> msgs;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::VideoFrame>> frames;
  std::shared_ptr<detail::AsyncQueue<vurn_proto::AudioFrame>> audio;
  std::shared_ptr<detail::AsyncQueue<std::vector<uint8_t>>> tiles;
  // Shared with the reader, which notes arrivals while silent_for() reads the elapsed time.
  std::shared_ptr<LastHeard> heard = std::make_shared<LastHeard>();
  ~Impl() {
    sh->cmds->close();
    msgs->close();
    frames->close();
    audio->close();
    tiles->close();
    sh->ws->abort();
  }
};

namespace {
// Sorts the agent's frames by kind. Control messages are pushed with an await, while video, audio
// and tiles use try_push, so a slow picture or sound consumer does not hold up pings and messages
// behind it.
asio::awaitable<void> viewer_reader(std::shared_ptr<Shared> sh, WsFrameReceiver rx,
                                    std::shared_ptr<detail::AsyncQueue<vurn_proto::AgentMsg>> msgs,
                                    std::shared_ptr<detail::AsyncQueue<vurn_proto::VideoFrame>> frames,
                                    std::shared_ptr<detail::AsyncQueue<vurn_proto::AudioFrame>> audio,
                                    std::shared_ptr<detail::AsyncQueue<std::vector<uint8_t>>> tiles,
                                    std::shared_ptr<LastHeard> heard) {
  for (;;) {
    auto in = co_await sh->ws->read();
    if (in.kind == detail::WsIncoming::Kind::Text) continue;
    if (in.kind != detail::WsIncoming::Kind::Binary) break;
    auto f = rx.accept(in.data);
    if (!f) continue;
    // Placed after the accept check, so text messages and rejected frames do not count as hearing
    // from the agent.
    heard->note();
    auto& fr = f->first;
    if (auto* a = fr.get_if<WsRelayFrame::Agent>()) {
      // Answered here with the same nonce, so the reply does not depend on the application and the
      // ping does not show up in recv_agent_msg.
      if (auto* ping = a->msg.get_if<vurn_proto::AgentMsg::Ping>()) {
        sh->cmds->try_push(
            WsDataCmd{WsDataCmd::Frame{WsRelayFrame(WsRelayFrame::Client{vurn_proto::ClientMsg::Pong{ping->nonce}})}});
      } else if (auto* tile = a->msg.get_if<vurn_proto::AgentMsg::LoupeTile>()) {
        tiles->try_push(std::move(tile->jpeg));
      } else {
        // As in agent_reader, only a closed queue ends the loop.
        if (!co_await msgs->push(std::move(a->msg)) && msgs->is_closed()) break;
      }
    } else if (auto* v = fr.get_if<WsRelayFrame::Video>()) {
      frames->try_push(std::move(v->frame));
    } else if (auto* au = fr.get_if<WsRelayFrame::Audio>()) {
      audio->try_push(std::move(au->frame));
    }
  }
  // No more data can arrive, so all four receive queues are closed to let waiting callers finish.
  sh->closed = true;
  msgs->close();
  frames->close();
  audio->close();
  tiles->close();
}
}  // namespace

WebsocketViewer::WebsocketViewer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebsocketViewer::WebsocketViewer(WebsocketViewer&&) noexcept = default;
WebsocketViewer& WebsocketViewer::operator=(WebsocketViewer&&) noexcept = default;
WebsocketViewer::~WebsocketViewer() = default;

// Returns as soon as the connection is open and, unlike the agent's accept, does not wait for the
// other side.
asio::awaitable<Result<WebsocketViewer>> WebsocketViewer::connect(std::string base, std::string room,
                                                                  std::string token,
                                                                  std::optional<std::string> secret) {
  auto c = co_await detail::WsClient::connect(ws_stream_url(base, room, true), "Bearer " + token);
  if (!c) co_return stream_error(c.error());
  auto ex = co_await asio::this_coro::executor;
  std::optional<WsFrameCrypto> key;
  if (secret) key = WsFrameCrypto::make(room, *secret, true);
  auto impl = std::make_shared<Impl>();
  impl->sh = std::make_shared<Shared>();
  impl->sh->ws = *c;
  impl->sh->cmds = std::make_shared<CmdQueue>(ex, 0);
  impl->msgs = std::make_shared<detail::AsyncQueue<vurn_proto::AgentMsg>>(ex, 64);
  impl->frames = std::make_shared<detail::AsyncQueue<vurn_proto::VideoFrame>>(ex, 64);
  impl->audio = std::make_shared<detail::AsyncQueue<vurn_proto::AudioFrame>>(ex, 64);
  impl->tiles = std::make_shared<detail::AsyncQueue<std::vector<uint8_t>>>(ex, 8);
  auto strand = impl->sh->ws->strand();
  // The viewer seals from its first frame if it has a key; that first frame is what the agent uses
  // to decide whether to seal its own.
  asio::co_spawn(strand, ws_writer(impl->sh, key), asio::detached);
  asio::co_spawn(strand,
                 viewer_reader(impl->sh, WsFrameReceiver(key), impl->msgs, impl->frames, impl->audio, impl->tiles,
                               impl->heard),
                 asio::detached);
  co_return WebsocketViewer(impl);
}

Result<void> WebsocketViewer::send_client_msg(const vurn_proto::ClientMsg& msg) {
  return queue_frame(*impl_->sh, WsRelayFrame(WsRelayFrame::Client{msg}));
}
// This and the three calls below copy the queue pointer first, for the same lifetime reason as in
// recv_client_msg.
asio::awaitable<std::optional<vurn_proto::AgentMsg>> WebsocketViewer::recv_agent_msg() {
  auto q = impl_->msgs;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<vurn_proto::VideoFrame>> WebsocketViewer::recv_frame() {
  auto q = impl_->frames;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<vurn_proto::AudioFrame>> WebsocketViewer::recv_audio_frame() {
  auto q = impl_->audio;
  co_return co_await q->pop();
}
asio::awaitable<std::optional<std::vector<uint8_t>>> WebsocketViewer::recv_loupe_tile() {
  auto q = impl_->tiles;
  co_return co_await q->pop();
}
// The poll calls take from the same queues as the recv calls, so an item taken by one is not seen
// by the other.
Polled<vurn_proto::AgentMsg> WebsocketViewer::poll_agent_msg(Deadline deadline) {
  return detail::pop_polled(*impl_->msgs, deadline);
}
Polled<vurn_proto::VideoFrame> WebsocketViewer::poll_frame(Deadline deadline) {
  return detail::pop_polled(*impl_->frames, deadline);
}
Polled<vurn_proto::AudioFrame> WebsocketViewer::poll_audio_frame(Deadline deadline) {
  return detail::pop_polled(*impl_->audio, deadline);
}
Polled<std::vector<uint8_t>> WebsocketViewer::poll_loupe_tile(Deadline deadline) {
  return detail::pop_polled(*impl_->tiles, deadline);
}

void WebsocketViewer::close() { impl_->sh->cmds->try_push(WsDataCmd{WsDataCmd::Bye{}}); }
bool WebsocketViewer::is_closed() const { return impl_->sh->closed; }
// Time since the last accepted frame, which can grow while the connection itself is still open.
std::chrono::steady_clock::duration WebsocketViewer::silent_for() const { return impl_->heard->since(); }

}  // namespace vurn_webrtc
