#include "platform/WaylandMediaPlatform.hpp"

#include "media/CaptureEncoder.hpp"
#include "platform/MutterSession.hpp"
#include "platform/PipeWireScreenGrabber.hpp"

std::expected<std::shared_ptr<WaylandMediaPlatform>, std::string> WaylandMediaPlatform::open() {
  auto content = mutterDisplays();
  if (!content) return std::unexpected(content.error());
  return std::make_shared<WaylandMediaPlatform>();
}

std::expected<ShareableContent, std::string> WaylandMediaPlatform::shareableContent() { return mutterDisplays(); }

std::shared_ptr<StreamEncoder> WaylandMediaPlatform::makeEncoder(StreamEncoder::EncodedCallback onEncoded) {
  return CaptureEncoder::create(std::move(onEncoded), mutterGrabberFactory());
}

std::shared_ptr<LoupeSource> WaylandMediaPlatform::makeLoupe(LoupeSource::JPEGCallback onJPEG) {
  return std::make_shared<LoupeCapture>(std::move(onJPEG), mutterGrabberFactory());
}
