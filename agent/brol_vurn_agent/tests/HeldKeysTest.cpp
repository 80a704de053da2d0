// The keys a desktop holds for a viewer: what each key event presses and lets go.
#include "platform/input/HeldKeys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {
// Keys named by the macOS key code they stand for ("k56" for left Shift), as a backend
// that has every key.
std::optional<std::string> named(uint16_t code) {
  if (code == 0x3F) return std::nullopt;  // fn
  return "k" + std::to_string(code);
}

struct Event {
  uint16_t code;
  bool down;
  uint8_t flags;
};
std::vector<std::string> play(HeldKeys<std::string>& held, const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    for (const auto& s : held.key(e.code, e.down, e.flags, named)) out.push_back(s.key + (s.down ? "+" : "-"));
  return out;
}

TEST(HeldKeys, BringTheDesktopToEachKeyEvent) {
  constexpr uint16_t kA = 0x00, kB = 0x0B, kShift = 0x38, kRightShift = 0x3C, kControl = 0x3B, kFn = 0x3F;
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"plain", {{kA, true, 0}, {kA, false, 0}}, {"k0+", "k0-"}},
      {"flags hold the left keys around the key",
       {{kA, true, 1 | 2}, {kA, false, 0}},
       {"k56+", "k59+", "k0+", "k56-", "k59-", "k0-"}},
      {"a flag held over two keys is pressed once",
       {{kA, true, 1}, {kA, false, 1}, {kB, true, 1}, {kB, false, 0}},
       {"k56+", "k0+", "k0-", "k11+", "k56-", "k11-"}},
      {"a modifier key of its own counts for its flag",
       {{kRightShift, true, 1}, {kA, true, 1}, {kA, false, 1}, {kRightShift, false, 0}},
       {"k60+", "k0+", "k0-", "k60-"}},
      {"a key pressed again is let go first", {{kA, true, 0}, {kA, true, 0}, {kA, false, 0}}, {"k0+", "k0-", "k0+", "k0-"}},
      {"a key not held is not let go", {{kB, false, 0}}, {}},
      {"a modifier key not held is not let go", {{kShift, false, 0}, {kRightShift, false, 1}}, {}},
      {"a flag's key let go by its own release, once",
       {{kA, true, 1}, {kA, false, 1}, {kShift, false, 0}, {kShift, false, 0}},
       {"k56+", "k0+", "k0-", "k56-"}},
      {"fn alone and with a key", {{kFn, true, 16}, {kA, true, 16}, {kA, false, 0}, {kFn, false, 0}}, {"k0+", "k0-"}},
      {"Control pressed then C with the flag",
       {{kControl, true, 2}, {0x08, true, 2}, {0x08, false, 2}, {kControl, false, 0}},
       {"k59+", "k8+", "k8-", "k59-"}},
  };
  for (const auto& c : cases) {
    HeldKeys<std::string> held;
    EXPECT_EQ(play(held, c.events), c.steps) << c.name;
    EXPECT_TRUE(held.releaseAll().empty()) << c.name << ": keys left held";
  }
}

TEST(HeldKeys, TextLetsTheFlagsGoAndTheEndLetsEverythingGo) {
  HeldKeys<std::string> held;
  play(held, {{0x00, true, 1 | 8}});
  std::vector<std::string> steps;
  for (const auto& s : held.holdOnly(0, named)) steps.push_back(s.key + (s.down ? "+" : "-"));
  EXPECT_EQ(steps, (std::vector<std::string>{"k56-", "k55-"}));
  steps.clear();
  for (const auto& s : held.releaseAll()) steps.push_back(s.key + (s.down ? "+" : "-"));
  EXPECT_EQ(steps, (std::vector<std::string>{"k0-"}));
  // Late releases of what was let go do nothing.
  EXPECT_TRUE(play(held, {{0x00, false, 1 | 8}, {0x38, false, 0}, {0x37, false, 0}}).empty());
  play(held, {{0x38, true, 1}});
  held.forget();
  EXPECT_TRUE(held.releaseAll().empty());
}
}  // namespace
