// Shared by the relayed-transport tests: a host started through its C interface with the
// cloud and stream-relay settings, its event queue, and small waiting helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brolvane/common/encoding.hpp"
#include "brolvane/common/log.hpp"
#include "vurn_agent.h"
#include "vurn_viewer.h"
#include "vurn_proto/pairing.hpp"
#include "vurn_proto/tickets.hpp"
#include "vurn_webrtc/peer.hpp"

namespace relay_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string take_text(char* s) {
  std::string out = s ? s : "";
  vurn_agent_free_string(s);
  return out;
}

// ICE on loopback only, TCP candidates off (once per process).
inline void pin_ice_to_loopback() { vurn_webrtc::set_ice_options({{"127.0.0.1"}, false}); }

// Polls `pred` every 10 ms until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct HostOptions {
  std::optional<std::string> cloud_base;
  std::optional<std::string> cloud_token;
  std::optional<std::string> ws_url;
  std::optional<std::string> ws_secret;
  std::optional<std::string> relay_addr;
  std::optional<std::string> relay_fingerprint;
  bool require_approval = false;
};

// One host agent started through its C interface on 127.0.0.1.
class Host {
 public:
  explicit Host(const HostOptions& o = {}) {
    auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    auto r = vurn_agent_start("127.0.0.1:0", dir_.str().c_str(), "127.0.0.1", c(o.relay_addr), c(o.relay_fingerprint),
                              c(o.cloud_base), c(o.cloud_token), c(o.ws_url), c(o.ws_secret), false, nullptr, 0,
                              nullptr, o.require_approval);
    EXPECT_EQ(r.status, 0) << (r.error ? r.error : "");
    agent = r.handle;
    pairing = r.pairing ? r.pairing : "";
    relay_pairing = r.relay_pairing ? r.relay_pairing : "";
    cloud_pairing = r.cloudflare_pairing ? r.cloudflare_pairing : "";
    websocket_pairing = r.websocket_pairing ? r.websocket_pairing : "";
    for (char* s : {r.pairing, r.relay_pairing, r.cloudflare_pairing, r.websocket_pairing, r.connection_key, r.error})
      vurn_agent_free_string(s);
    if (auto p = vurn_proto::Pairing::parse(pairing)) {
      room = p->fingerprint;
      token = p->token;
    }
  }
  ~Host() { stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void stop() {
    if (agent) vurn_agent_stop(agent);
    agent = nullptr;
  }
  // Shuts down; the milliseconds the call took.
  long shutdown_ms() {
    const auto t0 = Clock::now();
    vurn_agent_shutdown(agent);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
  }

  // A "u:" pairing of this host (the start result names "c:" and "w:" only).
  std::string unified_pairing() const {
    vurn_proto::Pairing p;
    p.room = room;
    p.token = token;
    p.unified = true;
    return p.to_string();
  }

  // Host events until one starts with `prefix`, within `limit`; the others are kept.
  std::optional<std::string> wait_event(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (auto it = seen.begin(); it != seen.end(); ++it) {
        if (it->starts_with(prefix)) {
          std::string e = *it;
          seen.erase(it);
          return e;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      std::string e = take_text(vurn_agent_poll_event(agent, static_cast<uint32_t>(left.count())));
      if (!e.empty()) seen.push_back(std::move(e));
    }
  }
  // Whether an event starting with `prefix` comes within `limit`.
  bool sees(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    return wait_event(prefix, limit).has_value();
  }
  // Drains the queue for `span` and returns every event seen so far.
  std::vector<std::string> events_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      std::string e = take_text(vurn_agent_poll_event(agent, 20));
      if (!e.empty()) seen.push_back(std::move(e));
    }
    return seen;
  }

  void push_screen(uint32_t display = 0, uint32_t width = 1280, uint32_t height = 720) {
    const std::string json = R"({"displays":[{"id":)" + std::to_string(display) +
                             R"(,"name":"Main","width":1280,"height":720}],"active":)" + std::to_string(display) + "}";
    vurn_agent_push_displays(agent, json.c_str());
    vurn_agent_push_video_config(agent, display, width, height);
  }

  VurnAgent* agent = nullptr;
  std::string pairing, relay_pairing, cloud_pairing, websocket_pairing;
  std::string room, token;
  std::vector<std::string> seen;

 private:
  TempDir dir_;
};

// Viewer events (raw texts) until every one of `wanted` has been seen; every event polled
// is appended to `all` when given.
inline bool viewer_sees(VurnViewerSession* h, std::vector<std::string> wanted, std::vector<std::string>* all = nullptr) {
  const auto deadline = Clock::now() + 10s;
  while (!wanted.empty() && Clock::now() < deadline) {
    std::string e = take_text(vurn_viewer_poll_event(h, 100));
    if (e.empty()) continue;
    if (all) all->push_back(e);
    std::erase(wanted, e);
  }
  for (const auto& w : wanted) ADD_FAILURE() << "viewer never saw " << w;
  return wanted.empty();
}

// An H.264-shaped access unit of ~3 KB whose bytes follow its number.
inline std::vector<uint8_t> access_unit(uint64_t n, bool key, size_t size = 3000) {
  std::vector<uint8_t> au{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; au.size() < size; ++i) au.push_back(static_cast<uint8_t>((n * 31 + i) & 0x7F) | 1);
  return au;
}

// Pushes key frames (pts = their number, bytes as access_unit) until `poll(25)` gives
// one, at most 200; what it gave last.
template <class Poll>
auto push_until_frame(Host& host, Poll poll) -> decltype(poll(25)) {
  decltype(poll(25)) frame;
  for (uint64_t n = 0; n < 200 && !frame; ++n) {
    auto au = access_unit(n, true);
    vurn_agent_push_video_frame(host.agent, 0, au.data(), au.size(), n, true);
    frame = poll(25);
  }
  return frame;
}

// A guest ticket for a share link of `room`, signed with the host's share secret.
inline std::string guest_ticket(const std::string& secret, const std::string& room, uint64_t link,
                                bool view_only = false, uint32_t max_seconds = 0) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() + 3600;
  std::string json = R"({"typ":"guest","room":")" + room + R"(","exp":)" + std::to_string(exp) +
                     R"(,"jti":"j","link_id":)" + std::to_string(link) +
                     R"(,"guest_account_id":"acc","view_only":)" + (view_only ? "true" : "false") +
                     R"(,"max_concurrent":50,"max_seconds":)" + std::to_string(max_seconds) + "}";
  auto claims = brolvane::common::base64url_encode(brolvane::common::as_bytes(json));
  auto mac = vurn_proto::guest_ticket_mac(secret, claims);
  return "gt1." + claims + "." + brolvane::common::base64url_encode(*mac);
}

// The number after `"<key>":` in an event text.
inline uint64_t number_in(const std::string& event, const std::string& key) {
  auto at = event.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::stoull(event.substr(at + key.size() + 3));
}

// Collects the diagnostic lines of the core libraries while it lives.
class LogLines {
 public:
  LogLines() { brolvane::common::log::set_test_sink(&LogLines::sink, this); }
  ~LogLines() { brolvane::common::log::set_test_sink(nullptr, nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  bool has(const std::string& part) const {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(brolvane::common::log::Level, std::string_view target, std::string_view msg, void* ctx) {
    auto* self = static_cast<LogLines*>(ctx);
    std::lock_guard lk(self->m_);
    self->lines_.push_back("[" + std::string(target) + "] " + std::string(msg));
  }
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace relay_test
