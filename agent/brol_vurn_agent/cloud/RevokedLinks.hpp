#pragma once
// The cloud's list of revoked share links of one room: GET
// base + "/v1/vurn/agent/revoked-links?room=ROOM" with the account's bearer token, and
// the room a host is polled for.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brolvane/common/http.hpp"

namespace revoked_links {

// The room of a host's share links: the room of its cloudflare pairing (else of its
// websocket pairing) when that pairing has one; otherwise the certificate fingerprint of
// its direct pairing; none when neither gives one.
std::optional<std::string> revocationRoom(const std::string& pairing, const std::optional<std::string>& cloudflarePairing,
                                          const std::optional<std::string>& websocketPairing);

// The request's address: `base` as given, the path, and the room as one query value;
// none when that is not a valid address.
std::optional<std::string> requestURL(std::string_view base, std::string_view room);

// The ids of "revoked_link_ids" in a JSON object: each element that is an integer of at
// least 0; every other element, and any other body, gives nothing.
std::vector<uint64_t> parseReply(std::string_view body);

// Sends the request and reads the reply; a status other than 200 is an error. Blocks up
// to `timeout`.
std::expected<std::vector<uint64_t>, std::string> fetch(const std::string& base, const std::string& token,
                                                       const std::string& room, std::chrono::milliseconds timeout,
                                                       const brolvane::common::http::CancelToken* cancel = nullptr);

}  // namespace revoked_links
