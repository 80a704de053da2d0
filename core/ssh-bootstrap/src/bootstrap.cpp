/*
 * Runs two one-shot SSH jobs: starting a mosh server and reading a server's host key. Each runs
 * entirely inside one block_on call, so a single time limit covers connecting and everything after
 * it.
 */
#include "ssh_bootstrap/bootstrap.hpp"

namespace ssh_bootstrap {

// Any failing step ends the job with its error. The connection is a local, so it closes on every
// return; the result keeps only the port, key and fingerprint.
std::expected<BootstrapResult, SshError> bootstrap_inner(const Target& target, const std::shared_ptr<Cancel>& cancel) {
  auto cell = std::make_shared<ObservedHostKey>();
  auto conn = shell::connect(target.host, target.port, target.expected_host_key, cell, cancel);
  if (!conn) return std::unexpected(conn.error());
  if (auto a = authenticate(conn->session(), target.user, target.auth); !a) return std::unexpected(a.error());
  auto reply = run_mosh_bootstrap(conn->session(), target.server_program, target.command);
  if (!reply) return std::unexpected(reply.error());
  return BootstrapResult{reply->port, reply->key, cell->get()};
}

std::expected<BootstrapResult, SshError> bootstrap(Runtime& runtime, Target target, uint64_t seconds) {
  return runtime.block_on<BootstrapResult>(
      seconds, [&](const std::shared_ptr<Cancel>& cancel) { return bootstrap_inner(target, cancel); });
}

std::expected<std::string, SshError> probe_host_key(Runtime& runtime, const std::string& host, uint16_t port,
                                                    uint64_t seconds) {
  return runtime.block_on<std::string>(seconds, [&](const std::shared_ptr<Cancel>& cancel)
                                                    -> std::expected<std::string, SshError> {
    auto cell = std::make_shared<ObservedHostKey>();
    {
      // No login is needed, as the host key arrives during key exchange. The scope closes the
      // connection before the fingerprint is read.
      auto conn = shell::connect(host, port, std::nullopt, cell, cancel);
      if (!conn) return std::unexpected(conn.error());
    }
    auto fp = cell->get();
    if (!fp) return std::unexpected(SshError::Connect{"no host key observed"});
    return *fp;
  });
}

}  // namespace ssh_bootstrap
