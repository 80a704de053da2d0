/*
 * Serves displays, encoders and magnifier captures through two stored functions: one lists the
 * displays, the other builds screen grabbers. The two ways to open it differ only in the pair they
 * pass in, mutter's or the portal's; from there on everything takes the same path.
 */
#include "platform/WaylandMediaPlatform.hpp"

#include "media/CaptureEncoder.hpp"
#include "platform/MutterSession.hpp"
#include "platform/PipeWireScreenGrabber.hpp"
#include "platform/PortalSession.hpp"

std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> WaylandMediaPlatform::open() {
  // Read once just to fail early. The result is dropped, since shareableContent() asks mutter
  // again on each call.
  auto content = mutterDisplays();
  if (!content) return std::unexpected(content.error());
  return std::make_shared<WaylandMediaPlatform>([] { return mutterDisplays(); }, mutterGrabberFactory());
}

std::shared_ptr<WaylandMediaPlatform> WaylandMediaPlatform::openPortal(std::shared_ptr<PortalSessionHolder> portal) {
  // The lambda shares ownership of the holder, which keeps it alive as long as the platform.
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
