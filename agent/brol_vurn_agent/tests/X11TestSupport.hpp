#pragma once
// Helpers of the X11 tests: a window drawn on a private Xvfb screen, and H.264 decoding.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// An override-redirect window filled with one colour (0xRRGGBB).
class TestWindow {
 public:
  TestWindow(Display* display, int x, int y, int width, int height, unsigned long rgb, long eventMask = 0);
  ~TestWindow();
  Window window() const { return window_; }

 private:
  Display* display_;
  Window window_;
};

// One decoded picture, planar Y/U/V (I420).
struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  // When libavcodec handed the picture out, before it was copied into the planes above.
  std::chrono::steady_clock::time_point decodedAt;
  int luma(int x, int yy) const { return y[static_cast<size_t>(yy) * width + x]; }
  int cb(int x, int yy) const { return u[static_cast<size_t>(yy / 2) * ((width + 1) / 2) + x / 2]; }
  int cr(int x, int yy) const { return v[static_cast<size_t>(yy / 2) * ((width + 1) / 2) + x / 2]; }
};

class H264TestDecoder {
 public:
  // One thread; or slice threads as the viewer decodes (0: as many as libavcodec chooses).
  explicit H264TestDecoder(int sliceThreads = 1);
  ~H264TestDecoder();
  // Decodes one Annex-B access unit; the picture it produced, if any.
  std::optional<DecodedPicture> decode(std::span<const uint8_t> annexB);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive
};
// Bounding box of the pixels whose luma lies in [lo, hi].
Box lumaBox(const DecodedPicture& picture, int lo, int hi);
