#include "platform/input/KeysymPlaces.hpp"

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

namespace {
using Place = KeysymPlaces::Place;

// Keymaps of two layout groups, as a desktop with two layouts has them.
class KeysymPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context_);
    ASSERT_TRUE(usDe_ = keymapOf("us,de"));
    ASSERT_TRUE(usRu_ = keymapOf("us,ru"));
  }
  void TearDown() override {
    xkb_keymap_unref(usDe_);
    xkb_keymap_unref(usRu_);
    xkb_context_unref(context_);
  }
  xkb_keymap* keymapOf(const std::string& layouts) {
    const xkb_rule_names names{"evdev", "pc105", layouts.c_str(), "", ""};
    return xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  // The modifier mask of a modifier's name.
  uint32_t mask(const char* name) const { return 1u << xkb_keymap_mod_get_index(usDe_, name); }

  xkb_context* context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* usDe_ = nullptr;
  xkb_keymap* usRu_ = nullptr;
};

// xkb key codes of the places (evdev's plus 8).
constexpr uint32_t kESC = 9, kAE02 = 11, kAD01 = 24, kAD06 = 29, kAC01 = 38, kAC11 = 48, kAB01 = 52, kAB08 = 59,
                   kAB09 = 60, kLVL3 = 92, kLSGT = 94, kRALT = 108;

// A keysym is found on the key and level that type it in the group asked, with the
// plainest modifiers of that level; one that only the other group types, or no key at
// all, is not found; where several keys type it, the lowest level wins, then the lowest
// key code, unless the search says otherwise.
TEST_F(KeysymPlacesTest, TheKeyAndLevelOfAKeysymInAGroup) {
  const uint32_t shift = mask(XKB_MOD_NAME_SHIFT), altGr = mask("Mod5");
  KeysymPlaces::Search firstKey;
  firstKey.keyFirst = true;
  KeysymPlaces::Search plainOnly;
  plainOnly.levels = 1;
  KeysymPlaces::Search lowKeys;
  lowKeys.lastKey = kLVL3 - 1;
  KeysymPlaces::Search withoutLvl3;
  withoutLvl3.skip = [](uint32_t key) { return key == kLVL3; };
  struct Case {
    const char* what;
    xkb_keymap* keymap;
    uint32_t keysym;
    uint32_t group;
    KeysymPlaces::Search search;
    std::optional<Place> want;
  };
  const Case cases[] = {
      {"plain level", usDe_, XK_q, 1, {}, Place{kAD01, 0, 0}},
      {"Shift's level", usDe_, XK_Q, 1, {}, Place{kAD01, 1, shift}},
      {"AltGr's level", usDe_, XK_at, 1, {}, Place{kAD01, 2, altGr}},
      {"the same keysym in the other group", usDe_, XK_at, 0, {}, Place{kAE02, 1, shift}},
      {"a letter the groups put on other keys", usDe_, XK_y, 1, {}, Place{kAB01, 0, 0}},
      {"the same letter in the first group", usDe_, XK_y, 0, {}, Place{kAD06, 0, 0}},
      {"only in the second group, asked in it", usDe_, XK_adiaeresis, 1, {}, Place{kAC11, 0, 0}},
      {"only in the second group, asked in the first", usDe_, XK_adiaeresis, 0, {}, std::nullopt},
      {"Cyrillic asked in its group", usRu_, XK_Cyrillic_ef, 1, {}, Place{kAC01, 0, 0}},
      {"Cyrillic asked in the first group", usRu_, XK_Cyrillic_ef, 0, {}, std::nullopt},
      {"Latin asked in the Cyrillic group", usRu_, XK_a, 1, {}, std::nullopt},
      {"on no key", usDe_, XK_Greek_alpha, 0, {}, std::nullopt},
      {"on no key of either group", usDe_, XK_Greek_alpha, 1, {}, std::nullopt},
      {"no keysym at all", usDe_, 0, 0, {}, std::nullopt},
      {"two keys: the lower level wins", usDe_, XK_less, 0, {}, Place{kLSGT, 0, 0}},
      {"two keys: the first key at any level", usDe_, XK_less, 0, firstKey, Place{kAB08, 1, shift}},
      {"two keys at one level: the lower key code", usDe_, XK_greater, 0, {}, Place{kAB09, 1, shift}},
      {"plain levels only", usDe_, XK_greater, 0, plainOnly, std::nullopt},
      {"two keys at the plain level", usDe_, XK_ISO_Level3_Shift, 1, {}, Place{kLVL3, 0, 0}},
      {"the lower key left out", usDe_, XK_ISO_Level3_Shift, 1, withoutLvl3, Place{kRALT, 0, 0}},
      {"key codes up to the lower only", usDe_, XK_ISO_Level3_Shift, 1, lowKeys, std::nullopt},
      {"a key of the first layout alone (its layout wraps)", usDe_, XK_Escape, 1, {}, Place{kESC, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeysymPlaces::find(c.keymap, c.keysym, c.group, c.search), c.want) << c.what;
    // Every keysym of the group is where find() finds it.
    const auto all = KeysymPlaces::all(c.keymap, c.group, c.search);
    const auto it = all.find(c.keysym);
    EXPECT_EQ(it == all.end() ? std::nullopt : std::optional(it->second), c.want) << c.what << " (all)";
  }
}

// What a key types with modifiers held, in each group.
TEST_F(KeysymPlacesTest, TheKeysymOfAKey) {
  const uint32_t shift = mask(XKB_MOD_NAME_SHIFT), altGr = mask("Mod5");
  struct Case {
    xkb_keymap* keymap;
    uint32_t key;
    uint32_t mods;
    uint32_t group;
    uint32_t want;
  };
  const Case cases[] = {
      {usDe_, kAD01, 0, 1, XK_q},           {usDe_, kAD01, shift, 1, XK_Q},      {usDe_, kAD01, altGr, 1, XK_at},
      {usDe_, kAD06, 0, 0, XK_y},           {usDe_, kAD06, 0, 1, XK_z},          {usRu_, kAC01, 0, 1, XK_Cyrillic_ef},
      {usRu_, kAC01, shift, 0, XK_A},       {usDe_, 0xFFFF, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeysymPlaces::keysymOf(c.keymap, c.key, c.mods, c.group), c.want)
        << "key " << c.key << " mods " << c.mods << " group " << c.group;
}
}  // namespace
