#pragma once
// ICE servers of one session, as the cloud API hands them out.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vurn_webrtc {

struct IceServer {
  std::vector<std::string> urls;  // STUN or TURN URLs as given ("stun:host:port", "turn:host:port?transport=udp")
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

// The W3C RTCIceServer form: absent username and credential become empty texts.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const RtcIceServer&) const = default;
};

struct IceConfig {
  std::vector<IceServer> servers;  // may be empty: host candidates only

  // Reads "ice_servers" (or, only when that is absent, "iceServers"); never fails:
  // malformed entries are skipped.
  static IceConfig from_json(const nlohmann::json& value);
  std::vector<RtcIceServer> to_rtc() const;

  bool operator==(const IceConfig&) const = default;
};

}  // namespace vurn_webrtc
