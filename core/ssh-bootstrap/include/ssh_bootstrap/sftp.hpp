#pragma once
// A blocking SFTP (version 3) client over one SSH connection, on libssh's SFTP functions.
// Each operation runs on the calling thread and opens, uses and closes what it needs; no
// file or directory handle outlives the operation. Every request waits at most
// kRequestTimeout for its answer; a server that stays silent longer loses the connection
// (libssh cannot abandon a single request), and later operations fail.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/runtime.hpp"

struct sftp_session_struct;

namespace ssh_bootstrap {
namespace sftp {

struct DirEntry {
  std::string name;
  uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const DirEntry&) const = default;
};

struct OpenParams {
  std::string host;
  uint16_t port = 22;
  std::string user;
  Auth auth;
  std::optional<std::string> expected_host_key;
  uint64_t timeout_secs = 30;
  std::optional<shell::JumpHost> jump;
};

// Directories first, then by lower-cased name compared byte by byte; equal names keep
// the server's order. "." and ".." are dropped.
void sort_listing(std::vector<DirEntry>& entries);

class SftpSession {
 public:
  static constexpr auto kRequestTimeout = std::chrono::seconds(10);
  // Size of one read or write request.
  static constexpr uint32_t kChunk = 32 * 1024;
  // Read requests kept in flight by read_range.
  static constexpr size_t kReadsInFlight = 64;

  static std::expected<std::unique_ptr<SftpSession>, SshError> open(OpenParams params);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  std::expected<std::vector<DirEntry>, SshError> list(const std::string& path);
  std::expected<uint64_t, SshError> stat(const std::string& path);
  // At most `length` bytes from `offset`; the buffer grows as bytes arrive.
  std::expected<std::vector<uint8_t>, SshError> read_range(const std::string& path, uint64_t offset, uint64_t length);
  std::expected<void, SshError> write(const std::string& path, uint64_t offset, std::span<const uint8_t> data,
                                      bool truncate);
  std::expected<void, SshError> mkdir(const std::string& path);
  std::expected<void, SshError> remove(const std::string& path, bool is_dir);
  std::expected<void, SshError> rename(const std::string& from, const std::string& to);

  struct Request;

 private:
  SftpSession() = default;

  std::unique_ptr<Runtime> runtime_;
  std::optional<Connection> connection_;
  sftp_session_struct* sftp_ = nullptr;
};

}  // namespace sftp
}  // namespace ssh_bootstrap
