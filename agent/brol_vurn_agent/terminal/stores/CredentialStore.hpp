#pragma once
// Credentials of the saved hosts for the client's own SSH connections (SFTP, mosh): the
// host's password, or a saved private key, from the keychain.
#include <QString>

#include <memory>
#include <vector>

#include "BrolvaneSync/SyncRecords.hpp"
#include "brolvane_bootstrap/ssh_bootstrap.hpp"

class SecretStore;
class UserDefaults;

// Keychain services of the terminal client; the account is an identifier's text form.
namespace keychain_service {
inline constexpr const char* kHostPassword = "brolvane.ssh.password";
inline constexpr const char* kKeyFile = "brolvane.ssh.keyfile";
inline constexpr const char* kKeyFilePassphrase = "brolvane.ssh.keyfile.passphrase";
}  // namespace keychain_service

struct MacKeyFile {
  SyncUuid id;
  QString name;
  bool operator==(const MacKeyFile&) const = default;
};

// The saved key files listed under "brol-vurn.keys.v1"; read once, never written.
class KeyStore {
 public:
  static constexpr const char* kStoreKey = "brol-vurn.keys.v1";
  explicit KeyStore(UserDefaults& defaults);
  const std::vector<MacKeyFile>& keys() const { return keys_; }
  // The stored list's reader: none unless every entry has an "id" and a "name".
  static std::optional<std::vector<MacKeyFile>> decode(std::string_view bytes);

 private:
  std::vector<MacKeyFile> keys_;
};

class CredentialStore {
 public:
  CredentialStore(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SecretStore> secrets);

  // The login for `host`, read from the keychain afresh at each call: "key" gives the key
  // file's text and passphrase (none without a key id or key text), "none" none, every
  // other method the saved password (empty when none is saved). Never fails. Safe on any
  // thread; it may wait for the keychain, so connection workers call it, not the main
  // thread.
  brolvane_bootstrap::SshAuthentication authentication(const SyncHost& host) const;

  const KeyStore& keys() const { return keys_; }
  const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

 private:
  KeyStore keys_;
  std::shared_ptr<SecretStore> secrets_;
};
