#pragma once
// Typed face of one SFTP session. Every operation runs as one blocking call on the
// client's serial queue ("brolvane.sftp"), in issue order; the session is freed when the
// last reference goes (each queued operation holds one).
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brolvane.h"
#include "brolvane_bootstrap/serial_queue.hpp"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"

namespace brolvane_bootstrap {

class SftpItem {
 public:
  const std::string& name() const { return name_; }
  bool isDirectory() const { return isDirectory_; }
  int64_t size() const { return size_; }
  bool operator==(const SftpItem&) const = default;

 private:
  friend std::expected<std::vector<SftpItem>, SshBootstrapError> parse_listing(const char* json);
  std::string name_;
  bool isDirectory_ = false;
  int64_t size_ = 0;
};

// The listing text as items, in its order. Text that is not a JSON array of objects is
// an error, never an empty directory.
std::expected<std::vector<SftpItem>, SshBootstrapError> parse_listing(const char* json);

namespace detail {
// Frees a block of read bytes the session handed over.
struct FreeSftpBlock {
  size_t len = 0;
  void operator()(uint8_t* p) const;
};
}  // namespace detail

// Bytes read from a file, kept in the block the session handed over (no copy): freed
// with their owner.
class SftpBytes {
 public:
  SftpBytes() = default;
  const uint8_t* data() const { return block_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

 private:
  friend class SftpClient;
  SftpBytes(uint8_t* block, size_t size) : block_(block, detail::FreeSftpBlock{size}), size_(size) {}
  std::unique_ptr<uint8_t, detail::FreeSftpBlock> block_;
  size_t size_ = 0;
};

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  template <typename T>
  using Result = std::future<std::expected<T, SshBootstrapError>>;

  static Result<std::shared_ptr<SftpClient>> open(std::string host, int64_t port, std::string user,
                                                  SshAuthentication auth,
                                                  std::optional<std::string> hostKeyFingerprint,
                                                  int64_t timeoutSeconds, std::optional<SshJumpHost> jump);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  Result<std::vector<SftpItem>> list(std::string path);
  Result<int64_t> stat(std::string path);
  Result<SftpBytes> readRange(std::string path, uint64_t offset, int64_t length);
  // The bytes are read in place: they must stay valid until the future is ready.
  Result<void> write(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate);
  // One part of a file written in order (brolvane_sftp_write_part): a part that is not
  // `last` is ready once sent and fails for an earlier part's failure; the `last` part
  // is ready when the whole file was written. The bytes are copied before it is ready.
  Result<void> writePart(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate,
                         bool last);
  // The same, with `then` run on the session's own thread as soon as the part is done,
  // before anything queued after it: a next part handed over from `then` follows without
  // a thread switch.
  void writePart(std::string path, uint64_t offset, std::span<const uint8_t> data, bool truncate, bool last,
                 std::move_only_function<void(std::expected<void, SshBootstrapError>)> then);
  Result<void> makeDirectory(std::string path);
  Result<void> remove(std::string path, bool isDirectory);
  Result<void> rename(std::string from, std::string to);

 private:
  explicit SftpClient(BrolvaneSftp* session);
  template <typename T, typename F>
  Result<T> enqueue(F&& call);

  BrolvaneSftp* session_;
  SerialQueue queue_{"brolvane.sftp"};
};

}  // namespace brolvane_bootstrap
