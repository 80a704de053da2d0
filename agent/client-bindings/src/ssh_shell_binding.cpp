/*
 * Wraps an interactive SSH shell held by the C library. Opening runs in the background and yields
 * a shared SshShell that owns the session; afterwards write, read, resize and close act on it
 * directly in the caller's thread. A single mutex covers the closed flag and the C calls
 * themselves, so calls from several threads run one after another and none can reach a session
 * that has been closed.
 */
#include "brolvane_bootstrap/ssh_shell.hpp"

#include "binding_util.hpp"
#include "brolvane.h"

namespace brolvane_bootstrap {

std::future<std::expected<std::shared_ptr<SshShell>, SshBootstrapError>> SshShell::open(SshConnectionTarget target,
                                                                                        std::string term, int64_t cols,
                                                                                        int64_t rows,
                                                                                        int64_t timeoutSeconds) {
  return detail::run_detached<std::expected<std::shared_ptr<SshShell>, SshBootstrapError>>(
      [target = std::move(target), term = std::move(term), cols, rows, timeoutSeconds] {
        return runOpen(target, term, cols, rows, timeoutSeconds);
      });
}

std::expected<std::shared_ptr<SshShell>, SshBootstrapError> SshShell::runOpen(const SshConnectionTarget& target,
                                                                             const std::string& term, int64_t cols,
                                                                             int64_t rows, int64_t timeoutSeconds) {
  // Values the C interface cannot carry are refused before the call.
  if (!detail::fits_port(target.port)) return std::unexpected(ssh_bootstrap_error::unknown{1, "port out of range"});
  // Refused instead of narrowed, since a cast would turn a width of -1 into 4294967295.
  if (!detail::fits_u32(cols) || !detail::fits_u32(rows) || !detail::fits_u32(timeoutSeconds))
    return std::unexpected(ssh_bootstrap_error::unknown{1, "value out of range"});
  // Both locals own memory the call below reads through raw pointers, so they have to be declared
  // before it and live until it returns.
  detail::CStrings c;
  EncodedAuth auth(target.auth);
  BrolvaneShellResult r = brolvane_ssh_shell_open(
      c(target.host), static_cast<uint16_t>(target.port), c(target.user), auth.kind, auth.password, auth.privateKey,
      auth.passphrase, c(term), c(target.hostKeyFingerprint), static_cast<uint32_t>(cols), static_cast<uint32_t>(rows),
      static_cast<uint32_t>(timeoutSeconds));
  return fromResult(r);
}

std::expected<std::shared_ptr<SshShell>, SshBootstrapError> SshShell::fromResult(BrolvaneShellResult r) {
  return detail::shell_from_result<SshShell, BrolvaneShellHandle>(r);
}

// Takes over the session; close() gives it back, at the latest from the destructor.
SshShell::SshShell(BrolvaneShell* session, std::optional<std::string> hostKeyFingerprint)
    : session_(session), hostKeyFingerprint_(std::move(hostKeyFingerprint)) {}

SshShell::~SshShell() { close(); }

// Writes after close are dropped without a report. The lock is kept through the C call so that
// close() cannot end the session in the middle of it.
void SshShell::write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard guard(lock_);
  if (closed_) return;
  brolvane_ssh_shell_write(session_, data.data(), data.size());
}

// Nullopt means either that the shell is closed here or that the C side returned no buffer; ask
// isClosed() to tell them apart. While the C call runs, write and close wait for the lock.
std::optional<std::vector<uint8_t>> SshShell::read() {
  std::lock_guard guard(lock_);
  if (closed_) return std::nullopt;
  size_t len = 0;
  uint8_t* p = brolvane_ssh_shell_read(session_, &len);
  if (p == nullptr) return std::nullopt;
  // Copied first, because the buffer belongs to the C library and goes back to it with the same
  // length.
  std::vector<uint8_t> out(p, p + len);
  brolvane_bytes_free(p, len);
  return out;
}

void SshShell::resize(int64_t cols, int64_t rows) {
  if (!detail::fits_u32(cols) || !detail::fits_u32(rows)) return;  // outside what the terminal can have
  std::lock_guard guard(lock_);
  if (closed_) return;
  brolvane_ssh_shell_resize(session_, static_cast<uint32_t>(cols), static_cast<uint32_t>(rows));
}

bool SshShell::isClosed() {
  std::lock_guard guard(lock_);
  // The flag is tested first, so a session already closed here is not handed to the C library
  // again.
  return closed_ || brolvane_ssh_shell_is_closed(session_);
}

// May be called repeatedly; the flag lets the first call alone reach the C library. session_ keeps
// its old value afterwards, so a new method must check closed_ under the lock before using it.
void SshShell::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  brolvane_ssh_shell_close(session_);
}

}  // namespace brolvane_bootstrap
