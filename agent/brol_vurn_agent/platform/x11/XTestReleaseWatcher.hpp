#pragma once
// The X server keeps the keys and buttons an XTest client pressed after that client is
// gone, and repeats a held key by itself. The watcher of an XTest host (ReleaseWatcher)
// lets go of them on a connection of its own when the host dies, and ends when the X
// server goes; a host that starts lets go of what the XTest devices still hold.
#include <memory>
#include <string>
#include <vector>

#include "platform/input/ReleaseWatcher.hpp"

struct _XDisplay;

// The watcher of a host that presses through XTest on the X server `displayName`.
std::unique_ptr<ReleaseWatcher> startXTestReleaseWatcher(const std::string& displayName);

// What the XTest devices of the core pointer and keyboard ("Virtual core XTEST keyboard"
// and "Virtual core XTEST pointer") hold now: the keys and buttons that XTest clients
// pressed and did not let go, which after a host's death are that host's.
struct XTestHeld {
  std::vector<unsigned> keys, buttons;
};
XTestHeld heldByXTest(struct _XDisplay* display);
