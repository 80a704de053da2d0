#pragma once
// SSH connection set-up over libssh: TCP to each resolved address in turn, key exchange,
// the server-key check before any credential, one-credential authentication, and jump
// hosts over a "direct-tcpip" channel.
//
// A libssh session is not thread-safe: a Connection is used by one thread at a time.
// Through a jump host, the jump session belongs to a pump thread of its own that carries
// the target's bytes between a socket pair and the channel.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/host_key.hpp"
#include "ssh_bootstrap/reply.hpp"
#include "ssh_bootstrap/runtime.hpp"

struct ssh_session_struct;

namespace ssh_bootstrap {

// The authentication choice: exactly one method is tried (for the agent: each key it
// holds, in its order).
struct PasswordAuth {
  std::string password;
};
struct PrivateKeyAuth {
  std::string key;
  std::optional<std::string> passphrase;
};
struct NoneAuth {};
// The keys of the user's running ssh-agent (SSH_AUTH_SOCK); refused when there is none.
struct AgentAuth {};
using Auth = std::variant<PasswordAuth, PrivateKeyAuth, NoneAuth, AgentAuth>;

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  ssh_session_struct* session() const;
  // The socket libssh reads and writes (a socket-pair end through a jump host).
  int fd() const;

 private:
  friend struct ConnectionAccess;
  std::unique_ptr<Impl> impl_;
};

// Authenticates with the one method of `auth`. A refusal (partial success included) is
// AuthFailed; a libssh error is Connect with `error_prefix` before its text. With
// `ended_is_refusal`, a connection that ended before the answer is AuthFailed too.
std::expected<void, SshError> authenticate(ssh_session_struct* session, const std::string& user, const Auth& auth,
                                           std::string_view error_prefix = {}, bool ended_is_refusal = false);

// Runs `work` under `cancel`: the deadline shuts the connection's socket.
template <typename F>
auto with_watched(const Connection& connection, Cancel& cancel, F&& work) {
  const int fd = connection.fd();
  if (fd >= 0) cancel.watch(fd);
  auto r = work();
  if (fd >= 0) cancel.unwatch(fd);
  return r;
}

// Starts mosh-server on an exec channel and reads its reply; neither closes the
// connection nor applies a deadline of its own (the session's cancel ends it).
std::expected<MoshConnectReply, SshError> run_mosh_bootstrap(ssh_session_struct* session, const std::string& server,
                                                             const std::optional<std::string>& command);
std::expected<EtIdPasskey, SshError> run_et_register(ssh_session_struct* session, const std::string& term);

namespace shell {

struct JumpHost {
  std::string host;
  std::string user;
  std::optional<std::string> expected_host_key;
  Auth auth;
  uint16_t port = 22;
};

// Key exchange done and the host key checked; not yet authenticated. The cancel must
// outlive the connection.
std::expected<Connection, SshError> connect(const std::string& host, uint16_t port,
                                            std::optional<std::string> expected_host_key, ObservedCell observed,
                                            const std::shared_ptr<Cancel>& cancel);

std::expected<Connection, SshError> connect_via_jump(const JumpHost& jump, const std::string& host, uint16_t port,
                                                     std::optional<std::string> expected_host_key,
                                                     ObservedCell observed, const std::shared_ptr<Cancel>& cancel);

std::expected<void, SshError> authenticate_noninteractive(Connection& connection, const std::string& user,
                                                          const Auth& auth);

}  // namespace shell
}  // namespace ssh_bootstrap
