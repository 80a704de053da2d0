// brol-vurn-agent: the interactive host application, or with "--headless" the headless
// host agent.
#include "host/BrolVurnAgentApp.hpp"

int main(int argc, char** argv) { return runBrolVurnAgent(argc, argv); }
