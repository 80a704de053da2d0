// AgentState: the in-process host agent's lifecycle: start with rebind retries, the event
// thread, stop, event bookkeeping, kicks with their recovery, identity rotation and the
// service switch.
#include <vurn_agent.h>

#include <QFile>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <thread>
#include <utility>

#include "runtime/AgentEventThread.hpp"
#include "host/AgentState.hpp"
#include "host/AgentStateEventSink.hpp"
#include "helper/MicDeviceControl.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"

namespace {
constexpr int kMaxStartRetries = 10;
constexpr int kHelperRefreshAfterKickMs = 800;
constexpr int kHelperRefreshAfterRegenMs = 2000;
// How often, and how many times, a runtime that stopped serving checks whether the viewers
// it told have gone before it is let go: longer than the runtime's 2.8 s cut-off.
constexpr int kRetiringPoll = 100;
constexpr int kRetiringPolls = 32;
}  // namespace

void AgentState::start() {
  if (core_) return;
  // A runtime still telling the viewers of the last switch-off goes now: the port is
  // this one's.
  letRetiringCoreGo();
  startMonitors();
  integration_->startWakeService(integration_->cloudHostID().toString(QUuid::WithoutBraces).toUpper());
  integration_->applyKeepAwake(powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
  refreshPowerState();

  if (!services_.permissions->screenCaptureGranted()) {
    // No permission to ask for: the desktop itself offers nothing to serve.
    if (services_.permissions->desktopCannotBeShared()) {
      endServing({desktopUnshareableText(services_.permissions->desktopLack()),
                  AgentStatus::Failed::Cause::desktopUnshareable});
      return;
    }
    services_.permissions->requestScreenCapture();
    assign(status_, Status(AgentStatus::NeedsScreenPermission{}));
    return;
  }

  // What the desktop offers may have changed since last looked at (a portal that came):
  // the page says what holds now.
  refreshPermissions();
  assign(interfaces_, services_.interfaces());
  host_ = resolveAdvertiseHost();

  auto started = AgentCore::start(agentStartOptions(startSettings(), dataDir(), host_));
  if (!started) {
    const QString message = QString::fromStdString(started.error().description);
    if (message.contains(QLatin1String("address already in use"), Qt::CaseInsensitive)) {
      if (startRetries_ < kMaxStartRetries) {
        ++startRetries_;
        log(QStringLiteral("brol-vurn: listen port %1 in use, rebind retry %2/%3")
                .arg(listenPort_)
                .arg(startRetries_)
                .arg(kMaxStartRetries));
        startRetry_->start();
      } else {
        log(QStringLiteral("brol-vurn: listen port %1 still in use after %2 rebind retries — giving up")
                .arg(listenPort_)
                .arg(kMaxStartRetries));
        startRetries_ = 0;
        assign(status_, Status(AgentStatus::Failed{portInUseText(listenPort_)}));
      }
    } else {
      assign(status_, Status(AgentStatus::Failed{message}));
    }
    return;
  }

  std::shared_ptr<AgentCore> core = std::move(*started);
  vurn_agent_set_mic_available(mic_ ? mic_->micDeviceInstalled() : integration_->micDeviceInstalled());
  // Viewers are told of a desktop that they can watch but not control.
  vurn_agent_set_desktop_view_only(services_.permissions->desktopLack() == DesktopLack::control);
  startRetries_ = 0;
  if (cloudLoggedIn()) vurn_agent_set_share_secret(core->handle(), shareSecret().toUtf8().constData());

  core_ = core;
  restoreVirtualDisplay();

  assign(pairing_, std::optional<QString>(QString::fromStdString(core->pairing())));
  auto toQ = [](const std::optional<std::string>& s) -> std::optional<QString> {
    if (!s) return std::nullopt;
    return QString::fromStdString(*s);
  };
  assign(relayPairing_, toQ(core->relayPairing()));
  assign(cloudflarePairing_, toQ(core->cloudflarePairing()));
  assign(websocketPairing_, toQ(core->websocketPairing()));
  assign(connectionKey_, toQ(core->connectionKey()));
  assign(status_, Status(AgentStatus::Listening{host_, core->port()}));
  integration_->publishToCloud();

  if (services_.mediaServices) {
    // Off this thread: a compositor that does not answer leaves the windows answering.
    // The viewers that come meanwhile are taken once the media are there.
    mediaQueue_.post([make = services_.mediaServices, core, sink = std::weak_ptr<EventSink>(sink_)] {
      auto media = std::make_shared<SessionController::Services>(make(core));
      if (auto s = sink.lock())
        s->postTask([core, media](AgentState& state) { state.serveWith(core, std::move(*media)); });
    });
  } else {
    SessionController::Services media;
    media.publisher = std::make_shared<RuntimePublisher>(core);
    serveWith(core, std::move(media));
  }
  desktopWatch_->start();
}

void AgentState::serveWith(const std::shared_ptr<AgentCore>& core, SessionController::Services media) {
  if (core != core_) {
    // Stopped, or started anew, meanwhile: let go of where letting go may wait.
    mediaQueue_.post([media = std::move(media)] {});
    return;
  }
  auto controller = SessionController::create(std::move(media), allowControl_, showCursor_);
  controller->setStreamingAllowed(!requireApproval_);
  // Sharing stopped on the desktop itself: the viewers' sessions end with the service,
  // and nothing opens the sharing again until the user turns the service on.
  controller->onSessionEndRequested = [sink = std::weak_ptr<EventSink>(sink_)] {
    if (auto s = sink.lock()) s->postTask([](AgentState& state) { state.sharingStoppedHere(); });
  };
  controller_ = controller;

  reapEventThreads(/*wait=*/false);
  AgentEventThread::Handlers handlers;
  handlers.handle = [controller](const AgentEvent::Event& e) { controller->handle(e); };
  handlers.loopEnded = [controller] { controller->shutdown(); };
  handlers.state = sink_;
  eventThread_ = AgentEventThread::start(core, std::move(handlers));
}

void AgentState::watchDesktop() {
  if (!core_) return;
  if (!services_.permissions->desktopCannotBeShared()) {
    // The sharing stopped on the desktop while no capture ran (no viewer watched).
    if (controller_) controller_->noticeStoppedSharing();
    return;
  }
  log(QStringLiteral("brol-vurn: the desktop's compositor went away; serving stopped"));
  refreshPermissions();
  endServing({desktopGoneText(), AgentStatus::Failed::Cause::desktopGone});
}

void AgentState::sharingStoppedHere() {
  if (!core_) return;
  log(QStringLiteral("brol-vurn: screen sharing was stopped on this computer; serving stopped"));
  // The service goes off, its viewers told why their sessions end.
  const bool watched = vurn_agent_client_connected(core_->handle());
  endServing({sharingStoppedHereText(watched), AgentStatus::Failed::Cause::stoppedHere});
}

bool AgentState::kickForSharingStopped() {
  if (controller_) controller_->shutdown();
  if (!core_ || !vurn_agent_client_connected(core_->handle())) return false;
  vurn_agent_kick_sharing_stopped(core_->handle());
  return true;
}

void AgentState::stopTellingViewers() {
  if (!kickForSharingStopped()) {
    stop();
    return;
  }
  // Taken out of serving before stop(), which would end its sessions where they stand.
  std::shared_ptr<AgentCore> core = std::exchange(core_, nullptr);
  stop();
  retiringCore_ = core;
  letRetiringCoreGoWhenViewersLeft(core, kRetiringPolls);
}

void AgentState::letRetiringCoreGo() {
  if (!retiringCore_) return;
  vurn_agent_shutdown(retiringCore_->handle());
  retiringCore_.reset();
}

void AgentState::letRetiringCoreGoWhenViewersLeft(std::weak_ptr<AgentCore> core, int pollsLeft) {
  if (!retiringCore_ || core.lock() != retiringCore_) return;  // gone meanwhile
  if (pollsLeft > 0 && vurn_agent_client_connected(retiringCore_->handle())) {
    QTimer::singleShot(kRetiringPoll, this,
                       [this, core, pollsLeft] { letRetiringCoreGoWhenViewersLeft(core, pollsLeft - 1); });
    return;
  }
  letRetiringCoreGo();
}

void AgentState::endSessionsForQuit(std::chrono::milliseconds limit) {
  if (core_ && vurn_agent_client_connected(core_->handle()))
    log(QStringLiteral("brol-vurn: quitting; the viewers' sessions end"));
  stopTellingViewers();
  // The quit goes on meanwhile only on the runtime's threads, which send the kick and
  // see the viewers go.
  for (const auto until = std::chrono::steady_clock::now() + limit;
       retiringCore_ && vurn_agent_client_connected(retiringCore_->handle()) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  letRetiringCoreGo();
}

void AgentState::endServing(AgentStatus::Failed why) {
  setServiceEnabled(false);
  assign(servingEnded_, std::optional(why));
  if (!lockScreenEnabled_) assign(status_, Status(std::move(why)));
}

QString AgentState::portInUseText(uint16_t port) {
  return Lf("监听端口 %d 已被占用（可能是后台代理或其他程序仍在使用）。请稍后重试，或在「直连配置」里更换端口。", port);
}

QString AgentState::desktopUnshareableText() {
  return L("此 Wayland 桌面的合成器没有提供远程桌面接口（org.gnome.Mutter.RemoteDesktop 与 ScreenCast，或桌面门户的 org.freedesktop.portal.RemoteDesktop 与 ScreenCast），"
           "无法共享屏幕或远程控制。在登录界面选择 X11 会话（如「GNOME on Xorg」）即可使用。");
}

QString AgentState::desktopUnshareableText(DesktopLack lack) {
  // A desktop portal is there: what it lacks is named, never what it has.
  if (lack == DesktopLack::portalScreenCastAndControl)
    return L("此桌面的桌面门户（xdg-desktop-portal）既不提供屏幕录制（ScreenCast），也不提供远程控制（RemoteDesktop），"
             "无法共享屏幕或远程控制。");
  if (lack == DesktopLack::portalScreenCast)
    return L("此桌面的桌面门户（xdg-desktop-portal）提供远程控制（RemoteDesktop），但不提供屏幕录制（ScreenCast），"
             "无法共享屏幕。");
  return desktopUnshareableText();
}

QString AgentState::desktopBackendText(DesktopBackend backend) {
  switch (backend) {
    case DesktopBackend::x11: return L("此桌面通过 X11 共享：X 服务器的画面、XTest 输入与剪贴板。");
    case DesktopBackend::mutter: return L("此桌面通过 mutter 的远程桌面接口共享（GNOME）。");
    case DesktopBackend::wlroots:
      return L("此桌面通过 wlroots 合成器自己的协议共享：屏幕复制、虚拟键盘与指针、数据控制。");
    case DesktopBackend::portal: return L("此桌面通过桌面门户（xdg-desktop-portal）共享。");
  }
  return QString();
}

QString AgentState::desktopViewOnlyText() {
  return L("此桌面只允许查看，不允许远程控制：它的合成器提供屏幕录制，但不接受远程的键盘和鼠标，查看端的操作不会生效。");
}

QString AgentState::desktopGoneText() {
  return L("此 Wayland 桌面的合成器已退出，屏幕共享与远程控制已停止。重新登录桌面后再开启服务即可。");
}

QString AgentState::sharingStoppedHereText(bool viewersEnded) {
  if (viewersEnded) return L("屏幕共享已在这台电脑上被停止，查看端的会话已结束。重新开启服务即可再次共享。");
  return L("屏幕共享已在这台电脑上被停止。重新开启服务即可再次共享。");
}

void AgentState::reapEventThreads(bool wait) {
  for (auto it = retiredEventThreads_.begin(); it != retiredEventThreads_.end();) {
    if (wait || (*it)->finished()) {
      (*it)->join();
      it = retiredEventThreads_.erase(it);
    } else {
      ++it;
    }
  }
}

void AgentState::stop() {
  letRetiringCoreGo();
  startRetry_->stop();  // a rebind retry still pending is not wanted any more
  desktopWatch_->stop();
  if (eventThread_) {
    // The thread ends after its current poll; it is joined once it has.
    eventThread_->requestStop();
    retiredEventThreads_.push_back(std::move(eventThread_));
  }
  if (kickRecovery_->isActive()) {
    // A cancelled recovery ends its wait early; its check still runs.
    kickRecovery_->stop();
    QTimer::singleShot(0, this, [this] { runKickRecoveryCheck(); });
  }
  // Nothing the viewers send is applied from now on (the event thread ends a moment later).
  if (controller_) controller_->shutdown();
  if (core_) {
    vurn_agent_shutdown(core_->handle());
    core_.reset();
  }
  controller_.reset();
  assign(pairing_, std::optional<QString>());
  assign(relayPairing_, std::optional<QString>());
  assign(cloudflarePairing_, std::optional<QString>());
  assign(websocketPairing_, std::optional<QString>());
  assign(serverManagedLink_, std::optional<QString>());
  assign(serverManagedLinkFailed_, false);
  assign(relayUnreachable_, std::optional<QString>());
  assign(connectionKey_, std::optional<QString>());
  setViewers({});
  assign(status_, Status(AgentStatus::Stopped{}));
  reapEventThreads(/*wait=*/false);
}

void AgentState::apply(const AgentEvent::Event& event) {
  if (auto* c = std::get_if<AgentEvent::Connected>(&event)) {
    if (c->width > 0 && c->height > 0) lastViewerPx_ = ViewerSize{c->width, c->height, c->scale};
    const QString displayName = c->name.empty() ? QStringLiteral("viewer") : QString::fromStdString(c->name);
    ViewerMap next = viewers_;
    next[c->sessionKey] = displayName;
    setViewers(std::move(next));
    if (c->linkID) guestSessions_[c->sessionKey] = GuestSession{*c->linkID, now()};
    assign(status_, Status(AgentStatus::Connected{displayName}));
  } else if (auto* d = std::get_if<AgentEvent::Disconnected>(&event)) {
    ViewerMap next = viewers_;
    next.erase(d->sessionKey);
    setViewers(std::move(next));
    if (auto guest = guestSessions_.find(d->sessionKey); guest != guestSessions_.end()) {
      const GuestSession session = guest->second;
      guestSessions_.erase(guest);
      integration_->reportShareUsage(session.linkID, session.startedAt);
    }
    if (viewers_.empty() && core_) assign(status_, Status(AgentStatus::Listening{host_, core_->port()}));
  } else if (auto* r = std::get_if<AgentEvent::Resize>(&event)) {
    if (r->width > 0 && r->height > 0) lastViewerPx_ = ViewerSize{r->width, r->height, r->scale};
  } else if (auto* relay = std::get_if<AgentEvent::Relay>(&event)) {
    assign(relayUnreachable_, relay->reachable ? std::optional<QString>()
                                               : std::optional<QString>(QString::fromStdString(relay->error)));
  }
}

void AgentState::disconnectViewer(uint64_t key) {
  if (lockScreenEnabled_) {
    integration_->requestDisconnect(key);
    if (key != 0) {
      ViewerMap next = helperViewers_;
      next.erase(key);
      setHelperViewers(std::move(next));
    } else {
      setHelperViewer(std::nullopt);
      setHelperViewers({});
    }
    QTimer::singleShot(kHelperRefreshAfterKickMs, Qt::PreciseTimer, this, [this] { integration_->refreshHelperStatus(); });
    return;
  }
  if (core_) vurn_agent_kick_session(core_->handle(), key);
  if (key != 0) return;
  if (kickRecovery_->isActive()) return;
  kickRecovery_->start();
}

void AgentState::runKickRecoveryCheck() {
  if (core_ && vurn_agent_client_connected(core_->handle())) {
    log(QStringLiteral("brol-vurn: kick didn't take in time — rebuilding core to force disconnect"));
    stop();
    start();
  }
}

void AgentState::confirmAndRegenerate() {
  Alerts::Question q{L("重新生成连接串？"),
                     L("会换成全新的连接串和二维码，之前分享过的全部失效，已配对的设备需要重新扫码。新连接串会立即同步到你的账号。"),
                     {L("重新生成"), L("取消")}};
  services_.alerts->ask(q, [state = QPointer<AgentState>(this)](int button) {
    if (state && button == 0) state->regenerate();
  });
}

void AgentState::regenerate() {
  if (lockScreenEnabled_) {
    writeRequest(QStringLiteral("regen.req"), QByteArray());
    QTimer::singleShot(kHelperRefreshAfterRegenMs, Qt::PreciseTimer, this, [this] {
      integration_->refreshHelperStatus();
      integration_->publishToCloud();
    });
    return;
  }
  const bool wasRunning = static_cast<bool>(core_);
  stop();
  vurn_agent_wipe_identity(QFile::encodeName(dataDir()).constData());
  if (wasRunning || serviceEnabled_) start();
}

bool AgentState::canRotateConnectionKey() const {
  return separateKey_ && trimSpacesAndTabs(customKey_).isEmpty() && !lockScreenEnabled_ && core_;
}

void AgentState::setServiceEnabled(bool on) {
  assign(servingEnded_, std::optional<AgentStatus::Failed>());
  assign(serviceEnabled_, on);
  defaults_->set("serviceEnabled", on);
  integration_->refreshHelperPoller();
  integration_->refreshRevokePoller();
  integration_->applyKeepAwake(powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
  // A new switch-on gets its own rebind retries.
  startRetry_->stop();
  startRetries_ = 0;
  if (lockScreenEnabled_) {
    stop();
    integration_->setServe(on);
    setLockScreenStatus(std::nullopt);
    if (on) {
      restoreVirtualDisplay();
      integration_->startHelper();
      integration_->awaitHelperReady();
    } else {
      integration_->stopHelper();
      integration_->refreshHelperStatus();
    }
    return;
  }
  // Switched off, the viewers are told that the sharing ends, as at a quit.
  if (on) start();
  else stopTellingViewers();
}

void AgentState::refreshPermissions() {
  assign(inputGranted_, services_.permissions->inputInjectionGranted());
  assign(screenGranted_, services_.permissions->screenCaptureGranted());
  assign(desktopCannotBeShared_, !screenGranted_ && services_.permissions->desktopCannotBeShared());
  assign(desktopLack_, services_.permissions->desktopLack());
  assign(desktopBackend_, services_.permissions->desktopBackend());
}

void AgentState::refreshPowerState() {
  integration_->probePowerState([state = QPointer<AgentState>(this)](AgentIntegration::PowerState power) {
    if (!state) return;
    state->assign(state->wakeOnNetwork_, power.wakeOnNetwork);
    state->assign(state->lidSleepDisabled_, power.lidSleepDisabled);
  });
}

bool AgentState::isListening() const {
  if (lockScreenEnabled_) return helperState_ && *helperState_ == QLatin1String("listening");
  return std::holds_alternative<AgentStatus::Listening>(status_) ||
         std::holds_alternative<AgentStatus::Connected>(status_);
}

void AgentState::restoreVirtualDisplay() {
  if (virtualDisplayEnabled_ && !virtualDisplay_) createVirtualDisplay();
}

void AgentState::createVirtualDisplay() {
  if (!integration_->virtualDisplaySupported()) {
    assign(virtualDisplayStatus_, std::optional<QString>(integration_->virtualDisplayUnsupportedReason()));
    return;
  }
  auto display = integration_->createVirtualDisplay(lastViewerPx_.width, lastViewerPx_.height,
                                                    lastViewerPx_.scale >= 2.0);
  if (!display) {
    assign(virtualDisplayStatus_, std::optional<QString>(L("创建失败：") + display.error()));
    return;
  }
  virtualDisplay_ = *display;
  // Made again at this size after a relaunch.
  defaults_->set("virtualDisplaySize", QVariantMap{{QStringLiteral("width"), lastViewerPx_.width},
                                                   {QStringLiteral("height"), lastViewerPx_.height},
                                                   {QStringLiteral("scale"), lastViewerPx_.scale}});
  assign(virtualDisplayStatus_, std::optional<QString>(L("已创建") + QStringLiteral(" %1×%2")
                                                                        .arg(virtualDisplay_->widthPx())
                                                                        .arg(virtualDisplay_->heightPx())));
  if (controller_) controller_->refreshDisplays();
}
