#pragma once
// Step-wise SSH authentication: connect (directly or through one jump host), then try
// "none", a password, a private key or a keyboard-interactive exchange one step at a
// time, each bounded by the session's timeout; then hand the connection over to a shell,
// a mosh start or an etterminal registration.
//
// Steps run on the calling thread with the libssh session in non-blocking mode, polling
// its socket up to the step's deadline, so a step that times out leaves the connection
// usable. An answer that arrives after its step timed out is collected by the next step.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/host_key.hpp"
#include "ssh_bootstrap/reply.hpp"
#include "ssh_bootstrap/runtime.hpp"

namespace ssh_bootstrap {
namespace shell {

class ShellSession;

struct KiPrompt {
  std::string prompt;
  bool echo = false;
  bool operator==(const KiPrompt&) const = default;
};

// The outcome of one authentication step.
struct AuthState {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::vector<std::string> remaining;
    bool partial = false;
    bool operator==(const Failure&) const = default;
  };
  struct Info {
    std::string name;
    std::string instructions;
    std::vector<KiPrompt> prompts;
    bool operator==(const Info&) const = default;
  };
  std::variant<Success, Failure, Info> value;
  bool operator==(const AuthState&) const = default;
};

// libssh's method bits as names, in OpenSSH's order: "none" (never sent by servers),
// "publickey", "password", "keyboard-interactive", "hostbased". Other methods are left out.
std::vector<std::string> method_names(int libssh_methods);

struct MoshStart {
  MoshConnectReply reply;
  std::optional<std::string> host_key_fingerprint;
};

struct EtStart {
  EtIdPasskey id;
  std::optional<std::string> host_key_fingerprint;
};

class AuthSession {
 public:
  static std::expected<std::unique_ptr<AuthSession>, SshError> connect(const std::string& host, uint16_t port,
                                                                       const std::string& user,
                                                                       std::optional<std::string> expected_host_key,
                                                                       uint32_t timeout_secs,
                                                                       const std::optional<JumpHost>& jump);
  ~AuthSession();
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  std::expected<AuthState, SshError> try_none();
  std::expected<AuthState, SshError> try_password(const std::string& password);
  std::expected<AuthState, SshError> try_publickey(const std::string& private_key,
                                                   const std::optional<std::string>& passphrase);
  std::expected<AuthState, SshError> ki_start();
  std::expected<AuthState, SshError> ki_respond(std::vector<std::string> responses);

  // The hand-overs consume the session whatever their outcome.
  static std::expected<std::unique_ptr<ShellSession>, SshError> into_shell(std::unique_ptr<AuthSession> self,
                                                                           const std::string& term, uint32_t columns,
                                                                           uint32_t rows);
  static std::expected<MoshStart, SshError> into_mosh(std::unique_ptr<AuthSession> self, const std::string& server,
                                                      const std::optional<std::string>& command);
  static std::expected<EtStart, SshError> into_et(std::unique_ptr<AuthSession> self, const std::string& term);

  std::optional<std::string> host_key_fingerprint() const { return observed_->get(); }

 private:
  AuthSession() = default;

  enum class StepKind { Plain, KeyboardInteractive };
  // Runs one libssh authentication call (re-entered with the same arguments until it
  // stops asking to be called again) under the step deadline.
  std::expected<AuthState, SshError> step(StepKind kind, std::function<int()> call);
  // The answer to an earlier step that timed out: true when it was a success.
  std::expected<bool, SshError> collect_late_answer(const std::optional<Clock::time_point>& deadline);
  std::expected<int, SshError> drive(const std::function<int()>& call,
                                     const std::optional<Clock::time_point>& deadline);
  AuthState state_for(int rc);

  std::unique_ptr<Runtime> runtime_;
  std::optional<Connection> connection_;
  ObservedCell observed_;
  std::string user_;
  uint32_t timeout_secs_ = 0;
  // The libssh call of a step that timed out before its answer came.
  std::function<int()> pending_;
  // A failure of the step that libssh has no text for.
  std::optional<std::string> step_error_;
};

}  // namespace shell
}  // namespace ssh_bootstrap
