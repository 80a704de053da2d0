#pragma once
// The application delegate: owns the process's one AgentState and the main-window
// controller, and runs the launch and termination sequences that bring the host agent,
// the helper agent, the power effects, cloud sync and the main window to what the
// settings ask for.
#include <QObject>
#include <memory>

#include "host/AgentState.hpp"
#include "ui/Alerts.hpp"

class MainWindowController;
class UserDefaults;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(AgentState::Services services, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The first-run question, in the current UI language; it sends the user to the tray
  // icon's panel where the desktop has a tray, else to the main window's host page.
  static Alerts::Question firstRunQuestion(bool trayAvailable);

  AgentState& state() { return *state_; }
  // Created with the state on first use, then kept.
  MainWindowController& mainWindow();

  // In this order: install the main-window action, tell the helper not to serve when the
  // service is off, reconcile the relay default, start the agent (or ask once whether to
  // switch the service on), reconcile the helper, keep-awake, lid and grace timer, start
  // cloud sync when signed in, reclaim a lid setting left behind, start the helper and
  // revocation polls, show the main window. Steps after the first-run question wait for
  // its answer (on Wayland the main window shows before the question, which stands over
  // it).
  void applicationDidFinishLaunching();
  // In this order: release the power effects, stop the agent (the viewers' sessions end),
  // stop the helper.
  void applicationWillTerminate();

 private:
  void finishLaunching();

  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<Alerts> alerts_;
  std::shared_ptr<AgentIntegration> integration_;
  std::unique_ptr<AgentState> state_;
  std::unique_ptr<MainWindowController> mainWindow_;
};
