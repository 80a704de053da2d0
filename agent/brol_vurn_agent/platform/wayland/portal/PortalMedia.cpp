#include "platform/wayland/portal/PortalMedia.hpp"

#include <chrono>

#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
// As long as the portal's dialog waits for its user.
constexpr auto kPortalAnswerWait = std::chrono::minutes(3);
}  // namespace

std::shared_ptr<WaylandMediaPlatform> portalMediaPlatform(std::shared_ptr<PortalSessionHolder> portal) {
  // The capture waits for the user's answer to the portal's dialog, on the capture's own
  // queue: input and other events meanwhile get "not yet" from the holder.
  return std::make_shared<WaylandMediaPlatform>(portalDisplays(portal), portalGrabbers(portal));
}

ScreenGrabberFactory portalGrabbers(std::shared_ptr<PortalSessionHolder> portal) {
  return [portal](const CaptureDisplay& display, bool) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = portal->get(kPortalAnswerWait);
    if (!session) return std::unexpected(session.error());
    auto fd = (*session)->openPipeWireRemote();
    if (!fd) return std::unexpected(fd.error());
    const uint32_t node = (*session)->pipewireNode();
    return asScreenGrabber(PipeWireScreenGrabber::open({std::move(*session), node, *fd}, display));
  };
}

std::function<std::expected<ShareableContent, std::string>()> portalDisplays(std::shared_ptr<PortalSessionHolder> portal) {
  return [portal] { return portal->displays(kPortalAnswerWait); };
}
