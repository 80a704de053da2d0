#include "TerminalRegistry.hpp"

#include <algorithm>

#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"

TerminalRegistry::TerminalRegistry(std::shared_ptr<TerminalSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {}

TerminalRegistry::~TerminalRegistry() = default;

TerminalSession* TerminalRegistry::session(const QUuid& id) const {
  auto it = std::find_if(terminals_.begin(), terminals_.end(), [&](TerminalSession* s) { return s->id() == id; });
  return it == terminals_.end() ? nullptr : *it;
}

QUuid TerminalRegistry::open(const TerminalSpec& spec) {
  auto* session = new TerminalSession(spec, settings_, this);
  terminals_.push_back(session);
  emit terminalsChanged();
  return session->id();
}

QUuid TerminalRegistry::duplicateTerminal(const TerminalSession& session) { return open(session.spec()); }

void TerminalRegistry::removeTerminal(const QUuid& id) {
  auto it = std::find_if(terminals_.begin(), terminals_.end(), [&](TerminalSession* s) { return s->id() == id; });
  if (it == terminals_.end()) return;
  TerminalSession* session = *it;
  session->close();
  terminals_.erase(it);
  emit terminalsChanged();
  // The view goes with the session once the windows have let go of it.
  session->deleteLater();
}
