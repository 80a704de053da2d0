// The process entry of brol-vurn-agent. One executable, two roles: with "--headless"
// anywhere among its arguments (the program path included) it is the headless host
// agent, which never returns; otherwise it is the interactive application.
#include <cstdio>
#include <string>
#include <vector>

#include "helper/VurnAgentRunner.hpp"

namespace {
// The interactive application.
int runApplication(int argc, char** argv) {
  std::fputs("brol-vurn: the interactive application is not built yet; only --headless runs\n", stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // Before anything of Qt exists.
  const std::vector<std::string> arguments(argv, argv + argc);
  for (const auto& a : arguments)
    if (a == "--headless") VurnAgentRunner::runForever(arguments);
  return runApplication(argc, argv);
}
