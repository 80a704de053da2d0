// What viewers hold down: a key whose repeats stopped is let go before the desktop would
// repeat it by itself, a key that never repeated waits for the silence rule, and a key or
// button two viewers hold is let go only when the last of them lets go.
#include "held_input.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vurn_agent_ffi::DesktopHolds;
using vurn_agent_ffi::HeldInput;
using Clock = HeldInput::Clock;

TEST(HeldInput, AKeyWhoseRepeatsStopIsLetGoBeforeTheDesktopRepeatsIt) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> presses;          // after the first press
    std::optional<Clock::duration> letGoAfterLast;  // after the last press; none: kept
  };
  const Case cases[] = {
      {"pressed once: no repeats to stop", {}, std::nullopt},
      {"repeats 33 ms apart", {500ms, 533ms, 566ms}, 250ms},
      {"repeats 100 ms apart", {600ms, 700ms, 800ms}, 300ms},
      {"repeats 400 ms apart: too slow to tell, silence decides", {400ms, 800ms}, std::nullopt},
      {"a repeat late on the way does not stretch the wait", {500ms, 530ms, 560ms, 900ms}, 250ms},
      {"repeats bunched on the way: the shortest wait", {500ms, 640ms, 645ms}, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldInput held;
    const auto t0 = Clock::now();
    held.key_down(0x33, t0);
    for (auto at : c.presses) held.key_down(0x33, t0 + at);
    const auto last = t0 + (c.presses.empty() ? 0ms : c.presses.back());
    if (!c.letGoAfterLast) {
      EXPECT_EQ(held.next_repeat_stop(), std::nullopt);
      EXPECT_TRUE(held.take_stopped_repeats(last + 10s).empty());
      EXPECT_FALSE(held.empty());
      continue;
    }
    EXPECT_EQ(held.next_repeat_stop(), last + *c.letGoAfterLast);
    EXPECT_TRUE(held.take_stopped_repeats(last + *c.letGoAfterLast - 1ms).empty());
    EXPECT_EQ(held.take_stopped_repeats(last + *c.letGoAfterLast), std::vector<std::uint16_t>{0x33});
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(held.key_up(0x33, last + *c.letGoAfterLast)) << "let go of twice";
  }
}

// A viewer whose toolkit sends some repeats as a release and a press: the repeats still stop
// the key when they stop. A key typed again by hand and then held is not taken for one whose
// repeats stopped.
TEST(HeldInput, RepeatsSentAsReleaseAndPressAreRepeatsAndAKeyTypedTwiceIsNot) {
  const auto t0 = Clock::now();
  {
    HeldInput held;
    held.key_down(0x33, t0);
    held.key_down(0x33, t0 + 660ms);
    EXPECT_TRUE(held.key_up(0x33, t0 + 700ms));
    held.key_down(0x33, t0 + 701ms);
    EXPECT_TRUE(held.key_up(0x33, t0 + 740ms));
    held.key_down(0x33, t0 + 741ms);
    EXPECT_EQ(held.next_repeat_stop(), t0 + 741ms + vurn_agent_ffi::kRepeatStopMin);
  }
  {
    HeldInput held;
    held.key_down(0x0F, t0);
    EXPECT_TRUE(held.key_up(0x0F, t0 + 80ms));
    held.key_down(0x0F, t0 + 160ms);  // "rr", the second held
    EXPECT_EQ(held.next_repeat_stop(), std::nullopt);
    EXPECT_TRUE(held.take_stopped_repeats(t0 + 900ms).empty());
  }
}

TEST(HeldInput, OnlyTheRepeatingKeyIsLetGoAndEverythingElseAtTheEnd) {
  HeldInput held;
  const auto t0 = Clock::now();
  held.key_down(0x38, t0);  // Shift, held of its own
  held.key_down(0x00, t0 + 10ms);
  held.key_down(0x00, t0 + 40ms);
  held.button_down(vurn_proto::MouseButton::Left);
  EXPECT_EQ(held.take_stopped_repeats(t0 + 10s), std::vector<std::uint16_t>{0x00});
  auto [keys, buttons] = held.take_all();
  EXPECT_EQ(keys, std::vector<std::uint16_t>{0x38});
  EXPECT_EQ(buttons, std::vector<vurn_proto::MouseButton>{vurn_proto::MouseButton::Left});
  EXPECT_TRUE(held.empty());
}

TEST(DesktopHolds, TheDesktopLetsGoWhenTheLastViewerHoldingItDoes) {
  using K = DesktopHolds::Kind;
  DesktopHolds holds;
  holds.press(K::key, 0x38, 1);
  holds.press(K::key, 0x38, 2);
  holds.press(K::button, 0, 1);
  EXPECT_FALSE(holds.release(K::key, 0x38, 2)) << "viewer 1 still holds Shift";
  EXPECT_FALSE(holds.release(K::key, 0x38, 2)) << "viewer 2 let go already";
  EXPECT_FALSE(holds.release(K::button, 0, 2)) << "viewer 2 never held the button";
  EXPECT_TRUE(holds.held(K::key, 0x38));
  EXPECT_FALSE(holds.held(K::key, 0)) << "a key is not a button";
  EXPECT_TRUE(holds.release(K::key, 0x38, 1));
  EXPECT_TRUE(holds.release(K::button, 0, 1));
  EXPECT_FALSE(holds.held(K::key, 0x38));
  EXPECT_FALSE(holds.release(K::key, 0x38, 1));
}

}  // namespace
