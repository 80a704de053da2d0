#include "vurn_webrtc/error.hpp"

#include <fmt/format.h>

namespace vurn_webrtc {

std::string WebrtcError::to_string() const {
  struct V {
    std::string operator()(const Webrtc& e) const { return fmt::format("webrtc: {}", e.text); }
    std::string operator()(const Signaling& e) const { return fmt::format("signaling: {}", e.text); }
    std::string operator()(const Encode& e) const { return fmt::format("encode: {}", e.text); }
    std::string operator()(const Timeout& e) const { return fmt::format("timeout waiting for {}", e.what); }
    std::string operator()(const PeerClosed&) const { return "peer closed"; }
    std::string operator()(const Rejected& e) const { return fmt::format("rejected: {}", e.reason); }
  };
  return std::visit(V{}, value);
}

}  // namespace vurn_webrtc
