#include "app/AppDelegate.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QSystemTrayIcon>

#include "host/VurnConnectionLog.hpp"

#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"
#include "mainwindow/MainWindowController.hpp"

AppDelegate::AppDelegate(AgentState::Services services, QObject* parent) : QObject(parent) {
  if (!services.defaults) services.defaults = UserDefaults::standard();
  if (!services.integration) services.integration = std::make_shared<AgentIntegration>();
  defaults_ = services.defaults;
  alerts_ = services.alerts;
  integration_ = services.integration;
  state_ = std::make_unique<AgentState>(std::move(services));
}

AppDelegate::~AppDelegate() {
  mainWindow_.reset();
  state_.reset();
}

MainWindowController& AppDelegate::mainWindow() {
  if (!mainWindow_) mainWindow_ = std::make_unique<MainWindowController>(*state_, defaults_);
  return *mainWindow_;
}

void AppDelegate::applicationDidFinishLaunching() {
  AgentState& state = *state_;
  // (Becoming a regular application has no counterpart here: windows always show.)
  state.openMainWindow = [self = QPointer<AppDelegate>(this)] {
    if (self) self->mainWindow().show();
  };
  if (!state.serviceEnabled()) integration_->setServe(false);
  state.reconcileRelayDefault();
  if (defaults_->contains(QStringLiteral("serviceEnabled"))) {
    if (state.serviceEnabled() && !state.lockScreenEnabled()) state.start();
    // With lock-screen mode on the headless agent serves, and streams the virtual display
    // this application makes.
    if (state.serviceEnabled() && state.lockScreenEnabled()) state.restoreVirtualDisplay();
    finishLaunching();
    return;
  }
  // First run: ask once; either answer stores the setting. On Wayland the compositor
  // places every window and centres a question only over a window of its application
  // (alone it lands where new windows go, a corner on GNOME's): the main window comes
  // first there, for the question to stand over it.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) mainWindow().show();
  alerts_->ask(firstRunQuestion(QSystemTrayIcon::isSystemTrayAvailable()), [self = QPointer<AppDelegate>(this)](int button) {
    if (!self) return;
    self->state_->setServiceEnabled(button == 0);
    self->finishLaunching();
  });
}

Alerts::Question AppDelegate::firstRunQuestion(bool trayAvailable) {
  // Where the switch is later: the tray icon's panel, or without a tray (GNOME as it
  // comes) the main window's host page.
  return {L("是否开启远程桌面服务？"),
          trayAvailable
              ? L("开启后，登录同一账号的 iPhone/iPad 可查看并控制这台电脑（默认监听端口 4859）。也可以稍后在托盘图标的面板中开启，或先调整端口等设置。")
              : L("开启后，登录同一账号的 iPhone/iPad 可查看并控制这台电脑（默认监听端口 4859）。也可以稍后在主窗口的「主页」中开启，或先调整端口等设置。"),
          {L("开启服务"), L("暂不开启")}};
}

void AppDelegate::finishLaunching() {
  AgentState& state = *state_;
  integration_->reconcileHelperConfig();
  integration_->applyKeepAwake(state.powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
  if (state.cloudLoggedIn()) integration_->startConfigSync();
  integration_->reclaimStuckLidBlocker();
  integration_->refreshHelperPoller();
  integration_->refreshRevokePoller();
  mainWindow().show();
}

void AppDelegate::applicationWillTerminate() {
  integration_->releasePowerEffectsForQuit();
  // Each viewer's window says that the sharing ended, rather than finding the host gone.
  state_->endSessionsForQuit();
  state_->stop();
  integration_->stopHelperForQuit();
  // Every session ends with the quit, the lock-screen helper's as well as this process's:
  // the history gives each its end now (a record left open would read as ending where it
  // began at the next start).
  state_->connectionLog().reconcile({});
}
