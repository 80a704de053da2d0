#pragma once
// What the viewer session functions decide on their own: the error code of a failure
// and the text of an event.
#include <cstdint>
#include <string>

#include "vurn_client/session.hpp"

namespace brolvane_ffi::vurn {

// 1 -> 6, 2 and 3 -> 5, 4 -> 7, 5 and 6 -> 8, 7 -> 5, 8 ... 13 -> 9 ... 14, others 5.
int32_t rejection_error_code(uint16_t rejection);
// Pairing 2, timeout 4, a rejection by its code, network and runtime 3.
int32_t error_code(const vurn_client::SessionError& e);
// One line of JSON without white space.
std::string event_json(const vurn_client::SessionEvent& event);

}  // namespace brolvane_ffi::vurn
