#include "platform/input/ComposeTyping.hpp"

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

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
    EXPECT_EQ(typing->sequenceFor(c.character), c.want) << c.layout << " " << c.options << " U+" << std::hex
                                                       << static_cast<uint32_t>(c.character);
  }
}

// What the keys carry, plain or with Shift, AltGr or both, is typed by its keysym.
TEST(ComposeTyping, TheKeysymsOfTheKeys) {
  auto de = typingOf("de");
  ASSERT_TRUE(de);
  for (uint32_t keysym : {XK_z, XK_Z, XK_udiaeresis, XK_at, XK_EuroSign, XK_dead_acute, XK_dead_grave, XK_space})
    EXPECT_TRUE(de->onKeys(keysym)) << std::hex << keysym;
  for (uint32_t keysym : {XK_eacute, XK_asciicircum, XK_grave, XK_Cyrillic_pe}) EXPECT_FALSE(de->onKeys(keysym)) << std::hex << keysym;
  auto fr = typingOf("fr");
  ASSERT_TRUE(fr);
  EXPECT_TRUE(fr->onKeys(XK_eacute));
  EXPECT_FALSE(fr->onKeys(XK_ecircumflex));
  EXPECT_EQ(ComposeTyping::make("not a keymap", "C"), nullptr);
}
}  // namespace
