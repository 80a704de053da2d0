#pragma once
// The headless role of the executable ("--headless"): a host agent without any user
// interface, kept running by the helper service and steered through the support folder.
#include <functional>
#include <string>
#include <vector>

#include "helper/AgentConfig.hpp"

class VurnAgentRunner {
 public:
  // Runs the headless agent on the calling thread; never returns.
  [[noreturn]] static void runForever(const std::vector<std::string>& arguments);

  // "[vurn-helper] " + text + line feed on standard error.
  static void log(const std::string& text);
  // The configuration named by the first "--config" and the argument after it; the
  // defaults (and a log line) when there is none or it does not load.
  static AgentConfig loadConfig(const std::vector<std::string>& arguments,
                                const std::function<void(const std::string&)>& log = &VurnAgentRunner::log);
};
