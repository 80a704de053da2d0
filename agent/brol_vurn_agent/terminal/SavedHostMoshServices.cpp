#include "terminal/SavedHostMoshServices.hpp"

#include "terminal/HostKeyPrompt.hpp"
#include "terminal/PassphrasePrompt.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"

SavedHostMoshServices::SavedHostMoshServices(SyncHost host, std::shared_ptr<SSHHostStore> hosts,
                                             std::shared_ptr<CredentialStore> credentials)
    : host_(std::move(host)), hosts_(std::move(hosts)), credentials_(std::move(credentials)) {}

SshLogins SavedHostMoshServices::logins(const MoshHost&) { return credentials_->logins(host_); }

void SavedHostMoshServices::askPassphrase(QWidget* window, const QString& keyName,
                                          std::function<void(std::optional<QString>)> answer) {
  PassphrasePrompt::ask(window, keyName, std::move(answer));
}

void SavedHostMoshServices::confirmHostKey(QWidget* window, const MoshHost& host, const QString& fingerprint,
                                           std::function<void(bool trusted)> answer) {
  HostKeyPrompt::ask(window, host.subtitle(), fingerprint, std::move(answer));
}

void SavedHostMoshServices::storeHostKey(const QUuid& hostId, const QString& fingerprint) {
  auto id = SyncUuid::parse(hostId.toString(QUuid::WithoutBraces).toStdString());
  if (id) hosts_->storeHostKey(*id, fingerprint.toStdString());
}

MoshHost SavedHostMoshServices::moshHost(const SyncHost& host) {
  MoshHost m;
  m.id = QUuid::fromString(QString::fromStdString(host.id().text()));
  m.name = QString::fromStdString(host.name);
  m.hostname = QString::fromStdString(host.hostname);
  m.port = host.port;
  m.user = QString::fromStdString(host.user);
  m.predictionMode = QString::fromStdString(host.predictionModeRaw());
  m.moshServerPath = QString::fromStdString(host.moshServerPath.value_or(std::string()));
  if (host.hostKeyFingerprint) m.hostKeyFingerprint = QString::fromStdString(*host.hostKeyFingerprint);
  return m;
}
