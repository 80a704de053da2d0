#pragma once
// The central state of the interactive host application: every host setting (kept in the
// user defaults and written through at each change), the in-process host agent with its
// event thread and media controller, the viewers and their approval, the connection
// history, the advertised address and the identity helpers.
//
// One instance per process, created at launch and living until the end. It is a QObject
// of the main thread: every operation, property access and continuation runs there.
// Observers re-read what they show on changed() (one signal per turn of the event loop,
// however many values changed); viewersChanged() announces the viewer list alone.
//
// The operations are grouped by concern in AgentState*.cpp: settings and data model
// (AgentState.cpp), agent lifecycle (AgentStateLifecycle.cpp), approval and access gates
// (AgentStateApproval.cpp), advertised address, monitors and identity helpers
// (AgentStateNetwork.cpp) and the connection settings operations (AgentStateSettings.cpp).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "brolvane/common/http.hpp"
#include "cloud/CloudAPI.hpp"
#include "runtime/AgentCore.hpp"
#include "runtime/AgentEvent.hpp"
#include "runtime/AgentEventThread.hpp"
#include "host/AgentIntegration.hpp"
#include "runtime/AgentStartArguments.hpp"
#include "host/SessionRegistry.hpp"
#include "host/SupportFolder.hpp"
#include "host/VurnConnectionLog.hpp"
#include "runtime/SerialQueue.hpp"
#include "media/SessionController.hpp"
#include "host/Clock.hpp"
#include "platform/NetInterfaces.hpp"
#include "platform/permissions/AccessPermissions.hpp"

class Alerts;
class MicDeviceControl;
class MicDeviceInstaller;
class NetworkPathMonitor;
class CloudConfigSyncCoordinator;
class CredentialStore;
class QTimer;
class QWidget;
class SSHHostStore;
class ScriptStore;
class SecretStore;
class TerminalRegistry;
class TunnelStore;
class UserDefaults;
class UserNotifications;
class WakeMonitor;

// The status of the in-process host agent.
namespace AgentStatus {
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct Listening {
  QString host;
  uint16_t port = 0;
  bool operator==(const Listening&) const = default;
};
struct Connected {
  QString viewer;
  bool operator==(const Connected&) const = default;
};
struct Failed {
  QString message;
  // Why nothing is served where the service itself did not fail: the desktop offers
  // nothing to serve (a Wayland session without the compositor's remote-desktop
  // interfaces), its compositor went away while it served, or its user stopped the
  // sharing there. Serving ended then: the service is switched off with this status.
  enum class Cause { error, desktopUnshareable, desktopGone, stoppedHere };
  Cause cause = Cause::error;
  bool operator==(const Failed&) const = default;
};
struct NeedsScreenPermission {
  bool operator==(const NeedsScreenPermission&) const = default;
};
}  // namespace AgentStatus

class AgentState : public QObject {
  Q_OBJECT
 public:
  using Status = std::variant<AgentStatus::Stopped, AgentStatus::Listening, AgentStatus::Connected,
                              AgentStatus::Failed, AgentStatus::NeedsScreenPermission>;

  // Which relay configuration the host control panel shows and edits; the agent start
  // looks only at which relay fields are filled in.
  enum class RelayMode { platform, selfHosted };
  static QString rawValue(RelayMode mode);
  static std::optional<RelayMode> relayMode(const QString& raw);

  struct ViewerSize {
    int width = 1920;
    int height = 1080;
    double scale = 2.0;
    bool operator==(const ViewerSize&) const = default;
  };
  struct Viewer {
    uint64_t key = 0;
    QString name;
    bool awaitingApproval = false;  // connected, and its approval question is not answered yet
    bool operator==(const Viewer&) const = default;
  };
  struct GuestSession {
    uint64_t linkID = 0;
    Clock::TimePoint startedAt;
  };
  using ViewerMap = std::map<uint64_t, QString>;

  static constexpr uint16_t kDefaultListenPort = 4859;
  static constexpr const char* kDefaultCloudAPIBase = "https://api.brolvane.com";
  static constexpr const char* kAppVersion = "0.9.0";

  // What a state is given. Alerts and permissions are required; the rest have defaults.
  struct Services {
    std::shared_ptr<UserDefaults> defaults;             // none: UserDefaults::standard()
    std::shared_ptr<Alerts> alerts;                     // the owner's questions
    std::shared_ptr<AccessPermissions> permissions;    // screen capture and input
    std::shared_ptr<UserNotifications> notifications;  // none: no notices
    std::shared_ptr<NetworkPathMonitor> pathMonitor;   // none: path changes unobserved
    std::shared_ptr<WakeMonitor> wakeMonitor;          // none: wakes unobserved
    std::shared_ptr<const Clock> clock;                // none: the system clock
    std::shared_ptr<AgentIntegration> integration;     // none: the do-nothing integration
    // The virtual microphone's installer; none: the installed flag comes from the
    // integration and the microphone switch is not offered.
    std::shared_ptr<MicDeviceInstaller> micInstaller;
    // The keychain of the terminal client's passwords and keys; none: the Secret Service.
    std::shared_ptr<SecretStore> secrets;
    // The media side of each started agent (capture, input, clipboard, audio), made on a
    // worker (opening a desktop's connections waits on its compositor): the agent's events
    // are taken once it is there. None: a controller that publishes into the runtime but
    // captures and injects nothing.
    std::function<SessionController::Services(const std::shared_ptr<AgentCore>&)> mediaServices;
    // The machine's IPv4 interfaces; none: allIPv4Interfaces().
    std::function<std::vector<NetInterface>()> interfaces;
    // Plain log lines ("brol-vurn: ..."); none: standard error.
    std::function<void(const QString&)> log;
    // The interval of the share-revocation poll.
    std::chrono::milliseconds revokePollInterval{60'000};
    // This machine's display name; none: hostnamed's pretty name, else the host name.
    std::function<QString()> hostName;
    // The machine id file behind cloudHostID().
    QString machineIdPath = QStringLiteral("/etc/machine-id");
    // The cloud API base when the settings hold none ("cfBase").
    QString defaultCloudBase = QString::fromLatin1(kDefaultCloudAPIBase);
    // The public-address echo asked when the cloud API gives none (HTTPS, plain-text reply).
    QString publicIPEchoURL = QStringLiteral("https://api.ipify.org");
    SupportFolder supportFolder;                                         // the standard one
    QString connectionLogFolder = VurnConnectionLog::standardFolder();  // the standard one
  };

  // Loads every setting; starts nothing and writes nothing.
  explicit AgentState(Services services, QObject* parent = nullptr);
  // Releases the members; a running agent's event thread is stopped and joined.
  ~AgentState() override;

  // ---- status and viewers ----
  const Status& status() const { return status_; }
  // The status of the host that serves, the one every view shows: the in-process agent's,
  // or in lock-screen mode what the headless agent reports (its viewers, its listening
  // address, its start error; stopped while it reports none of them); while the service
  // is off after serving ended on its own, why it ended.
  Status activeStatus() const;
  // Why serving ended on its own, which switched the service off: the desktop ended it
  // (its user stopped the sharing there, or its compositor went away) or cannot be
  // shared. Kept until the service is switched again.
  const std::optional<AgentStatus::Failed>& servingEnded() const { return servingEnded_; }
  const ViewerMap& viewers() const { return viewers_; }
  VurnConnectionLog& connectionLog() { return *connectionLog_; }
  // The active viewers (the headless agent's in lock-screen mode), sorted by key, each
  // marked while it waits for the owner's approval.
  std::vector<Viewer> connectedViewers() const;
  bool isListening() const;

  // ---- running agent (published copies) ----
  const std::optional<QString>& pairing() const { return pairing_; }
  const std::optional<QString>& relayPairing() const { return relayPairing_; }
  const std::optional<QString>& cloudflarePairing() const { return cloudflarePairing_; }
  const std::optional<QString>& websocketPairing() const { return websocketPairing_; }
  const std::optional<QString>& connectionKey() const { return connectionKey_; }
  const std::optional<QString>& serverManagedLink() const { return serverManagedLink_; }
  bool serverManagedLinkFailed() const { return serverManagedLinkFailed_; }
  // Why the running host cannot reach its relay: every relay connection it tries fails
  // (the last failure's text). None while one stands, or before any has been tried out.
  const std::optional<QString>& relayUnreachable() const { return relayUnreachable_; }
  const std::shared_ptr<AgentCore>& core() const { return core_; }
  const std::shared_ptr<SessionController>& controller() const { return controller_; }
  const QString& host() const { return host_; }
  int startRetries() const { return startRetries_; }
  const ViewerSize& lastViewerPx() const { return lastViewerPx_; }
  const std::map<uint64_t, GuestSession>& guestSessions() const { return guestSessions_; }
  Clock::TimePoint lastViewerAt() const { return lastViewerAt_; }

  // ---- approval ----
  bool requireApproval() const { return requireApproval_; }
  bool allowControl() const { return allowControl_; }
  bool showCursor() const { return showCursor_; }
  // Each setter stores, writes through and applies the change (also for an equal value).
  void setRequireApproval(bool on);
  void setAllowControl(bool on);
  void setShowCursor(bool on);
  const std::set<uint64_t>& approvedKeys() const { return approvedKeys_; }
  const std::vector<Viewer>& approvalQueue() const { return approvalQueue_; }
  const std::optional<Viewer>& promptingApproval() const { return promptingApproval_; }
  bool hasUnapprovedViewer() const { return hasUnapprovedViewer_; }

  // ---- settings ----
  const QString& uiLanguage() const { return uiLanguage_; }
  // Stores the choice and switches the texts at once: the next lookup and the change
  // notice are in the new language, and when the language differs every window gets a
  // QEvent::LanguageChange from the event loop.
  void setUiLanguage(const QString& language);
  // Whether the key boxes show the connection key in clear: one value for all of them,
  // kept in memory only (masked at every launch), never stored.
  bool keyRevealed() const { return keyRevealed_; }
  void setKeyRevealed(bool revealed);
  bool virtualDisplayEnabled() const { return virtualDisplayEnabled_; }
  const std::optional<QString>& virtualDisplayStatus() const { return virtualDisplayStatus_; }
  // Whether this X server can have a virtual display, and why not when it cannot.
  bool virtualDisplaySupported() const;
  QString virtualDisplayUnsupportedReason() const;
  // Why this desktop's clipboard is not synchronised with viewers; none when it is.
  std::optional<QString> clipboardUnavailableReason() const;
  const std::shared_ptr<VirtualDisplayHandle>& virtualDisplay() const { return virtualDisplay_; }
  const QString& relayAddr() const { return relayAddr_; }
  const QString& relayFingerprint() const { return relayFingerprint_; }
  const QString& relayWebsocketURL() const { return relayWebsocketURL_; }
  const QString& relaySharedSecret() const { return relaySharedSecret_; }
  RelayMode relayMode() const { return relayMode_; }
  bool offerDirect() const { return offerDirect_; }
  bool offerRelay() const { return offerRelay_; }
  bool offerRelayUserSet() const { return offerRelayUserSet_; }
  const QString& cfBase() const { return cfBase_; }
  const QString& cfToken() const { return cfToken_; }
  bool separateKey() const { return separateKey_; }
  const QString& customKey() const { return customKey_; }
  const QStringList& allowlist() const { return allowlist_; }
  // The saved allow-list has entries but none that the host agent can read: it then
  // admits no direct viewer at all.
  bool allowlistAdmitsNobody() const;
  // The non-blank entries of `entries` that the host agent cannot read as an IP address
  // or an IPv4 network, trimmed, in order.
  static QStringList unreadableAllowlistEntries(const QStringList& entries);
  const std::optional<QString>& cloudUsername() const { return cloudUsername_; }
  const std::optional<QString>& cloudToken() const { return cloudToken_; }
  const QString& advertiseIP() const { return advertiseIP_; }
  const QString& advertiseCustomHost() const { return advertiseCustomHost_; }
  bool serviceEnabled() const { return serviceEnabled_; }
  uint16_t listenPort() const { return listenPort_; }
  bool keepAwake() const { return keepAwake_; }
  bool keepLidNoSleep() const { return keepLidNoSleep_; }
  const QString& appVersion() const { return appVersion_; }

  bool relayConfigured() const { return startSettings().relayConfigured(); }
  bool cloudflareConfigured() const { return startSettings().cloudflareConfigured(); }
  bool standaloneWebsocketRelayConfigured() const { return startSettings().standaloneWebsocketRelayConfigured(); }
  // A token is stored and not empty (not trimmed).
  bool cloudLoggedIn() const { return cloudToken_ && !cloudToken_->isEmpty(); }
  // The settings an agent start reads, as they are now.
  AgentStartSettings startSettings() const;

  // ---- system-derived values ----
  bool lockScreenEnabled() const { return lockScreenEnabled_; }
  bool micDeviceInstalled() const { return micDeviceInstalled_; }
  bool micInstallBusy() const;
  std::optional<QString> micInstallError() const;
  bool inputGranted() const { return inputGranted_; }
  bool screenGranted() const { return screenGranted_; }
  // No permission would help: this desktop session cannot be served at all.
  bool desktopCannotBeShared() const { return desktopCannotBeShared_; }
  // What the desktop lacks where no permission would give it (control alone: viewers
  // watch and control nothing).
  DesktopLack desktopLack() const { return desktopLack_; }
  bool desktopViewOnly() const { return desktopLack_ == DesktopLack::control; }
  // What this desktop is served through (meaningful where it can be served).
  DesktopBackend desktopBackend() const { return desktopBackend_; }
  const std::vector<NetInterface>& interfaces() const { return interfaces_; }
  const std::optional<bool>& wakeOnNetwork() const { return wakeOnNetwork_; }
  const std::optional<bool>& lidSleepDisabled() const { return lidSleepDisabled_; }
  // The service is on, and keep-awake is on, or a viewer is active, or the last one left
  // less than 180 s ago.
  bool powerEffectsActive() const;

  // ---- the headless agent's reports (written by the helper service) ----
  const std::optional<QString>& helperState() const { return helperState_; }
  void setHelperState(std::optional<QString> state);
  const std::optional<QString>& helperViewer() const { return helperViewer_; }
  void setHelperViewer(std::optional<QString> viewer);
  const ViewerMap& helperViewers() const { return helperViewers_; }
  // Runs the connection reconciliation.
  void setHelperViewers(ViewerMap viewers);
  const std::optional<QString>& lockScreenStatus() const { return lockScreenStatus_; }
  void setLockScreenStatus(std::optional<QString> status);
  // What the status file says, apart from the viewers.
  struct HelperReport {
    std::optional<QString> pairing;
    std::optional<QString> cloudflarePairing;
    std::optional<QString> relayPairing;
    std::optional<QString> websocketPairing;
    std::optional<QString> connectionKey;
    std::optional<QString> state;
    std::optional<QString> errorKind;
    std::optional<QString> error;  // the message of an error record
    std::optional<QString> host;   // where a listening helper is reached
    std::optional<uint16_t> port;
    std::optional<QString> build;
    bool screenOK = true;
    bool inputOK = true;
    bool operator==(const HelperReport&) const = default;
  };
  // Sets every value of the report (the state included).
  void setHelperReport(const HelperReport& report);
  const std::optional<QString>& helperPairing() const { return helperPairing_; }
  const std::optional<QString>& helperCloudflarePairing() const { return helperCloudflarePairing_; }
  const std::optional<QString>& helperRelayPairing() const { return helperRelayPairing_; }
  const std::optional<QString>& helperWebsocketPairing() const { return helperWebsocketPairing_; }
  const std::optional<QString>& helperConnectionKey() const { return helperConnectionKey_; }
  const std::optional<QString>& helperErrorKind() const { return helperErrorKind_; }
  const std::optional<QString>& helperError() const { return helperError_; }
  const std::optional<QString>& helperHost() const { return helperHost_; }
  const std::optional<uint16_t>& helperPort() const { return helperPort_; }
  const std::optional<QString>& helperBuild() const { return helperBuild_; }
  bool helperScreenOK() const { return helperScreenOK_; }
  bool helperInputOK() const { return helperInputOK_; }
  // The helper runs another build than the application.
  bool helperStale() const { return helperStale_; }
  void setHelperStale(bool stale);
  // An install, removal, rewrite or restart of the helper is under way.
  bool lockScreenBusy() const { return lockScreenBusy_; }
  void setLockScreenBusy(bool busy);
  void setLockScreenEnabled(bool on);
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<QString>& launchAtLoginError() const { return launchAtLoginError_; }
  void setLaunchAtLoginState(bool enabled, std::optional<QString> error);

  // ---- what the views show: the headless agent's values in lock-screen mode, else the
  // in-process agent's ----
  std::optional<QString> activePairing() const;       // none unless direct is offered
  std::optional<QString> activeRelayPairing() const;  // none unless the relay is offered
  std::optional<QString> activeConnectionKey() const;
  bool activeScreenOK() const;
  bool activeInputOK() const;
  // The custom advertise host when set, else the chosen address while it is one of the
  // machine's; none otherwise.
  std::optional<QString> helperAdvertiseHost() const;

  // ---- helper, power and launch at login (the helper service does the work) ----
  void authorizeLockScreen();
  void uninstallHelper();
  void setLaunchAtLogin(bool on);
  void refreshHelperStatus();
  void reconcileHelperConfig();
  void refreshHelperPoller();
  // "serve.flag" written (true) or removed (false).
  void setServe(bool on);
  void stopHelperForQuit();
  void setKeepAwake(bool on);
  void setKeepLidNoSleep(bool on);
  void applyKeepAwake(bool on);
  void reconcileLid();
  void scheduleGraceReconcile();
  void reclaimStuckLidBlocker();
  void releasePowerEffectsForQuit();
  // The viewer list that counts (the headless agent's in lock-screen mode) is not empty.
  bool hasActiveViewer() const { return !activeViewers().empty(); }

  // Installed by the application delegate: shows the main window.
  std::function<void()> openMainWindow;

  // The open terminal tabs and SFTP windows, and the settings panes.
  TerminalRegistry& terminalRegistry() { return *terminalRegistry_; }

  // ---- remote desktops ----
  // The open viewer windows of other desktops; lives as long as the state.
  SessionRegistry& sessions() { return *sessions_; }
  // Builds the remote desktops view (the list of the account's other desktops) for the
  // main window; registered at application start, empty until then.
  using RemotesViewFactory = std::function<QWidget*(QWidget* parent)>;
  void setRemotesViewFactory(RemotesViewFactory factory);
  const RemotesViewFactory& remotesViewFactory() const { return remotesViewFactory_; }

  // ---- terminal client ----
  // The saved hosts ("sshHosts.v2") and scripts ("scripts.v1"), synchronised stores; the
  // hosts' forwarding rules ("tunnels.v1"); the credential lookup over the keychain.
  const std::shared_ptr<SSHHostStore>& sshHosts() const { return sshHosts_; }
  const std::shared_ptr<ScriptStore>& scripts() const { return scripts_; }
  TunnelStore& tunnels() { return *tunnels_; }
  const std::shared_ptr<CredentialStore>& credentials() const { return credentials_; }
  // The configuration sync of the saved hosts and scripts with the signed-in account.
  // Made at the first use (which sends nothing and starts nothing) with the hosts and
  // then the scripts registered, and kept for the life of the state.
  CloudConfigSyncCoordinator& configSync();
  // While signed in, a full sync now; its outcome is the coordinator's lastSyncedAt or
  // lastError.
  void syncConfigNow();

  // ---- virtual microphone ----
  // The plug-in is bundled with the application (the switch is shown only then).
  bool micDriverBundled() const;
  // Asks first, then installs in the background; removal asks nothing. Both do nothing
  // while a question is open or an installation or removal runs.
  void installMicDevice();
  void uninstallMicDevice();

  // ---- agent lifecycle ----
  void start();
  void stop();
  // The application quits: its viewers are told that the sharing ends, as when it is
  // stopped on this desktop, and the quit waits up to `limit` for them to go, so that
  // each window shows the end at once; a viewer still there then is cut off by stop().
  void endSessionsForQuit(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  // Makes the virtual display when it is switched on and none exists, at the size it had
  // (the headless agent lists it as any other monitor of the session).
  void restoreVirtualDisplay();
  // The status text of a listen port that stays taken.
  static QString portInUseText(uint16_t port);
  // What a desktop that offers nothing to serve (a Wayland session without the
  // compositor's remote-desktop interfaces) is told with.
  static QString desktopUnshareableText();
  // The same naming what the desktop lacks, where a desktop portal is there.
  static QString desktopUnshareableText(DesktopLack lack);
  // What a desktop that can be watched but not controlled is told with.
  static QString desktopViewOnlyText();
  // What the host page says the desktop is served through.
  static QString desktopBackendText(DesktopBackend backend);
  // What a host whose desktop stopped offering itself while it served (the compositor
  // of a Wayland session went away) is told with.
  static QString desktopGoneText();
  // What a host is told with after the sharing was stopped on this computer (from the
  // desktop's own sharing controls) while it served: the service is off until turned on.
  // `viewersEnded`: a viewer was connected, whose session ended with it.
  static QString sharingStoppedHereText(bool viewersEnded);
  // Ends one viewer's session, or every viewer's for key 0.
  void disconnectViewer(uint64_t key);
  // Asks, then rotates the pairing identity.
  void confirmAndRegenerate();
  bool canRotateConnectionKey() const;
  void setServiceEnabled(bool on);
  void refreshPermissions();
  // Stops a serving host whose desktop went away (nothing stale is served), saying so;
  // has the media look whether the sharing was stopped on the desktop meanwhile.
  void watchDesktop();
  // Stops a serving host whose screen sharing was stopped on this computer, saying so.
  void sharingStoppedHere();
  // Serving ended on its own for `why` (a cause other than an error): the service is
  // switched off, as by its switch, and `why` kept to be shown until it is switched again.
  void endServing(AgentStatus::Failed why);
  // Nothing is captured any more, and every viewer is told that the sharing was stopped
  // here as its session ends; false when no viewer was there to tell.
  bool kickForSharingStopped();
  // Stops serving as stop() does, every viewer told first that the sharing ends (as at a
  // quit): the runtime, which sends the kicks, is let go once they have gone or after
  // the runtime's own cut-off; nothing is served from it meanwhile.
  void stopTellingViewers();
  // The runtime of the last stopTellingViewers() is let go now (its viewers have gone,
  // or are cut off).
  void letRetiringCoreGo();
  // Lets `core`, retiring, go once its viewers have gone, or after `pollsLeft` more
  // checks, unless it went meanwhile.
  void letRetiringCoreGoWhenViewersLeft(std::weak_ptr<AgentCore> core, int pollsLeft);
  void refreshPowerState();

  // ---- advertised address, monitors, identity ----
  void startMonitors();
  void scheduleNetworkRefresh();
  void networkChanged();
  QString resolveAdvertiseHost() const;
  void applyAdvertiseHost();
  void refreshInterfaces();
  // The public address as seen from outside; `done` runs on the main thread (not when
  // the state is gone by then).
  void detectPublicIP(std::function<void(std::optional<QString>)> done);
  // The persistent share secret, created on first use.
  QString shareSecret();

  // $XDG_DATA_HOME/brol-vurn: the runtime's identity files and "share-secret".
  static QString dataDir();
  // GET `url` (8 s); the member `jsonKey` of a JSON object reply, or the plain-text body.
  // Blocks: run it off the main thread.
  static std::optional<QString> fetchIP(const QString& url, const std::optional<QString>& jsonKey,
                                        const brolvane::common::http::CancelToken* cancel = nullptr);
  // The 32 hexadecimal digits of the machine id; none when unreadable or malformed.
  static std::optional<QString> hardwarePlatformUUID(const QString& machineIdPath = QStringLiteral("/etc/machine-id"));
  static QString endpointLabel(const QString& pairing);
  static std::optional<QString> directFingerprint(const std::optional<QString>& pairing);

  // ---- connection settings operations ----
  void setRelayMode(RelayMode mode);
  void setOfferDirect(bool on);
  void setOfferRelay(bool on);
  void reconcileRelayDefault();
  void setVirtualDisplay(bool on);
  void saveServiceConfig(uint16_t port, const QString& customHost);
  void saveRelayConfig(const QString& addr, const QString& fingerprint, const QString& websocketURL,
                       const QString& sharedSecret);
  void saveKeyConfig(bool separate, const QString& custom);
  void saveAllowlist(const QStringList& entries);
  void saveCloudflareConfig(const QString& base, const QString& token);
  void saveAdvertiseIP(const QString& address);

  // ---- cloud account, publication, revocation (AgentStateCloud.cpp) ----
  // Account operations run their requests on a worker; `done` runs on the main thread
  // with the outcome (not when the state is gone by then).
  const std::optional<QString>& cloudStatus() const { return cloudStatus_; }
  bool cloudBusy() const { return cloudBusy_; }
  const std::optional<QString>& cloudEmail() const { return cloudEmail_; }
  const std::optional<bool>& cloudEmailVerified() const { return cloudEmailVerified_; }
  const std::optional<QString>& turnKeyID() const { return turnKeyID_; }
  void cloudLogin(const QString& username, const QString& password);
  void cloudRegister(const QString& username, const QString& password, const std::optional<QString>& email);
  void refreshCloudAccount(std::function<void()> done = {});
  void cloudBindEmail(const QString& email, std::function<void(bool)> done = {});
  void cloudVerifyEmail(const QString& code, std::function<void(bool)> done = {});
  void cloudChangePassword(const QString& current, const QString& newPassword, std::function<void(bool)> done = {});
  void cloudForgotPassword(const QString& email, std::function<void(bool)> done = {});
  void cloudResetPassword(const QString& code, const QString& newPassword, std::function<void(bool)> done = {});
  void refreshTurnKey(std::function<void()> done = {});
  void saveTurnKey(const QString& keyID, const QString& apiToken, std::function<void(bool)> done = {});
  void clearTurnKey(std::function<void(bool)> done = {});
  void cloudLogout();
  // This machine's identifier in the account's desktop list.
  QUuid cloudHostID();
  static QUuid deterministicUUID(const QString& platformID);
  void publishToCloud();
  void refreshRevokePoller();
  bool revokePollRunning() const { return revokePollTimer_ != nullptr; }
  void applyShareRevocations();
  std::optional<QString> shareRoom() const;
  // Reports a finished guest session of a share link (from the disconnected event).
  void reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt);
  // Room and token of a server-managed pairing ("vurnpair:1:u:", ":c:" or ":w:").
  struct ServerManagedParts {
    QString room;
    std::optional<QString> token;
    bool operator==(const ServerManagedParts&) const = default;
  };
  static std::optional<ServerManagedParts> serverManagedParts(const std::optional<QString>& pairing);
  // Usage reports that never reached the server, resent at the next poll.
  size_t pendingUsageReports() const { return pendingUsage_.size(); }
  // Sets the pairing strings the headless agent reports (lock-screen mode).
  void setHelperPairings(std::optional<QString> pairing, std::optional<QString> relay,
                         std::optional<QString> cloudflare, std::optional<QString> websocket);

 signals:
  void changed();
  void viewersChanged();

 private:
  friend class AgentStateTestAccess;
  class EventSink;

  // lifecycle
  void apply(const AgentEvent::Event& event);
  void regenerate();
  void createVirtualDisplay();
  void runKickRecoveryCheck();
  void reapEventThreads(bool wait);
  // The started agent `core` served with `media`: its controller, then its event thread.
  void serveWith(const std::shared_ptr<AgentCore>& core, SessionController::Services media);
  // settings operations
  void applyOfferChange();
  void applySavedSetting();
  // approval
  const ViewerMap& activeViewers() const;
  void setViewers(ViewerMap viewers);
  void reconcileConnections();
  void recomputeApprovalGate();
  void applyInjectGate();
  void approveOrPrompt(const ViewerMap& active);
  void promoteApproval();
  void showApprovalPrompt(const Viewer& entry);
  void markApprovedInBackend(uint64_t key);
  void notifyApprovalNeeded(const QString& name);
  // request files of the headless agent: written whole, retried at the next
  // reconciliation when a write failed
  void writeRequest(const QString& name, const QByteArray& content);
  void retryPendingRequests();
  QByteArray approveRequestContent() const;
  // plumbing
  void loadSettings();
  void announce();
  template <class T>
  void assign(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    announce();
  }
  void log(const QString& line) const;
  Clock::TimePoint now() const { return clock_->now(); }

  Services services_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<AgentIntegration> integration_;
  std::shared_ptr<EventSink> sink_;
  bool changePending_ = false;

  // Declaration order of the data model.
  Status status_;
  ViewerMap viewers_;
  VurnConnectionLog* connectionLog_ = nullptr;  // child
  TerminalRegistry* terminalRegistry_ = nullptr;  // child
  SessionRegistry* sessions_ = nullptr;  // child
  RemotesViewFactory remotesViewFactory_;
  std::shared_ptr<SSHHostStore> sshHosts_;
  std::shared_ptr<ScriptStore> scripts_;
  TunnelStore* tunnels_ = nullptr;  // child
  std::shared_ptr<CredentialStore> credentials_;
  std::unique_ptr<CloudConfigSyncCoordinator> configSync_;
  bool requireApproval_ = false;
  QString uiLanguage_;
  std::set<uint64_t> approvedKeys_;
  std::vector<Viewer> approvalQueue_;
  std::optional<Viewer> promptingApproval_;
  std::set<uint64_t> seenViewerKeys_;
  std::optional<QString> pairing_;
  std::optional<QString> relayPairing_;
  bool allowControl_ = true;
  bool showCursor_ = true;
  bool virtualDisplayEnabled_ = false;
  std::optional<QString> virtualDisplayStatus_;
  std::shared_ptr<VirtualDisplayHandle> virtualDisplay_;
  ViewerSize lastViewerPx_;
  QString relayAddr_;
  QString relayFingerprint_;
  QString relayWebsocketURL_;
  QString relaySharedSecret_;
  RelayMode relayMode_ = RelayMode::platform;
  bool offerDirect_ = true;
  bool offerRelay_ = false;
  bool offerRelayUserSet_ = false;
  QString cfBase_;
  QString cfToken_;
  std::optional<QString> cloudflarePairing_;
  std::optional<QString> websocketPairing_;
  bool separateKey_ = true;
  QString customKey_;
  QStringList allowlist_;
  std::optional<QString> connectionKey_;
  std::optional<QString> cloudUsername_;
  std::optional<QString> cloudToken_;
  std::optional<QString> serverManagedLink_;
  bool serverManagedLinkFailed_ = false;
  std::optional<QString> relayUnreachable_;
  bool keyRevealed_ = false;  // in memory only: every launch starts masked
  std::vector<NetInterface> interfaces_;
  QString advertiseIP_;
  QString advertiseCustomHost_;
  bool serviceEnabled_ = false;
  std::optional<AgentStatus::Failed> servingEnded_;
  bool lockScreenEnabled_ = false;
  std::optional<QString> lockScreenStatus_;
  std::optional<QString> helperState_;
  std::optional<QString> helperViewer_;
  ViewerMap helperViewers_;
  std::optional<QString> helperPairing_;
  std::optional<QString> helperCloudflarePairing_;
  std::optional<QString> helperRelayPairing_;
  std::optional<QString> helperWebsocketPairing_;
  std::optional<QString> helperConnectionKey_;
  std::optional<QString> helperErrorKind_;
  std::optional<QString> helperError_;
  std::optional<QString> helperHost_;
  std::optional<uint16_t> helperPort_;
  std::optional<QString> helperBuild_;
  bool helperScreenOK_ = true;
  bool helperInputOK_ = true;
  bool helperStale_ = false;
  bool lockScreenBusy_ = false;
  bool launchAtLogin_ = false;
  std::optional<QString> launchAtLoginError_;
  QString appVersion_ = QString::fromLatin1(kAppVersion);
  bool hasUnapprovedViewer_ = false;
  bool approvalNotifRequested_ = false;
  bool keepAwake_ = false;
  bool keepLidNoSleep_ = false;
  std::optional<bool> wakeOnNetwork_;
  std::optional<bool> lidSleepDisabled_;
  Clock::TimePoint lastViewerAt_{};  // the distant past
  QTimer* networkRefreshTimer_ = nullptr;  // child
  bool monitorsStarted_ = false;
  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<SessionController> controller_;
  // Stopped serving, and kept until its kicked viewers have gone (stopTellingViewers()).
  std::shared_ptr<AgentCore> retiringCore_;
  QString host_ = QStringLiteral("127.0.0.1");
  QTimer* kickRecovery_ = nullptr;  // child; the recovery is pending while it runs
  QTimer* startRetry_ = nullptr;    // child; the next rebind retry is pending while it runs
  QTimer* desktopWatch_ = nullptr;  // child; runs while the host serves
  bool micDeviceInstalled_ = false;
  std::unique_ptr<MicDeviceControl> mic_;
  std::unique_ptr<AgentEventThread> eventThread_;
  std::vector<std::unique_ptr<AgentEventThread>> retiredEventThreads_;
  uint16_t listenPort_ = kDefaultListenPort;
  std::optional<QString> shareSecretCache_;
  bool inputGranted_ = false;
  bool screenGranted_ = false;
  bool desktopCannotBeShared_ = false;
  DesktopLack desktopLack_ = DesktopLack::nothing;
  DesktopBackend desktopBackend_ = DesktopBackend::x11;
  int startRetries_ = 0;
  std::map<uint64_t, GuestSession> guestSessions_;
  std::map<QString, QByteArray> pendingRequests_;
  brolvane::common::http::CancelToken publicIPCancel_;  // cancelled with the state

  // cloud account (AgentStateCloud.cpp)
  struct UsageReport {
    QString room;
    uint64_t linkID = 0;
    Clock::TimePoint startedAt, endedAt;
  };
  void sendUsageReports(std::vector<UsageReport> reports);
  void boolOperation(bool allowed, const std::optional<QString>& token,
                     std::function<CloudResult<void>(const CloudAPI&)> request, std::function<void(AgentState&)> effects,
                     QString successText, std::function<void(bool)> done);
  // Runs `work` with a client of cfBase and `token` on a worker; `then` on the main thread.
  template <class T>
  void runCloud(std::optional<QString> token, std::function<T(const CloudAPI&)> work,
                std::function<void(AgentState&, T)> then);
  std::optional<QString> cloudStatus_;
  bool cloudBusy_ = false;
  std::optional<QString> cloudEmail_;
  std::optional<bool> cloudEmailVerified_;
  std::optional<QString> turnKeyID_;
  QTimer* revokePollTimer_ = nullptr;  // child, while the poll runs
  std::vector<UsageReport> pendingUsage_;
  brolvane::common::http::CancelToken cloudCancel_;  // cancelled with the state
  // Makes the media of started agents, and lets go of those no agent took; last, so that
  // it ends (after the media it is making) before the rest of the state.
  SerialQueue mediaQueue_{"brol-vurn.media"};
};
