#pragma once
// Host keys: the fingerprint text, the cell in which a connection records the key it
// saw, and the check against an expected fingerprint.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh_bootstrap/error.hpp"

struct ssh_key_struct;

namespace ssh_bootstrap {

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the public-key blob.
std::string fingerprint_of_blob(std::span<const uint8_t> blob);
// The same for a key as libssh holds it; empty when the key cannot be exported.
std::string host_key_fingerprint(ssh_key_struct* key);

// Same length and same bytes; nothing is folded or trimmed.
inline bool fingerprints_match(std::string_view expected, std::string_view observed) { return expected == observed; }

// The newest fingerprint seen by one connection attempt, shared between its owner and
// the server-key check.
class ObservedHostKey {
 public:
  void record(std::string fingerprint) {
    std::lock_guard lock(mutex_);
    value_ = std::move(fingerprint);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};
using ObservedCell = std::shared_ptr<ObservedHostKey>;

inline std::optional<std::string> observed_host_key(const ObservedHostKey& cell) { return cell.get(); }

// HostKeyMismatch when an expected key was given, one was observed, and they differ.
std::optional<SshError> host_key_mismatch(const std::optional<std::string>& expected, const ObservedHostKey& cell);

// The server-key check of one connection: records what it sees, then accepts when no
// key is expected or the expected one matches.
struct ClientHandler {
  std::optional<std::string> expected;
  ObservedCell observed;

  bool check_server_key(ssh_key_struct* key) const;
};

}  // namespace ssh_bootstrap
