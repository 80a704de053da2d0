#pragma once
// Input into the monitor shared through the desktop portal, in the portal's one session
// (opened, with its dialog, when first needed: input meanwhile goes nowhere).
#include <memory>

#include "platform/wayland/RemoteDesktopInputBackend.hpp"

class PortalSessionHolder;

std::shared_ptr<RemoteDesktopInputBackend> portalInputBackend(std::shared_ptr<PortalSessionHolder> portal);
