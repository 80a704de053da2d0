#pragma once
// The application's side of the helper service, power management, the wake
// advertisement and launch at login, behind the host state's integration interface.
//
// - Lock-screen mode: the headless agent, run by the systemd user unit, serves instead of
//   the in-process agent; the application installs and removes the unit, keeps its
//   configuration and "serve.flag" in step with the settings, polls its status file
//   every 1.5 s into the state, and restarts a helper of another build or without
//   screen access once.
// - Power: keep-awake is a logind "idle:sleep" inhibitor; lid-closed operation is a
//   "handle-lid-switch" inhibitor, held by the application itself without a helper and
//   asked of the helper through "disablesleep.req" with one. Both end 180 s after the
//   last viewer. An inhibitor dies with its holder: nothing is left behind at exit.
// - Launch at login: an XDG autostart entry.
//
// - Virtual display: a monitor added to this session's X server (platform/x11/X11VirtualDisplay),
//   where the server can have one; on a Wayland desktop, a virtual monitor of the
//   compositor (platform/MutterVirtualDisplay).
//
// Everything runs on the main thread; systemctl and the helper's files (the 1.5 s poll
// included) run on the serial queue "brol-vurn.helper", logind calls and probes on the
// global thread pool, and both come back through queued calls, so a slow user manager
// never holds up a window. The cloud and microphone operations go to `next`.
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/AgentConfig.hpp"
#include "helper/VurnAgentService.hpp"
#include "helper/WakeService.hpp"
#include "host/AgentIntegration.hpp"
#include "host/Clock.hpp"
#include "platform/logind/LogindClient.hpp"
#include "helper/ProcessRunner.hpp"
#include "runtime/SerialQueue.hpp"
#include "platform/x11/X11VirtualDisplay.hpp"

class AccessPermissions;
class Alerts;
class QTimer;

// One inhibitor lock that is asked for off the main thread. The lock is held only once
// logind has granted it; a request that fails leaves none, and the next want() asks again.
class InhibitorSlot {
 public:
  InhibitorSlot(std::shared_ptr<LogindClient> logind, std::string what, std::string why, QObject* context);
  // on: asks for the lock unless it is held or asked for; off: lets it go at once (and
  // a request under way lets go of its answer). `settled` runs on the main thread once
  // a request is answered.
  void want(bool on, std::function<void()> settled = {});
  bool held() const { return lock_.held(); }
  bool pending() const { return pending_; }
  bool wanted() const { return wanted_; }
  const std::string& lastError() const { return lastError_; }

 private:
  std::shared_ptr<LogindClient> logind_;
  std::string what_;
  std::string why_;
  QPointer<QObject> context_;
  InhibitorLock lock_;
  bool wanted_ = false;
  bool pending_ = false;
  std::string lastError_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class HelperIntegration final : public QObject, public AgentIntegration {
  Q_OBJECT
 public:
  static constexpr const char* kInhibitorWho = "Brolvane Vurn";
  static constexpr const char* kAssertionName = "Brolvane Vurn keeps this computer reachable for remote access";
  static constexpr std::chrono::seconds kGracePeriod{180};

  struct Services {
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<AccessPermissions> permissions;
    std::shared_ptr<const Clock> clock;            // none: the system clock
    std::shared_ptr<VurnAgentService> service;     // none: the standard unit and paths
    std::shared_ptr<LogindClient> logind;          // none: logind on the system bus
    std::shared_ptr<ProcessRunner> processes;      // ethtool; none: spawned programs
    std::shared_ptr<AgentIntegration> next;        // cloud, microphone, virtual display
    QString autostartFolder;                       // empty: $XDG_CONFIG_HOME/autostart
    // The interface whose wake-on-LAN setting is shown; none: the primary IPv4 one.
    std::function<std::optional<std::string>()> primaryInterface;
    std::function<void(const QString&)> log;       // none: standard error
    std::string appBuild;                          // empty: this executable's build
  };

  static constexpr std::chrono::milliseconds kPollInterval{1500};
  static constexpr int kReadyRounds = 24;
  static constexpr std::chrono::milliseconds kReadyInterval{500};

  explicit HelperIntegration(Services services, QObject* parent = nullptr);
  ~HelperIntegration() override;

  void attach(AgentState& state) override;

  // ---- power ----
  void applyKeepAwake(bool on) override;
  void reconcileLid() override;
  void scheduleGraceReconcile() override;
  void probePowerState(std::function<void(PowerState)> done) override;
  void reclaimStuckLidBlocker() override;
  void releasePowerEffectsForQuit() override;

  // ---- helper ----
  void reconcileHelperConfig() override;
  void syncHelperConfig() override;
  void refreshHelperPoller() override;
  void refreshHelperStatus() override;
  void awaitHelperReady() override;
  void setServe(bool on) override;
  void startHelper() override;
  void stopHelper() override;
  void requestDisconnect(uint64_t sessionKey) override;
  void authorizeLockScreen() override;
  void uninstallHelper() override;
  void stopHelperForQuit() override;

  // ---- launch at login ----
  bool launchAtLoginEnabled() override;
  void setLaunchAtLogin(bool on) override;

  // ---- wake advertisement ----
  void startWakeService(const QString& name) override;

  // ---- elsewhere ----
  QUuid cloudHostID() override { return next_->cloudHostID(); }
  void publishToCloud() override { next_->publishToCloud(); }
  void reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt) override {
    next_->reportShareUsage(linkID, startedAt);
  }
  void refreshRevokePoller() override { next_->refreshRevokePoller(); }
  void startConfigSync() override { next_->startConfigSync(); }
  void signOutConfigSync() override { next_->signOutConfigSync(); }
  bool micDeviceInstalled() override { return next_->micDeviceInstalled(); }

  // Off on a Wayland desktop served through the desktop portal, which has no clipboard.
  std::optional<QString> clipboardUnavailableReason() override;

  // ---- virtual display: an RandR monitor of this session's X server ----
  bool virtualDisplaySupported() override;
  QString virtualDisplayUnsupportedReason() override;
  std::expected<std::shared_ptr<VirtualDisplayHandle>, QString> createVirtualDisplay(int widthPx, int heightPx,
                                                                                    bool hiDPI) override;

  // The configuration the settings give the headless agent.
  AgentConfig helperConfig() const;
  // The lid line of a power probe: the lid switch is blocked or ignored.
  static bool lidSleepDisabledFrom(const std::string& blockInhibited, const std::string& handleLidSwitch);
  // ethtool's "Wake-on:" line holds "g"; none without such a line.
  static std::optional<bool> wakeOnNetworkFrom(const std::string& ethtoolOutput);
  // The autostart entry that opens `executable` at login.
  static QString autostartEntry(const QString& executable);

  // ---- views for tests and diagnostics ----
  VurnAgentService& service() { return *service_; }
  WakeService& wakeService() { return wake_; }
  bool keepAwakeHeld() const { return keepAwake_.held(); }
  bool lidEffectApplied() const { return lid_.held(); }
  // The delay of the pending grace timer.
  std::optional<std::chrono::milliseconds> graceTimerDelay() const;
  bool helperPollerRunning() const;
  // A look at the helper (the poll's, or one asked for) has not been applied yet.
  bool helperLookPending() const;

 private:
  void log(const QString& line) const;
  bool helperInstalled() const { return service_->installed(); }
  // Runs `work` on the helper queue, in order with every other step of the helper, and
  // then `then(result)` on the main thread unless this is gone by then.
  template <class Work, class Then>
  void onHelperQueue(Work work, Then then);
  // One look at the helper on the helper queue: the flag and the unit brought in line
  // with the settings (systemctl), the status file read. Applied on the main thread,
  // then `then` runs. A look asked for while one is under way follows it.
  struct HelperLook;
  void lookAtHelper(std::function<void()> then = {});
  void applyHelperLook(const HelperLook& look);
  void restartHelperTask();
  // A slow step of the helper off the main thread; then the busy flag is cleared and the
  // helper's report awaited.
  void runHelperTask(std::function<void()> work);
  void installHelperThenServe();
  void awaitRound(int round);
  void applyLid(bool on);
  void clearLidBlockerIfUnintended();
  void writeLidRequest(bool on);
  void refreshPowerStateAfter(std::chrono::milliseconds delay);
  QString autostartPath() const;

  Services services_;
  QPointer<AgentState> state_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<VurnAgentService> service_;
  std::shared_ptr<LogindClient> logind_;
  std::shared_ptr<AgentIntegration> next_;
  std::string appBuild_;
  WakeService wake_;
  InhibitorSlot keepAwake_;
  InhibitorSlot lid_;
  QTimer* graceTimer_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  std::optional<std::string> autoUpdatedHelperBuild_;
  bool autoRestartedForScreen_ = false;
  bool requestedScreenAccess_ = false;
  std::optional<X11VirtualDisplay::Support> displaySupport_;  // asked once
  bool lookRunning_ = false;
  bool lookAgain_ = false;
  std::vector<std::function<void()>> lookWaiters_;      // of the look under way
  std::vector<std::function<void()>> nextLookWaiters_;  // of the next one
  // systemctl and the support folder's files of the helper, one step at a time. Last:
  // it goes first, after the step under way.
  std::unique_ptr<SerialQueue> helperQueue_ = std::make_unique<SerialQueue>("brol-vurn.helper");
};
