// The keys a desktop holds for a viewer: what each key event presses and lets go, and
// that after each one the desktop holds what the viewer's user holds and no more.
#include "platform/input/HeldKeys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {
// Keys named by the macOS key code they stand for ("k56" for left Shift), as a backend
// that has every key.
std::optional<std::string> named(uint16_t code) {
  if (code == 0x3F) return std::nullopt;  // fn
  return "k" + std::to_string(code);
}

constexpr uint16_t kA = 0x00, kB = 0x0B, kC = 0x08, kD = 0x02, kH = 0x04, kW = 0x0D, k1 = 0x12, kRight = 0x7C,
                   kShift = 0x38, kRightShift = 0x3C, kControl = 0x3B, kCommand = 0x37, kFn = 0x3F;

struct Event {
  uint16_t code;
  bool down;
  uint8_t flags;
};

// A desktop that applies the steps: what it holds, and whether a step pressed what was
// held or let go of what was not.
struct Desktop {
  std::set<std::string> down;
  std::vector<std::string> faults;
  void apply(const HeldKeys<std::string>::Step& s) {
    if (s.down ? !down.insert(s.key).second : down.erase(s.key) == 0)
      faults.push_back(s.key + (s.down ? " pressed while held" : " let go while not held"));
  }
};

std::vector<std::string> text(const std::vector<HeldKeys<std::string>::Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.key + (s.down ? "+" : "-"));
  return out;
}

TEST(HeldKeys, BringTheDesktopToEachKeyEvent) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"plain", {{kA, true, 0}, {kA, false, 0}}, {"k0+", "k0-"}},
      {"flags hold the left keys from the press to the release",
       {{kA, true, 1 | 2}, {kA, false, 1 | 2}},
       {"k56+", "k59+", "k0+", "k0-", "k59-", "k56-"}},
      {"a release without flags", {{kA, true, 1}, {kA, false, 0}}, {"k56+", "k0+", "k0-", "k56-"}},
      {"a modifier key of its own counts for its flag",
       {{kRightShift, true, 1}, {kA, true, 1}, {kA, false, 1}, {kRightShift, false, 0}},
       {"k60+", "k0+", "k0-", "k60-"}},
      {"a modifier key of its own is let go while a key without its flag is down, and comes back",
       {{kShift, true, 1}, {kA, true, 0}, {kA, false, 0}, {kShift, false, 0}},
       {"k56+", "k56-", "k0+", "k0-", "k56+", "k56-"}},
      {"a key pressed again is let go first", {{kA, true, 0}, {kA, true, 0}, {kA, false, 0}}, {"k0+", "k0-", "k0+", "k0-"}},
      {"repeats with flags keep them down", {{kRight, true, 1}, {kRight, true, 1}, {kRight, true, 1}, {kRight, false, 1}},
       {"k56+", "k124+", "k124-", "k124+", "k124-", "k124+", "k124-", "k56-"}},
      {"a repeat whose flags changed changes them first",
       {{kRight, true, 1}, {kRight, true, 0}, {kRight, false, 0}},
       {"k56+", "k124+", "k56-", "k124-", "k124+", "k124-"}},
      {"a key not held is not let go", {{kB, false, 0}, {kB, false, 1}}, {}},
      {"a modifier key not held is not let go", {{kShift, false, 0}, {kRightShift, false, 1}}, {}},
      {"fn alone and with a key", {{kFn, true, 16}, {kA, true, 16}, {kA, false, 0}, {kFn, false, 0}}, {"k0+", "k0-"}},
      {"Control pressed then C with the flag",
       {{kControl, true, 2}, {kC, true, 2}, {kC, false, 2}, {kControl, false, 0}},
       {"k59+", "k8+", "k8-", "k59-"}},
      {"the flag's key pressed of its own while the flag holds it is pressed once",
       {{kA, true, 1}, {kShift, true, 1}, {kA, false, 1}, {kShift, false, 0}},
       {"k56+", "k0+", "k0-", "k56-"}},
  };
  for (const auto& c : cases) {
    HeldKeys<std::string> held;
    std::vector<std::string> steps;
    for (const auto& e : c.events)
      for (const auto& s : text(held.key(e.code, e.down, e.flags, named))) steps.push_back(s);
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_TRUE(held.releaseAll().empty()) << c.name << ": keys left held";
  }
}

// Sequences as people type them, as a viewer that sends no change of modifier keys alone
// sends them (each key with the flags in force at the time), and as one that sends its
// modifier keys too: after every event the desktop holds what the viewer's user holds:
// the keys down, with the modifiers of the latest flags while a key is down, and the
// modifier keys sent of their own.
TEST(HeldKeys, AtEveryMomentTheDesktopHoldsWhatTheViewersHandsHold) {
  struct Case {
    const char* name;
    std::vector<std::pair<Event, std::set<std::string>>> events;  // each with what is held after it
  };
  const Case cases[] = {
      {"Shift+H, the letter let go before Shift", {{{kH, true, 1}, {"k56", "k4"}}, {{kH, false, 1}, {}}}},
      {"Shift+H, Shift let go before the letter", {{{kH, true, 1}, {"k56", "k4"}}, {{kH, false, 0}, {}}}},
      {"Ctrl+C", {{{kC, true, 2}, {"k59", "k8"}}, {{kC, false, 2}, {}}}},
      {"Shift+1", {{{k1, true, 1}, {"k56", "k18"}}, {{k1, false, 1}, {}}}},
      {"Shift+Right held, repeating",
       {{{kRight, true, 1}, {"k56", "k124"}},
        {{kRight, true, 1}, {"k56", "k124"}},
        {{kRight, true, 1}, {"k56", "k124"}},
        {{kRight, false, 1}, {}}}},
      {"Shift let go while Right repeats: the next repeat goes plain",
       {{{kRight, true, 1}, {"k56", "k124"}}, {{kRight, true, 0}, {"k124"}}, {{kRight, false, 0}, {}}}},
      {"Ctrl+Shift+Command+A",
       {{{kA, true, 1 | 2 | 8}, {"k56", "k59", "k55", "k0"}}, {{kA, false, 1 | 2 | 8}, {}}}},
      {"W held, then D: both down, D's flags for both",
       {{{kW, true, 0}, {"k13"}},
        {{kW, true, 0}, {"k13"}},
        {{kD, true, 1}, {"k13", "k2", "k56"}},
        {{kD, true, 1}, {"k13", "k2", "k56"}},
        {{kD, false, 0}, {"k13"}},
        {{kW, false, 0}, {}}}},
      {"modifier keys of their own",
       {{{kShift, true, 1}, {"k56"}},
        {{kH, true, 1}, {"k56", "k4"}},
        {{kH, false, 1}, {"k56"}},
        {{kCommand, true, 9}, {"k56", "k55"}},
        {{kC, true, 9}, {"k56", "k55", "k8"}},
        {{kC, false, 9}, {"k56", "k55"}},
        {{kShift, false, 8}, {"k55"}},
        {{kCommand, false, 0}, {}}}},
  };
  for (const auto& c : cases) {
    HeldKeys<std::string> held;
    Desktop desktop;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const auto& [e, after] = c.events[i];
      for (const auto& s : held.key(e.code, e.down, e.flags, named)) desktop.apply(s);
      EXPECT_EQ(desktop.down, after) << c.name << ", after event " << i;
    }
    EXPECT_TRUE(desktop.faults.empty()) << c.name << ": " << ::testing::PrintToString(desktop.faults);
  }
}

TEST(HeldKeys, TextIsTypedWithNoModifierAndTheEndLetsEverythingGo) {
  HeldKeys<std::string> held;
  // A key held with flags holds them: text lets them go for its while and brings them back.
  held.key(kA, true, 1 | 8, named);
  auto hold = held.holdOnly(0, named);
  EXPECT_EQ(text(hold.before), (std::vector<std::string>{"k56-", "k55-"}));
  EXPECT_EQ(text(hold.after), (std::vector<std::string>{"k55+", "k56+"}));
  // Once it is let go, nothing is held and text needs nothing let go.
  EXPECT_EQ(text(held.key(kA, false, 1 | 8, named)), (std::vector<std::string>{"k0-", "k56-", "k55-"}));
  hold = held.holdOnly(0, named);
  EXPECT_TRUE(hold.before.empty() && hold.after.empty());
  // The viewer's own modifier keys go for the text and come back after it.
  held.key(kShift, true, 1, named);
  held.key(kCommand, true, 9, named);
  hold = held.holdOnly(0, named);
  EXPECT_EQ(text(hold.before), (std::vector<std::string>{"k56-", "k55-"}));
  EXPECT_EQ(text(hold.after), (std::vector<std::string>{"k55+", "k56+"}));
  // The end lets go of the keys, then of the modifiers.
  held.key(kB, true, 9, named);
  EXPECT_EQ(text(held.releaseAll()), (std::vector<std::string>{"k11-", "k56-", "k55-"}));
  // Late releases of what was let go do nothing.
  std::vector<std::string> late;
  for (const Event& e : {Event{kB, false, 1 | 8}, Event{kShift, false, 0}, Event{kCommand, false, 0}})
    for (const auto& s : text(held.key(e.code, e.down, e.flags, named))) late.push_back(s);
  EXPECT_TRUE(late.empty());
  held.key(kShift, true, 1, named);
  held.forget();
  EXPECT_TRUE(held.releaseAll().empty());
}
}  // namespace
