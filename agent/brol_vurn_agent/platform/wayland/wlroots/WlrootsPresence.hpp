#pragma once
// Whether this session's compositor is a wlroots one a host can serve, watched on a thread
// of the process's own from the first call on: its globals are asked once, sway's IPC is
// looked for once, and whether the compositor still takes connections every 2 s. The
// first call waits for the first answer (a few seconds at most); every later one reads
// what the watch saw last and never connects to the compositor.
#include <optional>

#include "platform/wayland/wlroots/WlrootsConnection.hpp"

struct WlrootsPresence {
  std::optional<WlrootsGlobals> globals;  // none: no wlroots compositor with a screen copy
  bool reachable = false;                 // it took a connection at the last look
  bool swayIpc = false;                   // sway answers on its IPC socket (SWAYSOCK)
};
WlrootsPresence wlrootsPresence();
