#pragma once
// One-shot operations: start a mosh server over SSH, and learn a server's host key.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"
#include "ssh_bootstrap/runtime.hpp"

namespace ssh_bootstrap {

struct Target {
  std::string host;
  uint16_t port = 22;
  std::string user;
  Auth auth;
  std::optional<std::string> expected_host_key;
  std::string server_program = "mosh-server";
  std::optional<std::string> command;
};

struct BootstrapResult {
  uint16_t udp_port = 0;
  std::array<uint8_t, 16> key{};
  std::optional<std::string> host_key_fingerprint;
};

// Connect, check the host key, authenticate with the one credential, start mosh-server
// and read its reply, all within `seconds`; the SSH connection is closed afterwards.
std::expected<BootstrapResult, SshError> bootstrap(Runtime& runtime, Target target, uint64_t seconds);
std::expected<BootstrapResult, SshError> bootstrap_inner(const Target& target, const std::shared_ptr<Cancel>& cancel);

// The fingerprint of the server's host key, without authenticating.
std::expected<std::string, SshError> probe_host_key(Runtime& runtime, const std::string& host, uint16_t port,
                                                    uint64_t seconds);

}  // namespace ssh_bootstrap
