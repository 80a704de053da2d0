#include "terminal/TerminalSpec.hpp"
#include "terminal/stores/SSHHostStore.hpp"

QString sshHostSubtitle(const QString& user, const QString& hostname, qint64 port) {
  QString out = user.isEmpty() ? hostname : user + QLatin1Char('@') + hostname;
  if (port != 22) out += QLatin1Char(':') + QString::number(port);
  return out;
}

QString hostSubtitle(const SyncHost& host) {
  return sshHostSubtitle(QString::fromStdString(host.user), QString::fromStdString(host.hostname), host.port);
}

QString hostTitle(const SyncHost& host) {
  return host.name.empty() ? hostSubtitle(host) : QString::fromStdString(host.name);
}

QString uuidText(const SyncUuid& id) { return QString::fromStdString(id.text()); }

bool SSHHostStore::storeHostKey(const SyncUuid& id, const std::string& fingerprint) {
  auto current = host(id);
  if (!current) return false;
  current->hostKeyFingerprint = fingerprint;
  upsert(*current);
  return true;
}
