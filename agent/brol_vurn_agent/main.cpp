// brol-vurn-agent: the interactive host application, or with "--headless" the headless
// host agent.
#include <signal.h>

#include "app/BrolVurnAgentApp.hpp"

namespace {
void ignoreSignal(int) {}
}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a pipe or socket early makes the write fail with EPIPE instead of
  // ending the process. A handler that does nothing rather than SIG_IGN: the programs the
  // process starts get the default back at exec.
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  return runBrolVurnAgent(argc, argv);
}
