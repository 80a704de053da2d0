#include "helper/HeadlessAgentLoop.hpp"

#include <unistd.h>
#include <vurn_agent.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "cloud/RevokedLinks.hpp"
#include "helper/ControlFiles.hpp"
#include "runtime/AgentStartArguments.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/permissions/AccessPermissions.hpp"

namespace cf = control_files;

namespace {
QString qText(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

// The start arguments the configuration gives; they never change for the process.
AgentStartOptions startOptionsFor(const AgentConfig& c, const std::string& dataDir, const std::string& host) {
  AgentStartSettings s;
  s.listenPort = c.port;
  s.offerDirect = c.offerDirect;
  s.offerRelay = c.offerRelay;
  s.relayAddr = qText(c.relayAddr);
  s.relayFingerprint = qText(c.relayFingerprint);
  s.cfBase = qText(c.cloudBase);
  s.cfToken = qText(c.cloudToken);
  s.relayWebsocketURL = qText(c.relayWebsocketURL);
  s.relaySharedSecret = qText(c.relaySharedSecret);
  s.separateKey = c.separateKey;
  s.customKey = qText(c.customKey);
  for (const auto& entry : c.allowlist) s.allowlist.push_back(QString::fromStdString(entry));
  s.requireApproval = c.requireApproval;
  return agentStartOptions(s, QString::fromStdString(dataDir), QString::fromStdString(host));
}

bool containsAddressInUse(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("address already in use") != std::string::npos;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }
}  // namespace

HeadlessAgentLoop::HeadlessAgentLoop(AgentConfig config, std::string host, Services services)
    : config_(std::move(config)), host_(std::move(host)), services_(std::move(services)) {
  startOptions_ = startOptionsFor(config_, path(cf::kIdentity), host_);
  lastStatusWrite_ = lastRevokePoll_ = lastDisplayCheck_ = lastMicCheck_ = now();
}

HeadlessAgentLoop::~HeadlessAgentLoop() {
  revokeCancel_.cancel();
  if (revokeThread_.joinable()) revokeThread_.join();
  dropCore();
}

void HeadlessAgentLoop::log(const std::string& line) const {
  if (services_.log) services_.log(line);
}

void HeadlessAgentLoop::dropCore() {
  if (controller_) {
    // Captures hold the core through their publisher: stop them first, so that letting
    // go of the core stops the runtime.
    controller_->shutdown();
    controller_.reset();
  }
  // Releasing the runtime alone drops its connections where they stand, and a viewer
  // would notice only at its idle limit: the sessions are ended first (at most about 1 s).
  if (core_) vurn_agent_shutdown(core_->handle());
  core_.reset();
}

bool HeadlessAgentLoop::kickPending() const {
  // Key 0 ends every session: it has taken once nobody is connected. Any other key names
  // one session, which has gone once its disconnect came; the others stay.
  if (kickedKeys_.count(0)) return vurn_agent_client_connected(core_->handle());
  for (uint64_t key : kickedKeys_)
    if (viewers_.count(key)) return true;
  return false;
}

bool HeadlessAgentLoop::tellViewersTheSharingEnds() {
  if (!core_) return false;
  if (kickedKeys_.count(0)) return true;  // told already
  if (controller_) controller_->shutdown();
  if (!vurn_agent_client_connected(core_->handle())) return false;
  vurn_agent_kick_sharing_stopped(core_->handle());
  if (!kickAt_) kickAt_ = now();
  kickedKeys_.insert(0);
  return true;
}

void HeadlessAgentLoop::endForTermination(std::chrono::milliseconds limit) {
  if (tellViewersTheSharingEnds()) {
    log("ending; the viewers' sessions end");
    // The runtime's own threads send the kicks and see the viewers go.
    for (const auto until = Clock::now() + limit;
         core_ && vurn_agent_client_connected(core_->handle()) && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  dropCore();
  viewers_.clear();
  kickAt_.reset();
  kickedKeys_.clear();
}

bool HeadlessAgentLoop::requestsTrusted() {
  const bool trusted = cf::folderIsPrivate(services_.supportFolder);
  if (trusted_ != trusted) {
    if (!trusted)
      log("support folder " + services_.supportFolder +
          " is not this user's own or is open to group or others; request files are ignored");
    else if (trusted_)
      log("support folder is private again; request files are obeyed");
    trusted_ = trusted;
  }
  return trusted;
}

void HeadlessAgentLoop::applyLid(bool on) {
  if (!on) {
    lidLock_.release();
    log("handle-lid-switch inhibitor off");
    return;
  }
  if (!services_.lidInhibitor) return;
  auto lock = services_.lidInhibitor();
  if (!lock) {
    log("handle-lid-switch inhibitor failed: " + lock.error());
    return;
  }
  lidLock_ = std::move(*lock);
  log("handle-lid-switch inhibitor on");
}

std::chrono::milliseconds HeadlessAgentLoop::pass() {
  using namespace std::chrono_literals;
  const bool serveFlag = cf::fileExists(path(cf::kServeFlag));
  // One copy serves the user's session, locked or not, exactly while the flag exists.
  const bool active = serveFlag;
  const bool trusted = requestsTrusted();

  const bool lidTarget = serveFlag && trusted && cf::intentFrom(cf::readFile(path(cf::kDisableSleep))).value_or(false);
  if (!lastLid_ || *lastLid_ != lidTarget) {
    lastLid_ = lidTarget;
    applyLid(lidTarget);
  }

  if (core_ && trusted && cf::fileExists(path(cf::kDisconnect))) {
    const uint64_t key = cf::disconnectKeyFrom(cf::readFile(path(cf::kDisconnect)));
    removeFile(path(cf::kDisconnect));
    vurn_agent_kick_session(core_->handle(), key);
    if (!kickAt_) kickAt_ = now();
    kickedKeys_.insert(key);
    log("disconnect requested — kicking session " + std::to_string(key));
  }

  if (kickAt_ && core_) {
    if (kickPending()) {
      if (now() - *kickAt_ > kKickDeadline) {
        log("kick didn't take in time — dropping core to force disconnect");
        dropCore();
        viewers_.clear();
        kickAt_.reset();
        kickedKeys_.clear();
        if (!serveFlag) writeRecord(cf::idleRecord(services_.build));  // switched off meanwhile
        return 0ms;
      }
    } else {
      kickAt_.reset();
      kickedKeys_.clear();
    }
  }

  if (trusted && cf::fileExists(path(cf::kRegen))) {
    removeFile(path(cf::kRegen));
    log("regenerate requested — wiping identity");
    dropCore();
    viewers_.clear();
    kickAt_.reset();
    kickedKeys_.clear();
    vurn_agent_wipe_identity(path(cf::kIdentity).c_str());
    return 0ms;
  }

  if (controller_) {
    const std::optional<bool> injectIntent = trusted ? cf::intentFrom(cf::readFile(path(cf::kInject))) : std::nullopt;
    const bool inject = injectIntent.value_or(config_.allowControl && !config_.requireApproval);
    if (lastInject_ != inject) {
      controller_->setInjectInput(inject);
      lastInject_ = inject;
    }
    const std::optional<bool> streamIntent = trusted ? cf::intentFrom(cf::readFile(path(cf::kStream))) : std::nullopt;
    const bool stream = streamIntent.value_or(!config_.requireApproval);
    if (lastStream_ != stream) {
      controller_->setStreamingAllowed(stream);
      lastStream_ = stream;
    }
  }

  // The sharing stopped on this computer, or the desktop's compositor went away: the
  // viewers' sessions end, and the status says why until the host is started again.
  if (sharingStopped_->load() || desktopGone_) {
    // The viewers are told that the sharing ends; the runtime goes once they have gone,
    // or once the kick's deadline has passed (above).
    if (core_ && !sharingStopKicked_) {
      sharingStopKicked_ = true;
      sharingStopWatched_ = tellViewersTheSharingEnds();
    }
    if (core_ && kickAt_ && kickPending()) return kEventPoll;
    if (core_ && !desktopGone_) log("the screen sharing was stopped on this computer; serving stopped");
    dropCore();
    viewers_.clear();
    if (desktopGone_)
      writeRecord(cf::errorRecord(cf::kDesktopGone, "the desktop's compositor went away", services_.build));
    else
      writeRecord(cf::errorRecord(sharingStopWatched_ ? cf::kSharingStoppedWatched : cf::kSharingStopped,
                                  "the screen sharing was stopped on this computer", services_.build));
    return kStandByPass;
  }

  if (core_) {
    bool approvedNew = false;
    if (trusted) {
      for (uint64_t key : cf::approvedKeysFrom(cf::readFile(path(cf::kApprove)))) {
        if (!appliedApprovals_.insert(key).second) continue;
        vurn_agent_approve_session(core_->handle(), key);
        approvedNew = true;
      }
    }
    if (approvedNew && controller_) controller_->forceKeyframe();
    if (active) {
      eventStep();
      return 0ms;
    }
    // Switched off: the viewers are told that the sharing ends; the runtime goes once
    // they have gone, or once the kick's deadline has passed (above).
    if (tellViewersTheSharingEnds() && kickPending()) return kEventPoll;
    dropCore();
    if (!serveFlag) writeRecord(cf::idleRecord(services_.build));
    log(std::string("standing by (master=") + (serveFlag ? "true" : "false") + ", role inactive)");
    return kStandByPass;
  }

  if (!active) {
    addressInUseAttempts_ = 0;
    return kStandByPass;
  }
  // A desktop with nothing to serve (a Wayland session without its compositor's
  // remote-desktop interfaces, or whose compositor went away) is not served blank: the
  // status says why, and the desktop is looked at again.
  if (services_.permissions && services_.permissions->desktopCannotBeShared()) {
    writeRecord(cf::errorRecord(servedDesktop_ ? cf::kDesktopGone : cf::kDesktopUnshareable,
                                "the desktop offers no remote-desktop interfaces", services_.build));
    return kStartFailureRetry;
  }
  // Viewers are told of a desktop that they can watch but not control.
  vurn_agent_set_desktop_view_only(services_.permissions &&
                                   services_.permissions->desktopLack() == DesktopLack::control);
  const bool screenOK = services_.permissions ? services_.permissions->screenCaptureGranted() : true;
  if (!screenOK) {
    log("screen-recording permission not granted; capture will be blank");
    services_.permissions->requestScreenCapture();
  }
  auto started = AgentCore::start(startOptions_);
  if (!started) {
    const std::string message = started.error().description;
    if (containsAddressInUse(message)) {
      // A port freed a moment later (the application's own agent handing over) is no
      // failure; one that stays taken is told once, and still tried.
      if (++addressInUseAttempts_ == kAddressInUseReported) {
        log("listen port " + std::to_string(config_.port) + " still in use after " +
            std::to_string(kAddressInUseReported) + " attempts; trying on");
        writeRecord(cf::errorRecord("core_failed", message, services_.build));
      }
      return kAddressInUseRetry;
    }
    addressInUseAttempts_ = 0;
    log("failed to start agent core: " + message);
    writeRecord(cf::errorRecord("core_failed", message, services_.build));
    return kStartFailureRetry;
  }
  core_ = std::move(*started);
  addressInUseAttempts_ = 0;
  servedDesktop_ = true;
  lastMic_.reset();
  reportMicrophone();
  if (config_.shareSecret) vurn_agent_set_share_secret(core_->handle(), config_.shareSecret->c_str());
  viewers_.clear();
  kickAt_.reset();  // kicks of an earlier runtime are over
  kickedKeys_.clear();
  for (const char* name : {cf::kInject, cf::kStream, cf::kApprove}) removeFile(path(name));
  appliedApprovals_.clear();
  writeStatus();

  SessionController::Services media;
  if (services_.mediaServices) media = services_.mediaServices(core_);
  else media.publisher = std::make_shared<RuntimePublisher>(core_);
  const bool inject = config_.allowControl && !config_.requireApproval;
  controller_ = SessionController::create(std::move(media), inject, /*showCursor=*/true);
  lastInject_ = inject;
  controller_->setStreamingAllowed(!config_.requireApproval);
  lastStream_ = !config_.requireApproval;
  controller_->onSessionEndRequested = [stopped = sharingStopped_] { *stopped = true; };
  log("serving on " + host_ + ":" + std::to_string(core_->port()));
  eventStep();
  return 0ms;
}

void HeadlessAgentLoop::eventStep() {
  if (char* raw = vurn_agent_poll_event(core_->handle(), static_cast<int32_t>(kEventPoll.count()))) {
    const std::string text(raw);
    vurn_agent_free_string(raw);
    if (auto event = AgentCore::parse(text)) {
      controller_->handle(*event);
      if (auto* c = std::get_if<AgentEvent::Connected>(&*event)) {
        viewers_[c->sessionKey] = c->name.empty() ? "viewer" : c->name;
        kickAt_.reset();
        kickedKeys_.clear();
        writeStatus();
        lastStatusWrite_ = now();
      } else if (auto* d = std::get_if<AgentEvent::Disconnected>(&*event)) {
        viewers_.erase(d->sessionKey);
        writeStatus();
        lastStatusWrite_ = now();
      }
    }
  }
  if (now() - lastStatusWrite_ > kHeartbeat) {
    if (!vurn_agent_client_connected(core_->handle())) viewers_.clear();
    writeStatus();
    lastStatusWrite_ = now();
  }
  // A microphone installed or removed in the application meanwhile (on a clock of its
  // own: viewers that come and go put the status heartbeat off).
  if (now() - lastMicCheck_ > kHeartbeat) {
    lastMicCheck_ = now();
    reportMicrophone();
  }
  // Monitors come and go under other programs too (the application's virtual display).
  if (now() - lastDisplayCheck_ >= kDisplayCheck) {
    lastDisplayCheck_ = now();
    if (services_.permissions && services_.permissions->desktopCannotBeShared()) {
      // Its compositor went away: the viewers' sessions end (the next pass tells them);
      // no stale picture is served.
      log("the desktop's compositor went away; serving stopped");
      desktopGone_ = true;
      return;
    }
    controller_->refreshDisplaysIfChanged();
    // The sharing stopped on the desktop while no capture ran (no viewer watched).
    controller_->noticeStoppedSharing();
  }
  if (config_.shareSecret && now() - lastRevokePoll_ > services_.revokePollInterval) {
    lastRevokePoll_ = now();
    pollRevokedLinks();
  }
}

void HeadlessAgentLoop::reportMicrophone() {
  const bool installed = services_.micInstalled && services_.micInstalled();
  if (lastMic_ == installed) return;
  lastMic_ = installed;
  vurn_agent_set_mic_available(installed);
}

void HeadlessAgentLoop::writeStatus() {
  cf::ListeningStatus s;
  s.screenOK = services_.permissions ? services_.permissions->screenCaptureGranted() : true;
  s.inputOK = services_.permissions ? services_.permissions->inputInjectionGranted() : true;
  s.host = host_;
  s.port = core_->port();
  s.pairing = core_->pairing();
  s.relayPairing = core_->relayPairing().value_or("");
  s.cloudflarePairing = core_->cloudflarePairing().value_or("");
  s.websocketPairing = core_->websocketPairing().value_or("");
  s.connectionKey = core_->connectionKey().value_or("");
  s.connected = vurn_agent_client_connected(core_->handle());
  s.viewers = viewers_;
  s.instance = "aqua";
  s.locked = services_.sessionLocked ? services_.sessionLocked() : false;
  writeRecord(cf::listeningRecord(s, services_.build));
}

void HeadlessAgentLoop::writeRecord(const std::string& record) {
  // The folder's mode is left as it is: closing a folder that was found open would make
  // requests planted meanwhile look trusted.
  (void)cf::writeFileWhole(services_.supportFolder, cf::kStatus, record, 0600, /*privateFolder=*/false);
}

void HeadlessAgentLoop::pollRevokedLinks() {
  if (!config_.cloudBase || !config_.cloudToken || !services_.fetchRevokedLinks) return;
  auto room = revoked_links::revocationRoom(core_->pairing(), core_->cloudflarePairing(), core_->websocketPairing());
  if (!room) return;
  if (revokeThread_.joinable()) revokeThread_.join();  // its 10 s limit is long past
  revokeThread_ = std::thread([fetch = services_.fetchRevokedLinks, base = *config_.cloudBase,
                               token = *config_.cloudToken, room = *room, cancel = revokeCancel_,
                               weak = std::weak_ptr<AgentCore>(core_)] {
    auto ids = fetch(base, token, room, cancel);
    if (!ids) return;
    auto core = weak.lock();
    if (!core) return;
    for (uint64_t id : *ids) vurn_agent_revoke_link(core->handle(), id);
  });
}
