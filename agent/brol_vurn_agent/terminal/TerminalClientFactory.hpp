#pragma once
// The terminal client as the application's tab list sees it: new sessions with the one
// shared settings object. SSH specs from saved hosts and SFTP windows come with the
// host, script and tunnel stores; until then this factory makes none of them (the list
// then opens nothing for them).
#include <memory>

#include "host/TerminalRegistry.hpp"

class SftpBrowserServices;
class TerminalSettings;

class TerminalClientFactory final : public TerminalFactory {
 public:
  explicit TerminalClientFactory(std::shared_ptr<TerminalSettings> settings);

  const std::shared_ptr<TerminalSettings>& terminalSettings() const { return settings_; }

  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override;
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) override;
  // A shown SftpWindowController; none until setSftpServices() was called.
  std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) override;

  // What SFTP windows connect with (the credential lookup, the host-key question, the
  // host store).
  void setSftpServices(std::shared_ptr<SftpBrowserServices> services) { sftpServices_ = std::move(services); }

 private:
  std::shared_ptr<TerminalSettings> settings_;
  std::shared_ptr<SftpBrowserServices> sftpServices_;
};
