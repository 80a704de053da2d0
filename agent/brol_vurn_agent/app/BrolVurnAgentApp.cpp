#include "app/BrolVurnAgentApp.hpp"

#include <QApplication>
#include <QStyleFactory>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/HelperIntegration.hpp"
#include "helper/VurnAgentRunner.hpp"
#include "runtime/AgentCore.hpp"
#include "app/AppDelegate.hpp"
#include "app/MenuBarIcon.hpp"
#include "ui/kit/AppIcon.hpp"
#include "app/SingleInstance.hpp"
#include "app/UnixSignalPipe.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "helper/HostMediaServices.hpp"
#include "platform/keychain/KeychainToken.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "platform/logind/LogindWakeMonitor.hpp"
#include "platform/network/NetlinkPathMonitor.hpp"
#include "platform/notifications/FreedesktopNotifier.hpp"
#include "platform/DesktopSession.hpp"
#include "platform/wayland/CompositorThreads.hpp"
#include "panel/ContentView.hpp"
#include "panel/MenuBarView.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/SystemOwnerCheck.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "platform/urls/UrlOpener.hpp"
#include "app/TerminalApplication.hpp"
#include "terminal/stores/KeyFileCopies.hpp"
#include "share/ShareManagerSheet.hpp"
#include "share/VurnBookingSheet.hpp"
#include "mainwindow/MainWindowController.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "ui/Localization.hpp"
#include "ui/MessageBoxAlerts.hpp"
#include "ui/OwnerPasswordDialog.hpp"
#include "viewer/ViewerWindowMaker.hpp"
#include "viewer/ViewerWorkers.hpp"
#include "viewer/remotes/VurnRemotesController.hpp"
#include "viewer/remotes/VurnRemotesWindow.hpp"

namespace {

void printLine(const QString& line) { std::fprintf(stderr, "%s\n", qUtf8Printable(line)); }

// Qt ends the process with exit(1) from inside the event loop when its X11 connection
// breaks (the X server ended). The host's capture, input and clipboard
// threads still run then, and the static destructors that exit() runs pull their state
// away under them: an exit while the application runs ends the process at once, with
// that status 1. A return from the application ends as usual.
// Qt says that its display connection broke just before it ends the process (with
// exit(1) for X11, _exit(1) for Wayland, the compositor gone): the host's viewers are
// told then that the sharing ends, while the process still stands as it ran.
class EndAtOnceOnLostDisplay {
 public:
  EndAtOnceOnLostDisplay() {
    running_ = true;
    std::atexit([] {
      if (!running_) return;
      std::fflush(nullptr);
      std::_Exit(1);
    });
    previous_ = qInstallMessageHandler(&EndAtOnceOnLostDisplay::message);
  }
  ~EndAtOnceOnLostDisplay() {
    qInstallMessageHandler(previous_);
    running_ = false;
  }

 private:
  static void message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (previous_) previous_(type, context, text);
    if (running_ && type == QtWarningMsg &&
        (text.startsWith(QLatin1String("The X11 connection broke")) ||
         text.startsWith(QLatin1String("The Wayland connection"))))
      AgentCore::endSessionsForProcessEnd();
  }

  static inline std::atomic<bool> running_{false};
  static inline QtMessageHandler previous_ = nullptr;
};

// Never returns.
int runHeadless(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // The keychain client (QtKeychain over QtDBus) wants an application object in the
  // process. Its calls run on a keychain thread with an event loop of its own, so this
  // thread goes on running the host's loop, never Qt's.
  QCoreApplication app(argc, argv);
  // The host's own code keeps the C locale it always ran with (the application object
  // takes the environment's).
  std::setlocale(LC_ALL, "C");
  VurnAgentRunner::runForever(arguments);
  return 0;
}

// The desktop portal's restore token, kept in the keychain for the whole run: read by the
// thread that opens the portal's session and saved there when the portal hands out a new
// one (keychain calls wait there, never on the GUI thread). A token that an older version
// kept in the host settings is moved into the keychain at start and then removed from the
// settings, as it is once a new token replaces it. Without a keychain the token is known
// to this run only. A keychain call waits no longer than an unlock prompt answered at the
// desk; past that the portal asks its user.
PortalTokenStore portalTokensIn(const std::shared_ptr<UserDefaults>& defaults) {
  static const QString kOldKey = QStringLiteral("portalRestoreToken");
  auto kept = std::make_shared<KeychainToken>(std::make_shared<QtKeychainSecretStore>(std::chrono::seconds(20)),
                                              QString::fromLatin1(portal_keychain::kService),
                                              QString::fromLatin1(portal_keychain::kDesktopAccount));
  auto forgetOld = [defaults] {
    if (defaults->string(kOldKey)) defaults->remove(kOldKey);
  };
  if (const auto old = defaults->string(kOldKey); old && !old->isEmpty()) kept->adopt(old->toStdString(), forgetOld);
  PortalTokenStore store;
  store.load = [kept] { return kept->load(); };
  store.save = [kept, forgetOld](const std::string& token) {
    kept->save(token);
    QMetaObject::invokeMethod(qApp, forgetOld, Qt::QueuedConnection);
  };
  return store;
}

AgentState::Services productionServices() {
  AgentState::Services s;
  s.defaults = UserDefaults::standard();
  s.alerts = std::make_shared<MessageBoxAlerts>();
  // The X server's on X11, the compositor's interfaces on Wayland.
  s.permissions = desktopAccessPermissions();
  // Lock-screen mode through the helper service, power management, the wake
  // advertisement and launch at login.
  HelperIntegration::Services helper;
  helper.alerts = s.alerts;
  helper.permissions = s.permissions;
  s.integration = std::make_shared<HelperIntegration>(std::move(helper));
  s.notifications = std::make_shared<FreedesktopNotifier>();
  s.pathMonitor = std::make_shared<NetlinkPathMonitor>();
  s.wakeMonitor = std::make_shared<LogindWakeMonitor>();
  // Each started agent serves this X session's screen, input, clipboard, magnifier,
  // sound and the viewer's microphone, as the headless agent does.
  s.mediaServices = [portalTokens = portalTokensIn(s.defaults)](const std::shared_ptr<AgentCore>& core) {
    return hostMediaServices(core, {}, {}, portalTokens);
  };
  s.micInstaller = std::make_shared<MicDeviceInstaller>(MicDeviceInstaller::systemEnvironment());
  return s;
}

// The application on `app`: its windows, tray and state, all gone when it returns.
int runApplication(QApplication& app) {
  const EndAtOnceOnLostDisplay endAtOnce;
  QApplication::setApplicationName(QStringLiteral("brol-vurn"));
  QApplication::setQuitOnLastWindowClosed(false);
  // Fusion, with the desktop's palette.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setWindowIcon(AppIcon::icon());
  // The viewer windows' threads (attempts still connecting, loops, sessions closing) end
  // after every window and before the application object they report to.
  struct EndViewerThreads {
    ~EndViewerThreads() { ViewerWorkers::shared().finishForGood(); }
  } endViewerThreads;

  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Outcome::activated: return 0;
    case SingleInstance::Outcome::failed:
      printLine(QStringLiteral("brol-vurn: %1").arg(instance.error()));
      return 1;
    case SingleInstance::Outcome::primary: break;
  }

  UnixSignalPipe signalPipe({SIGTERM, SIGINT, SIGHUP});
  QObject::connect(&signalPipe, &UnixSignalPipe::received, &app, [] { QCoreApplication::quit(); });

  // Key copies handed to OpenSSH live only while a tab uses them: any left by a run that
  // crashed go now, and every one goes at quit.
  KeyFileCopies::removeLeftovers();
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { KeyFileCopies::removeLeftovers(); });
  AppDelegate delegate(productionServices());
  // The terminal client: local and SSH tabs, saved hosts over mosh, SFTP windows.
  registerTerminalClient(delegate.state(), UserDefaults::standard());
  QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, [&delegate] {
    if (delegate.state().openMainWindow) delegate.state().openMainWindow();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
  // The host control panel: the window layout as the main window's content, the
  // menu-bar panel as the tray icon's drop-down.
  PanelServices panel;
  panel.clipboard = std::make_shared<QtClipboard>();
  panel.urls = std::make_shared<DesktopUrlOpener>([](const QString& line) { printLine(line); });
  panel.alerts = std::make_shared<MessageBoxAlerts>();
  // The owner check asks for a password with the application's own dialog where polkit
  // has no agent to ask.
  SystemOwnerCheck::Options ownerCheck;
  ownerCheck.askPassword = askOwnerPassword;
  panel.ownerCheck = std::make_shared<SystemOwnerCheck>(std::move(ownerCheck));
  panel.quit = [] { QCoreApplication::quit(); };
  panel.shareManagerSheet = [clipboard = panel.clipboard](AgentState& state, QWidget* parent) -> QDialog* {
    ShareManagerSheet::Services services;
    services.clipboard = clipboard;
    return new ShareManagerSheet(state, std::move(services), parent);
  };
  MainWindowController::setViewProvider([panel](AgentState& state) -> QWidget* {
    MainWindowServices window;
    window.panel = panel;
    return new MainWindowView(state, std::move(window));
  });
  // The remote desktops view of the main window: a row opens (or brings forward) the
  // viewer window of that desktop, once a viewer window maker is registered.
  AgentState& state = delegate.state();
  VurnRemotesController::of(state).setWindowMaker(viewerWindowMaker());
  state.setRemotesViewFactory([&state](QWidget* parent) -> QWidget* {
    VurnRemotesView::OnOpen open;
    if (VurnRemotesController::of(state).canOpen())
      open = [&state](const CloudAPI::VurnHostEntry& host) { VurnRemotesController::of(state).open(host); };
    return new VurnRemotesView(state, std::move(open), {}, parent);
  });
  // Its "共享预约…" button presents the booking sheet, which connects through the view.
  VurnRemotesView::setBookingSheetProvider(
      [](QWidget* parent, AgentState& state, VurnRemotesView::OnOpen onConnect) -> QDialog* {
        return new VurnBookingSheet(state, std::move(onConnect), parent);
      });
  std::unique_ptr<MenuBarDropDown> dropDown;
  MenuBarIcon::setPanelProvider([&dropDown, &delegate, panel](const QRect& iconGeometry) {
    if (!dropDown) dropDown = std::make_unique<MenuBarDropDown>(delegate.state(), panel);
    dropDown->toggleAt(iconGeometry);
  });
  MenuBarIcon icon(delegate.state(), [] { QCoreApplication::quit(); });
  delegate.applicationDidFinishLaunching();
  const int rc = app.exec();
  MenuBarIcon::setPanelProvider({});
  VurnRemotesView::setBookingSheetProvider({});
  dropDown.reset();
  return rc;
}

int runInteractive(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rc = runApplication(app);
  // A thread still waiting on a compositor that does not answer (the opening of its
  // session) may use the application object and the process's own objects once it does:
  // it is waited for a moment, else the process ends here with them all standing.
  compositor_threads::endProgram(rc);
  return rc;
}

}  // namespace

bool headlessRequested(int argc, char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--headless") == 0) return true;
  return false;
}

DisplayCheck checkDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return {true, QString::fromLatin1(platform), {}};
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  // A Wayland session's own windows go to its compositor, not to Xwayland.
  if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return {true, QStringLiteral("wayland"), {}};
  if (!x11) return {false, {}, QStringLiteral("no display: run it in an X11 or Wayland session or under Xvfb")};
  return {true, platform.isEmpty() ? QStringLiteral("xcb") : QString::fromLatin1(platform), {}};
}

int runBrolVurnAgent(int argc, char** argv) {
  if (headlessRequested(argc, argv)) return runHeadless(argc, argv);
  const DisplayCheck display = checkDisplay();
  if (!display.ok) {
    printLine(display.error);
    return 1;
  }
  ::setenv("QT_QPA_PLATFORM", display.platform.toLocal8Bit().constData(), 1);
  return runInteractive(argc, argv);
}
