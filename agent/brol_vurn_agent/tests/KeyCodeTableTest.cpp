#include "platform/KeyCodeTable.hpp"

#include <gtest/gtest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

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

TEST(KeyCodeTable, RoundTripsEveryMappedKey) {
  for (uint32_t mac = 0; mac <= 0x7F; ++mac) {
    auto sym = keysymForMacKeyCode(static_cast<uint16_t>(mac));
    if (!sym || mac == 0x5E) continue;
    EXPECT_EQ(macKeyCodeForKeysym(*sym), mac) << mac;
  }
  EXPECT_EQ(macKeyCodeForKeysym(XK_H), 0x04);
  EXPECT_EQ(macKeyCodeForKeysym(XK_exclam), 0x12);
  EXPECT_EQ(macKeyCodeForKeysym(XK_underscore), 0x1B);
  EXPECT_EQ(macKeyCodeForKeysym(XK_odiaeresis), std::nullopt);
}

TEST(KeyCodeTable, Modifiers) {
  EXPECT_EQ(modifierOfMacKeyCode(0x38), Modifier::Shift);
  EXPECT_EQ(modifierOfMacKeyCode(0x3E), Modifier::Control);
  EXPECT_EQ(modifierOfMacKeyCode(0x3D), Modifier::Option);
  EXPECT_EQ(modifierOfMacKeyCode(0x36), Modifier::Command);
  EXPECT_EQ(modifierOfMacKeyCode(0x3F), Modifier::Function);
  EXPECT_EQ(modifierOfMacKeyCode(0x00), Modifier::Plain);
}

TEST(KeyCodeTable, CodePoints) {
  const std::pair<char32_t, std::optional<uint32_t>> cases[] = {
      {U'a', XK_a},          {U'ö', XK_odiaeresis}, {U'\n', XK_Return}, {U'\t', XK_Tab},
      {U'€', 0x010020AC},    {U'😀', 0x0101F600},   {0x01, std::nullopt}, {0x85, std::nullopt},
      {0xD800, std::nullopt}, {0x110000, std::nullopt},
  };
  for (auto [cp, want] : cases) EXPECT_EQ(keysymForCodePoint(cp), want) << static_cast<uint32_t>(cp);
  EXPECT_EQ(codePointForKeysym(XK_odiaeresis), U'ö');
  EXPECT_EQ(codePointForKeysym(XK_H), U'H');
  EXPECT_EQ(codePointForKeysym(0x010020AC), U'€');
  EXPECT_EQ(codePointForKeysym(XK_Shift_L), std::nullopt);
}
}  // namespace
