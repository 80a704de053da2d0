/*
 * Chooses among several STUN servers by racing them over UDP. Each usable URL gets its own probe
 * coroutine, all on one strand, and a probe that receives a valid reply sends the index of its URL
 * through a shared channel. The first index to arrive before the deadline wins; otherwise the
 * first URL is taken. The remaining probes are then stopped through the resolvers and sockets they
 * registered in the shared state.
 */
#include "stun_probe.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vurn_webrtc::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::optional<StunTarget> stun_target(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  if (url.starts_with("//")) url.remove_prefix(2);
  // Without a query, find returns npos and substr keeps the whole text.
  url = url.substr(0, url.find('?'));
  StunTarget t;
  std::string_view port;
  if (url.starts_with("[")) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The opening bracket is at index 0, so with the closing one at index 4 the host is the three
    // characters 1 to 3, and the rest starts at 5. Only a colon may follow.
    t.host = std::string(url.substr(1, close - 1));
    auto rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // With no colon, npos makes the whole text the host. A colon with nothing after it leaves the
    // port empty, and the default applies.
    const auto colon = url.rfind(':');
    t.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (port.empty()) port = "3478";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  t.port = std::string(port);
  return t;
}

namespace {

// The fixed value that STUN puts in bytes 4 to 7 of a message; binding_request writes the same
// four bytes out as literals.
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr int kAttempts = 3;

using Answers = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;

// The probes of one choice; stop() ends them all.
struct Probes : std::enable_shared_from_this<Probes> {
  // The channel has room for one answer per URL. A probe sends at most one, so try_send does not
  // fail for lack of space.
  Probes(asio::any_io_executor ex, size_t n) : strand(asio::make_strand(ex)), answers(ex, n) {}

  asio::strand<asio::any_io_executor> strand;
  Answers answers;
  // Resolvers and sockets are listed here so that stop() can reach operations in progress. Both
  // lists are touched only on the strand, which is why they have no lock.
  std::vector<std::shared_ptr<udp::resolver>> resolvers;
  std::vector<std::shared_ptr<udp::socket>> sockets;
  bool stopped = false;  // on the strand

  // Posted because the caller need not be on the strand; the captured pointer keeps the object
  // alive until the handler has run.
  void stop() {
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      for (auto& r : self->resolvers) r->cancel();
      for (auto& s : self->sockets) {
        boost::system::error_code ec;
        s->close(ec);
      }
    });
  }
};

// A bare 20-byte header: type 0x0001, length zero, the cookie, then 12 random bytes from offset 8
// that identify the request.
std::array<uint8_t, 20> binding_request(std::array<uint8_t, 12>& txid) {
  randombytes_buf(txid.data(), txid.size());
  std::array<uint8_t, 20> m{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(txid.begin(), txid.end(), m.begin() + 8);
  return m;
}

// The length test must come first because the others read up to byte 19. Attributes are not
// examined: that the server answered this very request is all that counts.
bool is_binding_success(const uint8_t* p, size_t n, const std::array<uint8_t, 12>& txid) {
  if (n < 20 || p[0] != 0x01 || p[1] != 0x01) return false;
  const uint32_t cookie = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  return cookie == kMagicCookie && std::equal(txid.begin(), txid.end(), p + 8);
}

// One server: resolved, then asked up to kAttempts times, 1/kAttempts of the limit apart.
asio::awaitable<void> probe(std::shared_ptr<Probes> probes, size_t index, StunTarget target,
                            std::chrono::milliseconds limit) {
  auto resolver = std::make_shared<udp::resolver>(probes->strand);
  probes->resolvers.push_back(resolver);
  // stop() may have run before this probe got its turn, and its cancel could not reach a resolver
  // registered later.
  if (probes->stopped) co_return;
  auto [rec, endpoints] =
      co_await resolver->async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (rec || endpoints.empty() || probes->stopped) co_return;
  const udp::endpoint server = endpoints.begin()->endpoint();
  auto socket = std::make_shared<udp::socket>(probes->strand);
  probes->sockets.push_back(socket);
  boost::system::error_code ec;
  socket->open(server.protocol(), ec);
  if (ec) co_return;
  std::array<uint8_t, 12> txid{};
  // Built once and resent unchanged, so a late reply to the first attempt still matches during the
  // second or third.
  const auto request = binding_request(txid);
  std::array<uint8_t, 1500> buf{};
  asio::steady_timer gap(probes->strand);
  for (int attempt = 0; attempt < kAttempts && !probes->stopped; ++attempt) {
    auto [sec, sent] = co_await socket->async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
    if (sec) co_return;
    // With a limit of 1500 ms, each attempt listens for 500 ms.
    gap.expires_after(limit / kAttempts);
    // Stray datagrams are skipped without moving the timer's expiry, so they cannot prolong an
    // attempt.
    for (;;) {
      udp::endpoint from;
      // The operation that finishes first cancels the other. With as_tuple an error is an ordinary
      // result, so a failed receive also ends the race instead of leaving it to the timer.
      auto got = co_await (socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                           gap.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) break;  // ask again
      auto [rerr, n] = std::get<0>(got);
      // An unreachable server shows as a failed receive on some systems: that one is done.
      if (rerr) co_return;
      if (from == server && is_binding_success(buf.data(), n, txid)) {
        (void)probes->answers.try_send(boost::system::error_code{}, index);
        co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> choose_stun_url(std::vector<std::string> urls,
                                                            std::chrono::milliseconds limit) {
  if (urls.empty()) co_return std::nullopt;
  if (urls.size() == 1) co_return urls.front();
  auto ex = co_await asio::this_coro::executor;
  auto probes = std::make_shared<Probes>(ex, urls.size());
  size_t started = 0;
  for (size_t i = 0; i < urls.size(); ++i) {
    auto target = stun_target(urls[i]);
    // A URL that does not parse is skipped, but the others keep their index in the full list.
    if (!target) continue;
    asio::co_spawn(probes->strand, probe(probes, i, std::move(*target), limit), asio::detached);
    ++started;
  }
  std::optional<size_t> first;
  // With no probe running, waiting would only use up the limit.
  if (started > 0) {
    asio::steady_timer deadline(ex);
    deadline.expires_after(limit);
    auto r = co_await (probes->answers.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0 && !std::get<0>(std::get<0>(r))) first = std::get<1>(std::get<0>(r));
  }
  probes->stop();
  co_return urls[first.value_or(0)];
}

}  // namespace vurn_webrtc::detail
