#pragma once
// Typed face of an interactive SSH shell: an asynchronous open, then writes, reads,
// resizes and the closed check from any thread (a lock serialises them). The last
// reference going away closes the shell.
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brolvane.h"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"

namespace brolvane_bootstrap {

class SshShell {
 public:
  // Connects, authenticates and starts the shell off the caller's thread.
  static std::future<std::expected<std::shared_ptr<SshShell>, SshBootstrapError>> open(SshConnectionTarget target,
                                                                                      std::string term, int64_t cols,
                                                                                      int64_t rows,
                                                                                      int64_t timeoutSeconds);
  // Takes over a shell handle of the C interface.
  SshShell(BrolvaneShell* session, std::optional<std::string> hostKeyFingerprint);
  // The shell of an open or start result, or its error; the record's strings are released.
  static std::expected<std::shared_ptr<SshShell>, SshBootstrapError> fromResult(BrolvaneShellResult r);
  ~SshShell();
  SshShell(const SshShell&) = delete;
  SshShell& operator=(const SshShell&) = delete;

  void write(std::span<const uint8_t> data);
  // The bytes since the last read; nothing when none came or the shell is closed.
  std::optional<std::vector<uint8_t>> read();
  void resize(int64_t cols, int64_t rows);
  bool isClosed();
  void close();
  const std::optional<std::string>& hostKeyFingerprint() const { return hostKeyFingerprint_; }

 private:
  static std::expected<std::shared_ptr<SshShell>, SshBootstrapError> runOpen(const SshConnectionTarget& target,
                                                                             const std::string& term, int64_t cols,
                                                                             int64_t rows, int64_t timeoutSeconds);

  BrolvaneShell* session_;
  std::mutex lock_;
  bool closed_ = false;
  const std::optional<std::string> hostKeyFingerprint_;
};

}  // namespace brolvane_bootstrap
