/*
 * Turns the cloud API's answers about share and link codes into a ServerManagedInvite, then works
 * out which relay address and token that invite may be opened with. The two readers take a status
 * and raw body and do no I/O; a failure comes back as an InviteFailure, either a rejection with a
 * code or a plain runtime message. relay_for_invite works on the finished invite and compares URL
 * origins before it hands out the account token.
 */
#include "vurn_client/invite.hpp"

#include <cctype>

#include "brolvane/common/encoding.hpp"
#include "brolvane/common/json_text.hpp"
#include "brolvane/common/net.hpp"

namespace vurn_client::webrtc_session {

namespace {

using brolvane::common::string_member;

// A failure that is not a refusal: rejected is false, so the code 0 carries no meaning and
// from_failure drops it.
std::unexpected<InviteFailure> runtime(std::string message) {
  return std::unexpected(InviteFailure{false, 0, std::move(message)});
}

// The optional members, taken when they are strings.
void take_optional(const nlohmann::json& body, ServerManagedInvite& invite) {
  invite.relay_base = string_member(body, "relay_base");
  invite.relay_auth_token = string_member(body, "relay_auth_token");
  invite.transport = string_member(body, "transport");
}

}  // namespace

// Refusals get a code from the status and the wording: 410 gives 9 if the message contains
// "revoked" and 8 otherwise, 403 gives 13 for "booking" and 11 otherwise, and 409 gives 12 for
// "redemption limit". Other statuses outside 200 to 299, including a 409 with different wording,
// become runtime failures.
std::expected<ServerManagedInvite, InviteFailure> read_redeem_reply(long status, std::string_view raw) {
  const std::string body = brolvane::common::to_valid_utf8(raw);
  if (status < 200 || status > 299) {
    std::string message = "share redeem: HTTP " + brolvane::common::status_text(status);
    // The server's own error text replaces the generic message before the searches below, so its
    // wording decides the code. The searches are case-sensitive.
    if (auto json = brolvane::common::parse_json(body))
      if (auto error = string_member(*json, "error")) message = *error;
    const bool contains_revoked = message.find("revoked") != std::string::npos;
    if (status == 410) return std::unexpected(InviteFailure{true, uint16_t(contains_revoked ? 9 : 8), message});
    if (status == 403)
      return std::unexpected(
          InviteFailure{true, uint16_t(message.find("booking") != std::string::npos ? 13 : 11), message});
    if (status == 409 && message.find("redemption limit") != std::string::npos)
      return std::unexpected(InviteFailure{true, 12, message});
    return runtime(std::move(message));
  }
  auto json = brolvane::common::parse_json(body);
  if (!json) return runtime("share redeem json: " + json.error());
  ServerManagedInvite invite;
  auto room = string_member(*json, "room");
  if (!room || room->empty()) return runtime("share redeem missing room");
  auto token = string_member(*json, "token");
  if (!token || token->empty()) return runtime("share redeem missing ticket");
  invite.room = std::move(*room);
  invite.token = std::move(*token);
  take_optional(*json, invite);
  return invite;
}

// Unlike the share reader, this one ignores the body of a failed reply and reports the status
// alone.
std::expected<ServerManagedInvite, InviteFailure> read_link_reply(long status, std::string_view raw) {
  if (status < 200 || status > 299) return runtime("vurn link resolve: HTTP " + brolvane::common::status_text(status));
  auto json = brolvane::common::parse_json(brolvane::common::to_valid_utf8(raw));
  if (!json) return runtime("vurn link json: " + json.error());
  ServerManagedInvite invite;
  auto room = string_member(*json, "room");
  if (!room || room->empty()) return runtime("vurn link missing room");
  invite.room = std::move(*room);
  // A link may come without a token. The empty string tells open_in_room and open_invite to use
  // the caller's connection key instead.
  invite.token = string_member(*json, "token").value_or("");
  take_optional(*json, invite);
  return invite;
}

namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  for (char c : url.substr(0, sep)) o.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = url.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info goes first, since it may hold a colon that the port search below would otherwise
  // take for the port separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 literal contains colons, so its port is looked for after the closing bracket:
  // [::1]:8443 gives host [::1] and port 8443.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) o.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.port = std::string(port);
  // Filling in the default port makes an https URL without a port equal to the same one with :443.
  // Other schemes keep an empty port.
  if (o.port.empty()) {
    if (o.scheme == "https" || o.scheme == "wss") o.port = "443";
    else if (o.scheme == "http" || o.scheme == "ws") o.port = "80";
  }
  return o;
}

}  // namespace

// Two URLs that cannot be parsed do not match, even if their text is identical.
bool same_origin(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

std::expected<RelayChoice, std::string> relay_for_invite(const ServerManagedInvite& invite,
                                                          const std::optional<std::string>& cloud_api_base,
                                                          const std::optional<std::string>& auth_token) {
  RelayChoice choice;
  if (invite.relay_base) choice.base = *invite.relay_base;
  else if (cloud_api_base) choice.base = *cloud_api_base;
  else return std::unexpected(std::string("vurn relay link missing relay base"));
  if (invite.relay_auth_token) {
    choice.token = *invite.relay_auth_token;
    return choice;
  }
  // The account token is for the cloud API alone.
  const bool own_origin = !invite.relay_base || (cloud_api_base && same_origin(*invite.relay_base, *cloud_api_base));
  // With a cloud base on port 443, a relay base on the same host but port 8443 is another origin,
  // so the account token is withheld and the call fails.
  if (!auth_token || !own_origin) return std::unexpected(std::string("vurn relay link missing relay ticket"));
  choice.token = *auth_token;
  return choice;
}

}  // namespace vurn_client::webrtc_session
