#pragma once
// The ICE servers of one connection, from the cloud API: POST base + "/v1/vurn/ice-config"
// with the account's bearer token and no body; when that answers 404 or 405, POST
// base + "/v1/vurn/turn-credentials" the same way.
#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vurn_webrtc/ice_config.hpp"

namespace vurn_webrtc {

// Each request may take `per_request` and its reply at most 1 MiB; cancelling the wait
// cancels the request under way. Failures: "ice-config: {}" (not sent or no reply),
// "ice-config: HTTP {}" (status and reason phrase), "ice-config body: {}" (not JSON), and
// the same three beginning "turn-credentials". A JSON reply without usable servers gives
// an empty list.
boost::asio::awaitable<std::expected<IceConfig, std::string>> fetch_ice_config(std::string base, std::string token,
                                                                               std::chrono::milliseconds per_request);

}  // namespace vurn_webrtc
