#pragma once
// The object owning one running host agent: the runtime's handle with the port and the
// pairing texts its start reported. Releasing the last reference stops the runtime.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/AgentEvent.hpp"

struct VurnAgent;
struct VurnAgentStartResult;

// Why the runtime (or, later, an encoder) could not be started.
struct AgentStartError {
  std::string description;
  bool operator==(const AgentStartError&) const = default;
};

// The arguments of one runtime start; absent texts are passed as null.
struct AgentStartOptions {
  std::string listenAddress;  // "host:port"
  std::string dataDir;
  std::optional<std::string> advertiseHost;
  std::optional<std::string> relayAddress;
  std::optional<std::string> relayFingerprint;
  std::optional<std::string> cloudApiBase;
  std::optional<std::string> cloudToken;
  std::optional<std::string> websocketRelayURL;
  std::optional<std::string> websocketRelaySecret;
  bool separateKey = false;
  std::optional<std::string> customKey;
  std::optional<std::string> allowlist;  // entries separated by line feeds
  bool requireApproval = false;
};

class AgentCore {
 public:
  AgentCore(VurnAgent* handle, uint16_t port, std::string pairing, std::optional<std::string> relayPairing,
            std::optional<std::string> cloudflarePairing, std::optional<std::string> websocketPairing,
            std::optional<std::string> connectionKey);
  // Stops and frees the runtime (vurn_agent_stop), once.
  ~AgentCore();
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  // Starts a runtime with `options`.
  static std::expected<std::shared_ptr<AgentCore>, AgentStartError> start(const AgentStartOptions& options);
  // Takes over the result of vurn_agent_start: a core when it carries a handle and a
  // pairing string, else the error text ("unknown error" when there is none). Every
  // string of the result is released; a handle without pairing is stopped.
  static std::expected<std::shared_ptr<AgentCore>, AgentStartError> adopt(const VurnAgentStartResult& result);

  VurnAgent* handle() const { return handle_; }
  uint16_t port() const { return port_; }
  const std::string& pairing() const { return pairing_; }
  const std::optional<std::string>& relayPairing() const { return relayPairing_; }
  const std::optional<std::string>& cloudflarePairing() const { return cloudflarePairing_; }
  const std::optional<std::string>& websocketPairing() const { return websocketPairing_; }
  const std::optional<std::string>& connectionKey() const { return connectionKey_; }

  // One magnifier tile (JPEG bytes) for the viewers.
  void pushLoupeTile(std::span<const uint8_t> jpeg) const;

  // The process ends at once (its display went away): every running agent of the process
  // tells its viewers that the sharing ends, and this waits until they have gone, at most
  // `limit` (a viewer that stays is cut off by the process's end). Any thread may call
  // it, more than once and at the same time; it does its work once, and a call while
  // that runs returns when it is done. The agents stay as they are otherwise.
  static void endSessionsForProcessEnd(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

  // Decodes one event text; none for bad JSON or an unknown type. Identifiers, key
  // codes and modifier masks outside their ranges make the event none as well.
  static std::optional<AgentEvent::Event> parse(std::string_view json);
  // Hexadecimal text to bytes; empty on any defect.
  static std::vector<uint8_t> hexBytes(std::string_view hex);

 private:
  VurnAgent* const handle_;
  const uint16_t port_;
  const std::string pairing_;
  const std::optional<std::string> relayPairing_;
  const std::optional<std::string> cloudflarePairing_;
  const std::optional<std::string> websocketPairing_;
  const std::optional<std::string> connectionKey_;
};
