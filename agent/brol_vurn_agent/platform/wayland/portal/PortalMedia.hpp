#pragma once
// Pictures of the monitor shared through the desktop portal's screen cast, read over
// PipeWire.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"
#include "platform/wayland/WaylandMediaPlatform.hpp"

class PortalSessionHolder;

// The media platform of the monitor the portal's session shares: its session is opened
// when a display or a picture is first needed.
std::shared_ptr<WaylandMediaPlatform> portalMediaPlatform(std::shared_ptr<PortalSessionHolder> portal);

// Grabbers of the monitor shared through the desktop portal's session (opened, with its
// dialog, when first asked for).
ScreenGrabberFactory portalGrabbers(std::shared_ptr<PortalSessionHolder> portal);

// The monitor the portal's session shares, as the one display (the session opened, with
// its dialog, when first asked for; waits as long as the dialog waits for its user).
std::function<std::expected<ShareableContent, std::string>()> portalDisplays(std::shared_ptr<PortalSessionHolder> portal);
