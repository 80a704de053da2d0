// What viewers hold down: the key pressed last is let go once its repeats stopped, before
// the desktop would repeat it by itself, a key that never repeated (or is not the last)
// waits for the silence rule, and a key or button two viewers hold is let go only when the
// last of them lets go.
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
      {"repeats 33 ms apart", {500ms, 533ms, 566ms}, 400ms},
      {"repeats 200 ms apart: three of them", {600ms, 800ms, 1000ms}, 600ms},
      {"repeats 400 ms apart: too slow to tell, silence decides", {400ms, 800ms}, std::nullopt},
      {"a repeat late on the way does not stretch the wait", {500ms, 530ms, 560ms, 900ms}, 400ms},
      {"repeats bunched after a 300 ms stall: still held, the wait as before",
       {500ms, 533ms, 566ms, 600ms, 900ms, 900ms, 900ms, 900ms, 900ms, 900ms, 900ms, 900ms, 900ms, 933ms}, 400ms},
      {"repeats 200 ms apart bunched after a stall: the interval stays theirs",
       {500ms, 700ms, 900ms, 1100ms, 1500ms, 1500ms}, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldInput held;
    const auto t0 = Clock::now();
    held.key_down(0x33, t0);
    for (auto at : c.presses) {
      // Never let go between its repeats, however they come.
      EXPECT_TRUE(held.take_stopped_repeats(t0 + at).empty());
      held.key_down(0x33, t0 + at);
    }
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

// A keyboard repeats only the key pressed last: W held and repeating, then D held and
// repeating, then D let go: W stays held (its repeats stopped when D came); a viewer that
// stops with both held has D let go by its repeats, W by the silence rule.
TEST(HeldInput, OnlyTheKeyPressedLastIsLetGoWhenItsRepeatsStop) {
  constexpr std::uint16_t kW = 0x0D, kD = 0x02;
  HeldInput held;
  const auto t0 = Clock::now();
  held.key_down(kW, t0);
  for (auto at = 500ms; at <= 1000ms; at += 33ms) held.key_down(kW, t0 + at);
  held.key_down(kD, t0 + 1100ms);
  EXPECT_EQ(held.next_repeat_stop(), std::nullopt) << "D has not repeated yet";
  for (auto at = 1600ms; at <= 2600ms; at += 33ms) {
    EXPECT_TRUE(held.take_stopped_repeats(t0 + at).empty()) << "W went while D repeated";
    held.key_down(kD, t0 + at);
  }
  {
    HeldInput killed = held;  // the viewer stops here with both held
    const auto stop = killed.next_repeat_stop();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(killed.take_stopped_repeats(*stop), std::vector<std::uint16_t>{kD});
    EXPECT_TRUE(killed.take_stopped_repeats(*stop + 10s).empty());
    EXPECT_EQ(killed.take_all().first, std::vector<std::uint16_t>{kW});
  }
  EXPECT_TRUE(held.key_up(kD, t0 + 2700ms));
  EXPECT_EQ(held.next_repeat_stop(), std::nullopt);
  EXPECT_TRUE(held.take_stopped_repeats(t0 + 5700ms).empty());
  EXPECT_TRUE(held.key_up(kW, t0 + 5700ms)) << "W was let go while held";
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
