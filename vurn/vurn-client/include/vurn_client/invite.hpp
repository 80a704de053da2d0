#pragma once
// What the cloud answers when a share link is redeemed or a cloud link resolved: the
// room where the host waits, the session ticket and optional relay settings. The readers
// here are pure (no network) and take outside input; the calls that fetch the answers
// are in links.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vurn_client::webrtc_session {

struct ServerManagedInvite {
  std::string room;   // never empty
  std::string token;  // never empty after redemption; may be empty after resolution
  std::optional<std::string> relay_base;        // present when the answer had a string there
  std::optional<std::string> relay_auth_token;  // likewise
  std::optional<std::string> transport;         // likewise ("websocket" picks the stream relay)
  bool operator==(const ServerManagedInvite&) const = default;
};

// Why an answer gives no invite: a refusal with a code (share redemption only) or any
// other failure, with its text.
struct InviteFailure {
  bool rejected = false;
  uint16_t code = 0;
  std::string message;
  bool operator==(const InviteFailure&) const = default;
};

// The answer to POST /v1/vurn/shares/<code>/redeem. Outside 200-299 the message is the
// JSON "error" string or "share redeem: HTTP <status>"; 410 refuses with 9 ("revoked" in
// the message) or 8, 403 with 13 ("booking") or 11, 409 with 12 ("redemption limit");
// other statuses fail with the message. A 2xx body must be JSON with a non-empty "room"
// and "token". Invalid UTF-8 in the body is replaced before reading.
std::expected<ServerManagedInvite, InviteFailure> read_redeem_reply(long status, std::string_view body);

// The answer to GET /v1/vurn/links/<code>: any status outside 200-299 fails with
// "vurn link resolve: HTTP <status>"; the body must be JSON with a non-empty "room";
// "token" is taken when it is a string.
std::expected<ServerManagedInvite, InviteFailure> read_link_reply(long status, std::string_view body);

// True when both addresses have the same scheme, host and port (the scheme's default
// port when none is written); false when either is not an absolute address.
bool same_origin(std::string_view a, std::string_view b);

// The stream relay that an invite with transport "websocket" names, and the bearer token
// for it: the invite's relay base, else the cloud API base; the invite's relay token,
// else the account token, but the account token only when the relay is the cloud API's
// own origin. Fails with "vurn relay link missing relay base" or "vurn relay link
// missing relay ticket".
struct RelayChoice {
  std::string base;
  std::string token;
};
std::expected<RelayChoice, std::string> relay_for_invite(const ServerManagedInvite& invite,
                                                          const std::optional<std::string>& cloud_api_base,
                                                          const std::optional<std::string>& auth_token);

}  // namespace vurn_client::webrtc_session
