#pragma once
// The one error type of the SSH client: every connection, authentication and
// remote-start operation returns its result or one SshError.
#include <cstddef>
#include <string>
#include <variant>

namespace ssh_bootstrap {

struct SshError {
  struct AuthFailed {
    bool operator==(const AuthFailed&) const = default;
  };
  struct Connect {
    std::string text;
    bool operator==(const Connect&) const = default;
  };
  struct Exec {
    std::string text;
    bool operator==(const Exec&) const = default;
  };
  struct Key {
    std::string text;
    bool operator==(const Key&) const = default;
  };
  struct MoshConnectNotFound {
    std::string text;
    bool operator==(const MoshConnectNotFound&) const = default;
  };
  struct MoshConnectMalformed {
    bool operator==(const MoshConnectMalformed&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct HostKeyMismatch {
    std::string expected;
    std::string observed;
    bool operator==(const HostKeyMismatch&) const = default;
  };
  struct EtIdPasskeyNotFound {
    std::string text;
    bool operator==(const EtIdPasskeyNotFound&) const = default;
  };
  struct EtIdPasskeyMalformed {
    bool operator==(const EtIdPasskeyMalformed&) const = default;
  };

  // The order is fixed: the C error codes are chosen by this index.
  using Kind = std::variant<AuthFailed, Connect, Exec, Key, MoshConnectNotFound, MoshConnectMalformed, Timeout,
                            HostKeyMismatch, EtIdPasskeyNotFound, EtIdPasskeyMalformed>;

  Kind kind;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  SshError(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT: implicit on purpose

  size_t index() const { return kind.index(); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }

  // The display text, e.g. "connection failed: {}" with the carried text.
  std::string display() const;

  bool operator==(const SshError&) const = default;
};

}  // namespace ssh_bootstrap
