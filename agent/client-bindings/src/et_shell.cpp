/*
 * Puts one mutex around a C terminal session handle, so that writing, reading, resizing and
 * closing exclude each other. Closing is one-way: the first close sets closed_ and gives the
 * handle to the C close function, and from then on no method touches the handle. The destructor
 * closes too, so an explicit close is optional.
 */
#include "brolvane_bootstrap/et_shell.hpp"

#include <algorithm>

namespace brolvane_bootstrap {
namespace {
// Pulls a size to the nearest limit where a bare cast would wrap: -5 becomes 0, and 70000 becomes
// 65535, not 4464.
uint16_t clamp_u16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }
}  // namespace

EtShell::EtShell(BrolvaneEtHandle session, std::optional<std::string> hostKeyFingerprint)
    : session_(session), hostKeyFingerprint_(std::move(hostKeyFingerprint)) {}

EtShell::~EtShell() { close(); }

void EtShell::write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard guard(lock_);
  if (closed_) return;
  brolvane_et_write(session_, data.data(), data.size());
}

// nullopt means either a closed shell or no bytes this time; isClosed tells the two apart.
std::optional<std::vector<uint8_t>> EtShell::read() {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  size_t len = 0;
  uint8_t* p = brolvane_et_read(session_, &len);
  if (p == nullptr || len == 0) return std::nullopt;
  std::vector<uint8_t> out(p, p + len);
  brolvane_bytes_free(p, len);
  return out;
}

void EtShell::resize(int64_t cols, int64_t rows, int64_t pixWidth, int64_t pixHeight) {
  std::lock_guard guard(lock_);
  if (closed_) return;
  brolvane_et_resize(session_, clamp_u16(cols), clamp_u16(rows), clamp_u16(pixWidth), clamp_u16(pixHeight));
}

bool EtShell::isClosed() {
  std::lock_guard guard(lock_);
  // The short circuit keeps a handle that close has given up out of the C call.
  return closed_ || brolvane_et_is_closed(session_);
}

void EtShell::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  brolvane_et_close(session_);
}

}  // namespace brolvane_bootstrap
