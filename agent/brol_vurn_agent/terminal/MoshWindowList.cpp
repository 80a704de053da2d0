/*
 * Owns the controllers of open mosh windows and drops each one when its work has ended.
 */
#include "MoshWindowList.hpp"

#include <algorithm>

#include "terminal/MoshTerminalController.hpp"

MoshWindowList::MoshWindowList(QObject* parent) : QObject(parent) {}

MoshWindowList::~MoshWindowList() = default;

void MoshWindowList::add(MoshTerminalController* controller) {
  controller->setParent(this);
  moshWindows_.push_back(controller);
  emit moshWindowsChanged();
  auto release = [this, controller] {
    auto it = std::find(moshWindows_.begin(), moshWindows_.end(), controller);
    // A second call finds nothing and must not delete twice.
    if (it == moshWindows_.end()) return;
    moshWindows_.erase(it);
    emit moshWindowsChanged();
    controller->deleteLater();
  };
  // Queued, so the controller is not released from inside its own signal.
  connect(controller, &MoshTerminalController::workEnded, this, release, Qt::QueuedConnection);
  // Covers work that ended before the connection above existed.
  if (controller->finished()) QMetaObject::invokeMethod(this, release, Qt::QueuedConnection);
}
