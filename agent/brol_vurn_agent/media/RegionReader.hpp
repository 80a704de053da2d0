#pragma once
// What a reader of another capture's pictures keeps of its own (the magnifier's reader of
// a stream's capture): its region of the display, the number of the picture it last took,
// and its copy of that region. The capture's lock is held around each call.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "media/MediaTypes.hpp"
#include "media/PictureMemory.hpp"
#include "media/PictureView.hpp"

// The part of a picture of `width` x `height` that a capture narrowed to `region` (when
// `narrowed`) shows: the whole picture until narrowed, else the region moved inside the
// picture and at least one pixel.
inline PixelRect regionInside(bool narrowed, PixelRect region, int width, int height) {
  PixelRect r = narrowed ? region : PixelRect{0, 0, width, height};
  r.width = std::clamp(r.width, 1, width);
  r.height = std::clamp(r.height, 1, height);
  r.x = std::clamp(r.x, 0, width - r.width);
  r.y = std::clamp(r.y, 0, height - r.height);
  return r;
}

class RegionReader {
 public:

  // A copy of the reader's region of `picture`, the capture's picture number `serial`;
  // valid until the next call.
  std::expected<ScreenGrabber::Frame, std::string> take(const PictureView& picture, uint64_t serial) {
    if (!picture.data || picture.width <= 0 || picture.height <= 0) return std::unexpected(std::string("no picture"));
    const PixelRect r = regionInside(narrowed_, region_, picture.width, picture.height);
    const int row = r.width * 4;
    copy_.resize(PictureMemory::size(row, r.height));
    picture.copy(r, copy_.data(), row);
    seen_ = serial;
    moved_ = false;
    ScreenGrabber::Frame f;
    f.bgrx = copy_.data();
    f.stride = row;
    f.width = r.width;
    f.height = r.height;
    return f;
  }
  // The same of a picture `width` x `height`, BGRx, tightly packed.
  std::expected<ScreenGrabber::Frame, std::string> take(const std::vector<uint8_t>& picture, int width, int height,
                                                        uint64_t serial) {
    if (width <= 0 || height <= 0 || picture.size() < static_cast<size_t>(width) * 4 * static_cast<size_t>(height))
      return std::unexpected(std::string("no picture"));
    return take(PictureView{picture.data(), width * 4, width, height}, serial);
  }

  // Whether the region moved or the capture has a picture after number `serial`.
  bool changedSince(uint64_t serial) const { return moved_ || serial != seen_; }

  std::expected<void, std::string> setRegion(int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) return std::unexpected(std::string("empty region"));
    region_ = PixelRect{x, y, width, height};
    narrowed_ = moved_ = true;
    return {};
  }

 private:
  std::vector<uint8_t> copy_;
  uint64_t seen_ = 0;
  PixelRect region_{};
  bool narrowed_ = false, moved_ = true;
};
