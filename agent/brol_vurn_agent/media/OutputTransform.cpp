#include "media/OutputTransform.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace output_transform {
namespace {
bool quarterTurn(int transform) { return (transform & 1) != 0; }

// The buffer pixel (of a `width` x `height` buffer, rows the right way up) that the
// pixel (x, y) of the shown picture shows: the point at its middle, in half pixels.
Point bufferPixel(int transform, int x, int y, int width, int height) {
  const Size shown = shownSize(transform, width, height);
  const Point p = bufferPoint(transform, 2 * x + 1, 2 * y + 1, 2 * shown.width, 2 * shown.height);
  return {p.x / 2, p.y / 2};
}

// The pixel of the shown picture that the buffer pixel (x, y) lands on: the buffer is the
// picture that the opposite turn shows of the picture.
Point shownPixel(int transform, int x, int y, int width, int height) {
  const int t = transform & 7;
  const Size shown = shownSize(t, width, height);
  return bufferPixel(t == 1 || t == 3 ? 4 - t : t, x, y, shown.width, shown.height);
}
}  // namespace

Size shownSize(int transform, int width, int height) {
  return quarterTurn(transform) ? Size{height, width} : Size{width, height};
}

Point bufferPoint(int transform, int x, int y, int width, int height) {
  // The flipped transforms mirror the picture across before they turn it.
  switch (transform & 7) {
    case 1: return {y, width - x};
    case 2: return {width - x, height - y};
    case 3: return {height - y, x};
    case 4: return {width - x, y};
    case 5: return {y, x};
    case 6: return {x, height - y};
    case 7: return {height - y, width - x};
    default: return {x, y};
  }
}

void copyShown(const uint8_t* from, int width, int height, int stride, bool redFirst, bool yInvert, int transform,
               uint8_t* to, int toStride) {
  const Size shown = shownSize(transform, width, height);
  copyShown(from, width, height, stride, redFirst, yInvert, transform, PixelRect{0, 0, shown.width, shown.height}, to,
            toStride);
}

void copyShown(const uint8_t* from, int width, int height, int stride, bool redFirst, bool yInvert, int transform,
               PixelRect part, uint8_t* to, int toStride) {
  if (part.width <= 0 || part.height <= 0) return;
  // Where the buffer pixel that a shown pixel shows lies, in bytes: the buffer is walked
  // in straight lines, one step for each pixel across a shown row.
  auto offset = [&](int x, int y) {
    const Point p = bufferPixel(transform, x, y, width, height);
    const ptrdiff_t row = yInvert ? height - 1 - p.y : p.y;
    return row * stride + ptrdiff_t{p.x} * 4;
  };
  const ptrdiff_t step = shownSize(transform, width, height).width > 1 ? offset(1, 0) - offset(0, 0) : 4;
  auto out = [&](int x, int y) {
    return to + static_cast<size_t>(y - part.y) * static_cast<size_t>(toStride) + static_cast<size_t>(x - part.x) * 4;
  };
  const int right = part.x + part.width, bottom = part.y + part.height;
  if (step == 4 && !redFirst) {
    for (int y = part.y; y < bottom; ++y)
      std::memcpy(out(part.x, y), from + offset(part.x, y), static_cast<size_t>(part.width) * 4);
    return;
  }
  // In square tiles, so that a quarter turn reads the buffer a few cache lines at a time
  // rather than one line per pixel.
  constexpr int kTile = 32;
  for (int ty = part.y; ty < bottom; ty += kTile)
    for (int tx = part.x; tx < right; tx += kTile) {
      const int xEnd = std::min(tx + kTile, right), yEnd = std::min(ty + kTile, bottom);
      for (int y = ty; y < yEnd; ++y) {
        const uint8_t* in = from + offset(tx, y);
        uint8_t* o = out(tx, y);
        for (int x = tx; x < xEnd; ++x, in += step, o += 4) {
          if (redFirst) {
            o[0] = in[2];
            o[1] = in[1];
            o[2] = in[0];
            o[3] = 0xFF;
          } else {
            std::memcpy(o, in, 4);
          }
        }
      }
    }
}

PixelRect shownRect(PixelRect rect, int width, int height, bool yInvert, int transform) {
  if (rect.width <= 0 || rect.height <= 0) return {};
  if (yInvert) rect.y = height - rect.y - rect.height;
  const Point a = shownPixel(transform, rect.x, rect.y, width, height);
  const Point b = shownPixel(transform, rect.x + rect.width - 1, rect.y + rect.height - 1, width, height);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x) + 1, std::abs(a.y - b.y) + 1};
}

}  // namespace output_transform
