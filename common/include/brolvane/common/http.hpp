#pragma once
// The one HTTP/1.1 client of the project (libcurl behind it): a blocking call with a
// deadline, a cap on the reply body and cancellation from another thread.
//
// - Certificate and host-name checks are always on. Tests trust their own CA through
//   set_trusted_ca_file(); nothing switches the checks off.
// - Redirects are never followed: a 3xx comes back as it is.
// - A bearer token goes only to https, or to http on a loopback host.
// - Proxy variables (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY) are honoured.
// - Only http and https are spoken.
//
// Asynchronous code runs a call off its own threads with http_async.hpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brolvane/common/net.hpp"

namespace brolvane::common::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra header lines, name and value ("Content-Type", "application/json").
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer <token>" (see the rule above).
  std::optional<std::string> bearer;
  // The request body; sent whenever it is not empty, and for POST, PUT and PATCH always.
  std::string body;
  // The whole call, from name resolution to the last byte of the reply.
  std::chrono::milliseconds timeout{30'000};
  // The most reply body bytes taken; a longer body ends the call with TooLarge.
  size_t max_body = 1u << 20;
};

struct Response {
  long status = 0;
  // The standard reason phrase of the status, or "<unknown status code>".
  std::string reason;
  // Header lines of the final reply, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    InvalidUrl,     // not an http(s) address that can be parsed
    InsecureToken,  // a bearer token for plain http to a host that is not loopback
    Resolve,        // the host name (or proxy) could not be resolved
    Connect,        // no TCP connection
    Tls,            // TLS set-up or certificate check failed
    Timeout,        // the deadline passed
    TooLarge,       // the reply body was longer than allowed
    Cancelled,      // cancel() was called
    Transport,      // anything else on the way
  };
  Kind kind = Kind::Transport;
  // A display text: never the request's token or body.
  std::string message;

  // True when the request surely never reached the server (it may be sent again
  // without being counted twice).
  bool never_sent() const noexcept;
  std::string display() const { return message; }
};

// Cancels the calls it is given to from any thread. One token may serve several calls
// one after another; once cancelled it stays cancelled.
class CancelToken {
 public:
  CancelToken();
  void cancel() noexcept;
  bool cancelled() const noexcept;

  struct State;
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Runs one request to its end. Blocks the calling thread up to the request's timeout.
std::expected<Response, Error> perform(const Request& request, const CancelToken* cancel = nullptr);

// The standard reason phrase of a status code, or "<unknown status code>"; the status
// as a number, a space and its reason phrase ("404 Not Found").
using brolvane::common::reason_phrase;
using brolvane::common::status_text;

// True for 127.0.0.0/8, ::1 and "localhost" (no name resolution); brackets allowed.
using brolvane::common::is_loopback_host;

// Trusts exactly the certificates of this PEM file (in place of the system store) for
// every later call of the process; an empty path goes back to the system store.
void set_trusted_ca_file(std::string path);

}  // namespace brolvane::common::http
