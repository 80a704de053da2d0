/*
 * Opens a screen-cast session for a new monitor, then a PipeWire consumer whose fixed size sets
 * the monitor's; that consumer holds the session for the object's lifetime.
 */
#include "platform/wayland/mutter/MutterVirtualDisplay.hpp"

#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"

namespace {
constexpr int kMaxSide = 16384;
}

std::expected<std::unique_ptr<MutterVirtualDisplay>, std::string> MutterVirtualDisplay::create(int widthPx,
                                                                                                 int heightPx) {
  // Sides from 1 to 16384 pass; 0 or 16385 fails here, before any session is opened.
  if (widthPx < 1 || heightPx < 1 || widthPx > kMaxSide || heightPx > kMaxSide)
    return std::unexpected("no virtual monitor of " + std::to_string(widthPx) + "×" + std::to_string(heightPx));
  auto session = MutterSession::openVirtual();
  if (!session) return std::unexpected(session.error());
  CaptureDisplay size;
  size.width = widthPx;
  size.height = heightPx;
  auto stream = PipeWireScreenGrabber::open(MutterSession::streamOf(std::move(*session)), size, /*fixSize=*/true);
  if (!stream) return std::unexpected(stream.error());
  std::unique_ptr<MutterVirtualDisplay> d(new MutterVirtualDisplay());
  d->widthPx_ = widthPx;
  d->heightPx_ = heightPx;
  d->stream_ = std::move(*stream);
  return d;
}

// Defined here because deleting `stream_` needs the complete PipeWireScreenGrabber, which the
// header only declares.
MutterVirtualDisplay::~MutterVirtualDisplay() = default;
