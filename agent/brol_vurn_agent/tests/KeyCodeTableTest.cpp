/*
 * Checks the tables that tie the Mac key codes used on the wire to X11 keysyms, evdev codes, XKB
 * key names and modifiers, and the conversion between keysyms and Unicode code points. Fixed
 * samples pin known entries, while a walk over the codes 0 to 0x7F checks that the tables agree
 * with each other. A missing entry is nullopt rather than 0, because code 0 is a real key, the A.
 */
#include "platform/input/KeyCodeTable.hpp"

#include <gtest/gtest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <tuple>

namespace {
using namespace KeyCodeTable;

TEST(KeyCodeTable, MacCodesToKeysyms) {
  const std::pair<uint16_t, uint32_t> cases[] = {
      {0x00, XK_a},         {0x04, XK_h},        {0x12, XK_1},        {0x1D, XK_0},         {0x31, XK_space},
      {0x24, XK_Return},    {0x33, XK_BackSpace}, {0x75, XK_Delete},  {0x35, XK_Escape},    {0x37, XK_Super_L},
      {0x36, XK_Super_R},   {0x38, XK_Shift_L},  {0x3A, XK_Alt_L},    {0x3B, XK_Control_L}, {0x7A, XK_F1},
      {0x6F, XK_F12},       {0x7B, XK_Left},     {0x7E, XK_Up},       {0x52, XK_KP_0},      {0x4C, XK_KP_Enter},
      {0x2B, XK_comma},     {0x27, XK_apostrophe}, {0x48, XF86XK_AudioRaiseVolume},
  };
  for (auto [mac, sym] : cases) EXPECT_EQ(keysymForMacKeyCode(mac), sym) << mac;
  EXPECT_EQ(keysymForMacKeyCode(0x3F), std::nullopt);  // fn
  EXPECT_EQ(keysymForMacKeyCode(0x34), std::nullopt);
  EXPECT_EQ(keysymForMacKeyCode(0xFFFF), std::nullopt);
}

// Every place is one key on each side: the wire's code, the evdev code and the XKB name
// lead to one another.
TEST(KeyCodeTable, PlacesRoundTrip) {
  int places = 0;
  for (uint32_t mac = 0; mac <= 0x7F; ++mac) {
    const auto evdev = evdevForMacKeyCode(static_cast<uint16_t>(mac));
    // A code must have both a keysym and an evdev code or neither; a key added to one table alone
    // fails here.
    EXPECT_EQ(evdev.has_value(), keysymForMacKeyCode(static_cast<uint16_t>(mac)).has_value()) << mac;
    if (!evdev) continue;
    ++places;
    EXPECT_EQ(macKeyCodeForEvdev(*evdev), mac) << mac;
    const auto name = xkbNameForMacKeyCode(static_cast<uint16_t>(mac));
    ASSERT_FALSE(name.empty()) << mac;
    EXPECT_EQ(macKeyCodeForXkbName(name), mac) << name;
  }
  // Codes without an entry are skipped above, so an empty table would pass the loop; this count
  // rules that out.
  EXPECT_GT(places, 100);
  // A round trip also succeeds when two keys are swapped consistently in both directions, so these
  // rows fix the actual places.
  const std::tuple<uint16_t, uint16_t, const char*> known[] = {
      {0x00, 30, "AC01"}, {0x06, 44, "AB01"}, {0x10, 21, "AD06"}, {0x21, 26, "AD11"},  // A, Z, Y, [
      {0x2C, 53, "AB10"}, {0x32, 41, "TLDE"}, {0x0A, 86, "LSGT"}, {0x3D, 100, "RALT"}, // /, `, <>, right Alt
      {0x7B, 105, "LEFT"}, {0x4C, 96, "KPEN"}, {0x5D, 124, "AE13"},                     // Left, keypad Enter, yen
  };
  for (auto [mac, evdev, name] : known) {
    EXPECT_EQ(evdevForMacKeyCode(mac), evdev) << name;
    EXPECT_EQ(xkbNameForMacKeyCode(mac), name) << mac;
  }
  EXPECT_EQ(macKeyCodeForEvdev(99), std::nullopt);  // SysRq: no code on the wire
  EXPECT_EQ(macKeyCodeForXkbName("I255"), std::nullopt);
  EXPECT_EQ(evdevForMacKeyCode(0x3F), std::nullopt);  // fn
}

TEST(KeyCodeTable, Modifiers) {
  EXPECT_EQ(modifierOfMacKeyCode(0x38), Modifier::Shift);
  EXPECT_EQ(modifierOfMacKeyCode(0x3E), Modifier::Control);
  EXPECT_EQ(modifierOfMacKeyCode(0x3D), Modifier::Option);
  EXPECT_EQ(modifierOfMacKeyCode(0x36), Modifier::Command);
  // fn is known as a modifier even though it has neither a keysym nor an evdev code.
  EXPECT_EQ(modifierOfMacKeyCode(0x3F), Modifier::Function);
  EXPECT_EQ(modifierOfMacKeyCode(0x00), Modifier::Plain);
}

TEST(KeyCodeTable, CodePoints) {
  // Characters without a keysym of their own get 0x01000000 plus the code point: U+1F600 becomes
  // 0x0101F600. Newline and tab map to their keys, while other control characters, surrogates and
  // values above 0x10FFFF have none.
  const std::pair<char32_t, std::optional<uint32_t>> cases[] = {
      {U'a', XK_a},          {U'ö', XK_odiaeresis}, {U'\n', XK_Return}, {U'\t', XK_Tab},
      {U'€', XK_EuroSign},    {U'😀', 0x0101F600},   {0x01, std::nullopt}, {0x85, std::nullopt},
      {0xD800, std::nullopt}, {0x110000, std::nullopt},
  };
  for (auto [cp, want] : cases) EXPECT_EQ(keysymForCodePoint(cp), want) << static_cast<uint32_t>(cp);
  EXPECT_EQ(codePointForKeysym(XK_odiaeresis), U'ö');
  EXPECT_EQ(codePointForKeysym(XK_H), U'H');
  // The euro sign has two keysyms, the Unicode form and the named one, and both must lead back to
  // the same character.
  EXPECT_EQ(codePointForKeysym(0x010020AC), U'€');
  EXPECT_EQ(codePointForKeysym(XK_EuroSign), U'€');
  EXPECT_EQ(codePointForKeysym(XK_Shift_L), std::nullopt);
}
}  // namespace
