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

// Counts the session's tasks so that releasing the session can let them finish first.
struct TaskCount {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void ended() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    cv.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return running == 0; });
  }
};

// One receiving end and the lock a poll holds for its whole wait.
template <class T>
struct Receiver {
  explicit Receiver(size_t capacity) : queue(capacity) {}
  BoundedQueue<T> queue;
  std::mutex lock;

  std::optional<T> poll(uint64_t timeout_ms) {
    std::lock_guard guard(lock);
    return queue.pop_wait(std::chrono::duration<uint64_t, std::milli>(timeout_ms));
  }
};

// The deadline of `secs` from now, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t secs) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count();
  if (secs >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

vurn_net::Task<vurn_net::Result<vurn_net::ClientConn>> connect_direct(vurn_proto::Pairing p, vurn_net::HelloValues h) {
  auto pinned = co_await vurn_net::connect_pinned(p.host, p.port, p.fingerprint);
  if (!pinned) co_return std::unexpected(pinned.error());
  co_return co_await vurn_net::client_handshake(std::move(pinned->endpoint), std::move(pinned->conn), std::move(h));
}

asio::awaitable<std::expected<vurn_net::ClientConn, SessionError>> connect_within(
    vurn_proto::Pairing pairing, vurn_net::HelloValues hello,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const bool relay = pairing.room && !pairing.cloudflare && !pairing.websocket && !pairing.unified;
  auto procedure = relay ? vurn_net::VurnClient::connect_via_relay(std::move(pairing), std::move(hello))
                         : connect_direct(std::move(pairing), std::move(hello));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (deadline)
    timer.expires_at(*deadline);
  else
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  auto outcome = co_await (std::move(procedure) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(SessionError{SessionError::Timeout{}});
  auto& result = std::get<0>(outcome);
  if (!result) co_return std::unexpected(SessionError::from_net(std::move(result.error())));
  co_return std::move(*result);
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
    if (*len > 0 && !co_await rx.read_exact(body)) break;
    auto msg = vurn_proto::decode_body<AgentMsg>(body);
    if (!msg) continue;
    if (auto* tile = msg->get_if<AgentMsg::LoupeTile>()) {
      loupe.try_push(std::move(tile->jpeg));
      continue;
    }
    if (auto event = event_from(std::move(*msg))) events.try_push(std::move(*event));
  }
  closed->store(true);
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
    accepted.close();
    frames.close();
    co_return;
  }
  accepted.try_push(true);
  conn = {};
  for (;;) {
    auto frame = co_await vurn_net::read_frame<VideoFrame>(*stream);
    if (!frame) break;
    frames.try_push(std::move(*frame));
  }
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
  // Declared first so that it goes last: everything below may still refer to it.
  asio::io_context io{2};
  // Every task of the session runs on this one strand: the two threads of the runtime
  // must never run a racing wait (`a || b`) or two of the session's tasks at once.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<TaskCount> tasks = std::make_shared<TaskCount>();

  vurn_net::Connection conn;
  BoundedQueue<ClientMsg> control{BoundedQueue<ClientMsg>::unbounded};
  Flag closed = std::make_shared<std::atomic<bool>>(false);
  Receiver<VideoFrame> frames{kFrameQueue};
  Receiver<AudioFrame> audio{kAudioQueue};
  Receiver<SessionEvent> events{BoundedQueue<SessionEvent>::unbounded};
  Receiver<Bytes> loupe{kLoupeQueue};
  uint64_t agent_caps = 0;

  // Starts the two worker threads; throws std::system_error when they cannot be made.
  void start_runtime() {
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  template <class Task>
  void spawn(Task task) {
    tasks->started();
    asio::co_spawn(strand, std::move(task), [t = tasks](std::exception_ptr) { t->ended(); });
  }

  ~Impl() {
    // Let the tasks end on their own: the connection is dropped with code 0 (as releasing
    // its last handle would do) and the control queue refuses further messages.
    control.close();
    if (conn.valid()) conn.close(0, {});
    conn = {};
    if (!threads.empty()) tasks->wait_idle(std::chrono::milliseconds(1000));
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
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
  if (!pairing->token.empty()) {
    hello.token = pairing->token;
  } else if (connection_key && !connection_key->empty()) {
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
    impl->start_runtime();
  } catch (const std::system_error& e) {
    return std::unexpected(SessionError::Runtime{e.what()});
  }

  auto deadline = deadline_after(timeout_secs);
  auto fut = asio::co_spawn(impl->strand, connect_within(std::move(*pairing), std::move(hello), deadline),
                            asio::use_future);
  std::expected<vurn_net::ClientConn, SessionError> connected = std::unexpected(SessionError::Runtime{"open abandoned"});
  try {
    connected = fut.get();
  } catch (const std::exception& e) {
    connected = std::unexpected(SessionError::Runtime{e.what()});
  }
  if (!connected) return std::unexpected(std::move(connected.error()));

  impl->conn = connected->conn;
  impl->agent_caps = connected->caps;
  BoundedQueue<bool> accepted(1);
  impl->spawn(writer_task(std::move(connected->ctrl_tx), impl->control, impl->closed, connected->conn));
  impl->spawn(reader_task(std::move(connected->ctrl_rx), impl->events.queue, impl->loupe.queue, impl->closed));
  impl->spawn(video_task(connected->conn, accepted, impl->closed, impl->frames.queue));
  impl->spawn(audio_task(connected->conn, accepted, impl->audio.queue));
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

void ClientSession::push(ClientMsg msg) { impl_->control.try_push(std::move(msg)); }

void ClientSession::send_resize(uint32_t width, uint32_t height, float scale) { push(send::resize(width, height, scale)); }
void ClientSession::send_select_display(uint32_t display_id) { push(send::select_display(display_id)); }
void ClientSession::send_input(vurn_proto::InputEvent event) { push(send::input(std::move(event))); }
void ClientSession::send_clipboard(std::string text) { push(send::clipboard(std::move(text))); }
void ClientSession::send_network_stats(uint16_t fps, uint32_t gap_ms) { push(send::network_stats(fps, gap_ms)); }
void ClientSession::send_request_keyframe() { push(send::request_keyframe()); }
void ClientSession::send_set_quality(uint8_t level, bool auto_) { push(send::set_quality(level, auto_)); }
void ClientSession::send_set_loupe(bool on, float region) { push(send::set_loupe(on, region)); }
void ClientSession::send_subscribe_display(uint32_t display_id) { push(send::subscribe_display(display_id)); }
void ClientSession::send_unsubscribe_display(uint32_t display_id) { push(send::unsubscribe_display(display_id)); }
void ClientSession::send_set_input_display(uint32_t display_id) { push(send::set_input_display(display_id)); }
void ClientSession::send_set_audio(bool on) { push(send::set_audio(on)); }
void ClientSession::send_set_mic(bool on) { push(send::set_mic(on)); }
void ClientSession::send_mic_config(uint32_t sample_rate, uint8_t channels, std::vector<uint8_t> asc) {
  push(send::mic_config(sample_rate, channels, std::move(asc)));
}
void ClientSession::send_mic_frame(uint64_t pts_ms, std::vector<uint8_t> data) {
  push(send::mic_frame(pts_ms, std::move(data)));
}

bool ClientSession::is_closed() const noexcept { return impl_->closed->load(); }

uint64_t ClientSession::agent_caps() const noexcept { return impl_->agent_caps; }

void ClientSession::close() {
  if (impl_->closed->exchange(true)) return;
  auto bye = [](vurn_net::Connection conn) -> asio::awaitable<void> {
    conn.close(0, "bye");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    (void)co_await (conn.closed() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  };
  auto done = asio::co_spawn(impl_->strand, bye(impl_->conn), asio::use_future);
  try {
    done.get();
  } catch (...) {
    // The outcome of the wait does not matter.
  }
}

}  // namespace vurn_client
