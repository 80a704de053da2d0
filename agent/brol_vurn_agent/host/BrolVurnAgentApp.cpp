/*
 * Starts the agent in one of two forms. runBrolVurnAgent() hands over to the headless runner when
 * --headless is given; otherwise it checks for a display, settles the Qt platform and enters
 * runInteractive(). That function claims the single instance first, then builds the AppDelegate
 * from productionServices(), wires up signals and termination, and runs the event loop. The media
 * services are only a factory at that point, called later with an AgentCore.
 */
#include "host/BrolVurnAgentApp.hpp"

#include <QApplication>
#include <QStyleFactory>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helper/HelperIntegration.hpp"
#include "helper/VurnAgentRunner.hpp"
#include "host/AppDelegate.hpp"
#include "host/MenuBarIcon.hpp"
#include "host/SingleInstance.hpp"
#include "host/UnixSignalPipe.hpp"
#include "helper/MicDeviceInstaller.hpp"
#include "helper/VirtualMicFeed.hpp"
#include "media/AudioCapture.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/PulseAudioSource.hpp"
#include "platform/X11MediaPlatform.hpp"
#include "platform/XTestInputBackend.hpp"
#include "platform/logind/LogindWakeMonitor.hpp"
#include "platform/network/NetlinkPathMonitor.hpp"
#include "platform/notifications/FreedesktopNotifier.hpp"
#include "platform/permissions/X11AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"
#include "ui/MessageBoxAlerts.hpp"

namespace {

void printLine(const QString& line) { std::fprintf(stderr, "%s\n", qUtf8Printable(line)); }

// Never returns.
int runHeadless(int argc, char** argv) {
  // The arguments are copied into strings, argv[0] included. The return below exists only to
  // satisfy the signature.
  VurnAgentRunner::runForever(std::vector<std::string>(argv, argv + argc));
  return 0;
}

AgentState::Services productionServices() {
  AgentState::Services s;
  s.defaults = UserDefaults::standard();
  s.alerts = std::make_shared<MessageBoxAlerts>();
  s.permissions = std::make_shared<X11AccessPermissions>();
  // Lock-screen mode through the helper service, power management, the wake
  // advertisement and launch at login.
  HelperIntegration::Services helper;
  // The helper shares the alerts and permissions objects with the rest of the services, so both
  // must be set before this point.
  helper.alerts = s.alerts;
  helper.permissions = s.permissions;
  s.integration = std::make_shared<HelperIntegration>(std::move(helper));
  s.notifications = std::make_shared<FreedesktopNotifier>();
  s.pathMonitor = std::make_shared<NetlinkPathMonitor>();
  s.wakeMonitor = std::make_shared<LogindWakeMonitor>();
  // Each started agent captures the X screen and injects input with XTest.
  s.mediaServices = [](const std::shared_ptr<AgentCore>& core) {
    SessionController::Services media;
    // One publisher bound to this core serves as both the video and the audio publisher.
    auto publisher = std::make_shared<RuntimePublisher>(core);
    media.publisher = publisher;
    // System audio from the default output's monitor; the viewer's microphone into the
    // virtual microphone's ring.
    media.audioPublisher = publisher;
    media.makeAudioCapture = [](bool opus, SystemAudioCapture::ConfigCallback onConfig,
                                SystemAudioCapture::EncodedCallback onEncoded) {
      return AudioCapture::create(opus, std::move(onConfig), std::move(onEncoded), std::make_unique<PulseAudioSource>());
    };
    media.makeMicFeed = [] { return VirtualMicFeed::create(); };
    // A screen that cannot be opened is not fatal: the reason goes to stderr, media.platform keeps
    // its default, and the remaining services are still returned.
    if (auto platform = X11MediaPlatform::open()) media.platform = *platform;
    else printLine(QStringLiteral("brol-vurn: no screen capture: %1").arg(QString::fromStdString(platform.error())));
    media.input = std::make_shared<XTestInputBackend>();
    return media;
  };
  s.micInstaller = std::make_shared<MicDeviceInstaller>(MicDeviceInstaller::systemEnvironment());
  return s;
}

int runInteractive(int argc, char** argv) {
  // Declared first so that it outlives the objects below, which are destroyed in reverse order.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("brol-vurn"));
  // The menu bar icon stays when the windows are closed, so closing the last one must not end the
  // process.
  QApplication::setQuitOnLastWindowClosed(false);
  // Fusion, with the desktop's palette.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  // Claimed before the delegate is built, so a second start ends without creating any services:
  // with 0 when the outcome is activated, with 1 when the claim failed.
  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Outcome::activated: return 0;
    case SingleInstance::Outcome::failed:
      printLine(QStringLiteral("brol-vurn: %1").arg(instance.error()));
      return 1;
    case SingleInstance::Outcome::primary: break;
  }

  // These signals become an ordinary quit() on the event loop, so aboutToQuit is emitted and
  // applicationWillTerminate() runs as it does for a quit from the icon.
  UnixSignalPipe signalPipe({SIGTERM, SIGINT, SIGHUP});
  QObject::connect(&signalPipe, &UnixSignalPipe::received, &app, [] { QCoreApplication::quit(); });

  AppDelegate delegate(productionServices());
  QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, [&delegate] {
    // openMainWindow may still be empty when another start asks for activation; calling an empty
    // std::function would throw.
    if (delegate.state().openMainWindow) delegate.state().openMainWindow();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
  MenuBarIcon icon(delegate.state(), [] { QCoreApplication::quit(); });
  delegate.applicationDidFinishLaunching();
  return app.exec();
}

}  // namespace

// Accepts the flag at any position but only as an exact match: "--headless=1" does not count.
bool headlessRequested(int argc, char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--headless") == 0) return true;
  return false;
}

// Only the xcb platform needs DISPLAY. QT_QPA_PLATFORM=offscreen passes without it, while an unset
// variable or "xcb" with DISPLAY empty gives the error.
DisplayCheck checkDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return {true, {}};
  if (qEnvironmentVariableIsEmpty("DISPLAY"))
    return {false, QStringLiteral("no X display: run it in an X11 session or under Xvfb")};
  return {true, {}};
}

int runBrolVurnAgent(int argc, char** argv) {
  // Decided before the display check, so the headless form starts without an X display.
  if (headlessRequested(argc, argv)) return runHeadless(argc, argv);
  const DisplayCheck display = checkDisplay();
  if (!display.ok) {
    printLine(display.error);
    return 1;
  }
  // Must be set before QApplication is constructed, which reads it. Otherwise Qt could choose
  // another platform, such as Wayland; a value the user gave is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return runInteractive(argc, argv);
}
