// brolvane_sftp_*: one SFTP session behind an opaque handle.
#include <cstdlib>
#include <exception>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_ffi_args.hpp"
#include "ssh_handles.hpp"

namespace {

namespace ffi = brolvane_ffi::ssh;
using ssh_bootstrap::SshError;
using ssh_bootstrap::sftp::SftpSession;

// Where an empty read points: not NULL, never read, never freed.
uint8_t empty_read_placeholder;


template <typename R>
R failure(int32_t code, std::string_view message) {
  return ffi::failure_record<R>(code, message);
}

// The code comes from error_code() and the text from e.display(), so an error keeps the same
// number here as in the SSH authentication and shell calls.
template <typename R>
R failure(const SshError& e) {
  return ffi::failure_record<R>(e);
}

// Turns an exception caught during an operation on an open session into code 4. A null pointer
// stands for something thrown that is not a std::exception, and gives "exec failed: internal
// error". error_code() also yields 4 for the SshError alternative at index 2, so the number alone
// does not tell the two apart.
template <typename R>
R internal_failure(const std::exception* e) {
  return failure<R>(4, std::string("exec failed: ") + (e ? e->what() : "internal error"));
}

}  // namespace

namespace brolvane_ffi::ssh {

// Success is code 0 with a NULL message; a failure goes through the shared record builder. Write,
// mkdir, remove and rename all end here, so their records follow one rule.
BrolvaneSftpStatusResult sftp_status(const std::expected<void, SshError>& outcome) {
  if (outcome) return BrolvaneSftpStatusResult{0, nullptr};
  return failure<BrolvaneSftpStatusResult>(outcome.error());
}

}  // namespace brolvane_ffi::ssh

extern "C" {

// Opens the session in one call: every argument is read and checked first, and SftpSession::open()
// runs last, so a bad argument is reported without a connection attempt. A failure leaves the
// handle NULL and sets the code and message; success leaves the code at 0.
BrolvaneHandleResult brolvane_sftp_open(const char* host, uint16_t port, const char* user, uint8_t auth_kind,
                                        const char* password, const char* private_key, const char* passphrase,
                                        const char* expected_host_key, uint32_t timeout_secs, const char* jump_host,
                                        uint16_t jump_port, const char* jump_user, uint8_t jump_auth_kind,
                                        const char* jump_password, const char* jump_private_key,
                                        const char* jump_passphrase, const char* jump_expected_host_key) noexcept {
  try {
    auto h = ffi::read_string(host);
    if (!h) return ffi::failure_record<BrolvaneHandleResult>(1, "null host");
    auto u = ffi::read_string(user);
    if (!u) return ffi::failure_record<BrolvaneHandleResult>(1, "null user");
    auto auth = ffi::parse_auth(auth_kind, password, private_key, passphrase);
    // The code is passed on from the parser: 1 for private-key authentication without a key, 2 for
    // an unknown kind.
    if (!auth) return ffi::failure_record<BrolvaneHandleResult>(auth.error().code, auth.error().message);
    auto expected = ffi::read_expected_fingerprint(expected_host_key);
    auto jump = ffi::parse_jump(jump_host, jump_port, jump_user, jump_auth_kind, jump_password, jump_private_key,
                                jump_passphrase, jump_expected_host_key);
    // A missing jump host is not an error: parse_jump() then succeeds with an empty optional. This
    // branch is taken when a jump host is named but its authentication group is bad.
    if (!jump) return ffi::failure_record<BrolvaneHandleResult>(jump.error().code, jump.error().message);
    ssh_bootstrap::sftp::OpenParams p;
    p.host = std::move(*h);
    p.port = port;
    p.user = std::move(*u);
    p.auth = std::move(*auth);
    p.expected_host_key = std::move(expected);
    p.timeout_secs = timeout_secs;
    p.jump = std::move(*jump);
    auto s = SftpSession::open(std::move(p));
    if (!s) return ffi::failure_record<BrolvaneHandleResult>(s.error());
    BrolvaneHandleResult out{};
    // From here the C caller owns the session through the handle and gives it back with
    // brolvane_sftp_free. The braces of out have already set the code to 0 and the message to
    // NULL.
    out.handle = new BrolvaneSftp{std::move(*s)};
    return out;
  } catch (const std::exception& e) {
    // An exception while opening is code 3, whereas the operations on an open session report
    // theirs as code 4 through internal_failure().
    return ffi::failure_record<BrolvaneHandleResult>(3, e.what());
  } catch (...) {
    return ffi::failure_record<BrolvaneHandleResult>(3, "internal error");
  }
}

BrolvaneSftpStringResult brolvane_sftp_list(BrolvaneSftpHandle handle, const char* path) noexcept {
  using R = BrolvaneSftpStringResult;
  auto p = ffi::read_string(path);
  // A path that is not valid UTF-8 is treated like a NULL one, so it ends here with code 1 and is
  // not sent to the server.
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    auto r = handle->session->list(*p);
    if (!r) return failure<R>(r.error());
    R out{};
    // The session's entries become one JSON text, which is then copied into a C string for the
    // caller.
    out.value = brolvane_ffi::dup_c_string(ffi::listing_json(*r));
    // The JSON writer escapes control characters, so a NUL byte inside a file name cannot make the
    // copy fail. A NULL here is therefore reported as lack of memory instead of being passed off
    // as a success without a value.
    if (out.value == nullptr) return failure<R>(4, "exec failed: out of memory");
    return out;
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpSizeResult brolvane_sftp_stat(BrolvaneSftpHandle handle, const char* path) noexcept {
  using R = BrolvaneSftpSizeResult;
  auto p = ffi::read_string(path);
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    auto r = handle->session->stat(*p);
    if (!r) return failure<R>(r.error());
    // The fields are filled by position: the size first, then code 0 and no message. A size of 0
    // is a valid answer for an empty file, so the caller has to go by the code.
    return R{*r, 0, nullptr};
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpDataResult brolvane_sftp_read_range(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                                uint64_t length) noexcept {
  using R = BrolvaneSftpDataResult;
  auto p = ffi::read_string(path);
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    auto r = handle->session->read_range(*p, offset, length);
    if (!r) return failure<R>(r.error());
    R out{};
    // An empty result still gets a non-NULL pointer with len 0, while a failure record has data
    // NULL. A caller that tests the pointer can thus tell "nothing at this offset" from "the read
    // failed".
    if (r->empty()) {
      out.data = &empty_read_placeholder;
      return out;
    }
    // The block is handed over as it is: exactly len bytes, freed by brolvane_sftp_free_data.
    out.len = r->size();
    // The size is taken before release(), because release() gives up the buffer's ownership.
    // Nothing that can throw may be put between this line and the return, or the block would be
    // lost.
    out.data = r->release();
    return out;
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpStatusResult brolvane_sftp_write(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                             const uint8_t* data, size_t len, bool truncate) noexcept {
  // One last part: the whole write, after anything the file still had in flight.
  return brolvane_sftp_write_part(handle, path, offset, data, len, truncate, true);
}

BrolvaneSftpStatusResult brolvane_sftp_write_part(BrolvaneSftpHandle handle, const char* path, uint64_t offset,
                                                  const uint8_t* data, size_t len, bool truncate, bool last) noexcept {
  using R = BrolvaneSftpStatusResult;
  auto p = ffi::read_string(path);
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    std::span<const uint8_t> bytes;
    // NULL data or a length of 0 leaves the span empty, and the call still goes on to the session.
    // That lets a caller pass truncate or last without any bytes.
    if (data != nullptr && len != 0) bytes = {data, len};
    return ffi::sftp_status(handle->session->write_part(*p, offset, bytes, truncate, last));
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpStatusResult brolvane_sftp_mkdir(BrolvaneSftpHandle handle, const char* path) noexcept {
  using R = BrolvaneSftpStatusResult;
  auto p = ffi::read_string(path);
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    return ffi::sftp_status(handle->session->mkdir(*p));
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpStatusResult brolvane_sftp_remove(BrolvaneSftpHandle handle, const char* path, bool is_dir) noexcept {
  using R = BrolvaneSftpStatusResult;
  auto p = ffi::read_string(path);
  if (handle == nullptr || !p) return failure<R>(1, "null session or path");
  try {
    // is_dir is the caller's word on what the path names; it is handed to the session without a
    // check of its own here.
    return ffi::sftp_status(handle->session->remove(*p, is_dir));
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

BrolvaneSftpStatusResult brolvane_sftp_rename(BrolvaneSftpHandle handle, const char* from, const char* to) noexcept {
  using R = BrolvaneSftpStatusResult;
  auto f = ffi::read_string(from);
  auto t = ffi::read_string(to);
  // One message covers three causes: no handle, or either of the two names missing or not UTF-8.
  if (handle == nullptr || !f || !t) return failure<R>(1, "null session or path");
  try {
    return ffi::sftp_status(handle->session->rename(*f, *t));
  } catch (const std::exception& e) {
    return internal_failure<R>(&e);
  } catch (...) {
    return internal_failure<R>(nullptr);
  }
}

// Deleting the handle destroys the session it owns, and NULL is accepted. No other call may be
// using the handle at that time or use it later.
void brolvane_sftp_free(BrolvaneSftpHandle handle) noexcept { delete handle; }

void brolvane_sftp_free_data(uint8_t* data, size_t len) noexcept {
  // The placeholder is a static byte and must not reach free(). A real block has a length above 0,
  // so the caller must pass back the length it was given: passing 0 for a real block returns here
  // and leaves it allocated.
  if (data == nullptr || len == 0 || data == &empty_read_placeholder) return;
  std::free(data);
}

}  // extern "C"
