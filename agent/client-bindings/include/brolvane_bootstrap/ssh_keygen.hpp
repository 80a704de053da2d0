#pragma once
// Typed face of SSH key generation and of deriving a public key from a private one; both
// run off the caller's thread.
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <variant>

namespace brolvane_bootstrap {

namespace ssh_key_kind {
struct rsa {
  int64_t bits = 4096;  // 0 or negative: 4096
  bool operator==(const rsa&) const = default;
};
struct ed25519 {
  bool operator==(const ed25519&) const = default;
};
struct ecdsaP256 {
  bool operator==(const ecdsaP256&) const = default;
};
}  // namespace ssh_key_kind
using SshKeyKind = std::variant<ssh_key_kind::rsa, ssh_key_kind::ed25519, ssh_key_kind::ecdsaP256>;

struct GeneratedKey {
  std::string privateOpenSSH;
  std::string publicOpenSSH;
  bool operator==(const GeneratedKey&) const = default;
};

namespace ssh_keygen_error {
struct failed {
  std::string message;
  bool operator==(const failed&) const = default;
};
struct unknown {
  int32_t code;
  std::string message;
  bool operator==(const unknown&) const = default;
};
}  // namespace ssh_keygen_error
using SshKeygenError = std::variant<ssh_keygen_error::failed, ssh_keygen_error::unknown>;

class SshKeygen {
 public:
  SshKeygen() = delete;
  static std::future<std::expected<GeneratedKey, SshKeygenError>> generate(SshKeyKind kind, std::string comment);
  static std::future<std::expected<std::string, SshKeygenError>> publicKey(std::string fromPrivate,
                                                                          std::optional<std::string> passphrase);
};

}  // namespace brolvane_bootstrap
