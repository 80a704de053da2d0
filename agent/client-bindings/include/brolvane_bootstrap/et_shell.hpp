#pragma once
// An Eternal Terminal shell for the application: owns one brolvane_et_* handle and
// serialises every call on it under a lock. Nothing here waits on the network: input
// and resizes are queued, output is drained. Made by SshAuthSession::startEt.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brolvane.h"

namespace brolvane_bootstrap {

class EtShell final {
 public:
  // Takes over `session`; it is released exactly once, by close() or the destructor.
  EtShell(BrolvaneEtHandle session, std::optional<std::string> hostKeyFingerprint);
  EtShell(const EtShell&) = delete;
  EtShell& operator=(const EtShell&) = delete;
  ~EtShell();

  // Empty data returns at once; otherwise queued unless closed.
  void write(std::span<const uint8_t> data);
  // The output received since the last read; nothing (never an empty buffer) when
  // there is none or the shell is closed.
  std::optional<std::vector<uint8_t>> read();
  // Each value is clamped to 0 .. 65535.
  void resize(int64_t cols, int64_t rows, int64_t pixWidth, int64_t pixHeight);
  // True once closed here or ended on the server's side.
  bool isClosed();
  // Releases the handle the first time; later calls do nothing.
  void close();
  const std::optional<std::string>& hostKeyFingerprint() const { return hostKeyFingerprint_; }

 private:
  BrolvaneEtHandle session_;
  std::mutex lock_;
  bool closed_ = false;
  const std::optional<std::string> hostKeyFingerprint_;
};

}  // namespace brolvane_bootstrap
