/*
 * Drives an InputInjector with remote input events and checks what it passes to its backend.
 * FakeBackend stands in for the platform: it appends each call to `posted`, or to `texts` for
 * typed text, and supplies the displays and a clock that moves only when a test moves it. Most
 * checks look at the last record. The injector remembers the target display, pointer position,
 * held buttons and click sequence between events, so the order of apply() calls within a test
 * matters.
 */
#include "media/InputInjector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
using namespace RemoteInput;

// One backend call in a flat form, compared as a whole. The meaning of `a` and `b` depends on
// `what`: button and click count for "down" and "up", the two wheel values for "scroll", key code
// and modifiers for "keyDown" and "keyUp". Fields a call does not use stay zero.
struct Posted {
  std::string what;
  double x = 0, y = 0;
  int a = 0, b = 0;
  bool operator==(const Posted&) const = default;
};

class FakeBackend : public InputBackend {
 public:
  // Two displays side by side: the second starts at x = 1440, where the first ends, so a mapping
  // that forgets the origin gives a wrong x.
  std::map<uint32_t, DisplayBounds> displays{{7, {0, 0, 1440, 900}}, {9, {1440, 0, 1920, 1080}}};
  uint32_t mainID = 7;
  double clock = 100.0;
  std::vector<Posted> posted;
  std::vector<std::u32string> texts;

  std::optional<DisplayBounds> displayBounds(uint32_t id) override {
    auto it = displays.find(id);
    if (it == displays.end()) return std::nullopt;
    return it->second;
  }
  DisplayBounds mainDisplayBounds() override { return displays.at(mainID); }
  void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds&) override {
    // Indexed by the value of PointerEventKind, so the names must keep the order of that enum.
    static const char* names[] = {"moved", "leftDragged", "rightDragged", "otherDragged"};
    posted.push_back({names[static_cast<int>(kind)], x, y});
  }
  void postMouseButton(int button, bool down, double x, double y, int clicks) override {
    posted.push_back({down ? "down" : "up", x, y, button, clicks});
  }
  void postScroll(int32_t w1, int32_t w2) override { posted.push_back({"scroll", 0, 0, w1, w2}); }
  void postKey(uint16_t code, bool down, uint8_t mods) override {
    posted.push_back({down ? "keyDown" : "keyUp", 0, 0, code, mods});
  }
  std::u32string postText(std::u32string_view chunk) override {
    texts.emplace_back(chunk);
    return {};
  }
  void releaseAll() override { posted.push_back({"releaseAll"}); }
  double uptimeSeconds() override { return clock; }
};

struct InputInjectorTest : ::testing::Test {
  FakeBackend backend;
  // Holds on to the backend given here, which is therefore declared first and destroyed last.
  InputInjector injector{backend};
};

TEST_F(InputInjectorTest, MovesMapIntoTheTargetDisplayAndClamp) {
  struct Case {
    uint32_t target;
    double x, y;
    double wantX, wantY;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fractions are scaled by the display size and shifted by its origin: on display 9, x = 1440 +
  // 0.5 * 1920 = 2400 and y = 0.5 * 1080 = 540. Values outside 0..1 are clamped first, so 1.7
  // gives the full height of 900, and NaN counts as 0, which leaves x at the origin, 1440.
  const Case cases[] = {
      {9, 0.5, 0.5, 2400, 540},
      {0, -0.2, 1.7, 0, 900},   // main display
      {42, 0.5, 0.5, 720, 450}, // detached display: main display
      {9, nan, 1e300, 1440, 1080},
  };
  for (const auto& c : cases) {
    injector.setTargetDisplay(c.target);
    injector.apply(MouseMove{c.x, c.y});
    EXPECT_EQ(backend.posted.back(), (Posted{"moved", c.wantX, c.wantY})) << c.target;
  }
}

TEST_F(InputInjectorTest, ClickCountsFollowTimeDistanceAndButton) {
  injector.apply(MouseMove{0.5, 0.5});
  auto press = [&](int button) {
    injector.apply(MouseDown{button});
    injector.apply(MouseUp{button});
  };
  press(0);
  backend.clock += 0.3;
  press(0);
  backend.clock += 0.5;  // inclusive limit
  press(0);
  std::vector<int> counts;
  for (const auto& p : backend.posted)
    if (p.what == "down" || p.what == "up") counts.push_back(p.b);
  // Each press records a down and an up with the same count. The gaps of 0.3 s and 0.5 s both
  // continue the sequence, giving 1, 2, 3; the 0.6 s that follow start again at 1.
  EXPECT_EQ(counts, (std::vector<int>{1, 1, 2, 2, 3, 3}));
  backend.clock += 0.6;
  press(0);
  EXPECT_EQ(backend.posted.back().b, 1);
  backend.clock += 0.1;
  press(1);  // another button starts its own sequence
  EXPECT_EQ(backend.posted.back(), (Posted{"up", 720, 450, 1, 1}));
  backend.clock += 0.1;
  // A fraction of 7/1440 on a display 1440 points wide moves the pointer exactly 7 points. The
  // time gap is only 0.1 s, so distance alone must break the sequence.
  injector.apply(MouseMove{0.5 + 7.0 / 1440, 0.5});
  press(1);
  EXPECT_EQ(backend.posted.back().b, 1);  // 7 points away
}

TEST_F(InputInjectorTest, HeldButtonsMakeDrags) {
  // Button 3 is the odd one out: holding it leaves moves as plain "moved", although its press is
  // posted as button 0.
  const std::pair<int, const char*> cases[] = {{0, "leftDragged"}, {1, "rightDragged"}, {2, "otherDragged"}, {3, "moved"}};
  for (auto [button, kind] : cases) {
    injector.apply(MouseDown{button});
    injector.apply(MouseMove{0.25, 0.25});
    EXPECT_EQ(backend.posted.back().what, kind) << button;
    injector.apply(MouseUp{button});
    injector.apply(MouseMove{0.25, 0.25});
    EXPECT_EQ(backend.posted.back().what, "moved");
  }
  injector.apply(MouseDown{3});
  EXPECT_EQ(backend.posted.back().a, 0);  // any other button is a left button
}

// Everything let go, and the releases that come late (the viewer's own, after its keys
// and buttons were let go for it) do nothing: a button not held is not let go again.
TEST_F(InputInjectorTest, ReleaseAllLetsGoAndLateReleasesDoNothing) {
  injector.apply(MouseMove{0.5, 0.5});
  injector.apply(MouseDown{0});
  injector.apply(KeyDown{0, 1});
  injector.releaseAll();
  EXPECT_EQ(backend.posted.back().what, "releaseAll");
  const size_t before = backend.posted.size();
  injector.apply(MouseUp{0});
  // Button 1 was never pressed, so this covers an unmatched release as well as the late one above.
  injector.apply(MouseUp{1});
  EXPECT_EQ(backend.posted.size(), before);
  injector.apply(MouseMove{0.25, 0.25});
  EXPECT_EQ(backend.posted.back().what, "moved") << "a button let go still drags";
}

TEST_F(InputInjectorTest, ScrollRoundsAndRefusesWildValues) {
  injector.apply(Scroll{2.5, -0.4});
  // The backend gets the two values in swapped order: the second, -0.4, rounds to 0 and comes
  // first, then 2.5, rounded away from zero to 3.
  EXPECT_EQ(backend.posted.back(), (Posted{"scroll", 0, 0, 0, 3}));
  injector.apply(Scroll{1e20, -1e20});
  // Finite values beyond the int32_t range are pinned to its ends; below, one infinite or NaN
  // value drops the whole event, even if the other is usable.
  EXPECT_EQ(backend.posted.back(), (Posted{"scroll", 0, 0, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()}));
  const size_t before = backend.posted.size();
  injector.apply(Scroll{std::numeric_limits<double>::infinity(), 1});
  injector.apply(Scroll{1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(backend.posted.size(), before);
}

TEST_F(InputInjectorTest, KeysCarryTheLowFiveModifierBits) {
  injector.apply(KeyDown{0, 9});
  EXPECT_EQ(backend.posted.back(), (Posted{"keyDown", 0, 0, 0, 9}));
  // 32 is bit 5, just above the five that are kept, so nothing remains; 0xFF below is cut to 31.
  injector.apply(KeyUp{0, 32});
  EXPECT_EQ(backend.posted.back(), (Posted{"keyUp", 0, 0, 0, 0}));
  injector.apply(KeyDown{0xFFFF, 0xFF});
  EXPECT_EQ(backend.posted.back(), (Posted{"keyDown", 0, 0, 0xFFFF, 31}));
}

TEST_F(InputInjectorTest, TextIsChunkedAndCapped) {
  injector.apply(Text{std::string(45, 'a')});
  // 45 characters go out as 20, 20 and 5.
  ASSERT_EQ(backend.texts.size(), 3u);
  EXPECT_EQ(backend.texts[2].size(), 5u);
  backend.texts.clear();
  std::string emoji;
  // Each emoji is four bytes in UTF-8 and two units in UTF-16, yet twenty of them fit one chunk:
  // the limit counts code points, and no character is split.
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
  injector.apply(Text{emoji});
  ASSERT_EQ(backend.texts.size(), 1u);
  EXPECT_EQ(backend.texts[0], std::u32string(20, U'\U0001F600'));
  backend.texts.clear();
  injector.apply(Text{""});
  EXPECT_TRUE(backend.texts.empty());
  injector.apply(Text{std::string(3 * 1024 * 1024, 'x')});  // megabytes: only the first part is typed
  size_t typed = 0;
  for (const auto& t : backend.texts) typed += t.size();
  EXPECT_EQ(typed, InputInjector::kMaxTextScalars);
}
}  // namespace
