#pragma once
// Reaches the host state's private operations the way its own threads and timers do
// (tests and the demo state of the screenshots; no test framework needed).
#include <QString>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "host/AgentState.hpp"

class AgentStateTestAccess {
 public:
  static void apply(AgentState& s, const AgentEvent::Event& e) { s.apply(e); }
  static void regenerate(AgentState& s) { s.regenerate(); }
  static bool kickRecoveryPending(const AgentState& s) { return s.kickRecovery_->isActive(); }
  static const std::set<uint64_t>& seenViewerKeys(const AgentState& s) { return s.seenViewerKeys_; }
  static void setViewers(AgentState& s, AgentState::ViewerMap v) { s.setViewers(std::move(v)); }
  // The in-process agent's status and the service switch as they are at some moment of a
  // start (retrying, failed), without a runtime behind them.
  static void setStatus(AgentState& s, AgentState::Status status) { s.assign(s.status_, std::move(status)); }
  static void setServiceSwitch(AgentState& s, bool on) { s.assign(s.serviceEnabled_, on); }
  // What a started in-process agent publishes (its direct pairing, its connection key,
  // listening on host:port), without a runtime behind it.
  static void publishListening(AgentState& s, const QString& host, uint16_t port, const QString& pairing,
                               const QString& key) {
    s.assign(s.pairing_, std::optional<QString>(pairing));
    s.assign(s.connectionKey_, std::optional<QString>(key));
    s.assign(s.status_, AgentState::Status(AgentStatus::Listening{host, port}));
  }
  // The link the cloud made for the signed-in account's host.
  static void publishServerManagedLink(AgentState& s, const QString& link) {
    s.assign(s.serverManagedLink_, std::optional<QString>(link));
  }
};
