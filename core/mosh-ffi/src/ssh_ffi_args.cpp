/*
 * Turns the raw arguments of the C interface into C++ values, and SSH errors into the numbers that
 * callers see. Text goes through read_string(), which the authentication and jump-host parsers
 * build on; expected fingerprints take a separate path that does not drop malformed text. The
 * parsers return an ArgError with a ready code and message, so callers can copy it straight into a
 * result record.
 */
#include "ssh_ffi_args.hpp"

#include "brolvane/common/encoding.hpp"
#include "ssh_bootstrap/reply.hpp"

namespace brolvane_ffi::ssh {

std::optional<std::string> read_string(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  if (!brolvane::common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::expected<ssh_bootstrap::Auth, ArgError> parse_auth(uint8_t kind, const char* password, const char* key,
                                                        const char* passphrase) {
  switch (kind) {
    case 0:
      // A missing password becomes an empty one, whereas a missing key below is an error.
      return ssh_bootstrap::PasswordAuth{read_string(password).value_or(std::string())};
    case 1: {
      auto k = read_string(key);
      if (!k) return std::unexpected(ArgError{1, "null key material"});
      return ssh_bootstrap::PrivateKeyAuth{std::move(*k), read_string(passphrase)};
    }
    case 2:
      return ssh_bootstrap::NoneAuth{};
    case 3:
      return ssh_bootstrap::AgentAuth{};
    default:
      return std::unexpected(ArgError{2, "unknown auth kind"});
  }
}

std::expected<std::optional<ssh_bootstrap::shell::JumpHost>, ArgError> parse_jump(
    const char* host, uint16_t port, const char* user, uint8_t kind, const char* password, const char* key,
    const char* passphrase, const char* expected_host_key) {
  auto h = read_string(host);
  // The host decides alone: without it the rest of the group is not looked at, so an unknown kind
  // such as 9 does no harm there.
  if (!h) return std::optional<ssh_bootstrap::shell::JumpHost>{};
  auto auth = parse_auth(kind, password, key, passphrase);
  if (!auth) return std::unexpected(auth.error());
  ssh_bootstrap::shell::JumpHost j;
  j.host = std::move(*h);
  j.port = port;
  // A missing jump user is let through as an empty name, unlike the target's user, which the open
  // functions insist on.
  j.user = read_string(user).value_or(std::string());
  j.auth = std::move(*auth);
  j.expected_host_key = read_expected_fingerprint(expected_host_key);
  return j;
}

std::optional<std::string> read_expected_fingerprint(const char* s) {
  if (s == nullptr) return std::nullopt;
  return ssh_bootstrap::utf8_lossy(s);
}

int32_t error_code(const ssh_bootstrap::SshError& e) {
  // Indexed by the position of the error's alternative: 0 gives 2, 4 and 5 both give 6, and 9
  // gives 10. The table must be kept in the order and length of the variant, since the lookup has
  // no bounds check. Codes 1 and 8 are absent; callers set them directly.
  static constexpr int32_t kCodes[] = {2, 3, 4, 5, 6, 6, 7, 9, 10, 10};
  return kCodes[e.index()];
}

}  // namespace brolvane_ffi::ssh
