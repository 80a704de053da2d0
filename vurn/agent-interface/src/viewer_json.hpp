#pragma once
// The JSON text of one viewer session event: one object on one line, no white space.
#include <string>

#include "vurn_client/session.hpp"

namespace vurn_agent_ffi::viewer {

std::string event_json(const vurn_client::SessionEvent& event);

}  // namespace vurn_agent_ffi::viewer
