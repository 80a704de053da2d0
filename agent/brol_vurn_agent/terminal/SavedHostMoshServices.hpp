#pragma once
// The mosh window's host services for a saved host: the login from the keychain (read on
// the connect worker from a copy of the host taken when the window opens), the
// first-contact question, and a newly met host key kept in the host store.
#include <memory>

#include "BrolvaneSync/SyncRecords.hpp"
#include "terminal/MoshTerminalController.hpp"

class CredentialStore;
class SSHHostStore;

class SavedHostMoshServices final : public MoshHostServices {
 public:
  SavedHostMoshServices(SyncHost host, std::shared_ptr<SSHHostStore> hosts, std::shared_ptr<CredentialStore> credentials);

  SshLogins logins(const MoshHost& host) override;
  void askPassphrase(QWidget* window, const QString& keyName, std::function<void(std::optional<QString>)> answer) override;
  void confirmHostKey(QWidget* window, const MoshHost& host, const QString& fingerprint,
                      std::function<void(bool trusted)> answer) override;
  void storeHostKey(const QUuid& hostId, const QString& fingerprint) override;

  // The window's view of a saved host.
  static MoshHost moshHost(const SyncHost& host);

 private:
  const SyncHost host_;  // read on worker threads: never changed
  std::shared_ptr<SSHHostStore> hosts_;
  std::shared_ptr<CredentialStore> credentials_;
};
