// AgentState: creation, the persisted settings and the observable plumbing.
#include "host/AgentState.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <mutex>

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "runtime/AgentEventThread.hpp"
#include "host/AgentStateEventSink.hpp"
#include "helper/ControlFiles.hpp"
#include "helper/MicDeviceControl.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "helper/VurnAgentService.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"

namespace {
// The newline is appended before writing, so the whole line goes out in a single fwrite call.
void writeStderr(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

}  // namespace

// The strings are the stored form of the mode and must match those relayMode() accepts. With a
// changed spelling, a stored choice would no longer be recognised and loadSettings() would derive
// the mode instead.
QString AgentState::rawValue(RelayMode mode) {
  return mode == RelayMode::selfHosted ? QStringLiteral("selfHosted") : QStringLiteral("platform");
}

// The match is exact and case-sensitive. Any other text, the empty string of a missing setting
// included, gives none, which tells loadSettings() to derive the mode from the relay fields.
std::optional<AgentState::RelayMode> AgentState::relayMode(const QString& raw) {
  if (raw == QLatin1String("platform")) return RelayMode::platform;
  if (raw == QLatin1String("selfHosted")) return RelayMode::selfHosted;
  return std::nullopt;
}

// Fills in the optional services first, then builds the timers and stores, and loads the settings
// last, because loadSettings() reads defaults_, integration_, services_.interfaces and mic_. The
// alerts and permissions services have no substitute, so the caller must supply both.
AgentState::AgentState(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
  Q_ASSERT(services_.alerts && services_.permissions);
  defaults_ = services_.defaults ? services_.defaults : UserDefaults::standard();
  clock_ = services_.clock ? services_.clock : std::make_shared<SystemClock>();
  integration_ = services_.integration ? services_.integration : std::make_shared<AgentIntegration>();
  if (!services_.interfaces) services_.interfaces = [] { return allIPv4Interfaces(); };
  sink_ = std::make_shared<EventSink>(this);
  integration_->bindState(this);
  // The timers, stores and loaded settings do not exist yet at this point. An override of attach()
  // can keep the reference but must not rely on them.
  integration_->attach(*this);

  networkRefreshTimer_ = new QTimer(this);
  // Starting a running single-shot timer begins its interval again, so a burst of starts less than
  // 2000 ms apart ends in one networkChanged() call, two seconds after the last of them.
  networkRefreshTimer_->setSingleShot(true);
  networkRefreshTimer_->setTimerType(Qt::PreciseTimer);
  networkRefreshTimer_->setInterval(2000);
  connect(networkRefreshTimer_, &QTimer::timeout, this, &AgentState::networkChanged);
  kickRecovery_ = new QTimer(this);
  kickRecovery_->setSingleShot(true);
  kickRecovery_->setTimerType(Qt::PreciseTimer);
  kickRecovery_->setInterval(3000);
  connect(kickRecovery_, &QTimer::timeout, this, &AgentState::runKickRecoveryCheck);
  desktopWatch_ = new QTimer(this);
  // Each look reads what the session bus's watch saw last: the viewers of a desktop that
  // went away are told within half a second.
  desktopWatch_->setInterval(500);
  connect(desktopWatch_, &QTimer::timeout, this, &AgentState::watchDesktop);
  startRetry_ = new QTimer(this);
  startRetry_->setSingleShot(true);
  startRetry_->setTimerType(Qt::PreciseTimer);
  startRetry_->setInterval(500);  // rebind retries half a second apart
  connect(startRetry_, &QTimer::timeout, this, [this] {
    // The conditions are checked again when the timer fires: within the half second the service
    // may have been switched off, lock-screen mode turned on or a core created, and then no start
    // must follow.
    if (serviceEnabled_ && !lockScreenEnabled_ && !core_) start();
  });

  VurnConnectionLog::Services logServices{services_.notifications, clock_, services_.log};
  connectionLog_ = new VurnConnectionLog(std::move(logServices), services_.connectionLogFolder, this);
  terminalRegistry_ = new TerminalRegistry(services_.log, this);
  sessions_ = new SessionRegistry(this);
  sshHosts_ = std::make_shared<SSHHostStore>(defaults_);
  scripts_ = std::make_shared<ScriptStore>(defaults_);
  tunnels_ = new TunnelStore(defaults_, this);
  credentials_ = std::make_shared<CredentialStore>(
      defaults_, services_.secrets ? services_.secrets : std::make_shared<QtKeychainSecretStore>());
  // Without an installer mic_ stays null: the microphone queries below then answer false or none,
  // install and uninstall do nothing, and loadSettings() asks the integration whether the device
  // is installed.
  if (services_.micInstaller) {
    MicDeviceControl::Services mic = MicDeviceControl::servicesFor(services_.micInstaller);
    mic.confirm = [alerts = services_.alerts](const MicDeviceControl::Prompt& p, std::function<void(bool)> done) {
      QStringList buttons;
      for (const auto& b : p.buttons) buttons << QString::fromStdString(b);
      Alerts::Question q{QString::fromStdString(p.message), QString::fromStdString(p.informative), buttons};
      // Only button index 0 confirms, so the prompt must list its confirming button first; every
      // other index passes false to done.
      alerts->ask(q, [done = std::move(done)](int button) { done(button == 0); });
    };
    // The sink is held weakly, so a callback that is still outstanding does not prolong its life.
    // Once the sink is gone, the task is dropped without being run.
    mic.postToOwner = [sink = std::weak_ptr<EventSink>(sink_)](std::function<void()> f) {
      if (auto s = sink.lock()) s->postTask([f = std::move(f)](AgentState&) { f(); });
    };
    mic.agentRunning = [this] { return core_ != nullptr; };
    mic.text = [](std::string_view key) { return L(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))).toStdString(); };
    mic.changed = [this] {
      // The cached flag is refreshed before announce(), so views that re-read the state on
      // changed() see the new value.
      micDeviceInstalled_ = mic_->micDeviceInstalled();
      announce();
    };
    mic_ = std::make_unique<MicDeviceControl>(std::move(mic));
  }
  loadSettings();
}

// The integration is shared and may outlive this object, so it is unbound here; otherwise its
// cloud members would follow a dangling pointer. The sink is detached before the event thread is
// told to stop, and that thread joins the retired ones so that one waiting reapEventThreads() call
// covers them all.
AgentState::~AgentState() {
  publicIPCancel_.cancel();
  cloudCancel_.cancel();
  integration_->bindState(nullptr);
  sink_->detach();
  if (eventThread_) {
    eventThread_->requestStop();
    retiredEventThreads_.push_back(std::move(eventThread_));
  }
  reapEventThreads(/*wait=*/true);
}

// Assigns the fields directly and announces nothing; the constructor calls it as its last step.
// Where a default is spelled out with value_or(), a missing key takes that default and a stored
// value wins.
void AgentState::loadSettings() {
  const UserDefaults& d = *defaults_;
  requireApproval_ = d.boolValue("requireApproval");
  uiLanguage_ = d.string("agent.uiLanguage").value_or(QString());
  // boolObject() tells a missing key from a stored false, which a setting that defaults to true
  // needs.
  allowControl_ = d.boolObject("allowControl").value_or(true);
  showCursor_ = d.boolObject("showCursor").value_or(true);
  virtualDisplayEnabled_ = d.boolValue("virtualDisplay");
  // The size the virtual display was last made with, until a viewer gives another.
  const QVariantMap size = d.object("virtualDisplaySize").toMap();
  const int width = size.value(QStringLiteral("width")).toInt();
  const int height = size.value(QStringLiteral("height")).toInt();
  const double scale = size.value(QStringLiteral("scale")).toDouble();
  // A missing setting reads as an empty map and so as zeros, which fail this test and leave
  // lastViewerPx_ untouched. 2560 x 1440 at scale 2 is taken; a width of 20000 is refused.
  if (width > 0 && height > 0 && width <= 16384 && height <= 16384 && scale > 0)
    lastViewerPx_ = ViewerSize{width, height, scale};
  relayAddr_ = d.string("relayAddr").value_or(QString());
  relayFingerprint_ = d.string("relayFingerprint").value_or(QString());
  relayWebsocketURL_ = d.string("relayWebsocketURL").value_or(QString());
  relaySharedSecret_ = d.string("relaySharedSecret").value_or(QString());
  if (auto mode = relayMode(d.string("relayMode").value_or(QString()))) {
    relayMode_ = *mode;
  } else {
    // Derived from the relay fields as stored (untrimmed); not written back.
    const bool quic = !relayAddr_.isEmpty() && !relayFingerprint_.isEmpty();
    // Each pair counts only when both halves are present. An address without a fingerprint and no
    // websocket fields gives platform; a websocket URL with its secret gives selfHosted.
    const bool websocket = !relayWebsocketURL_.isEmpty() && !relaySharedSecret_.isEmpty();
    relayMode_ = quic || websocket ? RelayMode::selfHosted : RelayMode::platform;
  }
  offerDirect_ = d.boolObject("offerDirect").value_or(true);
  offerRelay_ = d.boolObject("offerRelay").value_or(false);
  offerRelayUserSet_ = d.boolValue("offerRelayUserSet");
  cfBase_ = d.string("cfBase").value_or(services_.defaultCloudBase);
  cfToken_ = d.string("cfToken").value_or(QString());
  separateKey_ = d.boolObject("separateKey").value_or(true);
  customKey_ = d.string("customKey").value_or(QString());
  allowlist_ = d.stringList("allowlist").value_or(QStringList());
  cloudUsername_ = d.string("cloudUsername");
  cloudToken_ = d.string("cloudToken");
  interfaces_ = services_.interfaces();
  advertiseIP_ = d.string("advertiseIP").value_or(QString());
  advertiseCustomHost_ = d.string("advertiseCustomHost").value_or(QString());
  serviceEnabled_ = d.boolObject("serviceEnabled").value_or(false);
  // Lock-screen mode has no stored setting of its own here: the presence of the unit file decides
  // it. While it is on, the startRetry_ timer does not start a core in this process.
  lockScreenEnabled_ = control_files::fileExists(VurnAgentService::standardUnitFolder() + "/" + VurnAgentService::kUnitName);
  keepAwake_ = d.boolValue("keepAwake");
  keepLidNoSleep_ = d.boolValue("lidNoSleep");
  micDeviceInstalled_ = mic_ ? mic_->micDeviceInstalled() : integration_->micDeviceInstalled();
  launchAtLogin_ = integration_->launchAtLoginEnabled();
  const qint64 port = d.integer("listenPort");
  // The range is checked on the 64-bit value before narrowing. A stored 70000 would otherwise wrap
  // to 4464 and pass as a valid port; as it is, both 70000 and 80 give kDefaultListenPort.
  listenPort_ = port >= 1024 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultListenPort;
  inputGranted_ = services_.permissions->inputInjectionGranted();
  screenGranted_ = services_.permissions->screenCaptureGranted();
  // The second question is asked only when screen capture is not granted; a granted permission
  // makes this false at once.
  desktopCannotBeShared_ = !screenGranted_ && services_.permissions->desktopCannotBeShared();
  desktopLack_ = services_.permissions->desktopLack();
  desktopBackend_ = services_.permissions->desktopBackend();
}

void AgentState::setRemotesViewFactory(RemotesViewFactory factory) {
  remotesViewFactory_ = std::move(factory);
  announce();
}

// Merges changes: the first call queues one changed() and further calls return until it is
// delivered, so three setters in one pass of the event loop cause a single signal. changePending_
// is a plain flag without a lock, so calls must come on this object's thread.
void AgentState::announce() {
  if (changePending_) return;
  changePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the signal, so that a slot which changes the state again queues another
        // changed() instead of having its change swallowed.
        changePending_ = false;
        emit changed();
      },
      Qt::QueuedConnection);
}

bool AgentState::micDriverBundled() const { return mic_ && mic_->micDriverBundled(); }
bool AgentState::micInstallBusy() const { return mic_ && mic_->micInstallBusy(); }
std::optional<QString> AgentState::micInstallError() const {
  const auto error = mic_ ? mic_->micInstallError() : std::nullopt;
  if (!error) return std::nullopt;
  return QString::fromStdString(*error);
}
void AgentState::installMicDevice() {
  if (mic_) mic_->installMicDevice();
}
void AgentState::uninstallMicDevice() {
  if (mic_) mic_->uninstallMicDevice();
}

void AgentState::log(const QString& line) const {
  if (services_.log) services_.log(line);
  else writeStderr(line);
}

// The result is a copy, so later changes to the settings do not reach one already handed out. The
// relay fields are passed whatever relayMode_ says, and the mode itself is not included.
AgentStartSettings AgentState::startSettings() const {
  AgentStartSettings s;
  s.listenPort = listenPort_;
  s.offerDirect = offerDirect_;
  s.offerRelay = offerRelay_;
  s.relayAddr = relayAddr_;
  s.relayFingerprint = relayFingerprint_;
  s.cfBase = cfBase_;
  s.cfToken = cfToken_;
  s.relayWebsocketURL = relayWebsocketURL_;
  s.relaySharedSecret = relaySharedSecret_;
  s.separateKey = separateKey_;
  s.customKey = customKey_;
  s.allowlist = allowlist_;
  s.requireApproval = requireApproval_;
  return s;
}

bool AgentState::powerEffectsActive() const {
  if (!serviceEnabled_) return false;
  // The effects outlast the last viewer by three minutes: with keepAwake_ off and no active
  // viewer, 179 seconds after lastViewerAt_ still gives true and 180 seconds gives false.
  return keepAwake_ || hasActiveViewer() || now() - lastViewerAt_ < std::chrono::seconds(180);
}

std::vector<AgentState::Viewer> AgentState::connectedViewers() const {
  std::vector<Viewer> out;
  // A viewer's third field is true while approval is required and its key is not in approvedKeys_;
  // with requireApproval_ off it is false for each viewer.
  for (const auto& [key, name] : activeViewers())
    out.push_back(Viewer{key, name, requireApproval_ && !approvedKeys_.count(key)});
  return out;  // the map is ordered by key
}

void AgentState::setUiLanguage(const QString& language) {
  // Stored first, because resolvedAgentLang() reads the choice back from the defaults.
  defaults_->set("agent.uiLanguage", language);
  // Remembered so that the resolved languages can be compared at the end: a new setting that
  // resolves to the same language posts no LanguageChange event.
  const std::optional<AgentLang> before = currentAgentLang();
  setCurrentAgentLang(resolvedAgentLang(*defaults_));
  // The views that re-read the state on a change look their texts up in the new language;
  // the account message the state keeps, looked up when it came, is looked up again.
  assign(uiLanguage_, language);
  if (cloudStatus_) assign(cloudStatus_, std::optional<QString>(relookedUp(*cloudStatus_)));
  // Every window, open or hidden, retranslates or rebuilds itself (the application hands
  // the language change to each top-level window).
  if (currentAgentLang() != before)
    if (QCoreApplication* app = QCoreApplication::instance())
      QCoreApplication::postEvent(app, new QEvent(QEvent::LanguageChange));
}

void AgentState::setKeyRevealed(bool revealed) { assign(keyRevealed_, revealed); }

void AgentState::setHelperState(std::optional<QString> state) { assign(helperState_, std::move(state)); }

void AgentState::setHelperViewer(std::optional<QString> viewer) { assign(helperViewer_, std::move(viewer)); }

void AgentState::setLockScreenStatus(std::optional<QString> status) { assign(lockScreenStatus_, std::move(status)); }

void AgentState::setHelperViewers(ViewerMap viewers) {
  // Compared before the move, which replaces the old map and empties the argument.
  const bool differs = viewers != helperViewers_;
  helperViewers_ = std::move(viewers);
  if (differs) {
    announce();
    // Emitted at once, so directly connected slots run before the queued changed() and before
    // reconcileConnections().
    emit viewersChanged();
  }
  // Runs even when the map is unchanged; only the two notifications depend on a difference.
  reconcileConnections();
}

// Follows the same steps as setHelperViewers() on a separate map, so replacing one set of viewers
// leaves the other as it was.
void AgentState::setViewers(ViewerMap viewers) {
  const bool differs = viewers != viewers_;
  viewers_ = std::move(viewers);
  if (differs) {
    announce();
    emit viewersChanged();
  }
  reconcileConnections();
}
