#pragma once
// Copies of saved private keys for a program that reads keys only from files (the
// OpenSSH client of SSH tabs). A copy is the key's text from the keychain, written as
// <folder>/<key id>/<the key's own file name> (the folders the user's own and closed to
// others, the file mode 0600), so that OpenSSH, started in the key's folder and given
// the file's name alone, names the key in its passphrase question as the user chose it.
//
// Copies are lent: the copy of a key is removed when the last lease of it goes, and the
// copies an object made are removed with it (at quit). removeLeftovers() clears what an
// earlier run left behind (a crash) at start.
//
// The keychain is read on the keychain thread (SecretStore::getLater), as an unlock may
// wait for the user; the answer, the file writing and everything else run on the GUI
// thread. Main thread only.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CredentialStore;

class KeyFileCopies {
 public:
  // The copy's path, there while a lease of it is held.
  using Lease = std::shared_ptr<const QString>;

  explicit KeyFileCopies(std::shared_ptr<CredentialStore> credentials, QString folder = defaultFolder());
  ~KeyFileCopies();
  KeyFileCopies(const KeyFileCopies&) = delete;
  KeyFileCopies& operator=(const KeyFileCopies&) = delete;

  // Why a key this computer has could not be lent (none: lent, or no text for the key here).
  enum class Problem {
    none,
    keychainUnreadable,  // the keychain stayed locked (a cancelled unlock) or refused access
    noPrivateFolder,     // no folder of the user's alone could be made for the copy
  };
  // Lends the copy of the saved key `keyFileID` (an identifier's text form) to `done`,
  // later, on the GUI thread (never when `receiver` is gone by then): a lease, or null
  // with the problem that kept the copy from being made, or null and no problem when this
  // computer has no text for that key in its keychain. A copy already lent is lent again
  // without asking the keychain.
  void lend(const QString& keyFileID, QObject* receiver, std::function<void(Lease, Problem)> done);
  // Whether the key `keyFileID` was chosen on another computer: this one's key list does
  // not know it (a synced host's key stays where it was chosen).
  bool chosenElsewhere(const QString& keyFileID) const;

  const QString& folder() const;
  // "brol-vurn/keys" in the user's runtime folder (a tmpfs of their own); when there is
  // none that is the user's alone, in the user's cache folder ($XDG_CACHE_HOME, else
  // ~/.cache); empty when neither is known (no copy is made then).
  static QString defaultFolder();
  // Removes every copy in `folder` (left by a run that ended without removing its own).
  static void removeLeftovers(const QString& folder = defaultFolder());

 private:
  struct State;
  static Lease leaseOf(const std::shared_ptr<State>& state, const QString& account);

  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<State> state_;
};
