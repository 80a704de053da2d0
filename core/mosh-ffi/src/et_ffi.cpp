// brolvane_et_*: a running Eternal Terminal session behind an opaque handle. Every call
// only queues or drains; the session's pump thread does the network work.
#include <new>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "brolvane_ffi/et.hpp"

struct BrolvaneEtSession {
  et_client::EtSession session;
};

namespace brolvane_ffi::et {

BrolvaneEtHandle into_handle(et_client::EtSession session) {
  return new BrolvaneEtSession{std::move(session)};
}

}  // namespace brolvane_ffi::et

extern "C" {

int32_t brolvane_et_write(BrolvaneEtHandle handle, const uint8_t* bytes, size_t len) noexcept {
  if (handle == nullptr || (bytes == nullptr && len > 0)) return 1;
  try {
    handle->session.write(len == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes, len));
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

uint8_t* brolvane_et_read(BrolvaneEtHandle handle, size_t* out_len) noexcept {
  if (handle == nullptr || out_len == nullptr) return nullptr;
  uint8_t* p = nullptr;
  size_t n = 0;
  handle->session.drain_output_with([&](std::span<const uint8_t> bytes) {
    p = brolvane_ffi::dup_bytes(bytes);
    n = p == nullptr ? 0 : bytes.size();
  });
  *out_len = n;
  return p;
}

int32_t brolvane_et_resize(BrolvaneEtHandle handle, uint16_t cols, uint16_t rows, uint16_t pixel_width,
                           uint16_t pixel_height) noexcept {
  if (handle == nullptr) return 1;
  try {
    handle->session.resize(cols, rows, pixel_width, pixel_height);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

bool brolvane_et_is_closed(BrolvaneEtHandle handle) noexcept { return handle == nullptr || handle->session.is_closed(); }

void brolvane_et_close(BrolvaneEtHandle handle) noexcept {
  // Destroying the session closes it; its pump thread holds what it still needs.
  delete handle;
}

}  // extern "C"
