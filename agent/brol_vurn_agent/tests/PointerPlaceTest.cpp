// Where a viewer's pointer goes on the display its position was mapped into: the display
// found by its bounds, and the whole pixel of it (or of its stream) the position is on.
#include "platform/input/PointerPlace.hpp"

#include <gtest/gtest.h>

namespace {
ShareableContent twoDisplays() {
  ShareableContent content;
  content.displays = {{.id = 1, .name = "left", .x = 0, .y = 0, .width = 1440, .height = 900},
                      {.id = 2, .name = "right", .x = 1440, .y = -100, .width = 1920, .height = 1080}};
  content.mainDisplayID = 1;
  return content;
}

TEST(PointerPlace, TheDisplayIsTheOneWithTheBounds) {
  const ShareableContent content = twoDisplays();
  const CaptureDisplay* on = displayWithBounds(content, {1440, -100, 1920, 1080});
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->name, "right");
  ASSERT_NE(displayWithBounds(content, {0, 0, 1440, 900}), nullptr);
  EXPECT_EQ(displayWithBounds(content, {0, 0, 1440, 900})->name, "left");
  // A display that moved or changed size since the position was mapped: none.
  EXPECT_EQ(displayWithBounds(content, {1440, 0, 1920, 1080}), nullptr);
  EXPECT_EQ(displayWithBounds(content, {0, 0, 1280, 900}), nullptr);
  // A display without a size has no bounds, not even empty ones.
  ShareableContent empty;
  empty.displays = {{.id = 3, .name = "gone"}};
  EXPECT_EQ(displayWithBounds(empty, {}), nullptr);
  EXPECT_EQ(displayWithBounds(ShareableContent{}, {0, 0, 1440, 900}), nullptr);
}

TEST(PointerPlace, ThePositionLandsOnAWholePixelOfTheDisplay) {
  struct Case {
    const char* name;
    DisplayBounds within;
    double x, y;
    double scaleX, scaleY;
    DisplayPixel pixel;
  };
  const Case cases[] = {
      {"top left corner", {0, 0, 1440, 900}, 0, 0, 1, 1, {0, 0}},
      {"inside, rounded down", {0, 0, 1440, 900}, 100.9, 200.5, 1, 1, {100, 200}},
      {"the far edge is the last pixel", {0, 0, 1440, 900}, 1440, 900, 1, 1, {1439, 899}},
      {"beyond the far edge", {0, 0, 1440, 900}, 5000, 5000, 1, 1, {1439, 899}},
      {"before the near edge", {0, 0, 1440, 900}, -30, -0.5, 1, 1, {0, 0}},
      {"counted from the display's corner", {1440, -100, 1920, 1080}, 1500.5, -99.25, 1, 1, {60, 0}},
      {"its far edge", {1440, -100, 1920, 1080}, 3360, 980, 1, 1, {1919, 1079}},
      {"in a stream of twice the pixels", {1440, 0, 1280, 720}, 1540, 100.75, 2, 2, {200, 201}},
      {"the stream's last pixel", {1440, 0, 1280, 720}, 2720, 720, 2, 2, {2559, 1439}},
      {"a stream smaller across than down", {0, 0, 1000, 1000}, 999.9, 500, 0.5, 1.5, {499, 750}},
      {"a display of one pixel", {10, 10, 1, 1}, 11, 11, 1, 1, {0, 0}},
      {"a stream of less than a pixel", {0, 0, 1, 1}, 1, 1, 0.5, 0.5, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pixelOnDisplay(c.within, c.x, c.y, c.scaleX, c.scaleY), c.pixel) << c.name;
}
}  // namespace
