// AgentState: the headless agent's reported values, the active values the views show, and
// the operations of the helper service, power management and launch at login, which the
// integration carries out.
#include <QTimer>

#include "helper/ControlFiles.hpp"
#include "host/AgentState.hpp"
#include "platform/settings/UserDefaults.hpp"

namespace {
// Why serving ended on its own, by a status (see AgentStatus::Failed::Cause); none while
// serving, starting or after another failure.
std::optional<AgentStatus::Failed> servingEndedBy(const AgentState::Status& status) {
  const auto* failed = std::get_if<AgentStatus::Failed>(&status);
  // A plain error does not count as an end of serving: the headless agent may still be trying, as
  // it does with a taken port, so the service must stay switched on.
  if (!failed || failed->cause == AgentStatus::Failed::Cause::error) return std::nullopt;
  return *failed;
}
}  // namespace

// Takes over a whole report before judging it: activeStatus() reads the state, error kind, host
// and port set here, so the check for an ended serving has to follow the last assignment.
void AgentState::setHelperReport(const HelperReport& r) {
  assign(helperPairing_, r.pairing);
  assign(helperCloudflarePairing_, r.cloudflarePairing);
  assign(helperRelayPairing_, r.relayPairing);
  assign(helperWebsocketPairing_, r.websocketPairing);
  assign(helperConnectionKey_, r.connectionKey);
  assign(helperState_, r.state);
  assign(helperErrorKind_, r.errorKind);
  assign(helperError_, r.error);
  assign(helperHost_, r.host);
  assign(helperPort_, r.port);
  assign(helperBuild_, r.build);
  assign(helperScreenOK_, r.screenOK);
  assign(helperInputOK_, r.inputOK);
  // The desktop ended the headless agent's serving, or cannot be shared: the service goes
  // off as with the application's own host (once the report is taken in).
  if (lockScreenEnabled_ && serviceEnabled_ && servingEndedBy(activeStatus())) {
    // Zero delay puts the switch-off into the event loop, after the caller is done with this
    // report. endServing() stops the helper and asks for its status again, which would otherwise
    // happen in the middle of taking the report in.
    QTimer::singleShot(0, this, [this] {
      // Checked anew, since things may have changed while this waited. Two reports in a row can
      // queue two of these; the first switches the service off and the second returns here.
      if (!lockScreenEnabled_ || !serviceEnabled_) return;
      if (auto why = servingEndedBy(activeStatus())) endServing(*why);
    });
  }
}

void AgentState::setHelperStale(bool stale) { assign(helperStale_, stale); }

void AgentState::setLockScreenBusy(bool busy) { assign(lockScreenBusy_, busy); }

// Flips the choice between the in-process values and the helper's in the active… getters. Neither
// agent is started or stopped by it.
void AgentState::setLockScreenEnabled(bool on) { assign(lockScreenEnabled_, on); }

// Passing no error clears the one shown from an earlier attempt.
void AgentState::setLaunchAtLoginState(bool enabled, std::optional<QString> error) {
  assign(launchAtLogin_, enabled);
  assign(launchAtLoginError_, std::move(error));
}

// The order of the tests is the precedence: a recorded reason for the end, then the in-process
// status, then the helper's viewers, then the state word it reported.
AgentState::Status AgentState::activeStatus() const {
  // endServing() records the reason after switching the service off, because setServiceEnabled()
  // clears it. It therefore shows until the switch is next used.
  if (!serviceEnabled_ && servingEnded_) return *servingEnded_;
  if (!lockScreenEnabled_) return status_;
  // Viewers outrank the reported state. Without a name in helperViewer_ the first map entry
  // serves, which exists because the map is not empty here.
  if (!helperViewers_.empty()) return AgentStatus::Connected{helperViewer_.value_or(helperViewers_.begin()->second)};
  if (helperState_ == QLatin1String("listening"))
    return AgentStatus::Listening{helperHost_.value_or(QString()), helperPort_.value_or(0)};
  if (helperState_ == QLatin1String("error")) {
    // The headless agent keeps trying a taken port; it says so in the runtime's words.
    using Cause = AgentStatus::Failed::Cause;
    // The kinds are compared before the error text, since they carry a cause that servingEndedBy()
    // acts on; the text below only chooses the wording.
    if (helperErrorKind_ == QLatin1String(control_files::kDesktopGone))
      return AgentStatus::Failed{desktopGoneText(), Cause::desktopGone};
    if (helperErrorKind_ == QLatin1String(control_files::kSharingStopped))
      return AgentStatus::Failed{sharingStoppedHereText(false), Cause::stoppedHere};
    if (helperErrorKind_ == QLatin1String(control_files::kSharingStoppedWatched))
      return AgentStatus::Failed{sharingStoppedHereText(true), Cause::stoppedHere};
    // The lack comes from this process's own refreshPermissions(), not from the report.
    if (helperErrorKind_ == QLatin1String(control_files::kDesktopUnshareable))
      return AgentStatus::Failed{desktopUnshareableText(desktopLack_), Cause::desktopUnshareable};
    const QString error = helperError_.value_or(QStringLiteral("unknown error"));
    if (error.contains(QLatin1String("address already in use"), Qt::CaseInsensitive))
      return AgentStatus::Failed{portInUseText(listenPort_)};
    return AgentStatus::Failed{error};
  }
  // Reached with no reported state, or with a word other than the two above.
  return AgentStatus::Stopped{};
}

std::optional<QString> AgentState::activePairing() const {
  if (!offerDirect_) return std::nullopt;
  return lockScreenEnabled_ ? helperPairing_ : pairing_;
}

std::optional<QString> AgentState::activeRelayPairing() const {
  if (!offerRelay_) return std::nullopt;
  return lockScreenEnabled_ ? helperRelayPairing_ : relayPairing_;
}

// Unlike the two pairings above, the key does not depend on an offer switch.
std::optional<QString> AgentState::activeConnectionKey() const {
  return lockScreenEnabled_ ? helperConnectionKey_ : connectionKey_;
}

bool AgentState::activeScreenOK() const { return lockScreenEnabled_ ? helperScreenOK_ : screenGranted_; }

bool AgentState::activeInputOK() const { return lockScreenEnabled_ ? helperInputOK_ : inputGranted_; }

std::optional<QString> AgentState::helperAdvertiseHost() const {
  const QString custom = trimSpacesAndTabs(advertiseCustomHost_);
  if (!custom.isEmpty()) return custom;
  if (advertiseIP_.isEmpty()) return std::nullopt;
  for (const auto& i : interfaces_)
    if (QString::fromStdString(i.ip) == advertiseIP_) return advertiseIP_;
  return std::nullopt;
}

void AgentState::authorizeLockScreen() { integration_->authorizeLockScreen(); }
void AgentState::uninstallHelper() { integration_->uninstallHelper(); }
void AgentState::setLaunchAtLogin(bool on) { integration_->setLaunchAtLogin(on); }
void AgentState::refreshHelperStatus() { integration_->refreshHelperStatus(); }
void AgentState::reconcileHelperConfig() { integration_->reconcileHelperConfig(); }
void AgentState::refreshHelperPoller() { integration_->refreshHelperPoller(); }
// Passes the wish on without touching serviceEnabled_ or the stored setting; setServiceEnabled()
// is the full switch and calls the integration itself.
void AgentState::setServe(bool on) { integration_->setServe(on); }
void AgentState::stopHelperForQuit() { integration_->stopHelperForQuit(); }
void AgentState::applyKeepAwake(bool on) { integration_->applyKeepAwake(on); }
void AgentState::reconcileLid() { integration_->reconcileLid(); }
void AgentState::scheduleGraceReconcile() { integration_->scheduleGraceReconcile(); }
void AgentState::reclaimStuckLidBlocker() { integration_->reclaimStuckLidBlocker(); }
void AgentState::releasePowerEffectsForQuit() { integration_->releasePowerEffectsForQuit(); }

void AgentState::setKeepAwake(bool on) {
  assign(keepAwake_, on);
  defaults_->set("keepAwake", on);
  // Gets powerEffectsActive() rather than the bare switch, the same value start() and
  // setServiceEnabled() hand over, so the three places agree.
  integration_->applyKeepAwake(powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
}

void AgentState::setKeepLidNoSleep(bool on) {
  assign(keepLidNoSleep_, on);
  // The stored key differs from the field's name; renaming it would lose the saved choice.
  defaults_->set("lidNoSleep", on);
  integration_->applyKeepAwake(powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
}
