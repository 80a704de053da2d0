#pragma once
// The magnifier's capture: a square of one display around the remote pointer, scaled
// into 480 x 480 pixel tiles, each encoded as a JPEG image (quality 60, 4:2:0) and
// handed to the owner. At most 15 tiles a second, and only when something changed in
// the square, after it moved, and once after the start. The capture, scaling and
// encoding run on a thread of their own ("brol-vurn.loupe"), which calls the callback;
// between tiles it sleeps until its grabber tells of a change or the square moves.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/CaptureWakeup.hpp"
#include "media/MediaTypes.hpp"
#include "media/PictureMemory.hpp"

// A rectangle in a display's own space (origin at its top left), in points; points are
// pixels here.
struct LoupeRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const LoupeRect&) const = default;
};

// The magnifier capture as the session controller drives it.
class LoupeSource {
 public:
  using JPEGCallback = std::function<void(std::span<const uint8_t>)>;
  virtual ~LoupeSource() = default;
  virtual std::expected<void, std::string> start(const CaptureDisplay& display, const LoupeRect& sourceRect) = 0;
  // Returns at once; the next tile shows the new rectangle. Nothing before start or
  // after stop.
  virtual void updateSourceRect(const LoupeRect& rect) = 0;
  virtual void stop() = 0;
};

// JPEG tiles from BGRX pictures of any size: libswscale scales into YCbCr 4:2:0,
// libturbojpeg encodes those planes.
class TileEncoder {
 public:
  TileEncoder(int outputPixels, int quality);
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;
  // The JPEG image of `frame` scaled to the tile size; empty when that fails. Valid until
  // the next call.
  std::span<const uint8_t> encode(const ScreenGrabber::Frame& frame);

 private:
  int outputPixels_;
  int quality_;
  struct SwsContext* scaler_ = nullptr;
  void* compressor_ = nullptr;
  PictureMemory::Pointer scaled_;
  uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  int strides_[3] = {0, 0, 0};
  unsigned char* jpeg_ = nullptr;
  unsigned long jpegCapacity_ = 0;
  unsigned long jpegSize_ = 0;
};

class LoupeCapture final : public LoupeSource {
 public:
  static constexpr int kOutputPixels = 480;
  static constexpr int kFps = 15;
  static constexpr int kJpegQuality = 60;

  LoupeCapture(JPEGCallback onJPEG, ScreenGrabberFactory grabberFactory);
  ~LoupeCapture() override;

  std::expected<void, std::string> start(const CaptureDisplay& display, const LoupeRect& sourceRect) override;
  void updateSourceRect(const LoupeRect& rect) override;
  void stop() override;

  // The pixels of the display that a source rectangle covers: rounded to whole pixels,
  // at least one pixel, and inside the display; in the pixels of the display's picture.
  struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
  };
  static PixelRect pixelRect(const CaptureDisplay& display, const LoupeRect& rect);

 private:
  void run(std::unique_ptr<ScreenGrabber> grabber);

  JPEGCallback onJPEG_;
  ScreenGrabberFactory grabberFactory_;
  CaptureDisplay display_;
  std::mutex mutex_;
  CaptureWakeup wakeup_;  // nudged by a move of the square and by stop()
  bool running_ = false;
  bool stopping_ = false;
  std::optional<PixelRect> pendingRect_;
  std::thread thread_;
};
