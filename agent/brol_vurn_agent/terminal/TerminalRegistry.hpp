#pragma once
// The application's open terminal tabs and split panes, in the order they were opened,
// and the one settings object every session shares. Every window sees the same list.
//
// Main thread only.
#include <QObject>
#include <QUuid>

#include <memory>
#include <vector>

#include "terminal/TerminalSpec.hpp"

class MoshTerminalController;
class TerminalSession;
class TerminalSettings;

class TerminalRegistry : public QObject {
  Q_OBJECT

 public:
  explicit TerminalRegistry(std::shared_ptr<TerminalSettings> settings, QObject* parent = nullptr);
  ~TerminalRegistry() override;

  const std::shared_ptr<TerminalSettings>& terminalSettings() const { return settings_; }
  // The open sessions, oldest first.
  const std::vector<TerminalSession*>& terminals() const { return terminals_; }
  TerminalSession* session(const QUuid& id) const;

  // A new session running `spec` (its program starts at once); returns its id.
  QUuid open(const TerminalSpec& spec);
  // A new session with a copy of `session`'s spec; the original is untouched.
  QUuid duplicateTerminal(const TerminalSession& session);
  // Closes the session (its child is terminated, at most once) and takes it off the
  // list; an id that is not listed does nothing.
  void removeTerminal(const QUuid& id);

  // The open mosh windows. A window added here stays listed until it was closed and its
  // last connection step is over; the controller is then released.
  const std::vector<MoshTerminalController*>& moshWindows() const { return moshWindows_; }
  void addMoshWindow(MoshTerminalController* controller);

 signals:
  void terminalsChanged();
  void moshWindowsChanged();

 private:
  std::shared_ptr<TerminalSettings> settings_;
  std::vector<TerminalSession*> terminals_;  // children
  std::vector<MoshTerminalController*> moshWindows_;  // children
};
