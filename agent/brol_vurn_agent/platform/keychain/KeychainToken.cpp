/*
 * Keeps one token in memory in front of the keychain. One mutex guards the copy and its known
 * flag; once a token has been read, saved or adopted, load() answers from memory and leaves the
 * store alone.
 */
#include "platform/keychain/KeychainToken.hpp"

#include <utility>

#include "platform/keychain/SecretStore.hpp"

KeychainToken::KeychainToken(std::shared_ptr<SecretStore> secrets, QString service, QString account)
    : secrets_(std::move(secrets)), service_(std::move(service)), account_(std::move(account)) {}

std::string KeychainToken::load() {
  std::lock_guard lock(mutex_);
  if (known_) return token_;
  // A keychain that has no item or cannot be read now is asked again at the next load.
  if (auto stored = secrets_->get(service_, account_)) {
    token_ = stored->toStdString();
    known_ = true;
  }
  return token_;
}

bool KeychainToken::save(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
  known_ = true;
  return secrets_->set(QString::fromStdString(token), service_, account_);
}

void KeychainToken::adopt(const std::string& token, std::function<void()> moved) {
  {
    std::lock_guard lock(mutex_);
    token_ = token;
    known_ = true;
  }
  // Runs after the lock is released, so a store that writes at once does not hold up a load() on
  // another thread.
  secrets_->setLater(QString::fromStdString(token), service_, account_, nullptr,
                     [moved = std::move(moved)](bool stored) {
                       if (stored && moved) moved();
                     });
}
