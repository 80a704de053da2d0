#pragma once
// Typed, asynchronous face of the one-shot SSH calls: the values every SSH binding
// shares (credential, target, jump host, mosh start result, error), the mosh bootstrap
// and the host-key probe. The blocking C calls run on a thread of their own; each call
// delivers its outcome exactly once through the returned future.
#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brolvane_bootstrap {

namespace ssh_authentication {
struct password {
  std::string value;
  bool operator==(const password&) const = default;
};
struct privateKey {
  std::string material;
  std::optional<std::string> passphrase;
  bool operator==(const privateKey&) const = default;
};
struct none {
  bool operator==(const none&) const = default;
};
// The keys of the user's running ssh-agent.
struct agent {
  bool operator==(const agent&) const = default;
};
}  // namespace ssh_authentication
using SshAuthentication = std::variant<ssh_authentication::password, ssh_authentication::privateKey,
                                       ssh_authentication::none, ssh_authentication::agent>;

struct SshConnectionTarget {
  std::string host;
  int64_t port = 22;  // 0...65535 when passed to the library
  std::string user;
  SshAuthentication auth;
  std::optional<std::string> hostKeyFingerprint;
};

// The one intermediate host of a step-wise authentication or SFTP session.
struct SshJumpHost {
  std::string host;
  int64_t port = 22;
  std::string user;
  SshAuthentication auth;
  std::optional<std::string> hostKeyFingerprint;
};

struct MoshConnect {
  uint16_t udpPort = 0;
  std::vector<uint8_t> sessionKey;  // 16 bytes
  std::optional<std::string> hostKeyFingerprint;
  bool operator==(const MoshConnect&) const = default;
};

namespace ssh_bootstrap_error {
#define BROLVANE_SSH_ERROR_EMPTY(name) \
  struct name {                        \
    bool operator==(const name&) const = default; \
  }
#define BROLVANE_SSH_ERROR_TEXT(name) \
  struct name {                       \
    std::string message;              \
    bool operator==(const name&) const = default; \
  }
BROLVANE_SSH_ERROR_EMPTY(authenticationFailed);
BROLVANE_SSH_ERROR_TEXT(connectionFailed);
BROLVANE_SSH_ERROR_TEXT(execFailed);
BROLVANE_SSH_ERROR_TEXT(keyLoadFailed);
BROLVANE_SSH_ERROR_TEXT(moshConnect);
BROLVANE_SSH_ERROR_EMPTY(timeout);
BROLVANE_SSH_ERROR_TEXT(runtime);
BROLVANE_SSH_ERROR_TEXT(hostKeyMismatch);
BROLVANE_SSH_ERROR_TEXT(etRegisterFailed);
BROLVANE_SSH_ERROR_TEXT(etConnectFailed);
#undef BROLVANE_SSH_ERROR_EMPTY
#undef BROLVANE_SSH_ERROR_TEXT
struct unknown {
  int32_t code;
  std::string message;
  bool operator==(const unknown&) const = default;
};
}  // namespace ssh_bootstrap_error

using SshBootstrapError =
    std::variant<ssh_bootstrap_error::authenticationFailed, ssh_bootstrap_error::connectionFailed,
                 ssh_bootstrap_error::execFailed, ssh_bootstrap_error::keyLoadFailed, ssh_bootstrap_error::moshConnect,
                 ssh_bootstrap_error::timeout, ssh_bootstrap_error::runtime, ssh_bootstrap_error::hostKeyMismatch,
                 ssh_bootstrap_error::etRegisterFailed, ssh_bootstrap_error::etConnectFailed,
                 ssh_bootstrap_error::unknown>;

// The case for a C error code; codes 2 and 7 drop the message; unknown codes keep both.
SshBootstrapError ssh_bootstrap_error_from(int32_t code, std::string message);
// The error's text form: `timeout`, `hostKeyMismatch("...")`, `unknown(1, "null host")`.
std::string to_string(const SshBootstrapError& error);

// The authentication argument group of the C interface. Holds C heap copies (cut at
// the first NUL) until it goes.
struct EncodedAuth {
  uint8_t kind = 0;
  char* password = nullptr;
  char* privateKey = nullptr;
  char* passphrase = nullptr;

  explicit EncodedAuth(const SshAuthentication& auth);
  EncodedAuth(const EncodedAuth&) = delete;
  EncodedAuth& operator=(const EncodedAuth&) = delete;
  ~EncodedAuth();
};

class SshBootstrap {
 public:
  SshBootstrap() = default;

  // Starts mosh-server on the target (`serverPath`, "mosh-server" unless the host names
  // another) within `timeoutSeconds` (0...4294967295).
  std::future<std::expected<MoshConnect, SshBootstrapError>> bootstrap(SshConnectionTarget target,
                                                                       std::string serverPath,
                                                                       int64_t timeoutSeconds) const;

 private:
  static std::expected<MoshConnect, SshBootstrapError> runBootstrap(const SshConnectionTarget& target,
                                                                    const std::string& serverPath,
                                                                    int64_t timeoutSeconds);
};

class SshHostKey {
 public:
  SshHostKey() = delete;
  // The server's host-key fingerprint, without logging in.
  static std::future<std::expected<std::string, SshBootstrapError>> probe(std::string host, int64_t port,
                                                                           int64_t timeoutSeconds);

 private:
  static std::expected<std::string, SshBootstrapError> runProbe(const std::string& host, int64_t port,
                                                                int64_t timeoutSeconds);
};

}  // namespace brolvane_bootstrap
