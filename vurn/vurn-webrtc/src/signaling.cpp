/*
 * Carries SDP offers, answers and ICE candidates between two peers over one WebSocket per room,
 * and adds a general helper that polls until a value arrives. Connecting opens the socket and
 * starts two coroutines that share one state object: the reader sorts incoming messages into
 * queues and a candidate list, and the writer sends what the post methods have queued. The get
 * methods take from those queues and from that list. When the reader ends, it marks the connection
 * closed, wakes whoever waits for the peer to leave and closes the queues, which also ends the
 * writer.
 */
#include "vurn_webrtc/signaling.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "async_queue.hpp"
#include "json_util.hpp"
#include "vurn_webrtc/ws_frame.hpp"
#include "ws_client.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Calls fetch until it gives a value or an error, pausing 400 ms in between. The deadline is
// checked only after a fetch, so fetch runs at least once, even with a zero timeout. With a
// timeout of 1000 ms and instant fetches, calls start at about 0, 400, 800 and 1200 ms, and the
// fourth empty one reports the timeout.
asio::awaitable<Result<std::string>> poll(std::string what, std::chrono::steady_clock::duration timeout,
                                          std::function<asio::awaitable<Result<std::optional<std::string>>>()> fetch) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto r = co_await fetch();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return std::move(**r);
    if (std::chrono::steady_clock::now() >= deadline) co_return timeout_error(what);
    timer.expires_after(400ms);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace ws {

// Trailing slashes go first so that the appended path does not start with a double slash. A base
// that is neither http nor https is kept as it stands, so one that already has a WebSocket scheme
// passes through.
std::string ws_url(std::string_view base, std::string_view room, bool viewer) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https://")) out = "wss://" + std::string(base.substr(8));
  else if (base.starts_with("http://")) out = "ws://" + std::string(base.substr(7));
  else out = std::string(base);
  out += "/v1/vurn/rooms/";
  out += room_path_segment(room);
  out += "/ws?role=";
  out += viewer ? "viewer" : "agent";
  return out;
}

namespace dispatch {
// Requires a JSON object with a string "t". The other two fields may be absent, but one of the
// wrong type rejects the whole message. Unknown values of "t" are accepted here and ignored by
// Impl::dispatch.
std::optional<In> parse_in(std::string_view text) {
  auto v = detail::parse_object_unique(text);
  if (!v) return std::nullopt;
  In in;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return std::nullopt;
  in.t = t->get<std::string>();
  if (auto s = v->find("sdp"); s != v->end()) {
    if (!s->is_string()) return std::nullopt;
    in.sdp = s->get<std::string>();
  }
  if (auto c = v->find("cand"); c != v->end()) {
    if (!c->is_string()) return std::nullopt;
    in.cand = c->get<std::string>();
  }
  return in;
}
}  // namespace dispatch

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Owned jointly by WsSignaling and the two coroutines, so it lives until the last of them lets go.
struct WsSignaling::Impl {
  std::shared_ptr<detail::WsClient> ws;
  detail::AsyncQueue<std::string> cmds;
  detail::AsyncQueue<std::string> offers;
  detail::AsyncQueue<std::string> answers;
  std::mutex offer_lock, answer_lock;  // one fetch at a time per queue is enough: pops are atomic
  std::mutex cand_m;
  // Only ever appended to: the cursors that get_candidates hands out are indexes into this list,
  // and removing entries would make them skip candidates.
  std::vector<std::string> candidates;
  // Whether the peer has left. Unlike closed, which is never reset, this returns to false when the
  // peer joins again or an offer is taken.
  std::atomic<bool> gone{false};
  std::atomic<bool> closed{false};
  std::mutex presence_m;
  std::vector<std::shared_ptr<Wake>> presence_waiters;

  explicit Impl(asio::any_io_executor ex) : cmds(ex, 0), offers(ex, 0), answers(ex, 0) {}

  // Wakes every presence waiter by closing its channel, under the lock its wait holds
  // while it leaves (see CloseSignal::fire).
  void mark() {
    // Set before the list is walked: a waiter that registers too late to have its channel closed
    // here then sees the flag in its own check.
    gone = true;
    std::lock_guard lk(presence_m);
    for (auto& w : presence_waiters) w->close();
  }

  void dispatch(const std::string& text) {
    // A name before :: is looked up only among namespaces and types, so this finds the namespace
    // and not the method of the same name.
    auto in = dispatch::parse_in(text);
    if (!in) return;
    if (in->t == "offer" && in->sdp) offers.try_push(*in->sdp);
    else if (in->t == "answer" && in->sdp) answers.try_push(*in->sdp);
    else if (in->t == "candidate" && in->cand) {
      std::lock_guard lk(cand_m);
      candidates.push_back(*in->cand);
    } else if (in->t == "bye" || in->t == "peer-left") mark();
    else if (in->t == "peer-joined") gone = false;
  }

  // Takes the pointer by value so that the coroutine itself keeps the state alive. Anything but a
  // text or binary message ends the loop.
  static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
    for (;;) {
      auto in = co_await self->ws->read();
      if (in.kind == detail::WsIncoming::Kind::Text) {
        self->dispatch(std::string(in.data.begin(), in.data.end()));
      } else if (in.kind == detail::WsIncoming::Kind::Binary) {
        continue;
      } else {
        break;
      }
    }
    // Set before the waiters and queues are released, so that whoever wakes up already sees the
    // connection as closed.
    self->closed = true;
    self->mark();
    self->offers.close();
    self->answers.close();
    self->cmds.close();
  }

  // Sends the queued texts one at a time, in order. A closed queue or a failed write ends the
  // loop, and either way the socket is closed.
  static asio::awaitable<void> writer(std::shared_ptr<Impl> self) {
    for (;;) {
      auto cmd = co_await self->cmds.pop();
      if (!cmd) break;
      if (!co_await self->ws->write(false, reinterpret_cast<const uint8_t*>(cmd->data()), cmd->size())) break;
    }
    co_await self->ws->close();
  }
};

WsSignaling::WsSignaling(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The coroutines may still hold the state, so dropping impl_ alone would not end them; the queues
// and the socket are shut down explicitly.
WsSignaling::~WsSignaling() {
  impl_->cmds.close();
  impl_->offers.close();
  impl_->answers.close();
  impl_->ws->abort();
}

asio::awaitable<Result<std::unique_ptr<WsSignaling>>> WsSignaling::connect(std::string base, std::string room,
                                                                           bool viewer, std::string token) {
  auto url = ws_url(base, room, viewer);
  auto c = co_await detail::WsClient::connect(url, "Bearer " + token);
  if (!c) {
    using S = detail::WsConnectError::Stage;
    const char* prefix = c.error().stage == S::Request      ? "ws request: "
                         : c.error().stage == S::AuthHeader ? "ws auth header: "
                                                            : "ws connect: ";
    co_return signaling_error(prefix + c.error().text);
  }
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor);
  impl->ws = *c;
  // Both coroutines run on the socket's strand and so never at the same moment. The locks in Impl
  // are for callers on other executors.
  asio::co_spawn(impl->ws->strand(), Impl::reader(impl), asio::detached);
  asio::co_spawn(impl->ws->strand(), Impl::writer(impl), asio::detached);
  co_return std::make_unique<WsSignaling>(impl);
}

// Success means the text was queued, not that it was sent; a later write failure does not show in
// this result.
Result<void> WsSignaling::send_frame(const nlohmann::json& value) {
  if (impl_->closed) return signaling_error("ws closed");
  if (!impl_->cmds.try_push(value.dump())) return signaling_error("ws closed");
  return {};
}

bool WsSignaling::is_closed() const { return impl_->closed; }
bool WsSignaling::is_disconnected() const { return impl_->closed || impl_->gone; }

asio::awaitable<void> WsSignaling::wait_gone() {
  auto impl = impl_;
  auto w = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  // Removes the channel on every way out, also when the waiting coroutine is destroyed while
  // suspended. It holds its own pointer to the state, whose mutex it needs even if the WsSignaling
  // is gone by then.
  struct Leave {
    std::shared_ptr<Impl> impl;
    std::shared_ptr<Wake> w;
    ~Leave() {
      std::lock_guard lk(impl->presence_m);
      std::erase(impl->presence_waiters, w);
    }
  } leave{impl, w};
  {
    std::lock_guard lk(impl->presence_m);
    impl->presence_waiters.push_back(w);
  }
  // Checked only after registering. In the opposite order, a mark() between the two steps would be
  // missed and the wait could hang.
  if (impl->gone || impl->closed) co_return;
  boost::system::error_code ec;
  co_await w->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {
// A timeout gives an empty optional, which poll takes as a reason to ask again, while a closed
// connection gives an error, which ends the polling. The arguments are references, so callers hold
// the state for the whole wait.
asio::awaitable<Result<std::optional<std::string>>> recv_sdp(const std::atomic<bool>& closed,
                                                             detail::AsyncQueue<std::string>& q,
                                                             std::chrono::milliseconds limit) {
  if (closed) co_return signaling_error("ws closed");
  auto [res, v] = co_await q.pop_for(limit);
  using R = detail::AsyncQueue<std::string>::PopResult;
  if (res == R::Value) co_return std::move(v);
  if (res == R::Timeout) co_return std::optional<std::string>{};
  co_return signaling_error("ws closed");
}
}  // namespace

// The room argument is unused because the socket was opened for a single room.
asio::awaitable<Result<void>> WsSignaling::post_offer(std::string, std::string sdp) {
  co_return send_frame(nlohmann::json{{"sdp", sdp}, {"t", "offer"}});
}
asio::awaitable<Result<void>> WsSignaling::post_answer(std::string, std::string sdp) {
  co_return send_frame(nlohmann::json{{"sdp", sdp}, {"t", "answer"}});
}
// Queues one message per candidate and stops at the first failure; those before it stay queued.
asio::awaitable<Result<void>> WsSignaling::post_candidates(std::string, std::string, std::vector<std::string> list) {
  for (auto& c : list)
    if (auto r = send_frame(nlohmann::json{{"cand", c}, {"t", "candidate"}}); !r) co_return r;
  co_return Result<void>{};
}
asio::awaitable<Result<std::optional<std::string>>> WsSignaling::get_offer(std::string) {
  auto impl = impl_;
  // One call can wait 30 seconds, and poll looks at its deadline only afterwards, so an offer
  // timeout can be overrun by that much.
  auto r = co_await recv_sdp(impl->closed, impl->offers, 30000ms);
  // An offer shows that a peer is there, which overrides an earlier "bye" or "peer-left".
  if (r && *r) impl->gone = false;
  co_return r;
}
asio::awaitable<Result<std::optional<std::string>>> WsSignaling::get_answer(std::string) {
  auto impl = impl_;
  co_return co_await recv_sdp(impl->closed, impl->answers, 300ms);
}
asio::awaitable<Result<std::pair<std::vector<std::string>, size_t>>> WsSignaling::get_candidates(std::string,
                                                                                                 std::string,
                                                                                                 size_t from) {
  std::lock_guard lk(impl_->cand_m);
  // Clamped so that a cursor past the end gives an empty list. With 5 candidates stored, a cursor
  // of 3 returns the last two and 5 as the next cursor; a cursor of 9 returns none and 5.
  size_t start = std::min(from, impl_->candidates.size());
  std::vector<std::string> out(impl_->candidates.begin() + start, impl_->candidates.end());
  co_return std::pair{std::move(out), impl_->candidates.size()};
}

}  // namespace ws
}  // namespace vurn_webrtc
