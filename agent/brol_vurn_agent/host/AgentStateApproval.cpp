// AgentState: the owner's approval of new viewers, the input and streaming gates, and the
// reconciliation that runs after every change of the viewer list.
#include <vurn_agent.h>

#include <QStringList>
#include <QTimer>

#include "host/AgentState.hpp"
#include "platform/notifications/UserNotifications.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"

// The approval checks and both gates read viewers through here, so lockScreenEnabled_ decides
// which of the two lists counts. The result refers to the live member, not to a copy.
const AgentState::ViewerMap& AgentState::activeViewers() const {
  return lockScreenEnabled_ ? helperViewers_ : viewers_;
}

void AgentState::setRequireApproval(bool on) {
  assign(requireApproval_, on);
  defaults_->set("requireApproval", on);
  if (core_) vurn_agent_set_require_approval(core_->handle(), on);
  // Keys approved earlier, including those admitted while approval was off, are passed to the core
  // again, so that switching the requirement on does not hold back viewers that are already
  // accepted.
  if (on)
    for (uint64_t key : approvedKeys_)
      if (core_) vurn_agent_approve_session(core_->handle(), key);
  recomputeApprovalGate();
  if (lockScreenEnabled_) integration_->reconcileHelperConfig();
}

void AgentState::setAllowControl(bool on) {
  assign(allowControl_, on);
  defaults_->set("allowControl", on);
  applyInjectGate();
  if (lockScreenEnabled_) integration_->reconcileHelperConfig();
}

void AgentState::setShowCursor(bool on) {
  assign(showCursor_, on);
  defaults_->set("showCursor", on);
  if (controller_) controller_->setShowCursor(on);
}

// The flag can be true only while approval is required. With no viewers it is false, and the gates
// then follow allowControl_ alone.
void AgentState::recomputeApprovalGate() {
  bool unapproved = false;
  if (requireApproval_)
    for (const auto& [key, name] : activeViewers()) unapproved = unapproved || !approvedKeys_.count(key);
  hasUnapprovedViewer_ = unapproved;
  applyInjectGate();
}

void AgentState::applyInjectGate() {
  // One unapproved viewer stops input for all, but streaming stops only when nobody is approved.
  // With viewers 7 and 9 and only 7 approved, input is off and streaming stays on; if 7 leaves,
  // streaming stops too.
  const bool inputAllowed = allowControl_ && !hasUnapprovedViewer_;
  bool anyApproved = false;
  for (const auto& [key, name] : activeViewers()) anyApproved = anyApproved || approvedKeys_.count(key);
  const bool streamingAllowed = !(hasUnapprovedViewer_ && !anyApproved);
  if (controller_) {
    controller_->setInjectInput(inputAllowed);
    controller_->setStreamingAllowed(streamingAllowed);
  }
  if (lockScreenEnabled_) {
    writeRequest(QStringLiteral("inject.req"), inputAllowed ? "1" : "0");
    writeRequest(QStringLiteral("stream.req"), streamingAllowed ? "1" : "0");
  }
}

void AgentState::reconcileConnections() {
  // A copy, so that the steps below work on one list even if the member changes meanwhile.
  const ViewerMap active = activeViewers();
  connectionLog_->reconcile(active);
  approveOrPrompt(active);
  if (!active.empty()) lastViewerAt_ = now();
  integration_->applyKeepAwake(powerEffectsActive());
  integration_->reconcileLid();
  integration_->scheduleGraceReconcile();
  retryPendingRequests();
}

// Queues a prompt for each new viewer, then drops keys and queue entries of viewers that have
// left. With approval off, the present viewers are approved silently, so they stay approved if it
// is switched on later.
void AgentState::approveOrPrompt(const ViewerMap& active) {
  std::set<uint64_t> current;
  for (const auto& [key, name] : active) current.insert(key);
  if (requireApproval_) {
    for (const auto& [key, name] : active) {
      // A key seen in the previous pass is skipped, so a viewer is asked about once per stay.
      // After a pass without it, its return prompts again.
      if (seenViewerKeys_.count(key) || approvedKeys_.count(key)) continue;
      if (promptingApproval_ && promptingApproval_->key == key) continue;
      const bool queued = std::any_of(approvalQueue_.begin(), approvalQueue_.end(),
                                      [k = key](const Viewer& v) { return v.key == k; });
      if (queued) continue;
      const QString shown = name.isEmpty() ? QStringLiteral("viewer") : name;
      approvalQueue_.push_back(Viewer{key, shown});
      notifyApprovalNeeded(shown);
    }
    promoteApproval();
  } else {
    approvedKeys_.insert(current.begin(), current.end());
  }
  std::erase_if(approvedKeys_, [&](uint64_t k) { return !current.count(k); });
  std::erase_if(approvalQueue_, [&](const Viewer& v) { return !current.count(v.key); });
  seenViewerKeys_ = std::move(current);
  recomputeApprovalGate();
}

void AgentState::promoteApproval() {
  // One prompt at a time: promptingApproval_ stays set from here until the answer or until the
  // viewer is found gone, and both of those call this method again for the next entry.
  if (promptingApproval_ || approvalQueue_.empty()) return;
  promptingApproval_ = approvalQueue_.front();
  approvalQueue_.erase(approvalQueue_.begin());
  // Never asked from inside a reconciliation.
  QMetaObject::invokeMethod(
      this,
      [state = QPointer<AgentState>(this), entry = *promptingApproval_] {
        if (state) state->showApprovalPrompt(entry);
      },
      Qt::QueuedConnection);
}

void AgentState::showApprovalPrompt(const Viewer& entry) {
  auto finish = [this] {
    promptingApproval_.reset();
    promoteApproval();
  };
  // The viewer may have left while this call waited in the event loop or the entry waited in the
  // queue; then no question is shown and the next entry gets its turn.
  if (!activeViewers().count(entry.key)) {
    finish();
    return;
  }
  // Comes while the user may work in another program: answered, it leaves that in front.
  Alerts::Question q{L("允许这台设备连接？"), Lf("%@ 正在请求连接并控制这台电脑。", entry.name), {L("允许"), L("拒绝")}, true};
  services_.alerts->ask(q, [state = QPointer<AgentState>(this), key = entry.key](int button) {
    if (!state) return;
    if (button == 0) {
      // The key goes in before the backend is told, because approve.req is built from
      // approvedKeys_.
      state->approvedKeys_.insert(key);
      state->markApprovedInBackend(key);
      state->announce();  // the views show it connected from now on
    } else {
      state->disconnectViewer(key);
    }
    // Reached after either answer, since the gates depend on the approved set as it now stands.
    state->recomputeApprovalGate();
    state->promptingApproval_.reset();
    state->promoteApproval();
  });
}

void AgentState::markApprovedInBackend(uint64_t key) {
  // In lock-screen mode the whole approved list is written to the request file; otherwise the
  // single session is approved in the core, and a keyframe gives the new viewer a full picture to
  // start decoding from.
  if (lockScreenEnabled_) {
    writeRequest(QStringLiteral("approve.req"), approveRequestContent());
    return;
  }
  if (core_) vurn_agent_approve_session(core_->handle(), key);
  if (controller_) controller_->forceKeyframe();
}

void AgentState::notifyApprovalNeeded(const QString& name) {
  auto center = services_.notifications;
  if (!center) return;
  UserNotifications::Notice notice{L("有设备请求连接这台电脑"),
                                   Lf("%@ 请求远程连接，请在弹出的提示中允许或拒绝。", name),
                                   QUuid::createUuid().toString(QUuid::WithoutBraces)};
  // Permission is requested with the first notice only, which waits for the answer; later ones are
  // posted directly.
  if (approvalNotifRequested_) {
    center->post(notice);
    return;
  }
  approvalNotifRequested_ = true;
  center->requestAuthorization([state = QPointer<AgentState>(this), center, notice](bool granted) {
    if (granted && state) center->post(notice);
  });
}

void AgentState::writeRequest(const QString& name, const QByteArray& content) {
  auto written = services_.supportFolder.write(name, content);
  if (written) {
    // A success also discards an older failed value, so a stale "0" is not replayed over a "1"
    // that was written since.
    pendingRequests_.erase(name);
    return;
  }
  // Not taken as applied: the next reconciliation writes it again.
  log(QStringLiteral("brol-vurn: request file not written, will retry: ") + written.error());
  pendingRequests_[name] = content;
}

QByteArray AgentState::approveRequestContent() const {
  QStringList keys;
  for (uint64_t k : approvedKeys_) keys.push_back(QString::number(k));
  return keys.join(u',').toUtf8();
}

void AgentState::retryPendingRequests() {
  if (!lockScreenEnabled_) return;
  // Iterates over a copy because writeRequest erases from and writes to pendingRequests_. The
  // approval list is rebuilt at this moment, so that viewers who left since the failure are not
  // written again.
  auto pending = pendingRequests_;
  for (const auto& [name, content] : pending)
    writeRequest(name, name == QLatin1String("approve.req") ? approveRequestContent() : content);
}
