#pragma once
// Pictures of mutter's monitors: a grabber of each through the host session's stream of
// its monitor, read over PipeWire.
#include <expected>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"
#include "platform/wayland/WaylandMediaPlatform.hpp"

class MutterSessionSource;

// The media platform of mutter's monitors, captured through the host's sessions from
// `sessions`; an error when mutter shows no monitor on the session bus.
std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> mutterMediaPlatform(
    std::shared_ptr<MutterSessionSource> sessions);

// Grabbers of the displays mutter lists, each through the host session's stream of its
// display (shared with other grabbers and input of that display), from `sessions`.
ScreenGrabberFactory mutterGrabbers(std::shared_ptr<MutterSessionSource> sessions);
