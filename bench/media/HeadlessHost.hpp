#pragma once
// The real program in its headless host mode (brol-vurn-agent --headless, steered through
// its support folder) for the benchmarks that start it: viewers are let in without a
// question. BROLVURN_BENCH_AGENT names another brol-vurn-agent to start (a build of
// another revision, for before and after).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HelperTestSupport.hpp"

// The headless host serving the desktop that `desktopEnv` (NAME=value) names, in a home
// of its own named after `name`; its pairing once it listens.
class HeadlessHost {
 public:
  HeadlessHost(const std::vector<std::string>& desktopEnv, const char* name) : root_(name) {
    helper_test::spit(root_.supportFile("lockhelper.json"),
                      R"({"port": 0, "advertise_host": "127.0.0.1", "offer_direct": true, "offer_relay": false,)"
                      R"( "require_approval": false, "separate_key": false})");
    helper_test::spit(root_.supportFile("serve.flag"), "1");
    // The desktop's entries over the home's.
    std::map<std::string, std::string> entries;
    auto add = [&](const std::vector<std::string>& list) {
      for (const auto& e : list) entries[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    };
    add(root_.environment());
    add({"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_.path() / "no-system-bus").string()});
    add(desktopEnv);
    std::vector<std::string> env;
    for (const auto& [name, value] : entries) env.push_back(name + "=" + value);
    const char* other = std::getenv("BROLVURN_BENCH_AGENT");
    process_ = std::make_unique<helper_test::ChildProcess>(
        std::vector<std::string>{other && *other ? other : BROL_VURN_AGENT_EXE, "--headless", "--config", root_.supportFile("lockhelper.json").string()},
        env, log());
  }
  pid_t pid() const { return process_->pid(); }
  std::string log() const { return (root_.path() / "host.log").string(); }
  std::string pairing() {
    std::string pairing;
    if (!helper_test::eventually(
            [&] {
              auto s = helper_test::readStatus(root_.supportFile("lockhelper-status.json"));
              if (!s || (*s)["state"] != "listening") return false;
              pairing = s->value("pairing", "");
              return !pairing.empty();
            },
            std::chrono::seconds(60)))
      throw std::runtime_error("the host does not listen:\n" + helper_test::slurp(log()));
    return pairing;
  }

 private:
  helper_test::TempRoot root_;
  std::unique_ptr<helper_test::ChildProcess> process_;
};

