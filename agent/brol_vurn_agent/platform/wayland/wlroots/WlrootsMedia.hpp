#pragma once
// Pictures of a wlroots compositor's outputs: its outputs as displays, and a grabber of
// each through its screen copy.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/MediaTypes.hpp"

class WlrootsConnection;

// The outputs as the compositor has them when asked (one made or unplugged a moment ago
// included), without those of virtual displays that sway could not remove.
std::function<std::expected<ShareableContent, std::string>()> wlrootsDisplays(std::shared_ptr<WlrootsConnection> c);

// Grabbers of its outputs through its screen copy.
ScreenGrabberFactory wlrootsGrabbers(std::shared_ptr<WlrootsConnection> c);
