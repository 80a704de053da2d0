#pragma once
// Typed face of step-wise SSH authentication: connect, try methods one at a time, answer
// keyboard-interactive prompts, then turn the connection into a shell, a mosh start or an
// Eternal Terminal shell.
// Every call of one session runs on its own serial queue ("brolvane.ssh.auth"), in issue
// order; each outcome arrives once through the returned future.
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brolvane.h"
#include "brolvane_bootstrap/et_shell.hpp"
#include "brolvane_bootstrap/serial_queue.hpp"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "brolvane_bootstrap/ssh_shell.hpp"

struct BrolvaneSshAuth;

namespace brolvane_bootstrap {

struct SshKiPrompt {
  std::string prompt;
  bool echo = false;
  bool operator==(const SshKiPrompt&) const = default;
};

namespace ssh_auth_state {
struct success {
  bool operator==(const success&) const = default;
};
struct failure {
  std::vector<std::string> remainingMethods;
  bool partialSuccess = false;
  bool operator==(const failure&) const = default;
};
struct info {
  std::string name;
  std::string instructions;
  std::vector<SshKiPrompt> prompts;
  bool operator==(const info&) const = default;
};
}  // namespace ssh_auth_state
using SshAuthState = std::variant<ssh_auth_state::success, ssh_auth_state::failure, ssh_auth_state::info>;

// The auth-step JSON as a state; nothing when the text is not one. A prompt without an
// "echo" member is hidden while typed (it is usually a password).
std::optional<SshAuthState> parse_auth_state(const char* json);

template <typename T>
using SshResult = std::future<std::expected<T, SshBootstrapError>>;

class SshAuthSession : public std::enable_shared_from_this<SshAuthSession> {
 public:
  static SshResult<std::shared_ptr<SshAuthSession>> connect(std::string host, int64_t port, std::string user,
                                                            std::optional<std::string> hostKeyFingerprint,
                                                            int64_t timeoutSeconds, std::optional<SshJumpHost> jump);
  ~SshAuthSession();
  SshAuthSession(const SshAuthSession&) = delete;
  SshAuthSession& operator=(const SshAuthSession&) = delete;

  SshResult<SshAuthState> tryNone();
  SshResult<SshAuthState> tryPassword(std::string password);
  SshResult<SshAuthState> tryPublicKey(std::string material, std::optional<std::string> passphrase);
  SshResult<SshAuthState> startKeyboardInteractive();
  SshResult<SshAuthState> respondKeyboardInteractive(std::vector<std::string> answers);

  SshResult<std::shared_ptr<SshShell>> startShell(std::string term, int64_t cols, int64_t rows);
  SshResult<MoshConnect> startMosh(std::string serverPath);
  // A port outside 1 .. 65535 is refused before the handle is given up: the session
  // stays usable.
  SshResult<std::shared_ptr<EtShell>> startEt(std::string etHost, int64_t etPort, std::string term);

  // Frees the handle on the queue after what is already queued; returns at once.
  void cancel();

 private:
  explicit SshAuthSession(BrolvaneSshAuth* session);
  SshResult<SshAuthState> step(std::function<BrolvaneAuthStepResult(BrolvaneSshAuth*)> call);
  template <typename T, typename F>
  SshResult<T> start(F&& call);

  BrolvaneSshAuth* session_;
  SerialQueue queue_{"brolvane.ssh.auth"};
  bool consumed_ = false;  // touched only on the queue and at destruction
};

}  // namespace brolvane_bootstrap
