// brolvane_ssh_shell_* and the start functions that hand an authentication handle over.
#include <algorithm>
#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "brolvane_ffi/et.hpp"
#include "et_client/session.hpp"
#include "ssh_ffi_args.hpp"
#include "ssh_handles.hpp"

namespace {

namespace ffi = brolvane_ffi::ssh;
using ssh_bootstrap::shell::AuthSession;
using ssh_bootstrap::shell::ShellSession;

constexpr const char* kDefaultTerm = "xterm-256color";

// Turns the outcome of opening a shell into a record, for the direct open and for the start from
// an authentication handle. The session moves into a new handle that the caller owns.
BrolvaneShellResult shell_result(std::expected<std::unique_ptr<ShellSession>, ssh_bootstrap::SshError> r) {
  if (!r) return ffi::failure_record<BrolvaneShellResult>(r.error());
  BrolvaneShellResult out{};
  const auto& fp = (*r)->host_key_fingerprint();
  // Copied while *r still holds the session; after the move below *r is null and could not be
  // asked. A server without a known fingerprint gives NULL, which is no error.
  out.host_key_fingerprint = fp ? brolvane_ffi::dup_c_string(*fp) : nullptr;
  out.handle = new BrolvaneShell{std::move(*r)};
  return out;
}

// Takes the session out of an authentication handle and frees the handle at once.
std::unique_ptr<AuthSession> take(BrolvaneSshAuthHandle handle) {
  // The move has to come before the delete, or the handle's destructor would destroy the session
  // with it.
  std::unique_ptr<AuthSession> s = std::move(handle->session);
  delete handle;
  return s;
}

}  // namespace

extern "C" {

BrolvaneShellResult brolvane_ssh_shell_open(const char* host, uint16_t port, const char* user, uint8_t auth_kind,
                                            const char* password, const char* private_key, const char* passphrase,
                                            const char* term, const char* expected_host_key, uint32_t columns,
                                            uint32_t rows, uint32_t timeout_secs) noexcept {
  try {
    auto h = ffi::read_string(host);
    if (!h) return ffi::failure_record<BrolvaneShellResult>(1, "null host");
    auto u = ffi::read_string(user);
    if (!u) return ffi::failure_record<BrolvaneShellResult>(1, "null user");
    auto auth = ffi::parse_auth(auth_kind, password, private_key, passphrase);
    if (!auth) return ffi::failure_record<BrolvaneShellResult>(auth.error().code, auth.error().message);
    ssh_bootstrap::shell::ShellParams p;
    p.host = std::move(*h);
    p.port = port;
    p.user = std::move(*u);
    p.auth = std::move(*auth);
    // The default terminal type stands in for NULL or text that is not UTF-8; an empty string is
    // kept as given.
    p.term = ffi::read_string(term).value_or(kDefaultTerm);
    p.expected_host_key = ffi::read_expected_fingerprint(expected_host_key);
    p.columns = columns;
    p.rows = rows;
    p.timeout_secs = timeout_secs;
    // Opening the session and building the record both happen inside the try block, so an
    // exception from either becomes code 3.
    return shell_result(ShellSession::open(std::move(p)));
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneShellResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneShellResult>(3, "internal error");
  }
}

uint8_t* brolvane_ssh_shell_read(BrolvaneShellHandle handle, size_t* out_len) noexcept {
  // With a NULL argument nothing is written, so *out_len keeps its old value. Past this check it
  // is set on every path.
  if (handle == nullptr || out_len == nullptr) return nullptr;
  try {
    // Takes the output gathered so far. A length of 0 can mean a quiet shell or an exception
    // caught below; brolvane_ssh_shell_is_closed tells whether the shell has ended.
    ssh_bootstrap::ByteBuffer bytes = handle->session->drain_output();
    // The block is handed over as it is, exactly `len` bytes for brolvane_bytes_free.
    *out_len = bytes.size();
    // The size is stored first, because release() gives the block away.
    return bytes.release();
  } catch (...) {
    *out_len = 0;
    return nullptr;
  }
}

int32_t brolvane_ssh_shell_write(BrolvaneShellHandle handle, const uint8_t* bytes, size_t len) noexcept {
  // NULL with length 0 is allowed and does nothing, returning 0; NULL with length 5 returns 1.
  if (handle == nullptr || (bytes == nullptr && len != 0)) return 1;
  try {
    if (len != 0) handle->session->write({bytes, len});
  } catch (...) {
    // Out of memory for the copy: the bytes are dropped like those of an ended shell.
  }
  // 0 says that the arguments were acceptable, not that the bytes reached the server.
  return 0;
}

int32_t brolvane_ssh_shell_resize(BrolvaneShellHandle handle, uint32_t columns, uint32_t rows) noexcept {
  if (handle == nullptr) return 1;
  try {
    // A failed resize is dropped and the call still returns 0; 1 is kept for a NULL handle.
    handle->session->resize(columns, rows);
  } catch (...) {
  }
  return 0;
}

bool brolvane_ssh_shell_is_closed(BrolvaneShellHandle handle) noexcept {
  // NULL counts as closed, so a loop that runs until the shell is closed also ends without a
  // handle.
  return handle == nullptr || handle->session->is_closed();
}

// Destroys the session together with the handle, so the handle must not be used afterwards, not
// even to ask whether the shell is closed.
void brolvane_ssh_shell_close(BrolvaneShellHandle handle) noexcept { delete handle; }

// Uses up the authentication handle: once it is not NULL it is freed whatever the outcome. After a
// failure the caller can neither retry with it nor free it, and has to connect again.
BrolvaneShellResult brolvane_ssh_auth_start_shell(BrolvaneSshAuthHandle handle, const char* term, uint32_t columns,
                                                  uint32_t rows) noexcept {
  if (handle == nullptr) return ffi::failure_record<BrolvaneShellResult>(1, "null session");
  // Done before the try block, so each path below, including the exceptions, finds the handle
  // already gone and the session owned by s.
  std::unique_ptr<AuthSession> s = take(handle);
  try {
    if (!s) return ffi::failure_record<BrolvaneShellResult>(1, "null session");
    // The session is given away here. The new shell's record has the same form as that of
    // brolvane_ssh_shell_open.
    return shell_result(
        AuthSession::into_shell(std::move(s), ffi::read_string(term).value_or(kDefaultTerm), columns, rows));
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneShellResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneShellResult>(3, "internal error");
  }
}

// Ends in the same kind of record as brolvane_ssh_bootstrap, but over a connection that was
// authenticated step by step. The handle is used up here as well, on success and on failure.
BrolvaneMoshConnectResult brolvane_ssh_auth_start_mosh(BrolvaneSshAuthHandle handle,
                                                       const char* server_command) noexcept {
  if (handle == nullptr) return ffi::failure_record<BrolvaneMoshConnectResult>(1, "null session");
  std::unique_ptr<AuthSession> s = take(handle);
  try {
    if (!s) return ffi::failure_record<BrolvaneMoshConnectResult>(1, "null session");
    // The program word alone, quoted like the bootstrap quotes it; no command after "--".
    auto r = AuthSession::into_mosh(std::move(s), ffi::read_string(server_command).value_or("mosh-server"),
                                    std::nullopt);
    if (!r) return ffi::failure_record<BrolvaneMoshConnectResult>(r.error());
    // The empty braces set the code to 0 and the message to NULL, so just the values remain to be
    // filled in.
    BrolvaneMoshConnectResult out{};
    out.udp_port = r->reply.port;
    // Copies the whole key without a bounds check; the record's array has to be large enough for
    // it.
    std::copy(r->reply.key.begin(), r->reply.key.end(), out.session_key);
    out.host_key_fingerprint = r->host_key_fingerprint ? brolvane_ffi::dup_c_string(*r->host_key_fingerprint) : nullptr;
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneMoshConnectResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneMoshConnectResult>(3, "internal error");
  }
}

// Works in two stages: the SSH session registers a terminal and yields an id and a passkey, then a
// separate connection to et_host and et_port is opened with them. The handle is used up even when
// the second stage fails, so a retry needs a new SSH login.
BrolvaneShellResult brolvane_ssh_auth_start_et(BrolvaneSshAuthHandle handle, const char* et_host, uint16_t et_port,
                                               const char* term) noexcept {
  if (handle == nullptr) return ffi::failure_record<BrolvaneShellResult>(1, "null session");
  std::unique_ptr<AuthSession> s = take(handle);
  try {
    if (!s) return ffi::failure_record<BrolvaneShellResult>(1, "null session");
    // Without a host the session goes here, which closes its SSH connection.
    auto host = ffi::read_string(et_host);
    // Checked before into_et(), so that nothing is registered on the server when there is no host
    // to connect to afterwards.
    if (!host) return ffi::failure_record<BrolvaneShellResult>(1, "null et_host");
    // Registration closes the SSH connection before the Eternal Terminal one is made.
    auto reg = AuthSession::into_et(std::move(s), ffi::read_string(term).value_or(kDefaultTerm));
    if (!reg) return ffi::failure_record<BrolvaneShellResult>(reg.error());
    auto et = et_client::EtSession::open(*host, et_port, reg->id.id, reg->id.passkey);
    // Code 11 lies outside the SSH table, which ends at 10. It tells the caller that SSH and the
    // registration went well and that the second connection is what failed.
    if (!et) return ffi::failure_record<BrolvaneShellResult>(11, et.error().display());
    BrolvaneShellResult out{};
    out.host_key_fingerprint = reg->host_key_fingerprint ? brolvane_ffi::dup_c_string(*reg->host_key_fingerprint)
                                                         : nullptr;
    // The Eternal Terminal session is wrapped by its own family's into_handle(), yet comes back in
    // the same record type as an SSH shell. The fingerprint beside it belongs to the SSH server
    // that did the registration.
    out.handle = brolvane_ffi::et::into_handle(std::move(*et));
    return out;
  } catch (const std::exception& e) {
    return ffi::failure_record<BrolvaneShellResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneShellResult>(3, "internal error");
  }
}

}  // extern "C"
