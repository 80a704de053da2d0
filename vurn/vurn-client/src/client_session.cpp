/*
 * Opens a viewer session over a QUIC connection and carries its traffic between blocking callers
 * and coroutines on the session's own runtime. ClientSession::open parses the pairing, connects
 * and shakes hands, then spawns four tasks: one writes queued client messages, one reads control
 * messages, and one each reads video and audio. Tasks and callers share only queues, the
 * connection and the closed flag, so send pushes to a queue and the polls wait on others. The
 * video task must accept its stream before the audio task accepts the next. close says goodbye on
 * the connection, while destroying Impl ends whatever still runs.
 */
#include "vurn_client/client_session.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brolvane/common/async/bounded_queue.hpp"
#include "vurn_net/client.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_proto/frame.hpp"
#include "vurn_proto/pairing.hpp"
#include "runtime.hpp"

namespace vurn_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using brolvane::common::async::BoundedQueue;
using vurn_proto::AgentMsg;
using vurn_proto::AudioFrame;
using vurn_proto::ClientMsg;
using vurn_proto::VideoFrame;

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
using Bytes = std::vector<uint8_t>;

// One receiving end and the lock a poll holds for its whole wait.
template <class T>
struct Receiver {
  explicit Receiver(size_t capacity) : queue(capacity) {}
  BoundedQueue<T> queue;
  std::mutex lock;

  // The timeout starts only once the lock is held: if two threads poll the same receiver with 100
  // ms and nothing arrives, the second can return after about 200 ms.
  std::optional<T> poll(uint64_t timeout_ms) {
    std::lock_guard guard(lock);
    return queue.pop_wait(std::chrono::duration<uint64_t, std::milli>(timeout_ms));
  }
};

// Parameters are taken by value because the coroutine may still be suspended after the caller's
// objects are gone. The pinned connection is established first; the handshake then takes over its
// endpoint and connection.
vurn_net::Task<vurn_net::Result<vurn_net::ClientConn>> connect_direct(vurn_proto::Pairing p, vurn_net::HelloValues h) {
  auto pinned = co_await vurn_net::connect_pinned(p.host, p.port, p.fingerprint, vurn_net::viewer_transport_config());
  if (!pinned) co_return std::unexpected(pinned.error());
  co_return co_await vurn_net::client_handshake(std::move(pinned->endpoint), std::move(pinned->conn), std::move(h));
}

asio::awaitable<std::expected<vurn_net::ClientConn, SessionError>> connect_within(
    vurn_proto::Pairing pairing, vurn_net::HelloValues hello,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::shared_ptr<detail::OpenCancel> cancel) {
  // Must be worked out before the next statement moves pairing away. A room by itself selects the
  // relay; a room together with any of the three flags still connects directly.
  const bool relay = pairing.room && !pairing.cloudflare && !pairing.websocket && !pairing.unified;
  auto procedure = relay ? vurn_net::VurnClient::connect_via_relay(std::move(pairing), std::move(hello),
                                                                    vurn_net::viewer_transport_config())
                         : connect_direct(std::move(pairing), std::move(hello));
  // Two layers of result: an empty outer one means the deadline passed or the open was cancelled,
  // and unfinished tells which; the inner one holds the connection or the network error.
  auto outcome = co_await detail::within(std::move(procedure), deadline, *cancel);
  if (!outcome) co_return std::unexpected(detail::unfinished(*cancel));
  if (!*outcome) co_return std::unexpected(SessionError::from_net(std::move(outcome->error())));
  co_return std::move(**outcome);
}

// Writes queued messages to the control stream, in order, until the queue closes or a
// write fails.
asio::awaitable<void> writer_task(vurn_net::SendStream tx, BoundedQueue<ClientMsg> control, Flag closed,
                                  vurn_net::Connection conn) {
  for (;;) {
    auto [ec, msg] = co_await control.pop(asio::as_tuple(asio::use_awaitable));
    if (ec || !msg) break;
    auto written = co_await vurn_net::write_frame(tx, *msg);
    if (!written) break;
  }
  // Reached after a failed write as well as after the queue closes. Closing the queue here makes
  // later sends drop their messages instead of piling them up with nobody to write them.
  closed->store(true);
  control.close();
  tx = {};
  conn = {};
}

// Turns the agent's control messages into events and loupe tiles. Undecodable frames
// are skipped; the end of the stream, a failed read or an oversized frame ends it.
asio::awaitable<void> reader_task(vurn_net::RecvStream rx, BoundedQueue<SessionEvent> events,
                                  BoundedQueue<Bytes> loupe, Flag closed) {
  for (;;) {
    std::array<uint8_t, vurn_proto::kFrameHeaderLen> prefix{};
    if (!co_await rx.read_exact(prefix)) break;
    auto len = vurn_proto::read_frame_len(prefix);
    if (!len) break;
    Bytes body(*len);
    // A zero length skips the read, and the empty body still goes to the decoder.
    if (*len > 0 && !co_await rx.read_exact(body)) break;
    auto msg = vurn_proto::decode_body<AgentMsg>(body);
    // The whole body has been consumed by now, so the stream stands at the next length prefix and
    // skipping one bad message loses nothing else.
    if (!msg) continue;
    if (auto* tile = msg->get_if<AgentMsg::LoupeTile>()) {
      loupe.try_push(std::move(tile->jpeg));
      continue;
    }
    if (auto event = event_from(std::move(*msg))) events.try_push(std::move(*event));
  }
  closed->store(true);
  // Pushed before the queue is closed, since a closed queue takes no more. This makes Closed the
  // last event of the session.
  events.try_push(SessionEvent::Closed{});
  events.close();
  loupe.close();
  rx = {};
}

// The agent's first unidirectional stream carries the video frames of every display.
asio::awaitable<void> video_task(vurn_net::Connection conn, BoundedQueue<bool> accepted, Flag closed,
                                 BoundedQueue<VideoFrame> frames) {
  auto stream = co_await conn.accept_uni();
  if (!stream) {
    closed->store(true);
    // Wakes audio_task, which otherwise would wait for a video stream that never comes.
    accepted.close();
    frames.close();
    co_return;
  }
  // Sent only after the first stream has been accepted, so the audio task's accept_uni gets the
  // second.
  accepted.try_push(true);
  conn = {};
  for (;;) {
    auto frame = co_await vurn_net::read_frame<VideoFrame>(*stream);
    if (!frame) break;
    frames.try_push(std::move(*frame));
  }
  // The end of video marks the whole session closed, unlike the end of audio, which closes only
  // its own queue.
  closed->store(true);
  frames.close();
}

// The agent's second unidirectional stream carries audio; taken only after the video
// stream so that the two are told apart by their order.
asio::awaitable<void> audio_task(vurn_net::Connection conn, BoundedQueue<bool> accepted,
                                 BoundedQueue<AudioFrame> audio) {
  auto [ec, first] = co_await accepted.pop(asio::as_tuple(asio::use_awaitable));
  if (ec || !first) {
    audio.close();
    co_return;
  }
  auto stream = co_await conn.accept_uni();
  conn = {};
  if (stream) {
    for (;;) {
      auto frame = co_await vurn_net::read_frame<AudioFrame>(*stream);
      if (!frame) break;
      audio.try_push(std::move(*frame));
    }
  }
  audio.close();
}

}  // namespace

struct ClientSession::Impl {
  // Declared first so that it goes last: everything below may still refer to it. Every
  // task of the session runs on its one strand.
  detail::SessionRuntime rt;

  vurn_net::Connection conn;
  BoundedQueue<ClientMsg> control{BoundedQueue<ClientMsg>::unbounded};
  // Shared ownership lets each task keep the flag without holding Impl.
  Flag closed = std::make_shared<std::atomic<bool>>(false);
  Receiver<VideoFrame> frames{kFrameQueue};
  Receiver<AudioFrame> audio{kAudioQueue};
  Receiver<SessionEvent> events{BoundedQueue<SessionEvent>::unbounded};
  Receiver<Bytes> loupe{kLoupeQueue};
  // Written in open before the session is handed out and not changed afterwards, so it is read
  // without a lock.
  uint64_t agent_caps = 0;

  ~Impl() {
    // Let the tasks end on their own: the connection is dropped with code 0 (as releasing
    // its last handle would do) and the control queue refuses further messages.
    control.close();
    // conn is not valid when open failed before a connection was stored, as Impl exists from
    // before the connect.
    if (conn.valid()) conn.close(0, {});
    conn = {};
    rt.shutdown(std::chrono::milliseconds(1000));
  }
};

ClientSession::ClientSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientSession::~ClientSession() = default;

std::expected<std::unique_ptr<ClientSession>, SessionError> ClientSession::open(
    std::string_view pairing_text, std::string client_name, uint32_t width, uint32_t height, uint64_t timeout_secs,
    std::optional<std::string> connection_key, float scale, uint64_t session_key) {
  auto pairing = vurn_proto::Pairing::parse(pairing_text);
  if (!pairing) return std::unexpected(SessionError::Pairing{pairing.error()});

  vurn_net::HelloValues hello;
  // The pairing's own token wins over the caller's key: with token "a" and key "b" the Hello
  // carries "a".
  if (!pairing->token.empty()) {
    hello.token = pairing->token;
  } else if (connection_key) {
    // An empty key is sent as it is: the host's answer (its refusal) tells a caller
    // without a key that the host is there and wants one.
    hello.token = *connection_key;
  } else {
    return std::unexpected(SessionError::Runtime{"this pairing needs a connection key"});
  }
  hello.name = std::move(client_name);
  hello.width = width;
  hello.height = height;
  hello.scale = scale;
  hello.session_key = session_key;

  auto impl = std::make_shared<Impl>();
  try {
    impl->rt.start();
  } catch (const std::system_error& e) {
    return std::unexpected(SessionError::Runtime{e.what()});
  }

  auto deadline = detail::deadline_after_secs(timeout_secs);
  // A placeholder: it is replaced by the result of run or by the text of the exception caught
  // below.
  std::expected<vurn_net::ClientConn, SessionError> connected = std::unexpected(SessionError::Runtime{"open abandoned"});
  try {
    connected = impl->rt.run(connect_within(std::move(*pairing), std::move(hello), deadline, detail::current_open_cancel()));
  } catch (const std::exception& e) {
    connected = std::unexpected(SessionError::Runtime{e.what()});
  }
  if (!connected) return std::unexpected(std::move(connected.error()));

  impl->conn = connected->conn;
  impl->agent_caps = connected->caps;
  // Room for one signal is enough: video_task pushes a single value and audio_task pops it once.
  BoundedQueue<bool> accepted(1);
  impl->rt.spawn(writer_task(std::move(connected->ctrl_tx), impl->control, impl->closed, connected->conn));
  impl->rt.spawn(reader_task(std::move(connected->ctrl_rx), impl->events.queue, impl->loupe.queue, impl->closed));
  impl->rt.spawn(video_task(connected->conn, accepted, impl->closed, impl->frames.queue));
  impl->rt.spawn(audio_task(connected->conn, accepted, impl->audio.queue));
  // Drops the handles open still has; from here the connection is held by impl and by the tasks
  // that were given a copy.
  connected->endpoint = {};
  connected->conn = {};
  return std::unique_ptr<ClientSession>(new ClientSession(std::move(impl)));
}

std::optional<SessionEvent> ClientSession::poll_event(uint64_t timeout_ms) { return impl_->events.poll(timeout_ms); }
std::optional<VideoFrame> ClientSession::poll_frame(uint64_t timeout_ms) { return impl_->frames.poll(timeout_ms); }
std::optional<AudioFrame> ClientSession::poll_audio(uint64_t timeout_ms) { return impl_->audio.poll(timeout_ms); }
std::optional<std::vector<uint8_t>> ClientSession::poll_loupe(uint64_t timeout_ms) {
  return impl_->loupe.poll(timeout_ms);
}

// Once writer_task has closed the queue, the message is dropped without any report to the caller.
void ClientSession::send(ClientMsg msg) { impl_->control.try_push(std::move(msg)); }

bool ClientSession::is_closed() const noexcept { return impl_->closed->load(); }

uint64_t ClientSession::agent_caps() const noexcept { return impl_->agent_caps; }

void ClientSession::close() {
  // The exchange lets one caller through. It also returns at once when a task has already set the
  // flag, for example after the video stream ended; the connection is then closed in ~Impl.
  if (impl_->closed->exchange(true)) return;
  // The connection is a parameter and not a capture, so it lives in the coroutine itself. The wait
  // ends when the connection has closed or after 300 ms, whichever comes first, which bounds how
  // long an unresponsive peer can hold up close.
  auto bye = [](vurn_net::Connection conn) -> asio::awaitable<void> {
    conn.close(0, "bye");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    (void)co_await (conn.closed() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  };
  try {
    impl_->rt.run(bye(impl_->conn));
  } catch (...) {
    // The outcome of the wait does not matter.
  }
}

}  // namespace vurn_client
