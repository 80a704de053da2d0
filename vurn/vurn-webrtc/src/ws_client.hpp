#pragma once
// A WebSocket client connection (TCP, or TLS for wss://) whose reads and writes run on a
// strand of the caller's executor: one reader task and one writer task at a time.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vurn_webrtc::detail {

struct WsIncoming {
  enum class Kind { Text, Binary, Closed, Error } kind = Kind::Error;
  std::vector<uint8_t> data;
};

// Why a connection could not be opened: the URL or header (request), or the network.
struct WsConnectError {
  enum class Stage { Request, AuthHeader, Connect } stage;
  std::string text;
};

// Silence after which a reader gives up (60 s; tests shorten it).
std::chrono::milliseconds ws_idle_timeout();
void set_ws_idle_timeout(std::chrono::milliseconds t);

class WsClient {
 public:
  virtual ~WsClient() = default;

  static boost::asio::awaitable<std::expected<std::shared_ptr<WsClient>, WsConnectError>> connect(
      std::string url, std::string authorization);

  // The strand every operation below must run on.
  virtual boost::asio::any_io_executor strand() = 0;
  // The next text or binary message; pings are answered and pongs skipped on the way.
  // A close, an error, the end of the stream or the idle timeout end the stream.
  virtual boost::asio::awaitable<WsIncoming> read() = 0;
  virtual boost::asio::awaitable<bool> write(bool binary, const uint8_t* data, size_t n) = 0;
  // Sends a close frame without status code.
  virtual boost::asio::awaitable<void> close() = 0;
  // Drops the connection at once (posted to the strand).
  virtual void abort() = 0;
};

// True when a header value holds no control bytes other than tab.
bool valid_header_value(std::string_view v) noexcept;

}  // namespace vurn_webrtc::detail
