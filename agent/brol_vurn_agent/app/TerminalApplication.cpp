/*
 * Builds the terminal client factory from the application state and registers it with the state's
 * tab list. Stores, SFTP services and the SFTP opener are set first, so the registry receives a
 * complete factory.
 */
#include "app/TerminalApplication.hpp"

#include <QPointer>

#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/sftp/SftpHostServices.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

std::shared_ptr<TerminalClientFactory> registerTerminalClient(AgentState& state, std::shared_ptr<UserDefaults> defaults) {
  auto factory = std::make_shared<TerminalClientFactory>(std::make_shared<TerminalSettings>(std::move(defaults)));
  factory->setStores({state.sshHosts(), state.scripts(), &state.tunnels(), state.credentials()});
  factory->setSftpServices(applicationSftpServices(state.credentials(), QPointer<SSHHostStore>(state.sshHosts().get())));
  // QPointer becomes null when the registry is destroyed, so an opener called after that does
  // nothing.
  factory->setSftpOpener([registry = QPointer<TerminalRegistry>(&state.terminalRegistry())](const SyncHost& host) {
    if (registry) registry->openSFTP(host);
  });
  state.terminalRegistry().setFactory(factory);
  return factory;
}
