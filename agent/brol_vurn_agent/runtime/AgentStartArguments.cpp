/*
 * Turns the stored host settings into the options of an agent start. Relay settings work in pairs:
 * a pair is passed on only when relays are offered and both halves hold more than blanks,
 * otherwise both options stay without a value. The same trimming serves the check and the value
 * passed on, so a half that counts as filled cannot arrive empty.
 */
#include "runtime/AgentStartArguments.hpp"

QString trimSpacesAndTabs(const QString& text) {
  qsizetype begin = 0, end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // For three spaces `begin` runs to 3 and `end` stays at 3, so this is mid(3, 0), an empty
  // string.
  return text.mid(begin, end - begin);
}

namespace {
bool bothFilled(const QString& a, const QString& b) {
  return !trimSpacesAndTabs(a).isEmpty() && !trimSpacesAndTabs(b).isEmpty();
}
// A false condition gives no value at all, which differs from an empty string.
std::optional<std::string> trimmedIf(bool condition, const QString& text) {
  if (!condition) return std::nullopt;
  return trimSpacesAndTabs(text).toStdString();
}
}  // namespace

bool AgentStartSettings::relayConfigured() const { return bothFilled(relayAddr, relayFingerprint); }
bool AgentStartSettings::cloudflareConfigured() const { return bothFilled(cfBase, cfToken); }
bool AgentStartSettings::standaloneWebsocketRelayConfigured() const {
  return bothFilled(relayWebsocketURL, relaySharedSecret);
}

AgentStartOptions agentStartOptions(const AgentStartSettings& s, const QString& dataDir, const QString& host) {
  AgentStartOptions o;
  o.listenAddress = (s.offerDirect ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(s.listenPort);
  o.dataDir = dataDir.toStdString();
  o.advertiseHost = host.toStdString();
  const bool relay = s.offerRelay && s.relayConfigured();
  o.relayAddress = trimmedIf(relay, s.relayAddr);
  o.relayFingerprint = trimmedIf(relay, s.relayFingerprint);
  const bool cloud = s.offerRelay && s.cloudflareConfigured();
  o.cloudApiBase = trimmedIf(cloud, s.cfBase);
  o.cloudToken = trimmedIf(cloud, s.cfToken);
  const bool websocket = s.offerRelay && s.standaloneWebsocketRelayConfigured();
  o.websocketRelayURL = trimmedIf(websocket, s.relayWebsocketURL);
  o.websocketRelaySecret = trimmedIf(websocket, s.relaySharedSecret);
  o.separateKey = s.separateKey;
  const QString key = trimSpacesAndTabs(s.customKey);
  if (!key.isEmpty()) o.customKey = key.toStdString();
  // Entries are joined as stored, without trimming: "a" and "b" become "a\nb".
  if (!s.allowlist.isEmpty()) o.allowlist = s.allowlist.join(u'\n').toStdString();
  o.requireApproval = s.requireApproval;
  return o;
}
