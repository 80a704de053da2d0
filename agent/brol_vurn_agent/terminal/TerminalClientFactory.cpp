#include "TerminalClientFactory.hpp"

#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"

TerminalClientFactory::TerminalClientFactory(std::shared_ptr<TerminalSettings> settings)
    : settings_(std::move(settings)) {}

std::shared_ptr<TerminalTab> TerminalClientFactory::createSession(const TerminalSpec& spec) {
  return std::make_shared<TerminalSession>(spec, settings_);
}

std::shared_ptr<const TerminalSpec> TerminalClientFactory::sshSpec(const SyncHost&, const Script*) { return nullptr; }

std::shared_ptr<QObject> TerminalClientFactory::openSftpWindow(const SyncHost&) { return nullptr; }
