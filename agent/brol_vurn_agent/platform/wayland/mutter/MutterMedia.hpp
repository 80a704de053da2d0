#pragma once
// Pictures of mutter's monitors: a grabber of each through the host session's stream of
// its monitor, read over PipeWire.
#include <memory>

#include "media/MediaTypes.hpp"

class MutterSessionSource;

// Grabbers of the displays mutter lists, each through the host session's stream of its
// display (shared with other grabbers and input of that display), from `sessions`.
ScreenGrabberFactory mutterGrabbers(std::shared_ptr<MutterSessionSource> sessions);
