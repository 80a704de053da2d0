#pragma once
// The ICE agent of the WebRTC stack takes one STUN server. When the ICE configuration
// names several, each gets a STUN binding request, and the agent gets the first that
// answers: a server that is down or unreachable no longer leaves the peer connection
// without server-reflexive candidates while another would have served.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vurn_webrtc::detail {

// Host and port of a "stun:host[:port][?...]" URL (also "stun://..."; IPv6 hosts in
// brackets; port 3478 when none is given); none when it is not a STUN URL or malformed.
struct StunTarget {
  std::string host;
  std::string port;
};
std::optional<StunTarget> stun_target(std::string_view url);

// Of `urls` (STUN URLs in the configuration's order): the one whose server answered a
// binding request first, asking each up to three times within `limit`; the first URL when
// none answers in time (or when there is only one, without asking). None for no URL.
boost::asio::awaitable<std::optional<std::string>> choose_stun_url(std::vector<std::string> urls,
                                                                   std::chrono::milliseconds limit);

}  // namespace vurn_webrtc::detail
