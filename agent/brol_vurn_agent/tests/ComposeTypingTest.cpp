#include "platform/input/ComposeTyping.hpp"

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>

namespace {
std::unique_ptr<ComposeTyping> typingOf(const std::string& layout, const std::string& options = {}) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", options.c_str()};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  // The C locale's compose table is en_US.UTF-8's.
  auto typing = ComposeTyping::make(text ? text : "", "C");
  std::free(text);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return typing;
}

// A character no key of the keymap carries is typed as a compose sequence of the
// locale's table made of keys the keymap has: dead keys then the key they change, a dead
// key then space for the accent itself, the compose key's sequences where it has one.
TEST(ComposeTyping, SequencesOfTheKeymapsOwnKeys) {
  struct Case {
    const char* layout;
    const char* options;
    char32_t character;
    std::optional<std::vector<uint32_t>> want;
  };
  using Keys = std::vector<uint32_t>;
  const Case cases[] = {
      {"de", "", U'é', Keys{XK_dead_acute, XK_e}},
      {"de", "", U'É', Keys{XK_dead_acute, XK_E}},
      {"de", "", U'ê', Keys{XK_dead_circumflex, XK_e}},
      {"de", "", U'^', Keys{XK_dead_circumflex, XK_space}},
      {"de", "", U'`', Keys{XK_dead_grave, XK_space}},
      {"fr", "", U'ê', Keys{XK_dead_circumflex, XK_e}},
      {"fr", "", U'ë', Keys{XK_dead_diaeresis, XK_e}},
      {"us", "", U'é', std::nullopt},
      {"us", "", U'ê', std::nullopt},
      {"us", "compose:ralt", U'é', Keys{XK_Multi_key, XK_e, XK_apostrophe}},
  };
  for (const auto& c : cases) {
    auto typing = typingOf(c.layout, c.options);
    ASSERT_TRUE(typing) << c.layout;
    EXPECT_EQ(typing->sequenceFor(c.character, 0), c.want) << c.layout << " " << c.options << " U+" << std::hex
                                                       << static_cast<uint32_t>(c.character);
  }
}

// What the keys carry plain, with Shift or with AltGr is typed by its keysym; what a key
// has only with Shift and AltGr together is not (the desktop would type the key's plain
// keysym: ß for ¿ on a German keyboard).
TEST(ComposeTyping, TheKeysymsOfTheKeys) {
  auto de = typingOf("de");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->groups(), 1u);
  for (uint32_t keysym : {XK_z, XK_Z, XK_udiaeresis, XK_at, XK_EuroSign, XK_dead_acute, XK_dead_grave, XK_space})
    EXPECT_TRUE(de->onKeys(keysym, 0)) << std::hex << keysym;
  for (uint32_t keysym : {XK_eacute, XK_asciicircum, XK_grave, XK_Cyrillic_pe, XK_questiondown})
    EXPECT_FALSE(de->onKeys(keysym, 0)) << std::hex << keysym;
  auto fr = typingOf("fr");
  ASSERT_TRUE(fr);
  EXPECT_TRUE(fr->onKeys(XK_eacute, 0));
  EXPECT_FALSE(fr->onKeys(XK_ecircumflex, 0));
  EXPECT_EQ(ComposeTyping::make("not a keymap", "C"), nullptr);
}

// Each layout group of a keymap types its own keysyms and composes with its own keys; a
// group past the keymap's wraps around.
TEST(ComposeTyping, EachLayoutGroupTypesWithItsOwnKeys) {
  auto usRu = typingOf("us,ru");
  ASSERT_TRUE(usRu);
  EXPECT_EQ(usRu->groups(), 2u);
  EXPECT_TRUE(usRu->onKeys(XK_a, 0));
  EXPECT_FALSE(usRu->onKeys(XK_Cyrillic_pe, 0));
  EXPECT_TRUE(usRu->onKeys(XK_Cyrillic_pe, 1));
  EXPECT_FALSE(usRu->onKeys(XK_a, 1));
  EXPECT_TRUE(usRu->onKeys(XK_Cyrillic_pe, 3));
  auto usDe = typingOf("us,de");
  ASSERT_TRUE(usDe);
  EXPECT_FALSE(usDe->onKeys(XK_ssharp, 0));
  EXPECT_TRUE(usDe->onKeys(XK_ssharp, 1));
  using Keys = std::vector<uint32_t>;
  EXPECT_EQ(usDe->sequenceFor(U'é', 0), std::nullopt);
  EXPECT_EQ(usDe->sequenceFor(U'é', 1), (Keys{XK_dead_acute, XK_e}));
  auto deUs = typingOf("de,us");
  ASSERT_TRUE(deUs);
  EXPECT_EQ(deUs->sequenceFor(U'é', 0), (Keys{XK_dead_acute, XK_e}));
  EXPECT_EQ(deUs->sequenceFor(U'é', 1), std::nullopt);
}

// What is handed to the desktop for a character: in the group it types in, the
// character's keysym where that group types it, else the group's compose sequence, else
// nothing (what only another group has too); with the group not known, the keysym where
// any group types it and none would type another character for it, else a sequence of
// keys every group has (one of a single group's dead keys would leave a bare letter in
// another), else nothing.
TEST(ComposeTyping, KeysForACharacterInTheGroupTheDesktopTypesIn) {
  struct Case {
    const char* layout;
    std::optional<uint32_t> group;
    char32_t character;
    std::optional<std::vector<uint32_t>> want;
  };
  using Keys = std::vector<uint32_t>;
  const Case cases[] = {
      {"us,ru", 1, U'п', Keys{XK_Cyrillic_pe}},
      {"us,ru", 0, U'п', std::nullopt},
      {"us,ru", 0, U'a', Keys{XK_a}},
      {"us,ru", std::nullopt, U'п', Keys{XK_Cyrillic_pe}},
      {"us,ru", std::nullopt, U'a', Keys{XK_a}},
      {"us,de", 1, U'ß', Keys{XK_ssharp}},
      {"us,de", 1, U'ü', Keys{XK_udiaeresis}},
      {"us,de", 0, U'ß', std::nullopt},
      {"us,de", std::nullopt, U'ß', Keys{XK_ssharp}},
      {"us,de", 1, U'é', Keys{XK_dead_acute, XK_e}},
      {"us,de", 1, U'è', Keys{XK_dead_grave, XK_e}},
      {"us,de", 0, U'é', std::nullopt},
      {"us,de", std::nullopt, U'é', std::nullopt},
      {"de,us", 0, U'é', Keys{XK_dead_acute, XK_e}},
      {"de,us", 1, U'é', std::nullopt},
      {"de,us", 1, U'ü', std::nullopt},
      {"de,us", std::nullopt, U'é', std::nullopt},
      {"de,us", std::nullopt, U'ü', Keys{XK_udiaeresis}},
      {"us,fr", 1, U'ü', Keys{XK_dead_diaeresis, XK_u}},
      {"us,fr", 1, U'è', Keys{XK_egrave}},
      {"us,fr", 0, U'ü', std::nullopt},
      {"us,fr", std::nullopt, U'ü', std::nullopt},
      // Dead keys that both layouts have compose whichever is in use.
      {"de,fr", std::nullopt, U'ê', Keys{XK_dead_circumflex, XK_e}},
      {"us,ru", 0, U'т', std::nullopt},
      {"de", std::nullopt, U'@', Keys{XK_at}},
      // ¿ and Ω only with Shift and AltGr on German keys (ß's and Q's): those keys would
      // come out plain. Ω with Shift on Greek keys.
      {"de", std::nullopt, U'¿', std::nullopt},
      {"es", std::nullopt, U'¿', std::nullopt},
      {"us,gr", std::nullopt, U'Ω', Keys{XK_Greek_OMEGA}},
      {"de,gr", 1, U'Ω', Keys{XK_Greek_OMEGA}},
      {"de,gr", 0, U'Ω', std::nullopt},
      {"de,gr", std::nullopt, U'Ω', std::nullopt},
  };
  for (const auto& c : cases) {
    auto typing = typingOf(c.layout);
    ASSERT_TRUE(typing) << c.layout;
    EXPECT_EQ(typing->keysFor(c.character, c.group), c.want)
        << c.layout << " group " << (c.group ? std::to_string(*c.group) : "unknown") << " U+" << std::hex
        << static_cast<uint32_t>(c.character);
  }
}
}  // namespace
