#include "ssh_bootstrap/error.hpp"

namespace ssh_bootstrap {
namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

// Carried texts are inserted as they stand (never re-formatted), so a "{}" inside one stays.
std::string SshError::display() const {
  return std::visit(
      Overload{
          [](const AuthFailed&) { return std::string("authentication failed"); },
          [](const Connect& e) { return "connection failed: " + e.text; },
          [](const Exec& e) { return "exec failed: " + e.text; },
          [](const Key& e) { return "could not load private key: " + e.text; },
          [](const MoshConnectNotFound& e) { return "MOSH CONNECT line not found (" + e.text + ")"; },
          [](const MoshConnectMalformed&) { return std::string("MOSH CONNECT line malformed"); },
          [](const Timeout&) { return std::string("timeout"); },
          [](const HostKeyMismatch& e) { return "host key mismatch: expected " + e.expected + ", got " + e.observed; },
          [](const EtIdPasskeyNotFound& e) { return "etterminal IDPASSKEY line not found (" + e.text + ")"; },
          [](const EtIdPasskeyMalformed&) { return std::string("etterminal IDPASSKEY payload malformed"); },
      },
      kind);
}

}  // namespace ssh_bootstrap
