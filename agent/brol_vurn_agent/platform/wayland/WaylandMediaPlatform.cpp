#include "platform/wayland/WaylandMediaPlatform.hpp"

#include "media/CaptureEncoder.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
std::expected<std::unique_ptr<ScreenGrabber>, std::string> grabberOf(
    std::expected<std::unique_ptr<PipeWireScreenGrabber>, std::string> opened) {
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<ScreenGrabber>(std::move(*opened));
}

// Grabbers of the displays mutter lists, each with a remote-desktop session of its own.
ScreenGrabberFactory mutterGrabberFactory() {
  return [](const CaptureDisplay& display, bool showsCursor) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = MutterSession::open(display.name, showsCursor);
    if (!session) return std::unexpected(session.error());
    return grabberOf(PipeWireScreenGrabber::open(MutterSession::streamOf(std::move(*session)), display));
  };
}

// Grabbers of the monitor shared through the desktop portal's session.
ScreenGrabberFactory portalGrabberFactory(std::shared_ptr<PortalSessionHolder> portal) {
  return [portal](const CaptureDisplay& display, bool) -> std::expected<std::unique_ptr<ScreenGrabber>, std::string> {
    auto session = portal->get();
    if (!session) return std::unexpected(session.error());
    auto fd = (*session)->openPipeWireRemote();
    if (!fd) return std::unexpected(fd.error());
    const uint32_t node = (*session)->pipewireNode();
    return grabberOf(PipeWireScreenGrabber::open({std::move(*session), node, *fd}, display));
  };
}
}  // namespace

std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> WaylandMediaPlatform::open() {
  auto content = mutterDisplays();
  if (!content) return std::unexpected(content.error());
  return std::make_shared<WaylandMediaPlatform>([] { return mutterDisplays(); }, mutterGrabberFactory());
}

std::shared_ptr<WaylandMediaPlatform> WaylandMediaPlatform::openPortal(std::shared_ptr<PortalSessionHolder> portal) {
  return std::make_shared<WaylandMediaPlatform>([portal] { return portal->displays(); }, portalGrabberFactory(portal));
}

WaylandMediaPlatform::WaylandMediaPlatform(std::function<std::expected<ShareableContent, std::string>()> displays,
                                           ScreenGrabberFactory grabbers)
    : displays_(std::move(displays)), grabbers_(std::move(grabbers)) {}

std::expected<ShareableContent, std::string> WaylandMediaPlatform::shareableContent() { return displays_(); }

std::shared_ptr<StreamEncoder> WaylandMediaPlatform::makeEncoder(StreamEncoder::EncodedCallback onEncoded) {
  return CaptureEncoder::create(std::move(onEncoded), grabbers_);
}

std::shared_ptr<LoupeSource> WaylandMediaPlatform::makeLoupe(LoupeSource::JPEGCallback onJPEG) {
  return std::make_shared<LoupeCapture>(std::move(onJPEG), grabbers_);
}
