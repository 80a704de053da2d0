/*
 * The default cloud members forward to the bound AgentState. While none is bound, before
 * bindState() or after the state's destructor has unbound itself, they do nothing and
 * cloudHostID() gives a null QUuid.
 */
#include "host/AgentIntegration.hpp"

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "host/AgentState.hpp"
#include "ui/Localization.hpp"

QUuid AgentIntegration::cloudHostID() { return state_ ? state_->cloudHostID() : QUuid(); }

void AgentIntegration::publishToCloud() {
  if (state_) state_->publishToCloud();
}

void AgentIntegration::reportShareUsage(uint64_t linkID, Clock::TimePoint startedAt) {
  if (state_) state_->reportShareUsage(linkID, startedAt);
}

void AgentIntegration::refreshRevokePoller() {
  if (state_) state_->refreshRevokePoller();
}

void AgentIntegration::startConfigSync() {
  if (state_) state_->configSync().start();
}

void AgentIntegration::signOutConfigSync() {
  if (state_) state_->configSync().handleSignOut();
}

QString AgentIntegration::virtualDisplayUnsupportedReason() { return L("此 X 服务器不支持（缺少 RandR 1.5）"); }
