/*
 * Carries SSH bootstrap and host key probe requests across a C interface and turns the results
 * back into C++ values. The public calls hand a closure to run_detached and return a future; the
 * run functions behind them check ranges, copy strings into C buffers, make one blocking call,
 * free the copies and translate the result. Credentials travel in an EncodedAuth, which owns its
 * buffers for the length of the call. Failures from the C side pass through one code table, so
 * both operations report the same error type. Strings in a result belong to this side and have to
 * be released on success and on failure.
 */
#include "brolvane_bootstrap/ssh_bootstrap.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "binding_util.hpp"
#include "brolvane.h"

namespace brolvane_bootstrap {
using detail::c_copy;
using detail::run_detached;
using detail::take_message;

// Codes 2 and 7 map to alternatives without a text, so their message is dropped. A code outside 2
// to 11 keeps its number: code 1 with "x" becomes unknown{1, "x"}, the same shape the range checks
// below produce themselves.
SshBootstrapError ssh_bootstrap_error_from(int32_t code, std::string message) {
  namespace e = ssh_bootstrap_error;
  switch (code) {
    case 2: return e::authenticationFailed{};
    case 3: return e::connectionFailed{std::move(message)};
    case 4: return e::execFailed{std::move(message)};
    case 5: return e::keyLoadFailed{std::move(message)};
    case 6: return e::moshConnect{std::move(message)};
    case 7: return e::timeout{};
    case 8: return e::runtime{std::move(message)};
    case 9: return e::hostKeyMismatch{std::move(message)};
    case 10: return e::etRegisterFailed{std::move(message)};
    case 11: return e::etConnectFailed{std::move(message)};
    default: return e::unknown{code, std::move(message)};
  }
}

// Gives the alternative's name, followed by its message in quotes where it has one: execFailed
// with the message no shell prints as execFailed("no shell"), and unknown prints its code first. A
// new alternative needs an overload in V, or std::visit no longer compiles.
std::string to_string(const SshBootstrapError& error) {
  namespace e = ssh_bootstrap_error;
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  auto with = [&](const char* name, const std::string& m) { return std::string(name) + "(" + quoted(m) + ")"; };
  // Holds references to the two lambdas above. That works because std::visit finishes before they
  // go out of scope; a V must not outlive this function.
  struct V {
    decltype(with)& w;
    decltype(quoted)& q;
    std::string operator()(const e::authenticationFailed&) const { return "authenticationFailed"; }
    std::string operator()(const e::connectionFailed& x) const { return w("connectionFailed", x.message); }
    std::string operator()(const e::execFailed& x) const { return w("execFailed", x.message); }
    std::string operator()(const e::keyLoadFailed& x) const { return w("keyLoadFailed", x.message); }
    std::string operator()(const e::moshConnect& x) const { return w("moshConnect", x.message); }
    std::string operator()(const e::timeout&) const { return "timeout"; }
    std::string operator()(const e::runtime& x) const { return w("runtime", x.message); }
    std::string operator()(const e::hostKeyMismatch& x) const { return w("hostKeyMismatch", x.message); }
    std::string operator()(const e::etRegisterFailed& x) const { return w("etRegisterFailed", x.message); }
    std::string operator()(const e::etConnectFailed& x) const { return w("etConnectFailed", x.message); }
    std::string operator()(const e::unknown& x) const {
      return "unknown(" + std::to_string(x.code) + ", " + q(x.message) + ")";
    }
  };
  return std::visit(V{with, quoted}, error);
}

// Flattens the variant into a number and up to three C strings. Password is 0, private key 1,
// agent 3, and whatever alternative remains is 2. Pointers that do not belong to the chosen kind
// are not assigned here, so they must already be null for the destructor. A key without a
// passphrase leaves that pointer unset instead of pointing at an empty text.
EncodedAuth::EncodedAuth(const SshAuthentication& auth) {
  if (const auto* p = std::get_if<ssh_authentication::password>(&auth)) {
    kind = 0;
    password = c_copy(p->value);
  } else if (const auto* k = std::get_if<ssh_authentication::privateKey>(&auth)) {
    kind = 1;
    privateKey = c_copy(k->material);
    if (k->passphrase) passphrase = c_copy(*k->passphrase);
  } else if (std::holds_alternative<ssh_authentication::agent>(auth)) {
    kind = 3;
  } else {
    kind = 2;
  }
}

// Releases what c_copy allocated. std::free ignores null, so the fields the chosen kind left unset
// need no test.
EncodedAuth::~EncodedAuth() {
  std::free(password);
  std::free(privateKey);
  std::free(passphrase);
}

std::future<std::expected<MoshConnect, SshBootstrapError>> SshBootstrap::bootstrap(SshConnectionTarget target,
                                                                                   std::string serverPath,
                                                                                   int64_t timeoutSeconds) const {
  // The closure owns its arguments and does not capture this, so neither the caller's strings nor
  // the SshBootstrap object need to outlive the background work.
  return run_detached<std::expected<MoshConnect, SshBootstrapError>>(
      [target = std::move(target), serverPath = std::move(serverPath), timeoutSeconds] {
        return runBootstrap(target, serverPath, timeoutSeconds);
      });
}

std::expected<MoshConnect, SshBootstrapError> SshBootstrap::runBootstrap(const SshConnectionTarget& target,
                                                                         const std::string& serverPath,
                                                                         int64_t timeoutSeconds) {
  // Values the C interface cannot carry are refused before the call.
  if (target.port < 0 || target.port > 65535)
    return std::unexpected(ssh_bootstrap_error::unknown{1, "port out of range"});
  // The casts further down would change such values silently: a port of 70000 would arrive as
  // 4464, and a timeout of -1 as 4294967295.
  if (timeoutSeconds < 0 || timeoutSeconds > 4294967295LL)
    return std::unexpected(ssh_bootstrap_error::unknown{1, "timeout out of range"});
  char* host = c_copy(target.host);
  char* user = c_copy(target.user);
  char* server = c_copy(serverPath);
  // Null tells the C side that the target names no expected fingerprint.
  char* expected = target.hostKeyFingerprint ? c_copy(*target.hostKeyFingerprint) : nullptr;
  // Must stay in scope until the call below returns, since the call receives its raw pointers.
  EncodedAuth auth(target.auth);
  BrolvaneMoshConnectResult r =
      brolvane_ssh_bootstrap(host, static_cast<uint16_t>(target.port), user, auth.kind, auth.password,
                             auth.privateKey, auth.passphrase, server, expected, static_cast<uint32_t>(timeoutSeconds));
  std::free(host);
  std::free(user);
  std::free(server);
  std::free(expected);
  // Here error_code decides, not the presence of a string. The fingerprint is released on this
  // path too, because a failed result may still carry one.
  if (r.error_code != 0) {
    std::string message = take_message(r.error_message);
    brolvane_free_string(r.host_key_fingerprint);
    return std::unexpected(ssh_bootstrap_error_from(r.error_code, std::move(message)));
  }
  MoshConnect out;
  out.udpPort = r.udp_port;
  out.sessionKey.assign(std::begin(r.session_key), std::end(r.session_key));
  // Copied before the C string is released. When none came back, the field keeps its initial
  // value.
  if (r.host_key_fingerprint) out.hostKeyFingerprint = std::string(r.host_key_fingerprint);
  brolvane_free_string(r.host_key_fingerprint);
  brolvane_free_string(r.error_message);
  return out;
}

std::future<std::expected<std::string, SshBootstrapError>> SshHostKey::probe(std::string host, int64_t port,
                                                                             int64_t timeoutSeconds) {
  return run_detached<std::expected<std::string, SshBootstrapError>>(
      [host = std::move(host), port, timeoutSeconds] { return runProbe(host, port, timeoutSeconds); });
}

// Takes no credentials, just host, port and timeout, and applies the same limits as runBootstrap.
std::expected<std::string, SshBootstrapError> SshHostKey::runProbe(const std::string& host, int64_t port,
                                                                   int64_t timeoutSeconds) {
  if (port < 0 || port > 65535) return std::unexpected(ssh_bootstrap_error::unknown{1, "port out of range"});
  if (timeoutSeconds < 0 || timeoutSeconds > 4294967295LL)
    return std::unexpected(ssh_bootstrap_error::unknown{1, "timeout out of range"});
  char* h = c_copy(host);
  BrolvaneStringResult r =
      brolvane_ssh_probe_host_key(h, static_cast<uint16_t>(port), static_cast<uint32_t>(timeoutSeconds));
  std::free(h);
  // Success is judged by a non-null value, and error_code is then not looked at. The error text is
  // released here as well, so neither string of the result is left behind.
  if (r.value != nullptr) {
    std::string fp(r.value);
    brolvane_free_string(r.value);
    brolvane_free_string(r.error_message);
    return fp;
  }
  return std::unexpected(ssh_bootstrap_error_from(r.error_code, take_message(r.error_message)));
}

}  // namespace brolvane_bootstrap
