/*
 * Ties a host agent run through the C interface of vurn_agent.h to the life of a C++ object. A
 * start passes the options to vurn_agent_start and gives the result to adopt(), which takes the
 * strings over and builds the core; its destructor stops the runtime. Constructor and destructor
 * also keep the handle in a process-wide set, which endSessionsForProcessEnd() goes through under
 * the same mutex to end the viewers' sessions.
 */
#include "runtime/AgentCore.hpp"

#include <vurn_agent.h>

#include <mutex>
#include <set>
#include <thread>

namespace {
// The running agents of the process, for its last moment. Made once and never destroyed:
// the process may end from inside exit(), after the static objects have gone.
struct RunningAgents {
  std::mutex mutex;  // held while an agent is told its process ends, so it stays meanwhile
  std::set<VurnAgent*> handles;
  bool told = false;
};
RunningAgents& runningAgents() {
  static auto* agents = new RunningAgents;
  return *agents;
}

// Copies a string of the runtime and gives the original back through vurn_agent_free_string, so
// `text` is dangling afterwards. Null becomes none, while an empty string stays a present, empty
// one.
std::optional<std::string> take(char* text) {
  if (!text) return std::nullopt;
  std::string copy(text);
  vurn_agent_free_string(text);
  return copy;
}

// The pointer is borrowed from the optional and lasts only as long as that text is neither changed
// nor destroyed.
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }
}  // namespace

AgentCore::AgentCore(VurnAgent* handle, uint16_t port, std::string pairing, std::optional<std::string> relayPairing,
                     std::optional<std::string> cloudflarePairing, std::optional<std::string> websocketPairing,
                     std::optional<std::string> connectionKey)
    : handle_(handle),
      port_(port),
      pairing_(std::move(pairing)),
      relayPairing_(std::move(relayPairing)),
      cloudflarePairing_(std::move(cloudflarePairing)),
      websocketPairing_(std::move(websocketPairing)),
      connectionKey_(std::move(connectionKey)) {
  // A core without a handle is not entered in the set, and its destructor then has nothing to
  // stop.
  if (!handle_) return;
  auto& agents = runningAgents();
  std::lock_guard lock(agents.mutex);
  agents.handles.insert(handle_);
}

AgentCore::~AgentCore() {
  if (!handle_) return;
  {
    auto& agents = runningAgents();
    std::lock_guard lock(agents.mutex);
    // The handle leaves the set before the runtime is stopped, so endSessionsForProcessEnd() never
    // reaches a stopped one. The lock ends with this block, so that the stop does not run under
    // it.
    agents.handles.erase(handle_);
  }
  vurn_agent_stop(handle_);
}

void AgentCore::endSessionsForProcessEnd(std::chrono::milliseconds limit) {
  auto& agents = runningAgents();
  // Held through the wait below as well: a second caller blocks here until the first is done, then
  // finds `told` set, and a core being destroyed waits before its handle goes.
  std::lock_guard lock(agents.mutex);
  if (agents.told) return;
  agents.told = true;
  bool anyone = false;
  for (VurnAgent* handle : agents.handles) {
    if (!vurn_agent_client_connected(handle)) continue;
    vurn_agent_kick_sharing_stopped(handle);
    anyone = true;
  }
  if (!anyone) return;
  // The runtimes' own threads send the kicks and see the viewers go.
  auto connected = [&] {
    for (VurnAgent* handle : agents.handles)
      if (vurn_agent_client_connected(handle)) return true;
    return false;
  };
  // Looks again every 10 ms, so the default limit of 1000 ms allows about 100 looks; the steady
  // clock keeps a change of the system time from stretching the wait.
  for (const auto until = std::chrono::steady_clock::now() + limit;
       connected() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::expected<std::shared_ptr<AgentCore>, AgentStartError> AgentCore::adopt(const VurnAgentStartResult& result) {
  // All six strings are taken before anything is checked, so the failure path below releases them
  // too.
  auto pairing = take(result.pairing);
  auto relay = take(result.relay_pairing);
  auto cloudflare = take(result.cloudflare_pairing);
  auto websocket = take(result.websocket_pairing);
  auto key = take(result.connection_key);
  auto error = take(result.error);
  if (!result.handle || !pairing) {
    // A runtime that came up without a pairing string is of no use; it is not left running.
    if (result.handle) vurn_agent_stop(result.handle);
    return std::unexpected(AgentStartError{error.value_or("unknown error")});
  }
  return std::make_shared<AgentCore>(result.handle, result.port, std::move(*pairing), std::move(relay),
                                     std::move(cloudflare), std::move(websocket), std::move(key));
}

std::expected<std::shared_ptr<AgentCore>, AgentStartError> AgentCore::start(const AgentStartOptions& o) {
  const VurnAgentStartResult result =
      vurn_agent_start(o.listenAddress.c_str(), o.dataDir.c_str(), orNull(o.advertiseHost), orNull(o.relayAddress),
                       orNull(o.relayFingerprint), orNull(o.cloudApiBase), orNull(o.cloudToken),
                       orNull(o.websocketRelayURL), orNull(o.websocketRelaySecret), o.separateKey,
                       orNull(o.customKey), 0, orNull(o.allowlist), o.requireApproval);
  return adopt(result);
}

void AgentCore::pushLoupeTile(std::span<const uint8_t> jpeg) const {
  vurn_agent_push_loupe_tile(handle_, jpeg.data(), jpeg.size());
}
