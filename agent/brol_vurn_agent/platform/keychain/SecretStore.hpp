#pragma once
// Short secrets (SSH passwords, key texts and passphrases) kept by the desktop's keychain,
// as generic-password items named by a service and an account.
//
// The plain calls are synchronous and may come from any thread; they block the caller for
// as long as the keychain takes (an unlock prompt may wait for the user), so the
// connection workers call them off the main thread. The GUI thread uses the "Later" forms,
// which never wait. No call throws; values are never logged.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

// What a read found: the text, or no item, or an item that could not be read.
struct SecretRead {
  // The stored text; none when there is no item or it could not be read.
  std::optional<QString> value;
  // The keychain could not be read: it stayed locked (an unlock the user cancelled),
  // refused access, is not there, or gave no answer in time.
  bool unreadable = false;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text; none when there is no item, it cannot be read, or it is not UTF-8.
  // An item holding no bytes reads as the empty text.
  virtual std::optional<QString> get(const QString& service, const QString& account) = 0;
  // Stores `value` as the item's UTF-8 bytes, replacing an earlier item in one write:
  // when the write fails the earlier item stays. True when stored.
  virtual bool set(const QString& value, const QString& service, const QString& account) = 0;
  // Removes the item; a missing item is no error and nothing is reported.
  virtual void remove(const QString& service, const QString& account) = 0;
  // get() that tells a missing item from one that could not be read. The default reads
  // with get() and never reports an unreadable item.
  virtual SecretRead read(const QString& service, const QString& account);

  // The same calls for the GUI thread: they return at once, and `done` gets the answer
  // later on the GUI thread, through its event loop (never when `receiver` is gone by
  // then; a null receiver always gets it). The defaults make the plain call at once,
  // which suits a store that never waits; a store that may wait does the work elsewhere.
  virtual void getLater(const QString& service, const QString& account, QObject* receiver,
                        std::function<void(std::optional<QString>)> done);
  virtual void setLater(const QString& value, const QString& service, const QString& account, QObject* receiver,
                        std::function<void(bool)> done);
  virtual void removeLater(const QString& service, const QString& account, QObject* receiver,
                           std::function<void()> done);
  // read() for the GUI thread. The default makes the plain call at once.
  virtual void readLater(const QString& service, const QString& account, QObject* receiver,
                         std::function<void(SecretRead)> done);
};

// Runs `f` on the GUI thread from its event loop, unless `receiver` (given) is gone by
// then. Callable from any thread; `receiver` must belong to the calling thread when it is
// given.
void runOnGuiThread(QObject* receiver, std::function<void()> f);

// Items in memory only, for tests and for a desktop without a keychain service.
class MemorySecretStore final : public SecretStore {
 public:
  std::optional<QString> get(const QString& service, const QString& account) override;
  bool set(const QString& value, const QString& service, const QString& account) override;
  void remove(const QString& service, const QString& account) override;
  SecretRead read(const QString& service, const QString& account) override;

  // Test hooks: raw item bytes (not necessarily UTF-8), refused writes, a keychain that
  // stays locked (every read gives nothing, read and readLater report it unreadable),
  // and how many calls reached the store.
  void setRaw(const QString& service, const QString& account, QByteArray bytes);
  void setFailWrites(bool fail);
  void setLocked(bool locked);
  bool contains(const QString& service, const QString& account) const;
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<QString, QString>, QByteArray> items_;
  bool failWrites_ = false;
  bool locked_ = false;
  int calls_ = 0;
};

// Bytes read from a keychain item as text: none unless valid UTF-8.
std::optional<QString> secretText(const QByteArray& bytes);
