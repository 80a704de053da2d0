#pragma once
// A picture as a capture holds it, for handing out or copying parts of it as BGRx: `stride`
// bytes a line, 32-bit pixels in BGRx order (or, `redFirst`, RGBx), its lines top first
// (or, `yInverted`, bottom first, as some compositors copy them), and, for an output that
// is turned (`transform`, a wl_output_transform), the buffer of the output's own
// orientation that the picture shows turned (OutputTransform.hpp). `width` x `height` is
// the picture's size, as shown.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/MediaTypes.hpp"
#include "media/OutputTransform.hpp"

struct PictureView {
  const uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  bool redFirst = false;
  bool yInverted = false;
  int transform = 0;

  // Whether its lines are BGRx top first already, to be handed out as they are.
  bool plain() const { return !redFirst && !yInverted && turn() == 0; }
  int turn() const { return transform & 7; }
  // The `y`th line from the top (of a picture not turned).
  const uint8_t* line(int y) const {
    return data + static_cast<size_t>(yInverted ? height - 1 - y : y) * static_cast<size_t>(stride);
  }
  // Copies the rectangle `r` (inside the picture) into `to` (its top left corner),
  // `toStride` bytes a line, as BGRx top first.
  void copy(PixelRect r, uint8_t* to, int toStride) const {
    if (turn() != 0) {
      const auto buffer = output_transform::shownSize(turn(), width, height);  // a turn back is the same swap
      return output_transform::copyShown(data, buffer.width, buffer.height, stride, redFirst, yInverted, turn(), r, to,
                                         toStride);
    }
    for (int y = 0; y < r.height; ++y) {
      const uint8_t* from = line(r.y + y) + static_cast<size_t>(r.x) * 4;
      uint8_t* out = to + static_cast<size_t>(y) * static_cast<size_t>(toStride);
      if (!redFirst) {
        std::memcpy(out, from, static_cast<size_t>(r.width) * 4);
        continue;
      }
      for (int x = 0; x < r.width; ++x) {
        out[4 * x] = from[4 * x + 2];
        out[4 * x + 1] = from[4 * x + 1];
        out[4 * x + 2] = from[4 * x];
        out[4 * x + 3] = 0xFF;
      }
    }
  }
};
