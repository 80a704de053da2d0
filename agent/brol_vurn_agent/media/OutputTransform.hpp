#pragma once
// An output's picture as the output shows it. A wlroots compositor's screen copy hands an
// output's frame as the output's buffer has it: in the pixels of its mode, before the
// output's transform (wl_output's transform: a turn of 90, 180 or 270 degrees, each also
// flipped), and with its rows upside down when the frame says y_invert. What the desktop
// shows on the output, and what viewers see, is that buffer turned by the transform, as
// the compositor turns what it draws for the output.
#include <cstdint>

#include "media/MediaTypes.hpp"

namespace output_transform {

// The size of the picture an output of transform `transform` (a wl_output_transform,
// 0-7) shows from a buffer of `width` x `height`: across and down swapped by a quarter
// turn.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
Size shownSize(int transform, int width, int height);

// A screen-copy buffer of `width` x `height` pixels at `stride` bytes a row, 32-bit BGRx
// (RGBx where `redFirst`) with its rows upside down where `yInvert`, copied into `to` as
// the output shows it: BGRx, shownSize() of it, rows of `toStride` bytes.
void copyShown(const uint8_t* from, int width, int height, int stride, bool redFirst, bool yInvert, int transform,
               uint8_t* to, int toStride);
// The same of the rectangle `part` of the shown picture only, into `to` at its top left.
void copyShown(const uint8_t* from, int width, int height, int stride, bool redFirst, bool yInvert, int transform,
               PixelRect part, uint8_t* to, int toStride);

// A rectangle of such a buffer (the compositor's damage) where it lands in the picture
// copyShown() makes of it.
PixelRect shownRect(PixelRect rect, int width, int height, bool yInvert, int transform);

// A point (x, y) of the picture an output shows, of `width` x `height` in any unit, as a
// point of the output's buffer in the same unit (of shownSize() turned back): where an
// absolute position on the output goes for a compositor that takes it in the output's
// own orientation (a virtual pointer of the output, in wlroots).
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
Point bufferPoint(int transform, int x, int y, int width, int height);

}  // namespace output_transform
