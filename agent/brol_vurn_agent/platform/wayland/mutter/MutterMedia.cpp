/*
 * Turns a monitor's name into a grabber: a session object takes a stream of the host's session,
 * its PipeWire node feeds the grabber, and a callback tells a stopped sharing from a monitor that
 * left or moved.
 */
#include "platform/wayland/mutter/MutterMedia.hpp"

#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"

std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> mutterMediaPlatform(
    std::shared_ptr<MutterSessionSource> sessions) {
  // Asked only for its error here; the platform reads the displays afresh each time through its
  // callback.
  auto content = mutterDisplays();
  if (!content) return std::unexpected(content.error());
  return std::make_shared<WaylandMediaPlatform>([] { return mutterDisplays(); }, mutterGrabbers(std::move(sessions)));
}

ScreenGrabberFactory mutterGrabbers(std::shared_ptr<MutterSessionSource> sessions) {
  return [sessions](const CaptureDisplay& display,
                    bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = MutterSession::open(display.name, showsCursor, sessions);
    if (!session) return std::unexpected(session.error());
    PipeWireNodeSource source = MutterSession::streamOf(*session);
    // A stream that ends while its monitor stays was stopped on the desktop, unless mutter
    // ended the session as another monitor it recorded left or moved.
    source.stillShown = [name = display.name, session = *session] {
      // Dropped from the host's list first, so that no later capture or input is handed the dead
      // stream.
      session->streamLost();
      if (session->endedByLayout()) return false;
      auto now = mutterDisplays();
      if (!now) return false;
      for (const CaptureDisplay& d : now->displays)
        if (d.name == name) return true;
      return false;
    };
    return asScreenGrabber(PipeWireScreenGrabber::open(std::move(source), display));
  };
}

