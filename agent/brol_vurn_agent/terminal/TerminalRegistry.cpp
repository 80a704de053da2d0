#include "TerminalRegistry.hpp"

#include <algorithm>

#include "terminal/MoshTerminalController.hpp"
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

void TerminalRegistry::addMoshWindow(MoshTerminalController* controller) {
  controller->setParent(this);
  moshWindows_.push_back(controller);
  emit moshWindowsChanged();
  auto release = [this, controller] {
    auto it = std::find(moshWindows_.begin(), moshWindows_.end(), controller);
    if (it == moshWindows_.end()) return;
    moshWindows_.erase(it);
    emit moshWindowsChanged();
    controller->deleteLater();
  };
  connect(controller, &MoshTerminalController::workEnded, this, release, Qt::QueuedConnection);
  if (controller->finished()) QMetaObject::invokeMethod(this, release, Qt::QueuedConnection);
}
