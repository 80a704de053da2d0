/*
 * Opens WebSocket client connections over plain TCP or TLS and hides both behind one interface.
 * WsClient::connect checks the URL, the header value and the loopback rule before it touches the
 * network, then resolves, connects, runs the TLS handshake for wss, and upgrades to WebSocket. The
 * resulting Client shares one strand between its stream and its callers, so operations need no
 * lock as long as they run there. Failures come back as values tagged with the stage that failed.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>

#include "brolvane/common/net.hpp"

namespace vurn_webrtc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Read once per connection, in handshake(), so a change does not affect connections that are
// already open.
std::atomic<int64_t> g_idle_ms{60000};

struct ParsedUrl {
  bool tls = false;
  std::string host, port, target;
};

std::expected<ParsedUrl, std::string> parse_url(const std::string& url) {
  ParsedUrl p;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    p.tls = true;
    rest = url.substr(6);
  } else {
    return std::unexpected(std::string("URL scheme is not ws or wss"));
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target[0] == '?') p.target = "/" + p.target;
  if (authority.empty()) return std::unexpected(std::string("URL has no host"));
  // User info before the last '@' is dropped. If nothing follows it, the authority is now empty,
  // authority[0] reads the string's terminating zero, and the empty-host check below rejects the
  // URL.
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.rfind('@') + 1);
  // The brackets are removed because the resolver wants the bare address: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::unexpected(std::string("invalid IPv6 host"));
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::unexpected(std::string("URL has no host"));
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  for (char c : p.port)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid port"));
  // The target is placed in the HTTP request line, where a space or line break would end it early.
  // The cast keeps bytes from 0x80 up from comparing as negative, so they pass.
  for (char c : p.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected(std::string("invalid URL character"));
  return p;
}

// Ws is a WebSocket stream over either TCP or TLS. The members are public because connect() drives
// the handshakes on ws_ and fills in self_.
template <class Ws>
class Client final : public WsClient {
 public:
  template <class... A>
  explicit Client(asio::strand<asio::any_io_executor> s, A&&... a) : strand_(s), ws_(std::forward<A>(a)...) {}

  asio::any_io_executor strand() override { return strand_; }

  // Reads one whole message. buf_ is a member, so a second read must not start before the first
  // has finished.
  asio::awaitable<WsIncoming> read() override {
    beast::error_code ec;
    // async_read appends to the buffer, so without this the previous message would be delivered
    // again in front of the new one.
    buf_.clear();
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    WsIncoming in;
    if (ec) {
      // error::closed means that the closing handshake took place; a reset, a timeout or an
      // oversized message is reported as Error.
      in.kind = ec == websocket::error::closed ? WsIncoming::Kind::Closed : WsIncoming::Kind::Error;
      co_return in;
    }
    in.kind = ws_.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
    auto d = buf_.cdata();
    auto* p = static_cast<const uint8_t*>(d.data());
    in.data.assign(p, p + d.size());
    co_return in;
  }

  // The buffer refers to the caller's bytes without copying them, so data must stay valid until
  // the await ends. The text or binary mode is stream state, so writes must not overlap.
  asio::awaitable<bool> write(bool binary, const uint8_t* data, size_t n) override {
    beast::error_code ec;
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    beast::error_code ec;
    co_await ws_.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  }

  void abort() override {
    // Posting keeps the socket close from racing with operations on the strand. The locked pointer
    // keeps this object alive until the handler has run, even if the caller drops its reference
    // straight away.
    asio::post(strand_, [this, keep = self_.lock()] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  Ws ws_;
  beast::flat_buffer buf_;
  // Weak, since a shared pointer to itself would keep the object alive forever.
  std::weak_ptr<WsClient> self_;
};

// Upgrades a connected stream; returns nullopt on success and the error text otherwise.
template <class Ws>
asio::awaitable<std::optional<std::string>> handshake(Ws& ws, const ParsedUrl& u, const std::string& auth) {
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.set(beast::http::field::authorization, auth);
  }));
  beast::error_code ec;
  // Puts back the brackets that parse_url removed, so that "::1" with port 8080 is sent as
  // "[::1]:8080".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  co_await ws.async_handshake(host + ":" + u.port, u.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  // The WebSocket layer has its own timer, and the TCP stream's timer must not run alongside it.
  beast::get_lowest_layer(ws).expires_never();
  // Sets no handshake limit, the idle limit, and no keep-alive pings. With pings off, silence from
  // the peer runs into the idle limit and fails the pending read.
  websocket::stream_base::timeout opt{websocket::stream_base::none(), std::chrono::milliseconds(g_idle_ms.load()), false};
  ws.set_option(opt);
  // 64 << 20 is 67,108,864 bytes; a larger message fails the read.
  ws.read_message_max(64u << 20);
  co_return std::nullopt;
}

}  // namespace

std::chrono::milliseconds ws_idle_timeout() { return std::chrono::milliseconds(g_idle_ms.load()); }
void set_ws_idle_timeout(std::chrono::milliseconds t) { g_idle_ms = t.count(); }

// Line breaks fall in the rejected range, so a value cannot start another header line. Bytes from
// 0x80 up are accepted.
bool valid_header_value(std::string_view v) noexcept {
  for (unsigned char c : v)
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  return true;
}

asio::awaitable<std::expected<std::shared_ptr<WsClient>, WsConnectError>> WsClient::connect(std::string url,
                                                                                             std::string authorization) {
  using Err = WsConnectError;
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(Err{Err::Stage::Request, parsed.error()});
  if (!valid_header_value(authorization))
    co_return std::unexpected(Err{Err::Stage::AuthHeader, "failed to parse header value"});
  // Every connection carries a bearer token: in the clear only to this machine.
  if (!parsed->tls && !brolvane::common::is_loopback_host(parsed->host))
    co_return std::unexpected(Err{Err::Stage::Connect, "a bearer token is sent only over wss (or ws to this machine)"});
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  beast::error_code ec;
  auto results =
      co_await resolver.async_resolve(parsed->host, parsed->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Err{Err::Stage::Connect, ec.message()});

  if (!parsed->tls) {
    using Ws = websocket::stream<beast::tcp_stream>;
    // The first strand is kept for callers, the second becomes the stream's executor, so
    // completions run on the same strand.
    auto c = std::make_shared<Client<Ws>>(strand, strand);
    c->self_ = c;
    co_await beast::get_lowest_layer(c->ws_).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Err{Err::Stage::Connect, ec.message()});
    beast::get_lowest_layer(c->ws_).socket().set_option(tcp::no_delay(true), ec);
    if (auto e = co_await handshake(c->ws_, *parsed, authorization)) co_return std::unexpected(Err{Err::Stage::Connect, *e});
    co_return std::shared_ptr<WsClient>(c);
  }
  // Built on the first wss connection, then shared and never freed, so its lifetime does not
  // depend on destruction order at exit.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  using Ws = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
  auto c = std::make_shared<Client<Ws>>(strand, strand, *ctx);
  c->self_ = c;
  co_await beast::get_lowest_layer(c->ws_).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Err{Err::Stage::Connect, ec.message()});
  beast::get_lowest_layer(c->ws_).socket().set_option(tcp::no_delay(true), ec);
  auto& tls = c->ws_.next_layer();
  // The server name and the certificate name check must both be in place before the TLS handshake,
  // which uses them.
  SSL_set_tlsext_host_name(tls.native_handle(), parsed->host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Err{Err::Stage::Connect, ec.message()});
  // The token travels in the upgrade request, so this must follow the verified TLS handshake.
  if (auto e = co_await handshake(c->ws_, *parsed, authorization)) co_return std::unexpected(Err{Err::Stage::Connect, *e});
  co_return std::shared_ptr<WsClient>(c);
}

}  // namespace vurn_webrtc::detail
