/*
 * Performs one blocking HTTP request on libcurl's multi interface, which, unlike a plain easy
 * call, can be woken from another thread. perform() checks the URL and the token rule before any
 * connection, sets up the transfer, then loops between driving it and waiting. Sink collects the
 * reply in libcurl's callbacks and enforces the size caps. A CancelToken shares its State with the
 * running call: cancel() sets a flag and wakes the loop, which reads the flag at the top of each
 * round. The trusted CA path is process-wide and copied under its mutex for each call.
 */
#include "brolvane/common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "brolvane/common/log.hpp"

namespace brolvane::common::http {

// Shared by the copies of a token and by perform(). The mutex guards `active`, so that cancel()
// cannot wake a multi handle while it is being destroyed. There is one slot, which is why calls
// sharing a token must follow one another.
struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* active = nullptr;  // the call under way, woken by cancel()
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() noexcept {
  // The flag is set before the wake-up, so the woken loop finds it. If no call is registered yet,
  // the flag alone is enough, as perform() reads it before each round.
  state_->cancelled.store(true);
  std::lock_guard lock(state_->mutex);
  if (state_->active) curl_multi_wakeup(state_->active);
}

bool CancelToken::cancelled() const noexcept { return state_->cancelled.load(); }

namespace {

std::once_flag g_init;
std::mutex g_ca_mutex;
std::string g_ca_file;

// Returns a copy, so a later set_trusted_ca_file() cannot change the string under a running call.
std::string ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_file;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Reply state filled by libcurl's callbacks.
struct Sink {
  Response response;
  size_t max_body = 0;
  size_t header_bytes = 0;
  bool too_large = false;

  // Returning fewer bytes than were offered makes libcurl end the transfer with a write error;
  // too_large lets perform() tell this from other failures. A body of exactly max_body bytes is
  // still accepted.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (self->response.body.size() + len > self->max_body) {
      self->too_large = true;
      return 0;  // ends the transfer
    }
    self->response.body.append(data, len);
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Sink*>(user);
    const size_t len = size * n;
    // Header lines count against the cap too, so that an endless header ends as well.
    self->header_bytes += len;
    // The allowance is 64 KiB on top of the body cap: with the default max_body of 1048576 that is
    // 1114112 bytes. The count is not reset by an interim reply, so a run of those ends too.
    if (self->header_bytes > self->max_body + 64 * 1024) {
      self->too_large = true;
      return 0;
    }
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new reply begins (after an interim 1xx): only the last one counts.
      self->response.headers.clear();
      return len;
    }
    auto colon = line.find(':');
    // The blank line that closes the headers has no colon and is passed over. Its length must
    // still be returned, or libcurl would abort.
    if (colon == std::string_view::npos) return len;
    self->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
    return len;
  }
};

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Uses libcurl's own URL parser, so the checks in perform() see the host as libcurl would. The
// scheme is lower-cased for comparison.
std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{scheme, host};
      std::transform(out->scheme.begin(), out->scheme.end(), out->scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // The strings belong to libcurl's allocator and were copied into `out`. Freeing a null pointer
    // is harmless, which covers a failed curl_url_get().
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

Error::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return Error::Kind::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::Kind::Cancelled;
    // The write error caused by Sink's caps would land here too, so perform() checks too_large
    // first.
    default:
      return Error::Kind::Transport;
  }
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Timeout, TooLarge, Cancelled and Transport can strike after the server has received the request,
// so they answer false.
bool Error::never_sent() const noexcept {
  switch (kind) {
    case Kind::InvalidUrl:
    case Kind::InsecureToken:
    case Kind::Resolve:
    case Kind::Connect:
    case Kind::Tls:
      return true;
    default:
      return false;
  }
}


void set_trusted_ca_file(std::string path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_file = std::move(path);
}

std::expected<Response, Error> perform(const Request& request, const CancelToken* cancel) {
  // Several threads may arrive here at once; call_once lets one of them initialise libcurl while
  // the others wait.
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto fail = [](Error::Kind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
  };
  if (cancel && cancel->cancelled()) return fail(Error::Kind::Cancelled, "request cancelled");

  auto parts = parse_url(request.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    return fail(Error::Kind::InvalidUrl, "invalid URL");
  // Tested before a handle exists, so a refused token does not leave the process.
  if (request.bearer && parts->scheme != "https" && !is_loopback_host(parts->host))
    return fail(Error::Kind::InsecureToken, "a bearer token is sent only over https (or http to this machine)");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::Kind::Transport, "cannot create an HTTP request");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max_body = request.max_body;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ca_file();
  if (!ca.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    // Clears libcurl's built-in certificate directory, which would otherwise be trusted alongside
    // the given file.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // To libcurl a timeout of 0 means no limit, so zero and negative values become 1 ms.
  const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Sink::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);

  const bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
    // request.body must stay unchanged until the call returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS turns the request into a POST; the other methods with a body replace just the
    // method name.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    // On failure curl_slist_append() returns null and leaves the list as it was, so the old head
    // is kept and can still be freed.
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [name, value] : request.headers) add(name + ": " + value);
  if (request.bearer) add("Authorization: Bearer " + *request.bearer);
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for the
  // answer before a larger body.
  add("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  // Declared after the easy handle and the header list, so it is destroyed before them.
  struct Multi {
    CURLM* m = curl_multi_init();
    ~Multi() {
      if (m) curl_multi_cleanup(m);
    }
  } multi;
  if (!multi.m) return fail(Error::Kind::Transport, "cannot create an HTTP request");
  curl_multi_add_handle(multi.m, e);

  auto state = cancel ? cancel->state() : nullptr;
  if (state) {
    std::lock_guard lock(state->mutex);
    state->active = multi.m;
  }
  // Declared after `multi`, so it clears `active` on every way out before the multi handle is
  // destroyed.
  struct Unregister {
    CancelToken::State* s;
    ~Unregister() {
      if (s) {
        std::lock_guard lock(s->mutex);
        s->active = nullptr;
      }
    }
  } unregister{state.get()};

  bool cancelled = false;
  std::optional<CURLcode> result;
  for (;;) {
    // Checked before each round, so a cancel() that came before registration is noticed without a
    // wake-up.
    if (state && state->cancelled.load()) {
      cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.m, e);
      return fail(Error::Kind::Transport, curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    if (result || running == 0) break;
    // Sleeps until there is socket activity, a libcurl timer, a wake-up from cancel() or one
    // second has passed. A wake-up sent just before the poll is not lost: it makes the poll return
    // at once.
    mc = curl_multi_poll(multi.m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.m, e);
      return fail(Error::Kind::Transport, curl_multi_strerror(mc));
    }
  }
  curl_multi_remove_handle(multi.m, e);
  if (cancelled) return fail(Error::Kind::Cancelled, "request cancelled");
  if (!result) return fail(Error::Kind::Transport, "the request ended without a result");
  // Must come before the general error check, which would report the aborted transfer as
  // Transport.
  if (sink.too_large) return fail(Error::Kind::TooLarge, "reply too large");
  if (*result != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result));
    return fail(kind_of(*result), std::move(text));
  }
  // A 4xx or 5xx status is still a Response; errors are kept for calls that gave no complete
  // reply.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  sink.response.status = status;
  sink.response.reason = std::string(reason_phrase(status));
  return std::move(sink.response);
}

}  // namespace brolvane::common::http
