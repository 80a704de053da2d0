// The frames of one stream, read one after another by a loop on the viewer thread.
//
// A frame read that a time limit cuts off halfway has taken bytes that the next read
// never sees, and the stream is out of step from then on: a large video frame that
// arrives across the limit is enough. An accept that loses the race with its time limit
// drops a stream that had just arrived (and the peer sees it stopped). Here the accept
// and the reads go on whatever the caller waits for, and `next` only waits for what the
// loop has read.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "viewer_io.hpp"
#include "vurn_net/frames.hpp"
#include "vurn_net/quic.hpp"

namespace agent_test {

template <class T>
class FrameFeed {
 public:
  FrameFeed() = default;
  FrameFeed(ViewerIo& io, vurn_net::RecvStream stream) : state_(std::make_shared<State>(io.executor())) {
    state_->stream = std::move(stream);
    asio::co_spawn(io.executor(), loop(state_), asio::detached);
  }
  // The frames of the next unidirectional stream that the peer of `conn` opens.
  static FrameFeed ofNextStream(ViewerIo& io, vurn_net::Connection conn) {
    FrameFeed feed;
    feed.state_ = std::make_shared<State>(io.executor());
    asio::co_spawn(io.executor(), acceptThenLoop(feed.state_, std::move(conn)), asio::detached);
    return feed;
  }
  FrameFeed(FrameFeed&&) noexcept = default;
  FrameFeed& operator=(FrameFeed&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~FrameFeed() { stop(); }

  bool valid() const { return state_ != nullptr; }

  // The next frame, if one comes within `limit`; nothing once the stream has ended.
  std::optional<T> next(std::chrono::milliseconds limit) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return !state_->frames.empty() || state_->ended; });
    if (state_->frames.empty()) return std::nullopt;
    T frame = std::move(state_->frames.front());
    state_->frames.pop_front();
    return frame;
  }
  // Whether the stream has ended (its end, a reset, or the connection's end) and every
  // frame before that end was taken.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->ended && state_->frames.empty();
  }

 private:
  // Frames the loop reads ahead of the caller; past it the loop waits, so that the peer
  // is held back by flow control as it would be without the loop.
  static constexpr size_t kReadAhead = 64;

  struct State {
    explicit State(asio::any_io_executor e) : executor(e), stopped(e, std::chrono::steady_clock::time_point::max()) {}
    vurn_net::RecvStream stream;
    asio::any_io_executor executor;
    // Cancelled when the feed goes, which ends an accept still waiting.
    asio::steady_timer stopped;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> frames;
    bool ended = false;
  };

  static void end(State& s) {
    std::lock_guard lock(s.mutex);
    s.ended = true;
    s.changed.notify_all();
  }

  static asio::awaitable<void> acceptThenLoop(std::shared_ptr<State> s, vurn_net::Connection conn) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (conn.accept_uni() || s->stopped.async_wait(asio::as_tuple(asio::use_awaitable)));
    conn = {};
    if (r.index() != 0 || !std::get<0>(r) || s->stopping) {
      end(*s);
      co_return;
    }
    s->stream = std::move(*std::get<0>(r));
    co_await loop(s);
  }

  static asio::awaitable<void> loop(std::shared_ptr<State> s) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(s->mutex);
          if (s->frames.size() < kReadAhead) break;
        }
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto r = co_await vurn_net::read_frame<T>(s->stream);
      if (!r) {
        end(*s);
        co_return;
      }
      std::lock_guard lock(s->mutex);
      s->frames.push_back(std::move(*r));
      s->changed.notify_all();
    }
  }

  // Asks the peer to stop sending: a read in progress ends, and with it the loop.
  void stop() {
    if (!state_) return;
    asio::post(state_->executor, [s = state_] {
      s->stopping = true;
      s->stopped.cancel();
      if (s->stream.valid()) s->stream.stop(0);
    });
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace agent_test
