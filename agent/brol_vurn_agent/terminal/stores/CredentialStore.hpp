#pragma once
// Credentials of the saved hosts for the client's own SSH connections (SFTP, mosh): the
// host's password, or a saved private key, from the keychain; and, for a key login
// without a saved key, what OpenSSH would try: the user's ssh-agent, then the default
// identity files in ~/.ssh.
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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

// One way of logging in, as the connection tries it.
struct SshLogin {
  brolvane_bootstrap::SshAuthentication auth;
  // A private key that is encrypted and has no saved passphrase: the user is asked for
  // it (naming the key so) before this login is tried.
  std::optional<QString> asksPassphraseFor;
  bool operator==(const SshLogin&) const = default;
};

// Why a key login's own key file is not among the logins tried (a refused login says
// so): it was chosen on another computer (key files are not synced), or the keychain
// would not give it (an unlock the user cancelled, or refused access).
enum class MissingKey { none, chosenElsewhere, keychainUnreadable };

// The logins of a host, tried in order until one is accepted, and why its key file is
// missing from them.
struct SshLogins {
  std::vector<SshLogin> tries;
  MissingKey missingKey = MissingKey::none;
  bool operator==(const SshLogins&) const = default;
};

// Where the user's own SSH set-up is: the ~/.ssh folder and the agent's socket (empty:
// no agent).
struct UserSshSetup {
  QString sshFolder;
  QString agentSocket;
  // $HOME/.ssh and $SSH_AUTH_SOCK of this process.
  static UserSshSetup fromEnvironment();
};

// Whether the text of a private key (OpenSSH or PEM) is encrypted with a passphrase.
bool privateKeyIsEncrypted(std::string_view text);

struct MacKeyFile {
  SyncUuid id;
  QString name;
  bool operator==(const MacKeyFile&) const = default;
};

// The saved key files listed under "brol-vurn.keys.v1": their names, by the id under
// which the keychain holds their text. Read at creation; a key file chosen in the host
// editor is added. Safe on any thread.
class KeyStore {
 public:
  static constexpr const char* kStoreKey = "brol-vurn.keys.v1";
  // `defaults` must outlive the store.
  explicit KeyStore(UserDefaults& defaults);
  std::vector<MacKeyFile> keys() const;
  std::optional<QString> name(const SyncUuid& id) const;
  // Appends `key` (or renames the listed key of its id: a key chosen again under the same
  // id) and writes the list through; a stored list that could not be read is left as it
  // is (the key's name is then known until the application ends).
  void add(const MacKeyFile& key);
  // The stored list's reader: none unless every entry has an "id" and a "name".
  static std::optional<std::vector<MacKeyFile>> decode(std::string_view bytes);

 private:
  UserDefaults& defaults_;
  mutable std::mutex mutex_;
  std::vector<MacKeyFile> keys_;
  bool unreadable_ = false;  // a stored value that is not a key-file list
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
  // The logins to try for `host`, in order, until one is accepted: the one of
  // authentication(), except for "key" without a saved key text, which tries the
  // agent (when `setup` has one) and then each default identity file present in
  // `setup`'s folder (id_rsa, id_ecdsa, id_ed25519, OpenSSH's order), and says why the
  // host's key is not among them. An encrypted key without a saved passphrase asks for
  // it. Reads the keychain and files: connection workers call it.
  SshLogins logins(const SyncHost& host, const UserSshSetup& setup = UserSshSetup::fromEnvironment()) const;

  // Whether `host` logs in with a key file chosen on another computer: this computer's
  // key list does not know it (key files are not synced). Reads no keychain.
  bool keyChosenElsewhere(const SyncHost& host) const;

  const KeyStore& keys() const { return keys_; }
  KeyStore& keys() { return keys_; }
  const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

 private:
  // The saved key text and passphrase of a key login's key id, when the keychain gives
  // them; `unreadable` tells whether it would not.
  std::optional<brolvane_bootstrap::ssh_authentication::privateKey> savedKey(const SyncHost& host,
                                                                           bool& unreadable) const;
  std::shared_ptr<UserDefaults> defaults_;  // kept for keys_
  KeyStore keys_;
  std::shared_ptr<SecretStore> secrets_;
};
