#pragma once
// One token that grants access without asking again (the desktop portal's restore
// token), kept in the keychain under a service and an account, with the last one known
// kept in memory: without a usable keychain it lives only as long as the process.
//
// load and save wait for the keychain (up to the store's limit) and are for threads other
// than the GUI thread; adopt is for the GUI thread and never waits.
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class SecretStore;

// The desktop portal's restore tokens: one account per host, so that the application and
// the lock-screen host never replace each other's.
namespace portal_keychain {
inline constexpr const char* kService = "brolvane.portal.restore-token";
inline constexpr const char* kDesktopAccount = "desktop";
inline constexpr const char* kLockScreenAccount = "lock-screen";
}  // namespace portal_keychain

class KeychainToken {
 public:
  KeychainToken(std::shared_ptr<SecretStore> secrets, QString service, QString account);

  // The token saved or adopted in this run, else the keychain's; empty: none.
  std::string load();
  // Keeps `token` in memory and writes it to the keychain; false when the keychain did
  // not take it (it is then known to this run only).
  bool save(const std::string& token);
  // A token found outside the keychain (a plain file of an older version): known at
  // once, and written to the keychain without waiting; `moved` runs on the GUI thread
  // once the keychain holds it, never when it did not take it.
  void adopt(const std::string& token, std::function<void()> moved);

 private:
  const std::shared_ptr<SecretStore> secrets_;
  const QString service_, account_;
  std::mutex mutex_;
  std::string token_;
  bool known_ = false;
};
