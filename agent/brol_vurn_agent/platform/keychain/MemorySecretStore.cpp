/*
 * Implements the in-memory store and the base class's default "Later" forms, which make the plain
 * call on the caller's thread and queue just the answer for the GUI thread. The map, the two flags
 * and the call counter share one mutex. Items are kept as bytes and decoded at each read, so bytes
 * that are not UTF-8 read as no value.
 */
#include "platform/keychain/SecretStore.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QStringDecoder>

std::optional<QString> secretText(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end an error instead of keeping it for a next chunk:
  // a lone 0xC3 byte gives none.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  // Asked after the line above, because the decoding happens when the result is converted to a
  // QString.
  if (decoder.hasError()) return std::nullopt;
  return text;
}

void runOnGuiThread(QObject* receiver, std::function<void()> f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // A QPointer is null both when no receiver was given and when the receiver has died; this flag
  // tells the two apart inside the queued call.
  const bool guarded = receiver != nullptr;
  QMetaObject::invokeMethod(
      app,
      [guard = QPointer<QObject>(receiver), guarded, f = std::move(f)] {
        if (guarded && !guard) return;
        if (f) f();
      },
      Qt::QueuedConnection);
}

void SecretStore::getLater(const QString& service, const QString& account, QObject* receiver,
                           std::function<void(std::optional<QString>)> done) {
  runOnGuiThread(receiver, [done = std::move(done), value = get(service, account)] {
    if (done) done(value);
  });
}

void SecretStore::setLater(const QString& value, const QString& service, const QString& account, QObject* receiver,
                           std::function<void(bool)> done) {
  runOnGuiThread(receiver, [done = std::move(done), stored = set(value, service, account)] {
    if (done) done(stored);
  });
}

void SecretStore::removeLater(const QString& service, const QString& account, QObject* receiver,
                              std::function<void()> done) {
  remove(service, account);
  runOnGuiThread(receiver, std::move(done));
}

SecretRead SecretStore::read(const QString& service, const QString& account) { return {get(service, account), false}; }

void SecretStore::readLater(const QString& service, const QString& account, QObject* receiver,
                            std::function<void(SecretRead)> done) {
  runOnGuiThread(receiver, [done = std::move(done), read = read(service, account)] {
    if (done) done(read);
  });
}

std::optional<QString> MemorySecretStore::get(const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  // Counted before the locked check, so a read that is refused counts too.
  ++calls_;
  if (locked_) return std::nullopt;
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

SecretRead MemorySecretStore::read(const QString& service, const QString& account) {
  SecretRead read;
  // get() locks the mutex itself and std::mutex is not recursive, so the lock below is taken after
  // it returns. The whole read adds one to calls_.
  read.value = get(service, account);
  std::lock_guard lock(mutex_);
  read.unreadable = locked_;
  return read;
}

void MemorySecretStore::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void MemorySecretStore::setRaw(const QString& service, const QString& account, QByteArray bytes) {
  std::lock_guard lock(mutex_);
  // Goes past failWrites_ and the counter, so a test can place an item without changing what it
  // measures.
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
