/*
 * Builds an input backend whose two callbacks share ownership of the portal's holder and ask it
 * anew each time.
 */
#include "platform/wayland/portal/PortalInput.hpp"

#include <utility>

#include "platform/wayland/portal/PortalSession.hpp"

std::shared_ptr<RemoteDesktopInputBackend> portalInputBackend(std::shared_ptr<PortalSessionHolder> portal) {
  RemoteDesktopInputBackend::Sources sources;
  sources.displays = [portal] { return portal->displays(); };
  sources.sessionFor = [portal](const std::string&) -> std::shared_ptr<RemoteInputSession> {
    auto session = portal->get();
    // An unanswered dialog, a refusal and a stopped sharing all become null here.
    return session ? *session : nullptr;
  };
  return std::make_shared<RemoteDesktopInputBackend>(std::move(sources));
}
