#pragma once
// The terminal client as the application registers it, over an application state of its
// own (user defaults in a temporary folder, an in-memory keychain), for the end-to-end
// tests; and the whole text of a terminal view.
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <memory>
#include <string>

#include "DemoServices.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "app/TerminalApplication.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalSession.hpp"

// Every line of the view, scroll-back included.
inline std::string terminalText(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

struct AppTerminalRig {
  // `seed` writes user defaults before the application state reads them (a signed-in
  // account, for one).
  explicit AppTerminalRig(const std::function<void(UserDefaults&)>& seed = {}) {
    defaults = UserDefaults::open(dir.filePath(QStringLiteral("d.json")));
    if (seed) seed(*defaults);
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.secrets = secrets;
    s.log = [](const QString&) {};
    s.connectionLogFolder = dir.filePath(QStringLiteral("log"));
    state = std::make_unique<AgentState>(std::move(s));
    factory = registerTerminalClient(*state, defaults);
  }
  ~AppTerminalRig() {
    while (!state->terminalRegistry().terminals().empty())
      state->terminalRegistry().removeTerminal(state->terminalRegistry().terminals().front()->id());
    factory.reset();
    state.reset();
  }
  TerminalSession* tab(const QUuid& id) const {
    for (const auto& t : state->terminalRegistry().terminals())
      if (t->id() == id) return dynamic_cast<TerminalSession*>(t.get());
    return nullptr;
  }

  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<AgentState> state;
  std::shared_ptr<TerminalClientFactory> factory;
};
