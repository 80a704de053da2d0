#include "platform/keychain/SecretStore.hpp"

#include <QStringDecoder>

std::optional<QString> secretText(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

std::optional<QString> MemorySecretStore::get(const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return secretText(it->second);
}

bool MemorySecretStore::set(const QString& value, const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (failWrites_) return false;
  items_[{service, account}] = value.toUtf8();
  return true;
}

void MemorySecretStore::remove(const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  items_.erase({service, account});
}

void MemorySecretStore::setRaw(const QString& service, const QString& account, QByteArray bytes) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = std::move(bytes);
}

void MemorySecretStore::setFailWrites(bool fail) {
  std::lock_guard lock(mutex_);
  failWrites_ = fail;
}

bool MemorySecretStore::contains(const QString& service, const QString& account) const {
  std::lock_guard lock(mutex_);
  return items_.contains({service, account});
}

int MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
