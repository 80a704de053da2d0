// Power management on the application's side: keep-awake, lid-closed operation, the
// grace period after the last viewer and the probe of the current power settings.
#include <QTimer>
#include <sstream>

#include "helper/ControlFiles.hpp"
#include "app/HelperIntegration.hpp"
#include "helper/OffMainThread.hpp"
#include "host/AgentState.hpp"

namespace cf = control_files;

void HelperIntegration::applyKeepAwake(bool on) { keepAwake_.want(on); }

// The lid wish goes to the helper as the whole text of one small file, "1" or "0", so a later
// write replaces the earlier one. The result is dropped: a failed write shows only when the power
// state is probed again.
void HelperIntegration::writeLidRequest(bool on) {
  (void)cf::writeFileWhole(service_->paths().supportFolder, cf::kDisableSleep, on ? "1" : "0");
}

// With this object as the timer's context, the call is dropped if the object is destroyed first;
// the state may also go earlier, hence the check when the timer fires.
void HelperIntegration::refreshPowerStateAfter(std::chrono::milliseconds delay) {
  QTimer::singleShot(delay, Qt::PreciseTimer, this, [this] {
    if (state_) state_->refreshPowerState();
  });
}

void HelperIntegration::reconcileLid() {
  if (!state_) return;
  const AgentState& s = *state_;
  if (helperInstalled()) {
    // The headless agent holds the lock while it serves.
    writeLidRequest(s.keepLidNoSleep() && s.powerEffectsActive());
    // Writing the request does not change the lid setting by itself. The state is probed twice, so
    // that a helper that acts only after the first look is still seen by the second.
    refreshPowerStateAfter(std::chrono::milliseconds(1200));
    refreshPowerStateAfter(std::chrono::milliseconds(2500));
    return;
  }
  // On, or being taken.
  const bool current = lid_.held() || (lid_.pending() && lid_.wanted());
  // Stays false when the setting is off, so a lock that is held or being taken is then released. A
  // pending request that is no longer wanted counts as off, and turning the setting on asks again.
  bool target = false;
  if (s.keepLidNoSleep()) {
    target = s.powerEffectsActive();
    if (current == target) return;
  } else {
    if (!current) return;
  }
  applyLid(target);
}

void HelperIntegration::applyLid(bool on) {
  lid_.want(on, [this] {
    if (!lid_.lastError().empty())
      log(QStringLiteral("brol-vurn: lid-closed operation not available: ") + QString::fromStdString(lid_.lastError()));
    if (state_) state_->refreshPowerState();
  });
  // Letting go takes effect at once and has no answer to wait for, so the state is refreshed here
  // instead of in the callback.
  if (!on && state_) state_->refreshPowerState();
}

// Stops the old timer before any early return, so no outdated deadline survives a new viewer,
// keep-awake or a stopped service.
void HelperIntegration::scheduleGraceReconcile() {
  graceTimer_->stop();
  if (!state_) return;
  const AgentState& s = *state_;
  if (!s.serviceEnabled() || s.keepAwake() || s.hasActiveViewer()) return;
  const auto elapsed = clock_->now() - s.lastViewerAt();
  if (!(elapsed < kGracePeriod)) return;
  using namespace std::chrono;
  // The extra 500 ms puts the timer past the end of the period, not just before it. 60 s after the
  // last viewer the delay is 120.5 s; after 179.8 s it would be 0.7 s and is raised to 1 s.
  const auto delay = std::max<milliseconds>(duration_cast<milliseconds>(kGracePeriod - elapsed) + milliseconds(500),
                                            milliseconds(1000));
  graceTimer_->start(static_cast<int>(delay.count()));
}

// Gives the full delay the timer was started with, not the time left.
std::optional<std::chrono::milliseconds> HelperIntegration::graceTimerDelay() const {
  if (!graceTimer_->isActive()) return std::nullopt;
  return std::chrono::milliseconds(graceTimer_->interval());
}

bool HelperIntegration::lidSleepDisabledFrom(const std::string& blockInhibited, const std::string& handleLidSwitch) {
  std::stringstream list(blockInhibited);
  std::string what;
  // Whole entries are compared: "sleep:handle-lid-switch" matches at its second entry, while
  // "idle:sleep" leaves the decision to the configured lid action.
  while (std::getline(list, what, ':'))
    if (what == "handle-lid-switch") return true;
  return handleLidSwitch == "ignore";
}

std::optional<bool> HelperIntegration::wakeOnNetworkFrom(const std::string& output) {
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = cf::trimWhitespace(line);
    // Not "Supports Wake-on:", which lists what the card can do.
    if (t.rfind("Wake-on:", 0) != 0) continue;
    // The first matching line decides. The 8 characters of "Wake-on:" are cut off, so "Wake-on:
    // pug" gives true and "Wake-on: d" gives false.
    return cf::trimWhitespace(t.substr(8)).find('g') != std::string::npos;
  }
  return std::nullopt;
}

void HelperIntegration::probePowerState(std::function<void(PowerState)> done) {
  // The work gets copies of the shared pointers and the interface function, so it needs no member
  // of this object on the other thread. Without an answer from logind `done` is not called;
  // without an interface or a good ethtool run only the wake-on-LAN value stays unset.
  runOffMain(this, 
      [logind = logind_, processes = services_.processes, interface = services_.primaryInterface]()
          -> std::optional<PowerState> {
        auto manager = logind->managerState();
        if (!manager) return std::nullopt;
        PowerState p;
        p.lidSleepDisabled = lidSleepDisabledFrom(manager->blockInhibited, manager->handleLidSwitch);
        if (auto name = interface()) {
          auto r = processes->run({"ethtool", *name}, std::chrono::seconds(5));
          if (r && r->exitCode == 0) p.wakeOnNetwork = wakeOnNetworkFrom(r->out);
        }
        return p;
      },
      [done = std::move(done)](std::optional<PowerState> p) {
        if (p && done) done(*p);
      });
}

void HelperIntegration::reclaimStuckLidBlocker() {
  probePowerState([this](PowerState p) {
    if (p.lidSleepDisabled.value_or(false)) clearLidBlockerIfUnintended();
  });
}

void HelperIntegration::clearLidBlockerIfUnintended() {
  if (!state_) return;
  // Checked when the probe has answered, since the settings or viewers may have changed meanwhile;
  // a block that is still intended stays.
  if (state_->keepLidNoSleep() && state_->powerEffectsActive()) return;
  if (helperInstalled()) writeLidRequest(false);
  else applyLid(false);
  refreshPowerStateAfter(std::chrono::milliseconds(1500));
}

void HelperIntegration::releasePowerEffectsForQuit() {
  keepAwake_.want(false);
  if (helperInstalled()) {
    writeLidRequest(false);
  } else if (lid_.held() || lid_.pending()) {
    // Also covers a request still under way, whose lock would otherwise be granted after the
    // release.
    lid_.want(false);
  }
}
