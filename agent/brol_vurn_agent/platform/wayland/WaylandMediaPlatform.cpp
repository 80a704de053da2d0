#include "platform/wayland/WaylandMediaPlatform.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "media/CaptureEncoder.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
// As long as the portal's dialog waits for its user.
constexpr auto kPortalAnswerWait = std::chrono::minutes(3);

std::expected<std::unique_ptr<ScreenGrabber>, std::string> grabberOf(
    std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> opened) {
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<ScreenGrabber>(std::move(*opened));
}

// Grabbers of the displays mutter lists, each through the host session's stream of its
// display (shared with other grabbers and input of that display), from `sessions`.
ScreenGrabberFactory mutterGrabberFactory(std::shared_ptr<MutterSessionSource> sessions) {
  return [sessions](const CaptureDisplay& display,
                    bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = MutterSession::open(display.name, showsCursor, sessions);
    if (!session) return std::unexpected(session.error());
    PipeWireNodeSource source = MutterSession::streamOf(*session);
    // A stream that ends while its monitor stays was stopped on the desktop, unless mutter
    // ended the session as another monitor it recorded left or moved.
    source.stillShown = [name = display.name, session = *session] {
      session->streamLost();
      if (session->endedByLayout()) return false;
      auto now = mutterDisplays();
      if (!now) return false;
      for (const CaptureDisplay& d : now->displays)
        if (d.name == name) return true;
      return false;
    };
    return grabberOf(PipeWireScreenGrabber::open(std::move(source), display));
  };
}

// Grabbers of the monitor shared through the desktop portal's session.
ScreenGrabberFactory portalGrabberFactory(std::shared_ptr<PortalSessionHolder> portal) {
  return [portal](const CaptureDisplay& display, bool) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = portal->get(kPortalAnswerWait);
    if (!session) return std::unexpected(session.error());
    auto fd = (*session)->openPipeWireRemote();
    if (!fd) return std::unexpected(fd.error());
    const uint32_t node = (*session)->pipewireNode();
    return grabberOf(PipeWireScreenGrabber::open({std::move(*session), node, *fd}, display));
  };
}
}  // namespace

std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> WaylandMediaPlatform::open(
    std::shared_ptr<MutterSessionSource> sessions) {
  auto content = mutterDisplays();
  if (!content) return std::unexpected(content.error());
  return std::make_shared<WaylandMediaPlatform>([] { return mutterDisplays(); },
                                                mutterGrabberFactory(std::move(sessions)));
}

std::shared_ptr<WaylandMediaPlatform> WaylandMediaPlatform::openPortal(std::shared_ptr<PortalSessionHolder> portal) {
  // The capture waits for the user's answer to the portal's dialog, on the capture's own
  // queue: input and other events meanwhile get "not yet" from the holder.
  return std::make_shared<WaylandMediaPlatform>([portal] { return portal->displays(kPortalAnswerWait); },
                                                portalGrabberFactory(portal));
}

// The streams the encoders run, by display and whether the pointer is drawn in.
struct WaylandMediaPlatform::RunningStreams {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, std::function<std::unique_ptr<ScreenGrabber>()>> readers;
};

WaylandMediaPlatform::WaylandMediaPlatform(std::function<std::expected<ShareableContent, std::string>()> displays,
                                           ScreenGrabberFactory grabbers, bool pointerOutputWide)
    : displays_(std::move(displays)),
      grabbers_(std::move(grabbers)),
      running_(std::make_shared<RunningStreams>()),
      pointerOutputWide_(pointerOutputWide) {}

std::expected<ShareableContent, std::string> WaylandMediaPlatform::shareableContent() { return displays_(); }

std::shared_ptr<StreamEncoder> WaylandMediaPlatform::makeEncoder(StreamEncoder::EncodedCallback onEncoded) {
  auto opening = [grabbers = grabbers_, running = running_](const CaptureDisplay& display, bool showsCursor) {
    auto grabber = grabbers(display, showsCursor);
    if (auto readers = grabber ? (*grabber)->readers() : nullptr) {
      std::lock_guard lock(running->mutex);
      running->readers[{display.name, showsCursor}] = std::move(readers);
    }
    return grabber;
  };
  return CaptureEncoder::create(std::move(onEncoded), std::move(opening));
}

std::shared_ptr<LoupeSource> WaylandMediaPlatform::makeLoupe(LoupeSource::JPEGCallback onJPEG) {
  auto reading = [grabbers = grabbers_, running = running_, anyPointer = pointerOutputWide_](
                     const CaptureDisplay& display, bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto readerOf = [&](bool cursor) -> std::unique_ptr<ScreenGrabber> {
      std::function<std::unique_ptr<ScreenGrabber>()> readers;
      {
        std::lock_guard lock(running->mutex);
        if (auto it = running->readers.find({display.name, cursor}); it != running->readers.end()) readers = it->second;
      }
      return readers ? readers() : nullptr;
    };
    if (auto reader = readerOf(showsCursor)) return reader;
    if (anyPointer)
      if (auto reader = readerOf(!showsCursor)) return reader;
    return grabbers(display, showsCursor);
  };
  return std::make_shared<LoupeCapture>(std::move(onJPEG), std::move(reading));
}
