#pragma once
// Interactive PTY shells. One pump thread owns the libssh session once the shell runs:
// it takes channel data through libssh's channel callbacks into an output buffer, and
// writes queued keystrokes as the server's window allows, so output keeps flowing while
// a write waits for window. Callers write, resize, drain and ask whether the shell has
// ended from any thread; none of these waits for the network.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ssh_bootstrap/byte_buffer.hpp"
#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/runtime.hpp"

namespace ssh_bootstrap {
namespace shell {

struct ShellCmd {
  struct Write {
    std::vector<uint8_t> bytes;
  };
  struct Resize {
    uint32_t columns;
    uint32_t rows;
  };
  struct Close {};
  std::variant<Write, Resize, Close> value;
};

struct ShellParams {
  std::string host;
  uint16_t port = 22;
  std::string user;
  Auth auth;
  std::optional<std::string> expected_host_key;
  std::optional<JumpHost> jump;
  std::string term = "xterm-256color";
  uint32_t columns = 80;
  uint32_t rows = 24;
  uint64_t timeout_secs = 30;
};

class ShellSession {
 public:
  // Undrained output above this stops the pump from taking channel data: the channel
  // window then holds the server back until the caller drains.
  static constexpr size_t kOutputCap = 64u << 20;
  // How long the pump keeps taking terminal output after the exit status.
  static constexpr auto kAfterExitStatus = std::chrono::seconds(1);

  static std::expected<std::unique_ptr<ShellSession>, SshError> open(ShellParams params);
  // Takes over the runtime and the authenticated connection (released on failure).
  static std::expected<std::unique_ptr<ShellSession>, SshError> spawn(std::unique_ptr<Runtime> runtime,
                                                                      Connection connection,
                                                                      std::optional<std::string> fingerprint,
                                                                      const std::string& term, uint32_t columns,
                                                                      uint32_t rows, uint64_t timeout_secs);
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  void write(std::span<const uint8_t> bytes);
  void resize(uint32_t columns, uint32_t rows);
  // Everything that arrived since the last drain (empty when nothing did).
  ByteBuffer drain_output();
  // The undrained-output cap (kOutputCap unless changed, e.g. by a test).
  void set_output_cap(size_t bytes);
  bool is_closed() const { return closed_->load(std::memory_order_acquire); }
  const std::optional<std::string>& host_key_fingerprint() const { return fingerprint_; }

  struct Shared;

 private:
  ShellSession() = default;

  std::unique_ptr<Runtime> runtime_;
  std::optional<std::string> fingerprint_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::thread pump_;
};

}  // namespace shell
}  // namespace ssh_bootstrap
