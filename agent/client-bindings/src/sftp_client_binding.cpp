/*
 * Runs the C library's SFTP calls off the caller's thread and delivers their outcome through
 * futures or, for one writePart overload, a callback. Opening uses a thread of its own; the
 * operations on an open session go through queue_, one after another in the order submitted. Each
 * queued item holds a shared_ptr to the client, so the session is not freed while calls are
 * pending. Failures, including refused arguments, arrive the same way as results.
 */
#include "brolvane_bootstrap/sftp_client.hpp"

#include "binding_util.hpp"

namespace brolvane_bootstrap {

namespace {

// Works on any result record with error_code and error_message. It releases the message, so the
// caller must not free that field again; other strings in the record remain the caller's to free.
template <typename R>
SshBootstrapError record_error(R& r) {
  return ssh_bootstrap_error_from(r.error_code, detail::take_message(r.error_message));
}

// For records that carry nothing but an outcome. The message is released on both paths: by
// record_error on failure, below on success.
std::expected<void, SshBootstrapError> status(BrolvaneSftpStatusResult r) {
  if (r.error_code != 0) return std::unexpected(record_error(r));
  brolvane_free_string(r.error_message);
  return {};
}

}  // namespace

SftpClient::SftpClient(BrolvaneSftp* session) : session_(session) {}

// Queued items hold references, so none is pending by now. The last reference may be the one a
// work item drops on the queue's own thread.
SftpClient::~SftpClient() { brolvane_sftp_free(session_); }

SftpClient::Result<std::shared_ptr<SftpClient>> SftpClient::open(std::string host, int64_t port, std::string user,
                                                                  SshAuthentication auth,
                                                                  std::optional<std::string> hostKeyFingerprint,
                                                                  int64_t timeoutSeconds,
                                                                  std::optional<SshJumpHost> jump) {
  using R = std::expected<std::shared_ptr<SftpClient>, SshBootstrapError>;
  return detail::run_detached<R>([host = std::move(host), port, user = std::move(user), auth = std::move(auth),
                                  fp = std::move(hostKeyFingerprint), timeoutSeconds, jump = std::move(jump)]() -> R {
    // Has to come before the casts below, which would wrap: 65558 would turn into port 22. The
    // jump port counts only when there is a jump host.
    if (!detail::fits_port(port) || (jump && !detail::fits_port(jump->port)))
      return std::unexpected(ssh_bootstrap_error::unknown{1, "port out of range"});
    if (!detail::fits_u32(timeoutSeconds)) return std::unexpected(ssh_bootstrap_error::unknown{1, "timeout out of range"});
    // Owns the C copies of the arguments until the lambda returns, so the pointers stay valid for
    // the whole call.
    detail::CStrings c;
    // Named locals, because the C call receives pointers taken from them.
    EncodedAuth a(auth);
    std::optional<EncodedAuth> ja;
    if (jump) ja.emplace(jump->auth);
    // Without a jump host its arguments are NULL and 0. An absent fingerprint goes down as NULL,
    // which keeps it distinct from an empty one.
    BrolvaneHandleResult r = brolvane_sftp_open(
        c(host), static_cast<uint16_t>(port), c(user), a.kind, a.password, a.privateKey, a.passphrase, c(fp),
        static_cast<uint32_t>(timeoutSeconds), jump ? c(jump->host) : nullptr,
        jump ? static_cast<uint16_t>(jump->port) : 0, jump ? c(jump->user) : nullptr, ja ? ja->kind : 0,
        ja ? ja->password : nullptr, ja ? ja->privateKey : nullptr, ja ? ja->passphrase : nullptr,
        jump ? c(jump->hostKeyFingerprint) : nullptr);
    // Success is decided by the handle, not by the code.
    if (r.handle == nullptr) return std::unexpected(record_error(r));
    brolvane_free_string(r.error_message);
    return std::shared_ptr<SftpClient>(new SftpClient(static_cast<BrolvaneSftpHandle>(r.handle)));
  });
}

// The common path of the operations that return a future: call runs on the queue with the session,
// and what it returns fulfils the promise. call must therefore return std::expected<T,
// SshBootstrapError>. The promise can only be moved, so the work item is move-only too.
template <typename T, typename F>
SftpClient::Result<T> SftpClient::enqueue(F&& call) {
  std::promise<std::expected<T, SshBootstrapError>> promise;
  auto future = promise.get_future();
  queue_.submit([self = shared_from_this(), call = std::forward<F>(call), p = std::move(promise)]() mutable {
    p.set_value(call(self->session_));
  });
  return future;
}

SftpClient::Result<std::vector<SftpItem>> SftpClient::list(std::string path) {
  using R = std::expected<std::vector<SftpItem>, SshBootstrapError>;
  return enqueue<std::vector<SftpItem>>([path = std::move(path)](BrolvaneSftp* s) -> R {
    detail::CStrings c;
    BrolvaneSftpStringResult r = brolvane_sftp_list(s, c(path));
    // Decided by the text, not by the code.
    if (r.value == nullptr) return std::unexpected(record_error(r));
    // Parsing reads the library's text, so the text is released only afterwards. The message is
    // freed here because record_error did not run.
    R items = parse_listing(r.value);
    brolvane_free_string(r.value);
    brolvane_free_string(r.error_message);
    return items;
  });
}

SftpClient::Result<int64_t> SftpClient::stat(std::string path) {
  using R = std::expected<int64_t, SshBootstrapError>;
  return enqueue<int64_t>([path = std::move(path)](BrolvaneSftp* s) -> R {
    detail::CStrings c;
    BrolvaneSftpSizeResult r = brolvane_sftp_stat(s, c(path));
    // The code decides here, since a size has no null to signal failure; 0 is an ordinary size.
    if (r.error_code != 0) return std::unexpected(record_error(r));
    brolvane_free_string(r.error_message);
    return static_cast<int64_t>(r.size);
  });
}

// Carries len because the C free function wants the length along with the pointer.
void detail::FreeSftpBlock::operator()(uint8_t* p) const { brolvane_sftp_free_data(p, len); }

SftpClient::Result<SftpBytes> SftpClient::readRange(std::string path, uint64_t offset, int64_t length) {
  using R = std::expected<SftpBytes, SshBootstrapError>;
  return enqueue<SftpBytes>([path = std::move(path), offset, length](BrolvaneSftp* s) -> R {
    // Refused before the cast, which would turn -1 into 18446744073709551615.
    if (length < 0) return std::unexpected(ssh_bootstrap_error::unknown{1, "length out of range"});
    detail::CStrings c;
    BrolvaneSftpDataResult r = brolvane_sftp_read_range(s, c(path), offset, static_cast<uint64_t>(length));
    if (r.error_code != 0) return std::unexpected(record_error(r));
    brolvane_free_string(r.error_message);
    // A read can succeed with no bytes; the block is then released here and the result is an empty
    // SftpBytes, not an error.
    if (r.data == nullptr || r.len == 0) {
      brolvane_sftp_free_data(r.data, r.len);
      return SftpBytes{};
    }
    // No copy and no free on this path: the library's block itself goes into the SftpBytes.
    return SftpBytes(r.data, r.len);
  });
}

// Only the span is captured, not the bytes: the caller must keep them alive and unchanged until
// the future is ready. The path is owned by the work item.
SftpClient::Result<void> SftpClient::write(std::string path, uint64_t offset, std::span<const uint8_t> data,
                                           bool truncate) {
  return enqueue<void>([path = std::move(path), offset, data, truncate](BrolvaneSftp* s) {
    detail::CStrings c;
    return status(brolvane_sftp_write(s, c(path), offset, data.data(), data.size(), truncate));
  });
}

namespace {

// Shared by both writePart overloads, so that they differ only in how the outcome is delivered.
// Call it on the queue, as they do.
std::expected<void, SshBootstrapError> writePartOn(BrolvaneSftp* s, const std::string& path, uint64_t offset,
                                                   std::span<const uint8_t> data, bool truncate, bool last) {
  detail::CStrings c;
  return status(brolvane_sftp_write_part(s, c(path), offset, data.data(), data.size(), truncate, last));
}

}  // namespace

// The bytes behind data must stay alive until the future is ready, as for write.
SftpClient::Result<void> SftpClient::writePart(std::string path, uint64_t offset, std::span<const uint8_t> data,
                                               bool truncate, bool last) {
  return enqueue<void>([path = std::move(path), offset, data, truncate, last](BrolvaneSftp* s) {
    return writePartOn(s, path, offset, data, truncate, last);
  });
}

// Reports through then on the queue's thread, straight after the C call; data must stay alive
// until that point. Later operations wait while then runs, so it should be brief. Blocking in it
// on a future from this same client would never end, because the thread that fulfils it is the one
// waiting.
void SftpClient::writePart(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
                           bool last, std::move_only_function<void(std::expected<void, SshBootstrapError>)> then) {
  queue_.submit([self = shared_from_this(), path = std::move(path), offset, data, truncate, last,
                 then = std::move(then)]() mutable {
    then(writePartOn(self->session_, path, offset, data, truncate, last));
  });
}

SftpClient::Result<void> SftpClient::makeDirectory(std::string path) {
  return enqueue<void>([path = std::move(path)](BrolvaneSftp* s) {
    detail::CStrings c;
    return status(brolvane_sftp_mkdir(s, c(path)));
  });
}

// isDirectory is passed on as given; nothing here looks up what the path is.
SftpClient::Result<void> SftpClient::remove(std::string path, bool isDirectory) {
  return enqueue<void>([path = std::move(path), isDirectory](BrolvaneSftp* s) {
    detail::CStrings c;
    return status(brolvane_sftp_remove(s, c(path), isDirectory));
  });
}

SftpClient::Result<void> SftpClient::rename(std::string from, std::string to) {
  return enqueue<void>([from = std::move(from), to = std::move(to)](BrolvaneSftp* s) {
    // One CStrings serves both paths: it stores pointers, so adding the second copy does not move
    // the first.
    detail::CStrings c;
    return status(brolvane_sftp_rename(s, c(from), c(to)));
  });
}

}  // namespace brolvane_bootstrap
