#pragma once
// Helpers shared by the Eternal Terminal end-to-end tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "et_client/session.hpp"
#include "et_server.hpp"

namespace et_test_support {

using namespace std::chrono_literals;

// A fresh session id (16 characters, "XXX" first) and a 32-byte passkey.
inline std::pair<std::string, std::string> new_identity() {
  static std::atomic<int> counter{0};
  std::string n = std::to_string(counter.fetch_add(1));
  std::string id = "XXXtest" + std::string(9 - n.size(), '0') + n;
  std::string passkey = "passkey-" + n + std::string(24 - n.size(), 'k');
  return {id, passkey};
}

// A fresh server with one registered session, and the client session opened on it.
struct ServedSession {
  std::unique_ptr<et_server::EtServer> server;
  std::string id;
  std::optional<et_client::EtSession> session;
};

// `port_of` picks the port the client dials (a proxy's, say); the server's own by default.
inline ServedSession open_served(et_server::EtServer::Options options = {},
                                 const std::function<uint16_t(et_server::EtServer&)>& port_of = nullptr) {
  ServedSession o;
  o.server = et_server::EtServer::start(options);
  auto [id, passkey] = new_identity();
  o.id = id;
  o.server->add_session(id, passkey);
  uint16_t port = port_of ? port_of(*o.server) : o.server->port();
  auto s = et_client::EtSession::open("127.0.0.1", port, id, passkey);
  EXPECT_TRUE(s) << s.error().display();
  if (s) o.session.emplace(std::move(*s));
  return o;
}

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Drains a session (anything with drain_output()) until `size` bytes have come.
template <typename Session>
std::string drain_until(Session& s, size_t size, std::chrono::milliseconds limit = 20s) {
  std::string got;
  eventually(
      [&] {
        auto b = s.drain_output();
        got.append(b.begin(), b.end());
        return got.size() >= size;
      },
      limit);
  return got;
}

// Lines "<tag> 00000001 ...\n" numbered from 1 until `total` bytes (the last line cut).
inline std::string numbered_lines(const std::string& tag, size_t total) {
  std::string out;
  out.reserve(total + 64);
  for (size_t i = 1; out.size() < total; ++i) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "%s %08zu the quick brown fox jumps over the lazy dog\n", tag.c_str(), i);
    out.append(line, static_cast<size_t>(n));
  }
  out.resize(total);
  return out;
}

// The first place where two byte strings differ, for failure messages.
inline std::string first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "equal";
  auto around = [&](const std::string& s) { return s.substr(i < 40 ? 0 : i - 40, 80); };
  return "differ at " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" + std::to_string(b.size()) +
         ":\n[" + around(a) + "]\n[" + around(b) + "]";
}

}  // namespace et_test_support
