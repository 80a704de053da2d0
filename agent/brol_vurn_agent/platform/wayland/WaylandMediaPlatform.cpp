#include "platform/wayland/WaylandMediaPlatform.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "media/CaptureEncoder.hpp"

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
