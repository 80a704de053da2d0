#pragma once
// Helpers shared by the Eternal Terminal end-to-end tests.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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
