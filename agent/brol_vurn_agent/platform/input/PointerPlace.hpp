#pragma once
// Where a viewer's pointer goes on the display its position was mapped into, the same for
// every input backend: that display is the one whose bounds the position came with, and
// the position lands on a whole pixel of it, the display's far edge (a position of 1.0
// across it) on its last pixel.
#include "media/InputInjector.hpp"
#include "media/MediaTypes.hpp"

// The display of `content` whose bounds are `within` (the last one, should two have
// them); none when none has them (the display left or moved since).
const CaptureDisplay* displayWithBounds(const ShareableContent& content, const DisplayBounds& within);

// The pixel of the display at `within` that the desktop position (x, y) is on, counted
// from the display's top left corner in pixels of `scaleX` x `scaleY` to a desktop pixel
// (those of a stream of the display at another size): whole, and on the display (a
// position beyond an edge on that edge).
struct DisplayPixel {
  double x = 0;
  double y = 0;
  bool operator==(const DisplayPixel&) const = default;
};
DisplayPixel pixelOnDisplay(const DisplayBounds& within, double x, double y, double scaleX = 1, double scaleY = 1);
