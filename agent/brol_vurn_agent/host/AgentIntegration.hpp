#pragma once
// What the host state asks of the helper service (headless agent, power management, wake
// advertisement, microphone driver), of the cloud account and of the virtual display.
// Every operation here does nothing (and the virtual display is unsupported, as on an X
// server without RandR 1.5); the subsystems that own them override it. All calls come on
// the main thread.
#include <QString>
#include <QUuid>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "host/Clock.hpp"

class AgentState;

// One virtual monitor of the desktop; it exists while the object is held.
class VirtualDisplayHandle {
 public:
  virtual ~VirtualDisplayHandle() = default;
  virtual int widthPx() const = 0;
  virtual int heightPx() const = 0;
};

class AgentIntegration {
 public:
  virtual ~AgentIntegration() = default;

  // Called once by the state's constructor, before anything else.
  virtual void attach(AgentState& state) {}
  // The state the default cloud members act on; set by the state before attach().
  void bindState(AgentState* state) { state_ = state; }

  // ---- power ----
  virtual void applyKeepAwake(bool active) {}
  virtual void reconcileLid() {}
  virtual void scheduleGraceReconcile() {}
  // Clears a lid-closed setting that an earlier run left behind (at launch).
  virtual void reclaimStuckLidBlocker() {}
  // Releases the keep-awake assertion and ends lid-closed operation (at quit).
  virtual void releasePowerEffectsForQuit() {}
  struct PowerState {
    std::optional<bool> wakeOnNetwork;
    std::optional<bool> lidSleepDisabled;
  };
  // Probes off the main thread and, when it yields values, hands them back on it.
  virtual void probePowerState(std::function<void(PowerState)> done) {}

  // ---- helper (the headless host agent) ----
  virtual void reconcileHelperConfig() {}
  virtual void syncHelperConfig() {}
  virtual void refreshHelperPoller() {}
  virtual void refreshHelperStatus() {}
  virtual void awaitHelperReady() {}
  virtual void setServe(bool on) {}
  virtual void startHelper() {}
  virtual void stopHelper() {}
  // At quit, when a helper unit is installed: stops it serving and stops it.
  virtual void stopHelperForQuit() {}
  // The headless agent ends that session (0: every session).
  virtual void requestDisconnect(uint64_t sessionKey) {}
  // Lock-screen mode on (after the owner's consent) and off.
  virtual void authorizeLockScreen() {}
  virtual void uninstallHelper() {}

  // ---- launch at login ----
  virtual bool launchAtLoginEnabled() { return false; }
  virtual void setLaunchAtLogin(bool on) {}

  // ---- wake advertisement ----
  virtual void startWakeService(const QString& name) {}

  // ---- cloud account ----
  // By default the state's own members (AgentStateCloud.cpp); tests replace them.
  virtual QUuid cloudHostID();
  virtual void publishToCloud();
  virtual void reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt);
  virtual void refreshRevokePoller();

  // ---- cloud configuration sync ----
  // Starts the sync of hosts and scripts (at launch and at sign-in, when signed in).
  // By default the state's own coordinator.
  virtual void startConfigSync();
  // The account signed out (before its token is cleared): the sync stops and forgets
  // what it last exchanged with that account.
  virtual void signOutConfigSync();

  // ---- microphone driver ----
  virtual bool micDeviceInstalled() { return false; }

  // ---- clipboard ----
  // Why the clipboard is not synchronised with viewers on this desktop; none when it is.
  virtual std::optional<QString> clipboardUnavailableReason() { return std::nullopt; }

  // ---- virtual display ----
  virtual bool virtualDisplaySupported() { return false; }
  // While virtual displays are unsupported: why, as the virtual display's status says it
  // (which feature the X server lacks).
  virtual QString virtualDisplayUnsupportedReason();
  virtual std::expected<std::shared_ptr<VirtualDisplayHandle>, QString> createVirtualDisplay(int widthPx,
                                                                                            int heightPx,
                                                                                            bool hiDPI) {
    return std::unexpected(QStringLiteral("virtual displays are not supported"));
  }

 private:
  AgentState* state_ = nullptr;
};
