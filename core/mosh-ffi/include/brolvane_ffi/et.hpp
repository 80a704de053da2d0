#pragma once
// The Eternal Terminal handle of the C interface, for the functions that make one.
#include "brolvane.h"
#include "et_client/session.hpp"

namespace brolvane_ffi::et {

// Wraps an opened session in a new handle (released by brolvane_et_close).
BrolvaneEtHandle into_handle(et_client::EtSession session);

}  // namespace brolvane_ffi::et
