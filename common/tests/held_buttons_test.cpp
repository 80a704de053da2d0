#include "brolvane/common/held_buttons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using brolvane::common::HeldButtons;

namespace {
using Held = HeldButtons<char, int>::Held;

// A press of a button through something (a pointer, a session), or a release, which the
// record lets go of or not.
struct Step {
  bool down;
  char button;
  int via = 0;         // of a press
  bool letGo = false;  // of a release
};
Step press(char button, int via) { return {true, button, via}; }
Step release(char button, bool letGo) { return {false, button, 0, letGo}; }
}  // namespace

TEST(HeldButtons, EachButtonIsLetGoOnceHoweverOftenItIsPressedOrReleased) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Held> atTheEnd;
  };
  const Case cases[] = {
      {"pressed by two viewers and released by one: let go once, the second release lets nothing go",
       {press('L', 1), press('L', 2), release('L', true), release('L', false)},
       {}},
      {"a release of a button not held lets nothing go, and holds nothing",
       {release('R', false), press('L', 1)},
       {{'L', 1}}},
      {"pressed twice, let go once at the end, through what its latest press went through",
       {press('R', 1), press('L', 1), press('R', 2)},
       {{'L', 1}, {'R', 2}}},
      {"one button released, the others let go at the end",
       {press('M', 3), press('L', 1), press('R', 2), release('L', true)},
       {{'M', 3}, {'R', 2}}},
  };
  for (const auto& c : cases) {
    HeldButtons<char, int> held;
    for (const auto& s : c.steps) {
      if (s.down) held.press(s.button, s.via);
      else EXPECT_EQ(held.release(s.button), s.letGo) << c.what << ": release of " << s.button;
    }
    for (char b : {'L', 'M', 'R'}) {
      const bool atEnd = std::ranges::any_of(c.atTheEnd, [&](const Held& h) { return h.button == b; });
      EXPECT_EQ(held.held(b), atEnd) << c.what << ": " << b;
    }
    EXPECT_EQ(held.empty(), c.atTheEnd.empty()) << c.what;
    EXPECT_EQ(held.release_all(), c.atTheEnd) << c.what;
    // Nothing is let go twice: not by a second end, nor by a late release.
    EXPECT_TRUE(held.empty()) << c.what;
    EXPECT_TRUE(held.release_all().empty()) << c.what;
    for (char b : {'L', 'M', 'R'}) EXPECT_FALSE(held.release(b)) << c.what << ": late release of " << b;
  }
}
