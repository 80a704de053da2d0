#pragma once
// The desktop keychain through the Secret Service (QtKeychain, no plaintext fallback).
//
// Every call runs its keychain job on the process's keychain thread (one for all stores,
// with its own event loop). A plain call waits for it there, and the calling thread runs
// no nested event loop; a "Later" call returns at once and hands the answer to the GUI
// thread. A job that has not finished within `limit` is given up (no value, or false)
// and logged; it still ends on the keychain thread.
//
// Without a Secret Service on the session bus, get gives nothing and set gives false with
// the error line: "Keychain write failed for <service>: QtKeychain error <code>".
#include <chrono>
#include <memory>

#include "platform/keychain/SecretStore.hpp"

class QtKeychainSecretStore final : public SecretStore {
 public:
  explicit QtKeychainSecretStore(std::chrono::milliseconds limit = std::chrono::minutes(2));
  ~QtKeychainSecretStore() override;
  QtKeychainSecretStore(const QtKeychainSecretStore&) = delete;
  QtKeychainSecretStore& operator=(const QtKeychainSecretStore&) = delete;

  std::optional<QString> get(const QString& service, const QString& account) override;
  bool set(const QString& value, const QString& service, const QString& account) override;
  void remove(const QString& service, const QString& account) override;

  void getLater(const QString& service, const QString& account, QObject* receiver,
                std::function<void(std::optional<QString>)> done) override;
  void setLater(const QString& value, const QString& service, const QString& account, QObject* receiver,
                std::function<void(bool)> done) override;
  void removeLater(const QString& service, const QString& account, QObject* receiver,
                   std::function<void()> done) override;
  // Unreadable: any failure other than a missing item, no answer within `limit`, or an
  // item that is missing only because its keyring stayed locked (the unlock was
  // cancelled).
  SecretRead read(const QString& service, const QString& account) override;
  void readLater(const QString& service, const QString& account, QObject* receiver,
                 std::function<void(SecretRead)> done) override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};
