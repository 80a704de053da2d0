#pragma once
// A Secret Service for one test process: a private session bus with gnome-keyring-daemon
// (secrets component, login keyring unlocked with a password on its stdin), HOME and the
// XDG folders in a temporary folder; or, in its place, a stand-in that owns the Secret
// Service's bus name and never answers (a keyring whose unlock prompt nobody answers), or
// one whose unlock prompt is cancelled.
// Everything is stopped by pid.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class PrivateBus;

class TestKeyring {
 public:
  // Starts the bus and points this process's session bus at it. `withKeyring` false: the
  // bus has no Secret Service. `services`: the installed session services the bus starts
  // when asked (PrivateBus::start).
  static std::expected<std::unique_ptr<TestKeyring>, std::string> start(bool withKeyring,
                                                                        const std::vector<std::string>& services = {});
  // The bus with the silent stand-in as its Secret Service.
  static std::expected<std::unique_ptr<TestKeyring>, std::string> startUnanswering(
      const std::vector<std::string>& services = {});
  // The bus with a stand-in whose keyring is locked and holds an item for every search,
  // and whose unlock prompt the user dismisses (cancels) at once.
  static std::expected<std::unique_ptr<TestKeyring>, std::string> startDismissingUnlock(
      const std::vector<std::string>& services = {});
  ~TestKeyring();

  // Whether gnome-keyring-daemon and dbus-daemon are installed.
  static bool available();
  // The number of items with these attributes, as `secret-tool search --all` lists them.
  int itemCount(const std::string& service, const std::string& account) const;

 private:
  TestKeyring() = default;
  // The bus with the Python program `script` in place of the Secret Service.
  static std::expected<std::unique_ptr<TestKeyring>, std::string> startStandIn(const char* script,
                                                                               const std::vector<std::string>& services);
  std::filesystem::path dir_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t keyring_ = -1;
};
