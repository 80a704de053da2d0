// Redemption of share links and resolution of cloud links through the cloud API.
#include <algorithm>

#include "brolvane/common/http.hpp"
#include "runtime.hpp"
#include "vurn_client/links.hpp"

namespace vurn_client::webrtc_session {

namespace http = brolvane::common::http;

namespace {

// max(timeout_secs, 1) seconds, capped where milliseconds stop being meaningful.
std::chrono::milliseconds call_limit(uint64_t timeout_secs) {
  // 2,592,000 seconds. Clamping happens before the multiplication by 1000, so even the largest
  // uint64_t cannot overflow.
  constexpr uint64_t kMaxSecs = 30ull * 24 * 3600;
  return std::chrono::milliseconds(std::clamp<uint64_t>(timeout_secs, 1, kMaxSecs) * 1000);
}

// Removes trailing slashes, because the callers append paths that start with one.
std::string trimmed_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// A rejection keeps its code so that callers can tell a refusal from a technical failure; for the
// rest just the message survives.
SessionError from_failure(InviteFailure f) {
  if (f.rejected) return SessionError::Rejected{f.code, std::move(f.message)};
  return SessionError::Runtime{std::move(f.message)};
}

// The call's own failure: a passed deadline, a body over the cap, or anything else.
SessionError from_http(const http::Error& e, const char* prefix, const char* body_prefix) {
  // A timeout has its own error type and carries no text. The two prefixes tell a body over the
  // cap apart from other failures.
  if (e.kind == http::Error::Kind::Timeout) return SessionError::Timeout{};
  if (e.kind == http::Error::Kind::TooLarge) return SessionError::Runtime{std::string(body_prefix) + e.display()};
  return SessionError::Runtime{std::string(prefix) + e.display()};
}

// Runs the request and reads its answer with `read`.
template <class Read>
std::expected<ServerManagedInvite, SessionError> ask(const http::Request& req, const char* prefix,
                                                     const char* body_prefix, Read read) {
  // Taken before the request starts and held until it ends. cancel_opens_in_progress swaps in a
  // fresh object for later opens and cancels this one, and the shared pointer keeps the token
  // alive while perform blocks.
  const auto cancel = detail::current_open_cancel();
  auto reply = http::perform(req, &cancel->token);
  // Handled before from_http, which would report it as an ordinary runtime error.
  // cancel_opens_in_progress closes the signal before it cancels the token, so unfinished already
  // sees the cancelled state here.
  if (!reply && reply.error().kind == http::Error::Kind::Cancelled)
    return std::unexpected(detail::unfinished(*cancel));
  if (!reply) return std::unexpected(from_http(reply.error(), prefix, body_prefix));
  // The reader judges the HTTP status itself, so an error status in a reply is not treated as a
  // transport failure.
  auto invite = read(reply->status, reply->body);
  if (!invite) return std::unexpected(from_failure(std::move(invite.error())));
  return std::move(*invite);
}

}  // namespace

// Checks the code locally first, so a malformed link fails without a network call. The bearer is
// set even when auth_token is empty, whereas resolve_vurn_link leaves it unset in that case.
std::expected<ServerManagedInvite, SessionError> redeem_vurn_share(std::string_view link,
                                                                  std::string_view cloud_api_base,
                                                                  std::string_view auth_token, uint64_t timeout_secs) {
  auto code = extract_vurn_share_code(link);
  if (!code) return std::unexpected(SessionError::Runtime{"invalid share link"});
  http::Request req;
  req.method = "POST";
  req.url = trimmed_base(cloud_api_base) + "/v1/vurn/shares/" + *code + "/redeem";
  req.bearer = std::string(auth_token);
  req.timeout = call_limit(timeout_secs);
  return ask(req, "share redeem: ", "share redeem body: ", read_redeem_reply);
}

std::expected<ServerManagedInvite, SessionError> resolve_vurn_link(std::string_view link,
                                                                  std::string_view cloud_api_base,
                                                                  std::string_view auth_token, uint64_t timeout_secs) {
  auto code = extract_vurn_link_code(link);
  if (!code) return std::unexpected(SessionError::Runtime{"invalid vurn link"});
  http::Request req;
  // The method is left at the request's default, unlike the POST used for redeeming.
  req.url = trimmed_base(cloud_api_base) + "/v1/vurn/links/" + *code;
  if (!auth_token.empty()) req.bearer = std::string(auth_token);
  req.timeout = call_limit(timeout_secs);
  return ask(req, "vurn link resolve: ", "vurn link body: ", read_link_reply);
}

}  // namespace vurn_client::webrtc_session
