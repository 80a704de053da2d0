// AgentState: the operations that change the connection settings. Each writes through to
// the user defaults and then brings the running agent (restart) or the headless agent
// (its configuration) in line, never both.
#include "host/AgentState.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "vurn_net/auth.hpp"

// A saved setting takes effect: the headless agent's configuration is rewritten, or a
// running agent restarts; otherwise at the next start.
void AgentState::applySavedSetting() {
  // The lock-screen test comes first, so in that mode core_ is not looked at and no restart
  // happens here. With neither condition true the saved value simply waits.
  if (lockScreenEnabled_) {
    integration_->syncHelperConfig();
  } else if (core_) {
    stop();
    start();
  }
}

// Stores the mode and stops there: a running agent is not restarted and the headless agent's
// configuration is not rewritten by this call.
void AgentState::setRelayMode(RelayMode mode) {
  if (mode == relayMode_) return;
  assign(relayMode_, mode);
  defaults_->set("relayMode", rawValue(mode));
}

void AgentState::setOfferDirect(bool on) {
  if (on == offerDirect_) return;
  if (!on && !offerRelay_) return;  // the last offered way stays on
  assign(offerDirect_, on);
  defaults_->set("offerDirect", on);
  applyOfferChange();
}

void AgentState::setOfferRelay(bool on) {
  // Choosing the value already in effect returns here, before offerRelayUserSet_ is touched, so it
  // does not count as the user's own choice. The refusal on the next line leaves the flag alone in
  // the same way.
  if (on == offerRelay_) return;
  if (!on && !offerDirect_) return;
  assign(offerRelay_, on);
  defaults_->set("offerRelay", on);
  // From here on reconcileRelayDefault() returns at once, so the automatic default can no longer
  // overwrite what the user picked.
  offerRelayUserSet_ = true;
  defaults_->set("offerRelayUserSet", true);
  applyOfferChange();
}

// An offer change: the headless agent's configuration is reconciled, or a running agent
// restarts; then the account's desktop list gets the new pairings.
void AgentState::applyOfferChange() {
  if (lockScreenEnabled_) {
    integration_->reconcileHelperConfig();
  } else if (core_) {
    stop();
    start();
  }
  // Publishing comes last, after the restart or the reconciled configuration.
  if (serviceEnabled_) integration_->publishToCloud();
}

// Picks the relay default until the user sets it. Logged in to the cloud gives on; logged out
// gives the opposite of offerDirect_, so direct on means relay off, and direct off means relay on,
// which keeps one way offered. The value is saved without setting offerRelayUserSet_, so a later
// call may change it again.
void AgentState::reconcileRelayDefault() {
  if (offerRelayUserSet_) return;
  const bool desired = cloudLoggedIn() ? true : !offerDirect_;
  if (desired == offerRelay_) return;
  assign(offerRelay_, desired);
  defaults_->set("offerRelay", desired);
  applyOfferChange();
}

bool AgentState::virtualDisplaySupported() const { return integration_->virtualDisplaySupported(); }
QString AgentState::virtualDisplayUnsupportedReason() const { return integration_->virtualDisplayUnsupportedReason(); }
std::optional<QString> AgentState::clipboardUnavailableReason() const { return integration_->clipboardUnavailableReason(); }

// There is no test for an unchanged value: switching on again runs createVirtualDisplay() again.
// The controller is asked to refresh here only when switching off, after the display has been
// released.
void AgentState::setVirtualDisplay(bool on) {
  assign(virtualDisplayEnabled_, on);
  defaults_->set("virtualDisplay", on);
  if (on) {
    createVirtualDisplay();
    return;
  }
  virtualDisplay_.reset();
  assign(virtualDisplayStatus_, std::optional<QString>());
  // The controller posts the refresh to its own queue; nothing here waits for it.
  if (controller_) controller_->refreshDisplays();
}

void AgentState::saveServiceConfig(uint16_t port, const QString& customHost) {
  const QString host = trimSpacesAndTabs(customHost);
  const bool hostChanged = host != advertiseCustomHost_;
  // Both comparisons need the values from before the assignments below; read later, the old port
  // would equal the new one and no restart would follow.
  const uint16_t oldPort = listenPort_;
  assign(advertiseCustomHost_, host);
  defaults_->set("advertiseCustomHost", host);
  assign(listenPort_, port);
  defaults_->set("listenPort", static_cast<int>(port));
  if (lockScreenEnabled_) {
    if (port != oldPort || hostChanged) integration_->syncHelperConfig();
    return;
  }
  if (!core_) return;
  // A port change needs the full restart, and a host changed in the same save gets no separate
  // step. Only the host changing, say with the port staying at 5000, takes the lighter
  // applyAdvertiseHost() path.
  if (port != oldPort) {
    stop();
    start();
  } else if (hostChanged) {
    applyAdvertiseHost();
  }
}

void AgentState::saveRelayConfig(const QString& addr, const QString& fingerprint, const QString& websocketURL,
                                 const QString& sharedSecret) {
  assign(relayAddr_, trimSpacesAndTabs(addr));
  assign(relayFingerprint_, trimSpacesAndTabs(fingerprint));
  assign(relayWebsocketURL_, trimSpacesAndTabs(websocketURL));
  assign(relaySharedSecret_, trimSpacesAndTabs(sharedSecret));
  // The trimmed members are written, not the parameters, and all four are stored before
  // applySavedSetting() runs. Nothing is compared, so saving the same values still restarts a
  // running agent.
  defaults_->set("relayAddr", relayAddr_);
  defaults_->set("relayFingerprint", relayFingerprint_);
  defaults_->set("relayWebsocketURL", relayWebsocketURL_);
  defaults_->set("relaySharedSecret", relaySharedSecret_);
  applySavedSetting();
}

void AgentState::saveKeyConfig(bool separate, const QString& custom) {
  assign(separateKey_, separate);
  assign(customKey_, trimSpacesAndTabs(custom));
  defaults_->set("separateKey", separateKey_);
  defaults_->set("customKey", customKey_);
  applySavedSetting();
}

// Drops blank entries but keeps order, duplicates and entries that do not parse: " a ", "", "a" is
// stored as "a", "a". Finding the unreadable ones is left to unreadableAllowlistEntries().
void AgentState::saveAllowlist(const QStringList& entries) {
  QStringList kept;
  for (const QString& e : entries) {
    const QString t = trimSpacesAndTabs(e);
    if (!t.isEmpty()) kept.push_back(t);
  }
  assign(allowlist_, kept);
  defaults_->set("allowlist", kept);
  applySavedSetting();
}

QStringList AgentState::unreadableAllowlistEntries(const QStringList& entries) {
  QStringList out;
  for (const QString& e : entries) {
    const QString t = trimSpacesAndTabs(e);
    if (!t.isEmpty() && !vurn_net::AllowEntry::parse(t.toStdString())) out.push_back(t);
  }
  return out;
}

// True only when the list has at least one non-blank entry and none of them parses. An empty list
// gives false, and a single readable entry is enough for false.
bool AgentState::allowlistAdmitsNobody() const {
  bool given = false;
  for (const QString& e : allowlist_) {
    const QString t = trimSpacesAndTabs(e);
    if (t.isEmpty()) continue;
    given = true;
    if (vurn_net::AllowEntry::parse(t.toStdString())) return false;
  }
  return given;
}

void AgentState::saveCloudflareConfig(const QString& base, const QString& token) {
  assign(cfBase_, trimSpacesAndTabs(base));
  assign(cfToken_, trimSpacesAndTabs(token));
  defaults_->set("cfBase", cfBase_);
  defaults_->set("cfToken", cfToken_);
  applySavedSetting();
}

// Unlike the custom host, the address is stored exactly as given, untrimmed.
void AgentState::saveAdvertiseIP(const QString& address) {
  assign(advertiseIP_, address);
  defaults_->set("advertiseIP", address);
  if (lockScreenEnabled_) integration_->syncHelperConfig();
  else applyAdvertiseHost();
}
