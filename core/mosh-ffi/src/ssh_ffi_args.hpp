#pragma once
// Argument reading and error codes shared by the SSH families of the C interface.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/error.hpp"

namespace brolvane_ffi::ssh {

struct ArgError {
  int32_t code;
  std::string message;
};

// NULL or not UTF-8: missing.
std::optional<std::string> read_string(const char* s);

// The authentication group: kind 0 password, 1 private key, 2 none.
std::expected<ssh_bootstrap::Auth, ArgError> parse_auth(uint8_t kind, const char* password, const char* key,
                                                        const char* passphrase);

// The jump-host group; none when the name is missing.
std::expected<std::optional<ssh_bootstrap::shell::JumpHost>, ArgError> parse_jump(
    const char* host, uint16_t port, const char* user, uint8_t kind, const char* password, const char* key,
    const char* passphrase, const char* expected_host_key);

// An expected fingerprint: NULL is none; text that is not UTF-8 is kept (with its bad
// bytes replaced) so that it can only mismatch, never switch the check off.
std::optional<std::string> read_expected_fingerprint(const char* s);

int32_t error_code(const ssh_bootstrap::SshError& e);

}  // namespace brolvane_ffi::ssh
