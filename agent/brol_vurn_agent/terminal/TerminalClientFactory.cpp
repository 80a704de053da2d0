#include "TerminalClientFactory.hpp"

#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/sftp/SftpWindowController.hpp"

TerminalClientFactory::TerminalClientFactory(std::shared_ptr<TerminalSettings> settings)
    : settings_(std::move(settings)) {}

std::shared_ptr<TerminalTab> TerminalClientFactory::createSession(const TerminalSpec& spec) {
  return std::make_shared<TerminalSession>(spec, settings_);
}

std::shared_ptr<const TerminalSpec> TerminalClientFactory::sshSpec(const SyncHost&, const Script*) { return nullptr; }

std::shared_ptr<QObject> TerminalClientFactory::openSftpWindow(const SyncHost& host) {
  if (!sftpServices_) return nullptr;
  auto controller = std::make_shared<SftpWindowController>();
  controller->show(host, sftpServices_);
  return controller;
}
