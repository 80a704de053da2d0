#pragma once
// Copies of saved private keys for a program that reads keys only from files (the
// OpenSSH client of SSH tabs). A copy is the key's text from the keychain, written as
// <folder>/<key id>/<the key's own file name> (the folders the user's own and closed to
// others, the file mode 0600), so that OpenSSH's passphrase question names the key the
// user chose.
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

  // Lends the copy of the saved key `keyFileID` (an identifier's text form) to `done`,
  // later, on the GUI thread (never when `receiver` is gone by then): a lease, or null
  // when this computer has no text for that key in its keychain (or the keychain gave no
  // answer in time, or no private folder could be made). A copy already lent is lent
  // again without asking the keychain.
  void lend(const QString& keyFileID, QObject* receiver, std::function<void(Lease)> done);
  // Whether the key `keyFileID` was chosen on another computer: this one's key list does
  // not know it (a synced host's key stays where it was chosen).
  bool chosenElsewhere(const QString& keyFileID) const;

  const QString& folder() const;
  // The user's runtime folder (a tmpfs of their own) and "brol-vurn/keys" in it.
  static QString defaultFolder();
  // Removes every copy in `folder` (left by a run that ended without removing its own).
  static void removeLeftovers(const QString& folder = defaultFolder());

 private:
  struct State;
  static Lease leaseOf(const std::shared_ptr<State>& state, const QString& account);

  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<State> state_;
};
