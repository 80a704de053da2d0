#include "host/AgentIntegration.hpp"

#include "host/AgentState.hpp"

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
