#pragma once
// The desktop keychain through the Secret Service (QtKeychain, no plaintext fallback).
//
// Every call runs its keychain job to completion on the process's keychain thread (one
// for all stores, with its own event loop) and waits for it there; the calling thread runs
// no nested event loop. A call that
// has not finished within `limit` gives up (no value, or false) and logs it; the job
// still ends on the keychain thread.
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

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};
