#include "vurn_webrtc/close_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <vector>

#include "glib_loop.hpp"
#include "vurn_webrtc/peer.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;

using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct CloseSignal::State {
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> changes{0};
  std::mutex m;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

CloseSignal::CloseSignal() : s_(std::make_shared<State>()) {}

CloseSignal CloseSignal::watch(PeerConnection& pc) {
  CloseSignal sig;
  pc.on_state([sig](PcState st) { sig.on_state(static_cast<int>(st)); });
  return sig;
}

void CloseSignal::on_state(int state) const {
  uint64_t n = ++s_->changes;
  auto st = static_cast<PcState>(state);
  if (st == PcState::Failed || st == PcState::Closed) {
    fire();
  } else if (st == PcState::Disconnected) {
    CloseSignal copy = *this;
    detail::glib_after(4000, [copy, n] {
      if (copy.s_->changes.load() == n) copy.fire();
    });
  }
}

void CloseSignal::fire() const {
  s_->closed = true;
  // Closing (not sending to) the waiters' channels, under the lock that their waits hold
  // while they leave: a waiter whose io_context is being destroyed is never touched
  // after its channel has gone.
  std::lock_guard lk(s_->m);
  for (auto& w : s_->waiters) w->close();
}

bool CloseSignal::is_closed() const noexcept { return s_->closed.load(); }

asio::awaitable<void> CloseSignal::closed() const {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<Waiter>(ex, 1);
  // The waiter leaves the list however the wait ends, also when its frame is destroyed
  // with its io_context.
  struct Leave {
    std::shared_ptr<State> s;
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lk(s->m);
      s->waiters.erase(std::remove(s->waiters.begin(), s->waiters.end(), w), s->waiters.end());
    }
  } leave{s_, t};
  {
    std::lock_guard lk(s_->m);
    s_->waiters.push_back(t);
  }
  if (!s_->closed) {
    boost::system::error_code ec;
    co_await t->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace vurn_webrtc
