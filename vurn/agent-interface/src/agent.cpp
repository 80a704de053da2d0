// vurn_agent_*: start, control, polling and teardown of one host agent.
#include "agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "args.hpp"
#include "session.hpp"
#include "vurn_agent.h"
#include "vurn_proto/pairing.hpp"

using namespace vurn_agent_ffi;
namespace asio = boost::asio;

namespace {

// A handle is the plain address of the namespaced agent, a type distinct from the C header's
// opaque one, so null stays null and callers test the result.
vurn_agent_ffi::VurnAgent* from(::VurnAgent* h) { return reinterpret_cast<vurn_agent_ffi::VurnAgent*>(h); }

// The copy comes from malloc because vurn_agent_free_string releases it with free. A text with a
// NUL inside gives null, as a C caller would see it cut short.
char* to_c(const std::string& s) {
  if (s.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Value-initialising the result leaves the handle, port and pairing texts zero or null, so a
// caller can pass each text to vurn_agent_free_string whatever the status.
VurnAgentStartResult failure(int32_t status, const std::string& error) {
  VurnAgentStartResult r{};
  r.status = status;
  r.error = to_c(error);
  return r;
}

// Deducing the return type from the body lets one wrapper serve entry points that return a value
// and those that return nothing.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::abort();  // never unwind into the caller
  }
}

}  // namespace

extern "C" {

// Binds the server first, takes the token and pairings from it, builds the shared state, and only
// then starts the serve loop. No thread runs the io_context until the end, and each failure return
// comes before the agent is allocated.
VurnAgentStartResult vurn_agent_start(const char* bind_addr_c, const char* data_dir_c, const char* advertise_host_c,
                                      const char* relay_addr_c, const char* relay_fingerprint_c,
                                      const char* cloud_api_base_c, const char* cloud_token_c,
                                      const char* relay_websocket_url_c, const char* relay_shared_secret_c,
                                      bool separate_key, const char* custom_key_c, uint64_t kicked_session_key,
                                      const char* allowlist_c, bool require_approval) noexcept {
  return guarded([&]() -> VurnAgentStartResult {
    auto bind_addr = c_text(bind_addr_c);
    if (!bind_addr) return failure(1, "null bind_addr");
    auto data_dir = c_text(data_dir_c);
    if (!data_dir) return failure(1, "null data_dir");
    auto advertise_host = c_text(advertise_host_c);
    if (!advertise_host) return failure(1, "null advertise_host");
    auto parsed = parse_socket_addr(*bind_addr);
    auto ip = parsed ? vurn_net::IpAddr::parse(parsed->ip) : std::nullopt;
    if (!ip) return failure(2, "invalid socket address syntax");
    vurn_net::SocketAddr listen{*ip, parsed->port};

    // The concurrency hint of 2 matches the two threads started below.
    auto io = std::make_unique<asio::io_context>(2);
    auto bound = vurn_net::VurnServer::bind(io->get_executor(), listen, *data_dir);
    if (!bound) return failure(2, bound.error().to_string());
    auto server = std::make_shared<vurn_net::VurnServer>(std::move(*bound));

    auto custom_key = c_text(custom_key_c);
    // A custom key wins over a generated code: with custom key "abc" and separate_key true, "abc"
    // is set and no code is made. With neither, the server keeps the token it has after bind.
    if (filled(custom_key)) {
      server->set_auth_token(*custom_key);
    } else if (separate_key) {
      server->set_auth_token(vurn_net::gen_connection_code());
    }
    server->set_separate_key(separate_key);
    // An absent list, or one that yields no lines, installs nothing.
    if (auto allow = c_text(allowlist_c)) {
      auto lines = allowlist_lines(*allow);
      if (!lines.empty()) server->set_allowlist(lines);
    }
    // Read only after the key was chosen above, because the cloud and stream relay settings and
    // connection_key all carry this token.
    const std::string token = server->token();
    const std::string fingerprint = server->identity().fingerprint;
    std::optional<std::string> connection_key;
    if (separate_key) connection_key = token;
    std::string pairing = server->pairing(*advertise_host).to_string();

    std::optional<RelayCfg> relay;
    std::optional<std::string> relay_pairing;
    auto relay_addr = c_text(relay_addr_c);
    auto relay_fp = c_text(relay_fingerprint_c);
    // The relay needs both its address and its fingerprint; one alone is ignored without an error,
    // while a malformed address with both given fails the start.
    if (filled(relay_addr) && filled(relay_fp)) {
      auto hp = parse_relay_addr(*relay_addr);
      if (!hp) {
        server->close();
        return failure(2, "bad relay_addr (want host:port)");
      }
      relay = RelayCfg{hp->host, *relay_fp, fingerprint, hp->port};
      relay_pairing = server->relay_pairing(hp->host, hp->port, *relay_fp, fingerprint).to_string();
    }
    std::optional<CloudCfg> cloud;
    std::optional<std::string> cloudflare_pairing;
    auto cloud_base = c_text(cloud_api_base_c);
    auto cloud_token = c_text(cloud_token_c);
    if (filled(cloud_base) && filled(cloud_token)) {
      cloud = CloudCfg{*cloud_base, *cloud_token, fingerprint, token};
      cloudflare_pairing = server->cloudflare_pairing().to_string();
    }
    std::optional<StandaloneWsCfg> ws;
    auto ws_url = c_text(relay_websocket_url_c);
    auto ws_secret = c_text(relay_shared_secret_c);
    if (filled(ws_url) && filled(ws_secret)) ws = StandaloneWsCfg{*ws_url, *ws_secret, fingerprint, token};
    std::optional<std::string> websocket_pairing;
    // One pairing text covers both cases, a standalone stream relay and the cloud's.
    if (ws || cloud) websocket_pairing = server->websocket_pairing().to_string();

    auto shared = std::make_shared<AgentShared>();
    shared->displays = std::make_shared<DisplayStreams>(shared->events);
    shared->audio = std::make_shared<AudioStream>(shared->events);
    shared->audio_cfg = std::make_shared<AudioCfgCell>(std::nullopt);
    shared->video_cfg = std::make_shared<VideoCell>(VideoCfgMap{});
    shared->display_list = std::make_shared<DisplayCell>(std::nullopt);
    shared->picture_trouble = std::make_shared<TroubleCell>(std::string());
    shared->clipboard = std::make_shared<ClipboardFanOut>(kClipboardCapacity);
    shared->not_typed = std::make_shared<ClipboardFanOut>(kClipboardCapacity);
    shared->loupe = std::make_shared<LoupeFanOut>(kLoupeCapacity);
    shared->kicks = std::make_shared<KickFanOut>(kKickCapacity);
    shared->viewer_connected = std::make_shared<std::atomic<bool>>(false);
    shared->approval = std::make_shared<Approval>(require_approval);
    // The session table must exist before the share policy, which is handed the pointer on the
    // next line.
    shared->sessions = std::make_shared<SessionTable>();
    shared->share = std::make_shared<SharePolicy>(shared->sessions);
    server->set_guest_policy(shared->share->guest());
    shared->revocations = std::make_shared<async::LatestValue<std::uint64_t>>(0);
    shared->last_kicked = std::make_shared<std::atomic<std::uint64_t>>(kicked_session_key);
    shared->tearing_down = std::make_shared<std::atomic<bool>>(false);
    // A second connection with a session key already live is refused before its HelloAck.
    server->set_session_gate([weak = std::weak_ptr<AgentShared>(shared)](const vurn_net::ClientHello& hello) {
      // The gate holds only a weak reference, so the server does not keep the shared state alive;
      // once that state is gone, new sessions are refused.
      auto agent = weak.lock();
      return agent && quic_session_admissible(*agent, hello.session_key);
    });

    auto* agent = new vurn_agent_ffi::VurnAgent();
    agent->shared = shared;
    agent->fingerprint = fingerprint;
    // Empty in separate-key mode, so that vurn_agent_rebuild_pairing puts no key into the text;
    // the key is returned apart, as connection_key.
    agent->pairing_token = separate_key ? std::string() : token;
    agent->serve_loop_finished = std::make_shared<std::atomic<bool>>(false);
    // Has to be read before the server pointer is given up below.
    agent->port = server->port();

    // The loop gets the agent's stop signal and finished flag, the pair through which
    // vurn_agent_shutdown ends it and sees that it ended.
    ServeLoopInputs in{io->get_executor(), server, relay, cloud, ws, shared, agent->stop,
                       agent->serve_loop_finished, listener_retry_policy()};
    server.reset();  // the serve loop owns it from here
    // This only queues the loop, which first runs once the threads start. The strand keeps its
    // steps from running on both threads at once.
    asio::co_spawn(asio::make_strand(io->get_executor()), serve_loop(std::move(in)), asio::detached);
    // The work guard must be in place before the threads start, otherwise run() could return as
    // soon as nothing is pending.
    agent->work.emplace(io->get_executor());
    for (int i = 0; i < 2; ++i) agent->threads.emplace_back([io = io.get()] { io->run(); });
    // Moving the pointer does not move the context, so the raw pointers the threads captured stay
    // valid.
    agent->io = std::move(io);

    VurnAgentStartResult r{};
    r.handle = reinterpret_cast<::VurnAgent*>(agent);
    r.port = agent->port;
    r.pairing = to_c(pairing);
    r.relay_pairing = relay_pairing ? to_c(*relay_pairing) : nullptr;
    r.cloudflare_pairing = cloudflare_pairing ? to_c(*cloudflare_pairing) : nullptr;
    r.websocket_pairing = websocket_pairing ? to_c(*websocket_pairing) : nullptr;
    r.connection_key = connection_key ? to_c(*connection_key) : nullptr;
    r.status = 0;
    r.error = nullptr;
    return r;
  });
}

// Polls the finished flag up to 100 times with 10 ms between, about 1 s in all, and returns either
// way. The agent is not freed here, so vurn_agent_stop is still needed.
void vurn_agent_shutdown(::VurnAgent* h) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    if (!a->serve_loop_finished->load(std::memory_order_acquire)) a->stop.close();
    for (int i = 0; i < 100; ++i) {
      if (a->serve_loop_finished->load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

// Does not wait for the serve loop to finish its work; call vurn_agent_shutdown first for an
// orderly end. No other call may be using the handle, since the agent is deleted here.
void vurn_agent_stop(::VurnAgent* h) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    // Raised before anything is dropped, so code that runs while tasks are destroyed can tell a
    // teardown from a normal end.
    a->shared->tearing_down->store(true);
    a->work.reset();
    a->io->stop();
    // The threads run on a raw pointer to the context, so they must be joined before it is
    // destroyed.
    for (auto& t : a->threads)
      if (t.joinable()) t.join();
    // Destroying the context drops every task that is still alive, where it stands.
    a->io.reset();
    // Comes after the context is gone, so tasks destroyed with it could still reach the agent's
    // members.
    delete a;
  });
}

char* vurn_agent_poll_event(::VurnAgent* h, uint32_t timeout_ms) noexcept {
  return guarded([&]() -> char* {
    auto* a = from(h);
    if (a == nullptr) return nullptr;
    // Pollers take turns on a mutex inside the agent, so a poll must have returned before
    // vurn_agent_stop is called.
    std::lock_guard turn(a->poll_mu);
    auto ev = a->shared->events.pop_wait(std::chrono::milliseconds(timeout_ms));
    if (!ev) return nullptr;
    return to_c(*ev);
  });
}

void vurn_agent_free_string(char* s) noexcept { std::free(s); }

void vurn_agent_approve_session(::VurnAgent* h, uint64_t key) noexcept {
  guarded([&] {
    if (auto* a = from(h)) a->shared->approval->approve(key);
  });
}

bool vurn_agent_client_connected(::VurnAgent* h) noexcept {
  auto* a = from(h);
  return a != nullptr && a->shared->viewer_connected->load(std::memory_order_acquire);
}

void vurn_agent_kick_session(::VurnAgent* h, uint64_t key) noexcept {
  guarded([&] {
    if (auto* a = from(h)) a->shared->kicks->send(KickOrder{key});
  });
}

void vurn_agent_kick_sharing_stopped(::VurnAgent* h) noexcept {
  guarded([&] {
    if (auto* a = from(h)) a->shared->kicks->send(KickOrder{0, vurn_proto::agent_msg::kKickedSharingStopped});
  });
}

void vurn_agent_set_require_approval(::VurnAgent* h, bool require) noexcept {
  if (auto* a = from(h)) a->shared->approval->set_require(require);
}

void vurn_agent_set_share_secret(::VurnAgent* h, const char* secret) noexcept {
  guarded([&] {
    // A secret that is null or not UTF-8 arrives as absent, which clears one set earlier.
    if (auto* a = from(h)) a->shared->share->guest().set_secret(c_text(secret));
  });
}

void vurn_agent_set_mic_available(bool available) noexcept {
  // The microphone bit is 64, the difference between the masks 2047 and 1983.
  vurn_net::set_advertised_cap(vurn_net::kCapMicrophone, available);
}

void vurn_agent_set_desktop_view_only(bool view_only) noexcept {
  // Adds or removes 2048 independently of the microphone bit: 2047 becomes 4095, and 1983 becomes
  // 4031.
  vurn_net::set_advertised_cap(vurn_net::kCapDesktopViewOnly, view_only);
}

char* vurn_agent_rebuild_pairing(::VurnAgent* h, const char* advertise_host) noexcept {
  return guarded([&]() -> char* {
    auto* a = from(h);
    if (a == nullptr) return nullptr;
    auto host = c_text(advertise_host);
    if (!host) return nullptr;
    // Built from values copied at start, because the serve loop owns the server by now.
    vurn_proto::Pairing p;
    p.host = *host;
    p.port = a->port;
    p.fingerprint = a->fingerprint;
    p.token = a->pairing_token;
    return to_c(p.to_string());
  });
}

void vurn_agent_wipe_identity(const char* data_dir) noexcept {
  guarded([&] {
    if (auto d = c_text(data_dir)) vurn_net::wipe_identity(*d);
  });
}

void vurn_agent_revoke_link(::VurnAgent* h, uint64_t link_id) noexcept {
  guarded([&] {
    auto* a = from(h);
    if (a == nullptr) return;
    // The revocation is recorded before the counter moves, so a session woken by the change finds
    // the link already revoked. The counter only says that something changed, not which link.
    a->shared->share->revoke(link_id);
    // Sessions of the link learn of it through the revocation cell rather than the
    // kick fan-out: the fan-out keeps only its newest 8 keys, so a link with more live
    // sessions than that would keep some of them.
    a->shared->revocations->send_modify([](std::uint64_t& gen) { ++gen; });
  });
}

}  // extern "C"
