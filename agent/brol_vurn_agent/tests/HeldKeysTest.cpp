// The keys a desktop holds for a viewer: what each key event presses and lets go, and
// that between key events the desktop holds what the viewer's user holds and no more.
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

constexpr uint16_t kA = 0x00, kB = 0x0B, kC = 0x08, kH = 0x04, k1 = 0x12, kShift = 0x38, kRightShift = 0x3C,
                   kControl = 0x3B, kCommand = 0x37, kFn = 0x3F;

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
      {"flags hold the left keys around the press, and around the release",
       {{kA, true, 1 | 2}, {kA, false, 1 | 2}},
       {"k56+", "k59+", "k0+", "k59-", "k56-", "k56+", "k59+", "k0-", "k59-", "k56-"}},
      {"a release without flags needs none", {{kA, true, 1}, {kA, false, 0}}, {"k56+", "k0+", "k56-", "k0-"}},
      {"a modifier key of its own counts for its flag",
       {{kRightShift, true, 1}, {kA, true, 1}, {kA, false, 1}, {kRightShift, false, 0}},
       {"k60+", "k0+", "k0-", "k60-"}},
      {"a modifier key of its own is let go around a key without its flag, and comes back",
       {{kShift, true, 1}, {kA, true, 0}, {kA, false, 0}, {kShift, false, 0}},
       {"k56+", "k56-", "k0+", "k56+", "k56-", "k0-", "k56+", "k56-"}},
      {"a key pressed again is let go first", {{kA, true, 0}, {kA, true, 0}, {kA, false, 0}}, {"k0+", "k0-", "k0+", "k0-"}},
      {"a repeat with flags",
       {{kA, true, 1}, {kA, true, 1}, {kA, false, 0}},
       {"k56+", "k0+", "k56-", "k56+", "k0-", "k0+", "k56-", "k0-"}},
      {"a key not held is not let go", {{kB, false, 0}, {kB, false, 1}}, {}},
      {"a modifier key not held is not let go", {{kShift, false, 0}, {kRightShift, false, 1}}, {}},
      {"fn alone and with a key", {{kFn, true, 16}, {kA, true, 16}, {kA, false, 0}, {kFn, false, 0}}, {"k0+", "k0-"}},
      {"Control pressed then C with the flag",
       {{kControl, true, 2}, {kC, true, 2}, {kC, false, 2}, {kControl, false, 0}},
       {"k59+", "k8+", "k8-", "k59-"}},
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
// modifier keys too: after every event the desktop holds exactly the viewer's keys that are
// down and the modifier keys it sent of their own.
TEST(HeldKeys, BetweenKeyEventsTheDesktopHoldsWhatTheViewerHolds) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"Shift+H, the letter let go before Shift", {{kH, true, 1}, {kH, false, 1}}},
      {"Shift+H, Shift let go before the letter", {{kH, true, 1}, {kH, false, 0}}},
      {"Ctrl+C", {{kC, true, 2}, {kC, false, 2}}},
      {"Shift+1", {{k1, true, 1}, {k1, false, 1}}},
      {"Shift held over H and 1, with repeats", {{kH, true, 1}, {kH, true, 1}, {kH, false, 1}, {k1, true, 1}, {k1, false, 0}}},
      {"Ctrl+Shift+Command+A", {{kA, true, 1 | 2 | 8}, {kA, false, 1 | 2 | 8}}},
      {"two keys at once with different flags", {{kA, true, 1}, {kB, true, 0}, {kA, false, 0}, {kB, false, 0}}},
      {"modifier keys of their own",
       {{kShift, true, 1}, {kH, true, 1}, {kH, false, 1}, {kCommand, true, 9}, {kC, true, 9}, {kC, false, 9},
        {kShift, false, 8}, {kCommand, false, 0}}},
  };
  for (const auto& c : cases) {
    HeldKeys<std::string> held;
    Desktop desktop;
    std::set<std::string> viewer;  // what the viewer holds after each event
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      for (const auto& s : held.key(e.code, e.down, e.flags, named)) desktop.apply(s);
      const std::string k = *named(e.code);
      if (e.down) viewer.insert(k);
      else viewer.erase(k);
      EXPECT_EQ(desktop.down, viewer) << c.name << ", after event " << i;
    }
    EXPECT_TRUE(desktop.faults.empty()) << c.name << ": " << ::testing::PrintToString(desktop.faults);
  }
}

TEST(HeldKeys, TextIsTypedWithNoModifierAndTheEndLetsEverythingGo) {
  HeldKeys<std::string> held;
  // A key with flags holds none of them afterwards: text needs nothing let go.
  held.key(kA, true, 1 | 8, named);
  auto hold = held.holdOnly(0, named);
  EXPECT_TRUE(hold.before.empty() && hold.after.empty());
  // The viewer's own modifier keys go for the text and come back after it.
  held.key(kShift, true, 1, named);
  held.key(kCommand, true, 9, named);
  hold = held.holdOnly(0, named);
  EXPECT_EQ(text(hold.before), (std::vector<std::string>{"k56-", "k55-"}));
  EXPECT_EQ(text(hold.after), (std::vector<std::string>{"k55+", "k56+"}));
  EXPECT_EQ(text(held.releaseAll()), (std::vector<std::string>{"k56-", "k55-", "k0-"}));
  // Late releases of what was let go do nothing.
  std::vector<std::string> late;
  for (const Event& e : {Event{kA, false, 1 | 8}, Event{kShift, false, 0}, Event{kCommand, false, 0}})
    for (const auto& s : text(held.key(e.code, e.down, e.flags, named))) late.push_back(s);
  EXPECT_TRUE(late.empty());
  held.key(kShift, true, 1, named);
  held.forget();
  EXPECT_TRUE(held.releaseAll().empty());
}
}  // namespace
