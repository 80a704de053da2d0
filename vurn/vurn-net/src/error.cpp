/*
 * Renders a NetError as one line, a lower-case kind followed by its detail, by visiting the
 * variant it holds. An alternative without an overload in the visitor does not compile.
 */
#include "vurn_net/error.hpp"

#include <fmt/format.h>

namespace vurn_net {

std::string NetError::to_string() const {
  struct V {
    std::string operator()(const Io& e) const { return fmt::format("io: {}", e.ec.message()); }
    std::string operator()(const Tls& e) const { return fmt::format("tls: {}", e.text); }
    std::string operator()(const Quic& e) const { return fmt::format("quic: {}", e.text); }
    std::string operator()(const Protocol& e) const { return fmt::format("protocol: {}", e.error.to_string()); }
    std::string operator()(const Handshake& e) const { return fmt::format("handshake: {}", e.text); }
    // Code 3 with reason busy gives "rejected (3): busy".
    std::string operator()(const Rejected& e) const { return fmt::format("rejected ({}): {}", e.code, e.reason); }
    std::string operator()(const PeerClosed&) const { return "peer closed"; }
  };
  return std::visit(V{}, value);
}

}  // namespace vurn_net
