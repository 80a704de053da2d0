#pragma once
// Argument reading and error codes shared by the SSH families of the C interface.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <string_view>
#include <vector>

#include "brolvane.h"
#include "brolvane_ffi/alloc.hpp"
#include "ssh_bootstrap/auth_session.hpp"
#include "ssh_bootstrap/connection.hpp"
#include "ssh_bootstrap/sftp.hpp"
#include "ssh_bootstrap/error.hpp"

namespace brolvane_ffi::ssh {

struct ArgError {
  int32_t code;
  std::string message;
};

// NULL or not UTF-8: missing.
std::optional<std::string> read_string(const char* s);

// The authentication group: kind 0 password, 1 private key, 2 none, 3 ssh-agent.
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

// A result record of a failure: its value fields empty, the code and the message (NULL
// when the message holds a NUL byte).
template <typename R>
R failure_record(int32_t code, std::string_view message) {
  R r{};
  r.error_code = code;
  r.error_message = brolvane_ffi::dup_c_string(message);
  return r;
}
template <typename R>
R failure_record(const ssh_bootstrap::SshError& e) {
  return failure_record<R>(error_code(e), e.display());
}

// The auth-step JSON of one step's outcome: compact, members in byte order of their names.
std::string auth_state_json(const ssh_bootstrap::shell::AuthState& state);
// The keyboard-interactive answers: one JSON array of strings; else a description of
// what is wrong with the text (never quoting it).
std::expected<std::vector<std::string>, std::string> parse_responses(std::string_view text);

// The record of an SFTP operation without a value.
BrolvaneSftpStatusResult sftp_status(const std::expected<void, ssh_bootstrap::SshError>& outcome);

// The listing text: a compact JSON array of {"is_dir","name","size"} in the given order.
std::string listing_json(const std::vector<ssh_bootstrap::sftp::DirEntry>& entries);

}  // namespace brolvane_ffi::ssh
