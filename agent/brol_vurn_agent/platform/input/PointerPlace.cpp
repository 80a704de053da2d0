/*
 * Matches a display by its exact bounds and turns desktop positions into whole pixels on it.
 */
#include "platform/input/PointerPlace.hpp"

#include <algorithm>
#include <cmath>

const CaptureDisplay* displayWithBounds(const ShareableContent& content, const DisplayBounds& within) {
  const CaptureDisplay* on = nullptr;
  for (const auto& d : content.displays)
    if (boundsOf(&d) == within) on = &d;
  return on;
}

DisplayPixel pixelOnDisplay(const DisplayBounds& within, double x, double y, double scaleX, double scaleY) {
  auto along = [](double at, double origin, double size, double scale) {
    // At scale 1 a width of 1920 ends at pixel 1919; max() keeps the upper bound from falling
    // below clamp's lower one.
    return std::floor(std::clamp((at - origin) * scale, 0.0, std::max(0.0, size * scale - 1.0)));
  };
  return {along(x, within.x, within.width, scaleX), along(y, within.y, within.height, scaleY)};
}
