#pragma once
// Short debug forms of messages for error texts ("unexpected relay reply: Registered").
#include <string>

#include "vurn_proto/messages.hpp"

namespace vurn_net::detail {
std::string debug_form(const vurn_proto::RelayMsg& m);
std::string debug_form(const vurn_proto::AgentMsg& m);
}  // namespace vurn_net::detail
