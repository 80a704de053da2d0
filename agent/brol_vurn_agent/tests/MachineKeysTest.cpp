// The keys of the machine's input devices as the kernel lists them in sysfs.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/input/MachineKeys.hpp"

namespace {
struct BitmapCase {
  const char* name;
  const char* text;
  std::set<uint16_t> has, hasNot;
  size_t count;
};

// Bitmaps as a 64-bit kernel writes them: words of 64 codes, the most significant first,
// leading zero words left out, each word without leading zeros.
TEST(MachineKeysTest, BitmapsAreReadWordByWordFromTheLast) {
  const BitmapCase cases[] = {
      {"none", "\n", {}, {0}, 0},
      {"a zero word", "0\n", {}, {0}, 0},
      {"a power button", "10000000000000 0\n", {KEY_POWER}, {KEY_POWER - 64, KEY_POWER + 64}, 1},
      {"media keys in the third word", "1000001000 1000000000000 0\n", {112, KEY_CALC, KEY_PLAYPAUSE}, {48, 12}, 3},
      {"an AT keyboard",
       "402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe\n",
       {KEY_ESC, KEY_A, KEY_ZENKAKUHANKAKU, KEY_MUTE, KEY_PLAYPAUSE, 217, 226},
       {KEY_RESERVED, 84, 240, KEY_OK},
       144},
      {"not hexadecimal", "12 zz\n", {}, {0x12, 64 + 0x12}, 0},
      {"a word longer than the kernel's", "10000000000000000 0\n", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto codes = keyCodesOfBitmap(c.text);
    EXPECT_EQ(codes.size(), c.count);
    for (uint16_t code : c.has) EXPECT_TRUE(codes.contains(code)) << code;
    for (uint16_t code : c.hasNot) EXPECT_FALSE(codes.contains(code)) << code;
  }
}

// Every device of the input class counts (its input* folder), the other entries of the
// class do not, and a class that is not there has no keys.
TEST(MachineKeysTest, EveryInputDeviceOfTheClassCounts) {
  char tmpl[] = "/tmp/bv-input-class-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto device = [&](const std::string& name, const char* keys) {
    std::filesystem::create_directories(dir / name / "capabilities");
    if (keys) std::ofstream(dir / name / "capabilities" / "key") << keys;
  };
  device("input0", "10000000000000 0\n");      // a power button
  device("input5", "1000001000 1000000000000 0\n");
  device("input9", nullptr);                   // no keys
  device("event5", "1 0\n");                   // not a device folder
  EXPECT_EQ(machineKeyCodes(dir), (std::set<uint16_t>{112, KEY_POWER, KEY_CALC, KEY_PLAYPAUSE}));
  EXPECT_TRUE(machineKeyCodes(dir / "absent").empty());
  std::filesystem::remove_all(dir);
}
}  // namespace
