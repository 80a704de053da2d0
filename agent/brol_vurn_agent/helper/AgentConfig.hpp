#pragma once
// The headless agent's configuration file "lockhelper.json": written by the application,
// read once by the agent at start-up.
//
// Decoding is lenient, key by key: a key that is missing, null or of the wrong type takes
// its default; optional texts are trimmed of white space and line ends and count as
// absent when empty. Only a text that is not JSON, or whose top level is not an object,
// fails to load.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AgentConfig {
  uint16_t port = 4859;
  std::optional<std::string> advertiseHost;
  std::optional<std::string> cloudBase;
  std::optional<std::string> cloudToken;
  std::optional<std::string> relayAddr;
  std::optional<std::string> relayFingerprint;
  std::optional<std::string> relayWebsocketURL;
  std::optional<std::string> relaySharedSecret;
  bool separateKey = false;
  std::optional<std::string> customKey;
  std::vector<std::string> allowlist;
  bool allowControl = true;
  bool requireApproval = false;
  bool offerDirect = true;
  bool offerRelay = true;
  std::optional<std::string> shareSecret;

  bool operator==(const AgentConfig&) const = default;

  // The configuration in `json`; none when it is not JSON or not an object.
  static std::optional<AgentConfig> decode(std::string_view json);
  // The file at `path`; none when it is missing, unreadable or does not decode.
  static std::optional<AgentConfig> load(const std::string& path);
  // A compact JSON object with the keys in the order above; absent texts are left out.
  std::string encode() const;
};
