// The helper service and launch at login on the application's side; the power members are
// in HelperPower.cpp.
#include "app/HelperIntegration.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <type_traits>

#include "helper/BuildInfo.hpp"
#include "helper/ControlFiles.hpp"
#include "helper/OffMainThread.hpp"
#include "runtime/AgentStartArguments.hpp"
#include "host/AgentState.hpp"
#include "platform/NetInterfaces.hpp"
#include "platform/DesktopSession.hpp"
#include "platform/wayland/mutter/MutterVirtualDisplay.hpp"
#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"
#include "platform/x11/X11VirtualDisplay.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"

namespace cf = control_files;

namespace {
// A monitor of the X server (X11VirtualDisplay) or of the Wayland compositor
// (MutterVirtualDisplay, SwayVirtualDisplay), there while the handle is held.
template <class Monitor>
class HeldVirtualDisplay final : public VirtualDisplayHandle {
 public:
  // The display must not be null, since both size getters dereference it unchecked. The handle
  // owns it from here on, so destroying the handle destroys the monitor object too.
  explicit HeldVirtualDisplay(std::unique_ptr<Monitor> display) : display_(std::move(display)) {}
  int widthPx() const override { return display_->widthPx(); }
  int heightPx() const override { return display_->heightPx(); }

 private:
  std::unique_ptr<Monitor> display_;
};

// Text of nothing but whitespace becomes nullopt, so a field the user left blank counts as unset
// in the helper's configuration: " a " gives "a", "   " gives nothing.
std::optional<std::string> trimmedOrNone(const QString& text) {
  std::string t = cf::trimWhitespace(text.toStdString());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<QString> toQ(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return QString::fromStdString(*s);
}

// The primary IPv4 address's interface.
std::optional<std::string> primaryInterfaceName() {
  // Goes from the address to the interface: the first interface that holds the primary address
  // gives the name. Without a primary address, or when no listed interface holds it, the answer is
  // nullopt.
  auto ip = primaryIPv4();
  if (!ip) return std::nullopt;
  for (const auto& i : allIPv4Interfaces())
    if (i.ip == *ip) return i.name;
  return std::nullopt;
}
}  // namespace

// ---- InhibitorSlot ----

InhibitorSlot::InhibitorSlot(std::shared_ptr<LogindClient> logind, std::string what, std::string why, QObject* context)
    : logind_(std::move(logind)), what_(std::move(what)), why_(std::move(why)), context_(context) {}

// Records the wish, then brings the lock to it. Switching off releases a held lock at once but
// does not recall a request still on its way; the answer's handler compares with wanted_ for that
// case.
void InhibitorSlot::want(bool on, std::function<void()> settled) {
  wanted_ = on;
  if (!on) {
    lock_.release();
    return;
  }
  // At most one request is out at a time. A call that ends here, or in the off branch above, never
  // runs its settled callback: that runs for the call which sent the request.
  if (lock_.held() || pending_) return;
  pending_ = true;
  // The slot may be destroyed while logind is still answering. The pool thread works on copies and
  // leaves the members alone; `this` is used after alive_ has been checked on the application's
  // thread.
  std::weak_ptr<bool> alive = alive_;
  QThreadPool::globalInstance()->start([this, alive, logind = logind_, what = what_, why = why_,
                                        settled = std::move(settled)]() mutable {
    // Held by shared_ptr so that the lock can travel inside the queued call: if the slot is gone
    // or no longer wants it, the lock is destroyed together with the answer.
    auto answer = std::make_shared<std::expected<InhibitorLock, std::string>>(
        logind->inhibit(what, HelperIntegration::kInhibitorWho, why, "block"));
    // Back on the application object's thread, so that pending_, lastError_ and lock_ are not
    // written from the pool's thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, answer, settled = std::move(settled)] {
          if (alive.expired()) return;  // the answer's lock goes with it
          pending_ = false;
          if (*answer) {
            lastError_.clear();
            // Wanted on, then off before the answer: wanted_ is false and the lock is not kept.
            // On, off and on again while the request is out: the last call returned early because
            // of pending_, and this one answer serves it.
            if (wanted_) lock_ = std::move(**answer);
          } else {
            // No lock is held after a failure and pending_ is already false, so the next
            // want(true) asks logind again.
            lastError_ = answer->error();
          }
          if (settled) settled();
        },
        Qt::QueuedConnection);
  });
}

// ---- HelperIntegration ----

HelperIntegration::HelperIntegration(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      clock_(services_.clock ? services_.clock : std::make_shared<SystemClock>()),
      service_(services_.service ? services_.service : std::make_shared<VurnAgentService>()),
      logind_(services_.logind ? services_.logind : std::make_shared<LogindClient>()),
      next_(services_.next ? services_.next : std::make_shared<AgentIntegration>()),
      appBuild_(services_.appBuild.empty() ? build_info::identifier() : services_.appBuild),
      wake_([this](const std::string& line) {
        // The announcer logs from its own thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = QPointer<HelperIntegration>(this), line] {
              if (self) self->log(QStringLiteral("brol-vurn: ") + QString::fromStdString(line));
            },
            Qt::QueuedConnection);
      }),
      keepAwake_(logind_, "idle:sleep", kAssertionName, this),
      lid_(logind_, "handle-lid-switch", kAssertionName, this) {
  if (!services_.processes) services_.processes = std::make_shared<SystemProcessRunner>();
  if (!services_.primaryInterface) services_.primaryInterface = primaryInterfaceName;
  graceTimer_ = new QTimer(this);
  // Fires once per arming: the handler below ends with scheduleGraceReconcile(), which decides on
  // the next one.
  graceTimer_->setSingleShot(true);
  graceTimer_->setTimerType(Qt::PreciseTimer);
  // Applies the same power steps as the launch does, with the settings as they are when the timer
  // fires. Before attach() there is no state to read and nothing happens.
  connect(graceTimer_, &QTimer::timeout, this, [this] {
    if (!state_) return;
    applyKeepAwake(state_->powerEffectsActive());
    reconcileLid();
    scheduleGraceReconcile();
  });
  // Created stopped; refreshHelperPoller() starts and stops it. A tick does more than read the
  // status, as the look it takes also brings the serve flag and the unit in line with the
  // settings.
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(static_cast<int>(kPollInterval.count()));
  connect(pollTimer_, &QTimer::timeout, this, [this] { refreshHelperStatus(); });
}

HelperIntegration::~HelperIntegration() = default;

// Binds this object to the state, which it does not own. Until then the members that need settings
// return without doing anything, or with defaults.
void HelperIntegration::attach(AgentState& state) {
  state_ = &state;
  // The cloud members of the default integration act on the state it is bound to.
  next_->bindState(&state);
  next_->attach(state);
}

// The line comes without a line end: a log function from the services gets it as it is, while the
// stderr path adds the newline and writes UTF-8.
void HelperIntegration::log(const QString& line) const {
  if (services_.log) {
    services_.log(line);
    return;
  }
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

// Takes a snapshot of the settings in the form the helper reads from disk. reconcileHelperConfig()
// compares the result with the file, so a value that differed from call to call would make the
// helper restart at each launch. Without a state the result is a default configuration.
AgentConfig HelperIntegration::helperConfig() const {
  AgentConfig c;
  if (!state_) return c;
  const AgentState& s = *state_;
  c.port = s.listenPort();
  if (auto host = s.helperAdvertiseHost()) c.advertiseHost = trimmedOrNone(*host);
  // Signed out, both cloud fields stay unset, so the next write of the file takes an earlier token
  // out of it.
  if (s.cloudLoggedIn()) {
    c.cloudBase = trimmedOrNone(s.cfBase());
    c.cloudToken = trimmedOrNone(s.cloudToken().value_or(QString()));
  }
  // Address and fingerprint go together or not at all: an address with a blank fingerprint leaves
  // both fields unset.
  if (!trimSpacesAndTabs(s.relayAddr()).isEmpty() && !trimSpacesAndTabs(s.relayFingerprint()).isEmpty()) {
    c.relayAddr = trimmedOrNone(s.relayAddr());
    c.relayFingerprint = trimmedOrNone(s.relayFingerprint());
  }
  // The same pairing rule holds for the WebSocket relay: the URL and its shared secret are set
  // together or both left out.
  if (!trimSpacesAndTabs(s.relayWebsocketURL()).isEmpty() && !trimSpacesAndTabs(s.relaySharedSecret()).isEmpty()) {
    c.relayWebsocketURL = trimmedOrNone(s.relayWebsocketURL());
    c.relaySharedSecret = trimmedOrNone(s.relaySharedSecret());
  }
  c.separateKey = s.separateKey();
  c.customKey = trimmedOrNone(s.customKey());
  for (const QString& entry : s.allowlist()) c.allowlist.push_back(entry.toStdString());
  c.allowControl = s.allowControl();
  c.requireApproval = s.requireApproval();
  c.offerDirect = s.offerDirect();
  c.offerRelay = s.offerRelay();
  // The share secret is made on first use; only a signed-in account has one to give.
  if (s.cloudLoggedIn()) c.shareSecret = trimmedOrNone(state_->shareSecret());
  return c;
}

// Used at launch. The file is rewritten, and the helper restarted with it, when the file differs
// from the current settings or yields no configuration; an unchanged file causes no restart.
void HelperIntegration::reconcileHelperConfig() {
  if (!state_ || !state_->lockScreenEnabled()) return;
  lookAtHelper();  // the flag and the unit follow the settings
  auto onDisk = AgentConfig::load(service_->configPath());
  if (!onDisk || *onDisk != helperConfig()) syncHelperConfig();
}

// Writes the settings for the helper and restarts it. The busy mark set here lasts until
// runHelperTask() clears it, and meanwhile lookAtHelper() leaves the flag and the unit alone.
void HelperIntegration::syncHelperConfig() {
  if (!state_ || !state_->lockScreenEnabled()) return;
  state_->setLockScreenBusy(true);
  // The configuration is built now, on the calling thread, and captured by value: the queued work
  // must not read AgentState.
  runHelperTask([service = service_, config = helperConfig()] {
    // Returning early still clears the busy mark, since that happens in the step after the work
    // and not in the work itself.
    if (!service->installed()) return;
    (void)cf::writeFileWhole(service->paths().supportFolder, cf::kConfig, config.encode());
    // After the write, so that the helper comes up with the new file in place.
    service->restartHelper();
  });
}

template <class Work, class Then>
void HelperIntegration::onHelperQueue(Work work, Then then) {
  // The work runs on the helper queue and its result is handed to `then` with this object as the
  // context. Work must capture what it needs, such as a copy of service_, and keep off state_ and
  // the other members; those belong in `then`.
  runOffMainVia([queue = helperQueue_.get()](auto task) { queue->post(std::move(task)); }, this, std::move(work),
                std::move(then));
}

// For steps that change the helper. The caller sets the busy mark first; this clears it once the
// work is done and then waits for the helper to report. The constant true merely gives the
// continuation a result to receive.
void HelperIntegration::runHelperTask(std::function<void()> work) {
  onHelperQueue(
      [work = std::move(work)] {
        work();
        return true;
      },
      [this](bool) {
        if (!state_) return;
        // Cleared before the wait begins, because a look taken while busy would skip the
        // reconciling of flag and unit.
        state_->setLockScreenBusy(false);
        awaitHelperReady();
      });
}

// What one look at the helper found, off the main thread.
struct HelperIntegration::HelperLook {
  std::optional<std::string> status;  // the status file's text
  // applyHelperLook() judges by this time whether a "listening" record is still kept up; with no
  // time it counts as stale.
  std::optional<std::chrono::system_clock::time_point> modified;
  // Compared with this program's own path, so that a unit which runs another copy is not restarted
  // by this one.
  std::optional<std::string> installedBinary;
  bool serve = false;  // the service switch when the look began
};

// One look runs at a time and requests made meanwhile are merged: three calls during a look lead
// to one more look after it. A callback given during a look waits for that next one, so it is
// never answered by a look that began before it was asked for.
void HelperIntegration::lookAtHelper(std::function<void()> then) {
  if (then) nextLookWaiters_.push_back(std::move(then));
  if (lookRunning_) {
    lookAgain_ = true;
    return;
  }
  lookRunning_ = true;
  lookAgain_ = false;
  // From here on, new callbacks gather in nextLookWaiters_ while those in lookWaiters_ belong to
  // the look now starting.
  lookWaiters_ = std::exchange(nextLookWaiters_, {});
  // The flag and the unit follow the settings unless a slow step of the helper is under
  // way; the status is read only in lock-screen mode.
  const bool lockScreen = state_ && state_->lockScreenEnabled();
  // While an install, restart or removal is under way the look merely reads, so it does not work
  // against that step.
  const bool reconcile = lockScreen && !state_->lockScreenBusy();
  const bool serve = state_ && state_->serviceEnabled();
  onHelperQueue(
      [service = service_, reconcile, serve, lockScreen] {
        // The flag is touched just where it disagrees with the switch, and before the unit: it is
        // there when the helper starts, and already gone when the helper is told to stop.
        if (reconcile) {
          const std::string flag = service->paths().supportFolder + "/" + cf::kServeFlag;
          if (serve) {
            if (!cf::fileExists(flag)) service->setServe(true);
            service->startHelper();
          } else {
            if (cf::fileExists(flag)) service->setServe(false);
            service->stopHelper();
          }
        }
        HelperLook look;
        // Kept with the findings so that the main thread can tell whether the switch changed while
        // the look was running.
        look.serve = serve;
        if (lockScreen) {
          const std::string path = service->paths().supportFolder + "/" + cf::kStatus;
          look.status = cf::readFile(path);
          look.modified = cf::modificationTime(path);
        }
        look.installedBinary = service->installedBinaryPath();
        return look;
      },
      [this](HelperLook look) {
        // A look begun before the service was switched tells nothing of the serving after
        // (the record of why the last one ended, say): another one is taken.
        if (state_ && look.serve != state_->serviceEnabled()) lookAgain_ = true;
        else applyHelperLook(look);
        // Cleared before the callbacks run: one that asks for a look then starts it directly.
        lookRunning_ = false;
        // The list is taken out first, since a callback that starts a new look replaces
        // lookWaiters_ during this loop. The callbacks run even when the findings were set aside,
        // and then see the report as last applied.
        for (auto& waiter : std::exchange(lookWaiters_, {})) waiter();
        if (lookAgain_ || !nextLookWaiters_.empty()) lookAtHelper();
      });
}

bool HelperIntegration::helperLookPending() const { return lookRunning_; }

// Call this after a change of lock-screen mode or of the service switch; polling runs while both
// are on.
void HelperIntegration::refreshHelperPoller() {
  if (state_ && state_->lockScreenEnabled() && state_->serviceEnabled()) {
    // Starting an active QTimer restarts its interval, so frequent calls without this check could
    // keep putting off the poll.
    if (!pollTimer_->isActive()) pollTimer_->start();
  } else {
    pollTimer_->stop();
  }
}

bool HelperIntegration::helperPollerRunning() const { return pollTimer_->isActive(); }

void HelperIntegration::refreshHelperStatus() {
  if (!state_) return;
  lookAtHelper();
}

// Turns one look into the state's helper report, viewers and stale mark, then decides whether the
// helper needs a restart or screen access has to be asked for. It runs on each poll, so those
// follow-up actions carry marks that keep them from repeating.
void HelperIntegration::applyHelperLook(const HelperLook& look) {
  if (!state_) return;
  AgentState& s = *state_;
  std::optional<cf::HelperStatus> status;
  // The mode is checked again because it may have been switched off while the look was running.
  if (s.lockScreenEnabled() && look.status) status = cf::readHelperStatus(*look.status);
  // A serving helper rewrites its record at least every 3 s: an older "listening" record
  // is a helper that has gone.
  if (status && status->state == "listening") {
    // Age matters for "listening" alone: an "error" record stays valid however old, so its reason
    // remains visible. A record exactly kStatusFreshness old already counts as gone.
    if (!look.modified || clock_->now() - *look.modified >= cf::kStatusFreshness) status.reset();
  }
  // No usable record clears the whole report, so that pairing data of a helper that has gone is
  // not shown any longer.
  if (!status) {
    s.setHelperReport({});
    s.setHelperViewer(std::nullopt);
    s.setHelperStale(false);
    return;
  }
  AgentState::HelperReport report;
  report.pairing = toQ(status->pairing);
  report.cloudflarePairing = toQ(status->cloudflarePairing);
  report.relayPairing = toQ(status->relayPairing);
  report.websocketPairing = toQ(status->websocketPairing);
  report.connectionKey = toQ(status->connectionKey);
  report.state = toQ(status->state);
  report.errorKind = toQ(status->errorKind);
  report.error = toQ(status->error);
  report.host = toQ(status->host);
  report.port = status->port;
  report.build = toQ(status->build);
  report.screenOK = status->screenOK;
  report.inputOK = status->inputOK;
  s.setHelperReport(report);

  AgentState::ViewerMap viewers;
  std::optional<QString> first;
  // The single viewer name is the smallest by string order, independent of the order of the keys:
  // of "iPhone" and "iPad" it is "iPad". It stays nullopt when nobody is connected.
  for (const auto& [key, name] : status->viewers) {
    const QString q = QString::fromStdString(name);
    viewers[key] = q;
    if (!first || q < *first) first = q;
  }
  s.setHelperViewers(std::move(viewers));
  // Looked at again because setting the viewers may have led to the state being detached; s must
  // not be used after that.
  if (!state_) return;
  s.setHelperViewer(first);

  // A record with a state but no build counts as stale too, as an absent value differs from any
  // build. A record without a state is not judged.
  const bool stale = status->state.has_value() && status->build != appBuild_;
  s.setHelperStale(stale);

  // Restarted once per application build, and only when the unit runs this program.
  const std::string& running = service_->paths().executable;
  // An empty executable path is compared as nullopt, which equals just a look that found no
  // installed path.
  const bool samePath =
      look.installedBinary == (running.empty() ? std::nullopt : std::optional<std::string>(running));
  // The build is remembered before the restart is queued. Without that, a helper that still
  // reports another build afterwards would be restarted at every poll.
  if (stale && !s.lockScreenBusy() && samePath && autoUpdatedHelperBuild_ != appBuild_) {
    autoUpdatedHelperBuild_ = appBuild_;
    s.setLockScreenBusy(true);
    // The unit an earlier build installed is brought up to this build's text first.
    runHelperTask([service = service_] {
      service->refreshUnit();
      service->restartHelper();
    });
  }

  // Three cases: screenOK set re-arms the restart below; unset while this application has access
  // leads to one restart, for the helper to try again; unset without access leads to one request
  // for it.
  if (status->screenOK) {
    autoRestartedForScreen_ = false;
  } else if (services_.permissions && services_.permissions->screenCaptureGranted()) {
    // If the update above has just set the busy mark, this second restart is skipped;
    // autoRestartedForScreen_ stays false and a later look can still do it.
    if (!autoRestartedForScreen_ && !s.lockScreenBusy() && status->state == "listening") {
      autoRestartedForScreen_ = true;
      s.setLockScreenBusy(true);
      restartHelperTask();
    }
  } else if (!requestedScreenAccess_ && status->state == "listening") {
    requestedScreenAccess_ = true;
    if (services_.permissions) services_.permissions->requestScreenCapture();
  }
}

void HelperIntegration::restartHelperTask() {
  runHelperTask([service = service_] { service->restartHelper(); });
}

void HelperIntegration::awaitHelperReady() { awaitRound(0); }

// Takes up to kReadyRounds looks, numbered from 0, with kReadyInterval between the end of one and
// the start of the next. A pairing, an "error" state or leaving lock-screen mode ends the wait
// early; running out of rounds ends it silently.
void HelperIntegration::awaitRound(int round) {
  if (round >= kReadyRounds || !state_ || !state_->lockScreenEnabled()) return;
  lookAtHelper([this, round] {
    if (!state_) return;
    if (state_->helperPairing()) {
      // Waits for the pairing because until then the helper has none to publish.
      next_->publishToCloud();
      return;
    }
    if (state_->helperState() == QStringLiteral("error")) return;
    QTimer::singleShot(kReadyInterval, Qt::PreciseTimer, this, [this, round] { awaitRound(round + 1); });
  });
}

// Done at once on the calling thread and not queued, so the flag is already set when a
// startHelper() step queued afterwards runs.
void HelperIntegration::setServe(bool on) { service_->setServe(on); }
// Returns before the unit has started. The result is dropped here; the next look shows what became
// of it.
void HelperIntegration::startHelper() {
  onHelperQueue([service = service_] { return service->startHelper(); }, [](bool) {});
}
void HelperIntegration::stopHelper() {
  onHelperQueue([service = service_] { return service->stopHelper(); }, [](bool) {});
}
void HelperIntegration::requestDisconnect(uint64_t sessionKey) { service_->requestDisconnect(sessionKey); }

// Asks before installing, and does nothing when the mode is already on, a helper step is running
// or there is nobody to ask through. Any answer but the first button leaves everything as it was.
void HelperIntegration::authorizeLockScreen() {
  if (!state_ || state_->lockScreenEnabled() || state_->lockScreenBusy() || !services_.alerts) return;
  // The headless agent runs as a user unit of this account: nothing asks for a password.
  // It serves while the screen is locked; it stops with the application (at quit).
  const QString text =
      L("这会为当前用户安装一个后台组件（systemd 用户服务），由它提供远程桌面，让这台电脑在屏幕锁定时也能被远程查看和控制（例如远程输入密码解锁）。"
        "\n\n"
        "组件作为当前用户会话的后台服务运行，不需要管理员密码。退出本应用时它也会停止。"
        "\n\n"
        "不开启时，远程桌面由本应用自己提供。之后可随时重新开启。");
  Alerts::Question q{L("开启「锁屏后仍可远程」"), text, {L("继续授权"), L("暂不开启")}};
  services_.alerts->ask(q, [self = QPointer<HelperIntegration>(this)](int button) {
    if (self && button == 0) self->installHelperThenServe();
  });
}

// Installs off the main thread, then hands the serving over from this application to the helper.
// The mode is switched on after success alone, so a failed install leaves the settings as they
// were.
void HelperIntegration::installHelperThenServe() {
  if (!state_) return;
  state_->setLockScreenBusy(true);
  state_->setLockScreenStatus(std::nullopt);
  // The helper is given "serve.flag" only while the service is switched on: switched off,
  // nothing serves, whatever the mode.
  const bool serve = state_->serviceEnabled();
  onHelperQueue(
      [service = service_, config = helperConfig(), serve] { return service->install(config, serve); },
          [this](std::expected<void, std::string> installed) {
            if (!state_) return;
            AgentState& s = *state_;
            s.setLockScreenBusy(false);
            if (installed) {
              // Set first, since awaitHelperReady(), lookAtHelper() and refreshHelperPoller()
              // below all go by this setting.
              s.setLockScreenEnabled(true);
              // The helper's configuration carries the same listen port as this application, so
              // the application's own agent gives way.
              s.stop();
              // The install was given the switch as it stood at the start; this writes it again in
              // case the user changed it meanwhile.
              service_->setServe(s.serviceEnabled());
              if (s.serviceEnabled()) awaitHelperReady();
              else lookAtHelper();  // the unit follows the switch
              refreshHelperPoller();
              next_->refreshRevokePoller();
              return;
            }
            log(QStringLiteral("brol-vurn: helper install failed: ") + QString::fromStdString(installed.error()));
            s.setLockScreenStatus(Lf("无法安装后台组件，「锁屏后仍可远程」未开启：%@", QString::fromStdString(installed.error())));
            // This application serves instead, as it did, when the service is on.
            if (s.serviceEnabled()) s.start();
          });
}

// The reverse of installing. If the removal fails, the mode stays on and this application does not
// begin to serve, since the helper may still be there.
void HelperIntegration::uninstallHelper() {
  if (!state_) return;
  state_->setLockScreenBusy(true);
  onHelperQueue(
      [service = service_] { return service->uninstall(); },
          [this](std::expected<void, std::string> removed) {
            if (!state_) return;
            AgentState& s = *state_;
            s.setLockScreenBusy(false);
            if (!removed) {
              log(QStringLiteral("brol-vurn: helper removal failed: ") + QString::fromStdString(removed.error()));
              return;
            }
            // Changed before the pollers are refreshed, as refreshHelperPoller() reads it. The
            // application's agent starts last, once the helper that used the same port is removed.
            s.setLockScreenEnabled(false);
            s.setLockScreenStatus(std::nullopt);
            refreshHelperPoller();
            next_->refreshRevokePoller();
            if (s.serviceEnabled()) s.start();
          });
}

void HelperIntegration::stopHelperForQuit() {
  if (!helperInstalled()) return;
  // After every step queued before it, so that none starts the helper again.
  helperQueue_->sync([service = service_] {
    service->setServe(false);
    service->stopHelper();
  });
}

// ---- launch at login ----

QString HelperIntegration::autostartPath() const {
  QString folder = services_.autostartFolder;
  if (folder.isEmpty()) {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require: "cfg" leads
    // to ~/.config/autostart just as an unset variable does.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
    folder = base + "/autostart";
  }
  return folder + "/brol-vurn-agent.desktop";
}

// Two passes, in this order: the quoting of the Exec argument, then the escapes of the file
// format, which double the backslashes the first pass added. /opt/a$b becomes "/opt/a\$b" and then
// "/opt/a\\$b"; a % is doubled because a single one starts a field code.
QString HelperIntegration::autostartEntry(const QString& executable) {
  // Exec quoting of the desktop entry format, then its string escapes.
  QString quoted = QStringLiteral("\"");
  for (QChar c : executable) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  QString exec;
  for (QChar c : quoted) {
    if (c == u'\\') exec += QStringLiteral("\\\\");
    else if (c == u'%') exec += QStringLiteral("%%");
    else exec += c;
  }
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Brolvane Vurn\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(exec);
}

// Goes by the presence of the file; its contents are not read.
bool HelperIntegration::launchAtLoginEnabled() { return QFile::exists(autostartPath()); }

void HelperIntegration::setLaunchAtLogin(bool on) {
  if (!state_) return;
  std::optional<QString> error;
  const QString path = autostartPath();
  if (on) {
    const QString executable = QString::fromStdString(service_->paths().executable);
    // An entry file is read line by line, so a line break in the path would cut the Exec value
    // short. Nothing is written then, and an existing entry stays.
    if (executable.contains(u'\n') || executable.contains(u'\r')) {
      error = QStringLiteral("the program's path holds a line break");
    } else {
      const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
      auto written = cf::writeFileWhole(folder.toStdString(), QFileInfo(path).fileName().toStdString(),
                                        autostartEntry(executable).toStdString(), 0644,
                                        /*privateFolder=*/false);
      if (!written) error = QString::fromStdString(written.error());
    }
  } else if (QFile::exists(path) && !QFile::remove(path)) {
    error = QStringLiteral("cannot remove %1").arg(path);
  }
  // Reports what is on disk and not what was asked for: if writing fails over an older entry, the
  // setting still shows as on, together with the error.
  state_->setLaunchAtLoginState(QFile::exists(path), error);
}

// ---- wake advertisement ----

void HelperIntegration::startWakeService(const QString& name) { wake_.start(name.toStdString()); }

// ---- clipboard ----

std::optional<QString> HelperIntegration::clipboardUnavailableReason() {
  // Just a Wayland session shared through the portal has a reason to give; X11 and the other
  // Wayland kinds return nullopt.
  if (desktopSessionKind() != DesktopSessionKind::wayland || waylandRemoteDesktop() != WaylandRemoteDesktop::portal)
    return std::nullopt;
  return L("剪贴板不与查看端同步：此桌面通过桌面门户（xdg-desktop-portal）共享，门户不提供剪贴板。");
}

// ---- virtual display ----

bool HelperIntegration::virtualDisplaySupported() {
  // On Wayland the compositor makes the monitor (where it offers the interface: sway over
  // its IPC among the wlroots compositors; the desktop portal has none).
  if (desktopSessionKind() == DesktopSessionKind::wayland) {
    if (waylandRemoteDesktop() == WaylandRemoteDesktop::wlroots) return swayVirtualDisplayOffered();
    return mutterRemoteDesktopOffered();
  }
  // The X server is asked once and the answer kept for the life of this object, shared with
  // virtualDisplayUnsupportedReason().
  if (!displaySupport_) displaySupport_ = X11VirtualDisplay::support();
  return *displaySupport_ == X11VirtualDisplay::Support::supported;
}

// Meant for when virtualDisplaySupported() has said no: it does not repeat that check on Wayland,
// and would return a text even where a display can be made.
QString HelperIntegration::virtualDisplayUnsupportedReason() {
  if (desktopSessionKind() == DesktopSessionKind::wayland) {
    if (waylandRemoteDesktop() == WaylandRemoteDesktop::portal)
      return L("此桌面通过桌面门户（xdg-desktop-portal）共享，门户不提供虚拟屏幕。");
    if (waylandRemoteDesktop() == WaylandRemoteDesktop::wlroots)
      return L("此桌面的 wlroots 合成器不提供虚拟屏幕（仅 sway 可通过其 IPC 创建）。");
    return AgentState::desktopUnshareableText(waylandLack());
  }
  if (!displaySupport_) displaySupport_ = X11VirtualDisplay::support();
  if (*displaySupport_ == X11VirtualDisplay::Support::fixedScreen) return L("此 X 服务器不支持（屏幕不能扩大到当前尺寸以外）");
  return AgentIntegration::virtualDisplayUnsupportedReason();
}

// Makes the monitor through the interface of the current session; failure comes back as text. The
// monitor lasts as long as the returned handle is shared. hiDPI has an effect on X11 alone, as the
// Wayland branches do not pass it on.
std::expected<std::shared_ptr<VirtualDisplayHandle>, QString> HelperIntegration::createVirtualDisplay(int widthPx,
                                                                                                     int heightPx,
                                                                                                     bool hiDPI) {
  if (desktopSessionKind() == DesktopSessionKind::wayland) {
    if (waylandRemoteDesktop() == WaylandRemoteDesktop::wlroots) {
      auto output = SwayVirtualDisplay::create(widthPx, heightPx);
      if (!output) return std::unexpected(QString::fromStdString(output.error()));
      return std::make_shared<HeldVirtualDisplay<SwayVirtualDisplay>>(std::move(*output));
    }
    auto monitor = MutterVirtualDisplay::create(widthPx, heightPx);
    if (!monitor) return std::unexpected(QString::fromStdString(monitor.error()));
    return std::make_shared<HeldVirtualDisplay<MutterVirtualDisplay>>(std::move(*monitor));
  }
  auto display = X11VirtualDisplay::create(widthPx, heightPx, hiDPI);
  if (!display) return std::unexpected(QString::fromStdString(display.error().description));
  return std::make_shared<HeldVirtualDisplay<X11VirtualDisplay>>(std::move(*display));
}
