#pragma once
// A blocking SFTP (version 3) client over one SSH connection. The protocol is spoken over
// the "sftp" subsystem channel by the session itself (sftp_proto.hpp), with reads and
// writes kept in flight several at a time. Each operation runs on the calling thread and
// opens, uses and closes what it needs, with two exceptions that keep a file open across
// calls: a file read block by block in order from its start (the following blocks are
// asked for before they are needed), and a file written block by block with write_part.
// Every request waits at most kRequestTimeout for its answer; a late answer is dropped
// and the session stays usable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh_bootstrap/byte_buffer.hpp"
#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/runtime.hpp"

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
  // Size of one read or write request (every server takes 32 KiB).
  static constexpr uint32_t kChunk = 32 * 1024;
  // Read or write requests kept in flight by one transfer.
  static constexpr size_t kInFlight = 32;
  // Requests kept in flight ahead of a caller that reads or writes block by block: 4 MiB
  // (twice OpenSSH's 64 requests of 32 KiB, which a 20 ms round trip holds to about
  // 100 MB/s; the session keeps four times that open for the server). Reads ahead start at the
  // blocks of the first read and grow by one with every whole block that arrives.
  static constexpr size_t kAhead = 128;
  // The longest read that blocks asked for ahead answer (a read as long as the first one
  // is handed the buffer its blocks landed in).
  static constexpr uint64_t kAheadRead = 32 * kChunk;

  static std::expected<std::unique_ptr<SftpSession>, SshError> open(OpenParams params);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  std::expected<std::vector<DirEntry>, SshError> list(const std::string& path);
  std::expected<uint64_t, SshError> stat(const std::string& path);
  // At most `length` bytes from `offset`; the buffer grows as bytes arrive. Reads of at
  // most kAheadRead bytes that go through a file in order from offset 0 keep it open
  // and are answered from blocks asked for ahead (reads at or past the end those met,
  // with nothing at once); any other read ends that.
  std::expected<ByteBuffer, SshError> read_range(const std::string& path, uint64_t offset, uint64_t length);
  std::expected<void, SshError> write(const std::string& path, uint64_t offset, std::span<const uint8_t> data,
                                      bool truncate);
  // One part of a file written in order: the first part (opened with `truncate`), then
  // each following one at the offset where the one before ended. A part that is not
  // `last` is sent without waiting for its answer; it fails when an answer to an earlier
  // part of the same file says so (at most kAhead parts wait for theirs). The `last`
  // part waits for every answer and closes the file: it succeeds only when the whole
  // file was written. After a failure the file is closed; its next part starts anew. A
  // single `last` part is write(). Parts of several files may interleave; a part that
  // starts a file again (truncate, or another offset) first waits for what that file
  // still has in flight, and fails with its failure.
  std::expected<void, SshError> write_part(const std::string& path, uint64_t offset, std::span<const uint8_t> data,
                                           bool truncate, bool last);
  std::expected<void, SshError> mkdir(const std::string& path);
  std::expected<void, SshError> remove(const std::string& path, bool is_dir);
  std::expected<void, SshError> rename(const std::string& from, const std::string& to);

  struct Engine;
  struct ReadAhead;
  struct WriteBehind;

 private:
  SftpSession();
  std::expected<ByteBuffer, SshError> read_ahead(uint64_t length);
  // Asks for the blocks the read-ahead window has room for; false when memory runs out.
  bool ask_ahead();
  void end_read_ahead();
  std::expected<void, SshError> finish_writes(WriteBehind& w, bool wait);

  std::unique_ptr<Runtime> runtime_;
  std::optional<Connection> connection_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ReadAhead> reading_;
  std::vector<std::unique_ptr<WriteBehind>> writing_;
};

}  // namespace sftp
}  // namespace ssh_bootstrap
