#pragma once
// Recognisers of the two cloud-issued link kinds: "tessikshare://" + share code (16 to
// 64 ASCII letters and digits) and "tessiklink://" + link code (6 to 32). Surrounding
// white space, a query or fragment, and slashes around the code are ignored. Pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vurn_client/invite.hpp"
#include "vurn_client/session.hpp"

namespace vurn_client::webrtc_session {

std::optional<std::string> extract_vurn_share_code(std::string_view text);
std::optional<std::string> extract_vurn_link_code(std::string_view text);

// The two cloud calls below block the calling thread (an ordinary thread, never one of
// an Asio runtime) for at most max(timeout_secs, 1) seconds, body included, and take
// replies of at most 1 MiB. The account token goes over plain http only to this machine.

// POST <base>/v1/vurn/shares/<code>/redeem with "Authorization: Bearer <auth_token>"
// (also when the token is empty). Failures: "invalid share link"; Timeout; "share
// redeem: <e>", "share redeem body: <e>" and the texts and codes of read_redeem_reply.
std::expected<ServerManagedInvite, SessionError> redeem_vurn_share(std::string_view link,
                                                                  std::string_view cloud_api_base,
                                                                  std::string_view auth_token, uint64_t timeout_secs);

// GET <base>/v1/vurn/links/<code>, with the bearer token only when it is not empty.
// Failures: "invalid vurn link"; Timeout; "vurn link resolve: <e>", "vurn link body: <e>"
// and the texts of read_link_reply.
std::expected<ServerManagedInvite, SessionError> resolve_vurn_link(std::string_view link,
                                                                  std::string_view cloud_api_base,
                                                                  std::string_view auth_token, uint64_t timeout_secs);

}  // namespace vurn_client::webrtc_session
