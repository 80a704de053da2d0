#pragma once
// What the session controller and the capture encoder need of the system and of the
// host agent runtime, as small interfaces: the platform backends implement them and
// tests replace them with fakes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One display that can be captured; geometry in pixels of the desktop.
struct CaptureDisplay {
  uint32_t id = 0;
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The size of the display's picture in its own pixels, where that differs from its size
  // on the desktop (a scaled monitor of a Wayland desktop); 0: the same.
  int streamWidth = 0;
  int streamHeight = 0;
  bool operator==(const CaptureDisplay&) const = default;

  // Its pixels per desktop pixel, across and down.
  double streamScaleX() const { return streamWidth > 0 && width > 0 ? double(streamWidth) / width : 1.0; }
  double streamScaleY() const { return streamHeight > 0 && height > 0 ? double(streamHeight) / height : 1.0; }
};

// The ID of the display named `name` (a monitor's connector, an output's name): the same
// display keeps its ID while it is there (FNV-1a of the name, never 0).
inline uint32_t displayIDForName(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h ? h : 1;
}

// The displays that can be captured, in the system's order, and which is the main one.
struct ShareableContent {
  std::vector<CaptureDisplay> displays;
  uint32_t mainDisplayID = 0;

  const CaptureDisplay* find(uint32_t id) const {
    for (const auto& d : displays)
      if (d.id == id) return &d;
    return nullptr;
  }
  const CaptureDisplay* mainDisplay() const { return find(mainDisplayID); }
};

// A rectangle of a picture, in its pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// Where a picture may differ from an earlier one: anywhere, or only inside the
// rectangles (in the picture's pixels). Too many rectangles count as anywhere.
struct ChangedArea {
  static constexpr size_t kMaxRects = 1024;
  bool everywhere = true;
  std::vector<PixelRect> rects;

  static ChangedArea nowhere() { return ChangedArea{false, {}}; }
  void setEverywhere() {
    everywhere = true;
    rects.clear();
  }
  void add(std::span<const PixelRect> more) {
    if (everywhere) return;
    if (rects.size() + more.size() > kMaxRects) return setEverywhere();
    rects.insert(rects.end(), more.begin(), more.end());
  }
  void add(const ChangedArea& other) {
    if (other.everywhere) return setEverywhere();
    add(std::span<const PixelRect>(other.rects));
  }
};

// Pictures of one display, 32-bit BGRX.
class ScreenGrabber {
 public:
  struct Frame {
    // Readable for PictureMemory::size(stride, height) bytes: converters read a little
    // past the last pixel.
    const uint8_t* bgrx = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    // What differs from the previous picture of this grabber: `changed` lists the
    // rectangles (inside the picture) where pixels may differ, unless `allChanged` says
    // that any pixel may (the first picture, a new region, or no damage reports).
    bool allChanged = true;
    std::span<const PixelRect> changed;
  };
  virtual ~ScreenGrabber() = default;
  // The display's current picture, valid until the next call. An error means that
  // capture of this display has ended (display gone or reconfigured).
  virtual std::expected<Frame, std::string> grab() = 0;
  // Whether the picture may have changed since the last grab.
  virtual bool changedSinceLastGrab() { return true; }
  // After grab() failed: whether the desktop stopped the sharing itself (its user did,
  // from the desktop's own controls) while the display stays, rather than the display
  // going away or the capture failing.
  virtual bool endedByDesktop() { return false; }
  // Makes the next grab take the whole picture anew and report a change everywhere.
  virtual void refreshAll() {}
  // For sleeping until the screen changes instead of looking now and then: a descriptor
  // that becomes readable whenever the picture may have changed (-1: the grabber cannot
  // tell, and is looked at every few milliseconds), and whether such news was already
  // read from it and waits to be looked at. changedSinceLastGrab() takes the news off
  // the descriptor: left readable, it would wake its waiter again at once.
  virtual int changeDescriptor() { return -1; }
  virtual bool changeNewsWaiting() { return false; }
  // Narrows the pictures to a rectangle of the display, in the display's pixels (the
  // whole display until called); the next grab takes it and counts as a change.
  virtual std::expected<void, std::string> setRegion(int x, int y, int width, int height) {
    return std::unexpected(std::string("this capture cannot be narrowed"));
  }
  // Opens more readers of this capture's pictures (the magnifier's), each with a region of
  // its own, without a second capture of the display; none where a capture has no such
  // readers (the function is empty) or has ended (it gives none).
  virtual std::function<std::unique_ptr<ScreenGrabber>()> readers() { return {}; }
};

using ScreenGrabberFactory =
    std::function<std::expected<std::unique_ptr<ScreenGrabber>, std::string>(const CaptureDisplay&, bool showsCursor)>;

// A grabber of one kind opened, as a ScreenGrabber; or why it could not be.
template <typename Grabber>
std::expected<std::unique_ptr<ScreenGrabber>, std::string> asScreenGrabber(
    std::expected<std::unique_ptr<Grabber>, std::string> opened) {
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<ScreenGrabber>(std::move(*opened));
}

// One display stream's capture and encoder, as the session controller drives it.
class StreamEncoder {
 public:
  // Annex-B bytes of one access unit, presentation time in ms, key-frame flag.
  using EncodedCallback = std::function<void(std::span<const uint8_t>, uint64_t, bool)>;
  virtual ~StreamEncoder() = default;
  virtual void setOnStreamStopped(std::function<void()> callback) = 0;
  virtual void setOnUserStopped(std::function<void()> callback) = 0;
  virtual std::expected<void, std::string> start(const CaptureDisplay& display, int width, int height,
                                                 bool showsCursor) = 0;
  virtual void stop() = 0;
  virtual void applyQuality(double bitrateScale, int fps) = 0;
  // Pictures of `width`x`height` from now on, scaled from the same capture (what is
  // recorded stays): the next one a key frame. applyQuality() again after it.
  virtual std::expected<void, std::string> resize(int width, int height) = 0;
  virtual void forceKeyframe() = 0;
};

// The system side of the media pipeline.
class MediaPlatform {
 public:
  virtual ~MediaPlatform() = default;
  virtual std::expected<ShareableContent, std::string> shareableContent() = 0;
  virtual std::shared_ptr<StreamEncoder> makeEncoder(StreamEncoder::EncodedCallback onEncoded) = 0;
};

// Where the session controller's video output goes: the host agent runtime's push
// functions. Implementations copy what they are given and return at once.
class VideoPublisher {
 public:
  virtual ~VideoPublisher() = default;
  virtual void pushDisplays(const std::string& json) = 0;
  virtual void pushVideoConfig(uint32_t streamID, uint32_t width, uint32_t height) = 0;
  virtual void pushVideoFrame(uint32_t streamID, std::span<const uint8_t> annexB, uint64_t ptsMs, bool keyFrame) = 0;
  // One magnifier tile (a JPEG image).
  virtual void pushLoupeTile(std::span<const uint8_t> jpeg) {}
  // Why the picture does not come (its capture could not start), for the viewers; empty
  // once a capture runs again.
  virtual void pushPictureTrouble(const std::string& why) {}
  // Characters of a viewer's text that the desktop could not type (UTF-8), for the viewer
  // that typed them.
  virtual void pushTextNotTyped(const std::string& text) {}
};
