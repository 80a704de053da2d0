#pragma once
// Input into mutter's monitors, each through a stream of the host's remote-desktop
// session: one a capture of the monitor has recorded, or one recorded for input alone on
// first use, while mutter's display layout is kept up to date by a watch of its own. A
// monitor's session is opened on a thread of its own: the input that comes meanwhile is
// kept for it a moment, in its order; what comes while mutter is slower than that goes
// nowhere, and after an opening failed, nothing is tried again for a while.
#include <memory>

#include "platform/wayland/RemoteDesktopInputBackend.hpp"

class MutterSessionSource;

// Input through the host's sessions from `sessions` (none: a source of its own).
std::shared_ptr<RemoteDesktopInputBackend> mutterInputBackend(std::shared_ptr<MutterSessionSource> sessions = nullptr);
