#pragma once
// The arguments of a host agent start, built from the host's settings.
#include <QString>
#include <QStringList>
#include <cstdint>

#include "runtime/AgentCore.hpp"

// Spaces and tabs removed at both ends (line breaks stay).
QString trimSpacesAndTabs(const QString& text);

// The settings a start reads, as they are stored.
struct AgentStartSettings {
  uint16_t listenPort = 4859;
  bool offerDirect = true;
  bool offerRelay = false;
  QString relayAddr;
  QString relayFingerprint;
  QString cfBase;
  QString cfToken;
  QString relayWebsocketURL;
  QString relaySharedSecret;
  bool separateKey = true;
  QString customKey;
  QStringList allowlist;
  bool requireApproval = false;

  // A self-hosted QUIC relay: address and fingerprint both non-empty after trimming.
  bool relayConfigured() const;
  // The cloud-managed relay: base URL and token both non-empty after trimming.
  bool cloudflareConfigured() const;
  // A standalone WebSocket stream relay: URL and shared secret both non-empty after trimming.
  bool standaloneWebsocketRelayConfigured() const;
};

// The start arguments: bind "0.0.0.0:port" (direct offered) or "127.0.0.1:port"; each
// relay pair only when relays are offered and the pair is configured (trimmed); the
// custom key trimmed, none when empty; the allow-list joined by line feeds, none when
// empty. The initial last-kicked key is always 0 (AgentCore::start passes it).
AgentStartOptions agentStartOptions(const AgentStartSettings& settings, const QString& dataDir, const QString& host);
