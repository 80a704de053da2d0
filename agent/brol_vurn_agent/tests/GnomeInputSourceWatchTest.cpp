#include "platform/wayland/GnomeInputSourceWatch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;
using Source = GnomeInputSourceWatch::Source;

// The group of the input source in use in the keymap GNOME Shell makes of its sources.
TEST(GnomeInputSourceWatch, GroupOfTheSourceInUse) {
  const Source us{"xkb", "us"}, de{"xkb", "de"}, fr{"xkb", "fr"}, ru{"xkb", "ru"}, gr{"xkb", "gr"};
  const Source dvorak{"xkb", "us+dvorak"}, anthy{"ibus", "anthy"};
  struct Case {
    const char* name;
    std::vector<Source> sources, mru;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"second in use", {us, de}, {de, us}, 1},
      {"first in use", {us, de}, {us, de}, 0},
      {"German first, English in use", {de, us}, {us, de}, 1},
      {"a variant is a layout of its own", {dvorak, us}, {us}, 1},
      {"nothing used yet", {us, de}, {}, std::nullopt},
      {"in use but no longer a source", {us, de}, {fr, us}, std::nullopt},
      {"an input method in use", {us, anthy}, {anthy, us}, std::nullopt},
      // The engine's layout takes a group before the one in use, or is one already there.
      {"an input method before it", {anthy, de}, {de}, std::nullopt},
      {"an input method after it", {de, anthy}, {de}, 0},
      {"a source listed twice is laid out once", {us, us, de}, {de}, 1},
      // Three sources to a keymap: the fourth and fifth are the next keymap's first two.
      {"fourth source", {us, de, fr, ru, gr}, {ru}, 0},
      {"fifth source", {us, de, fr, ru, gr}, {gr}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(GnomeInputSourceWatch::groupOf(c.sources, c.mru), c.want) << c.name;
}

// The watch on the session's own settings (a key file here, as GIO reads any backend):
// it follows what gsettings, another process, writes there, as GNOME Shell writes it;
// where the desktop is not GNOME it never says a group.
class GnomeInputSourceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bvt-input-sources-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      else saved_.emplace_back(name, std::nullopt);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  static bool set(const std::string& key, const std::string& value) {
    const std::string command = "gsettings set org.gnome.desktop.input-sources " + key + " \"" + value + "\"";
    return std::system(command.c_str()) == 0;
  }
  static bool says(const GnomeInputSourceWatch& watch, std::optional<uint32_t> group) {
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (watch.groupInUse() == group) return true;
    return false;
  }
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GnomeInputSourceSettings, TheWatchFollowsTheSourceInUse) {
  ASSERT_TRUE(set("sources", "[('xkb', 'us'), ('xkb', 'de')]"));
  ASSERT_TRUE(set("mru-sources", "[('xkb', 'de'), ('xkb', 'us')]"));
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  GnomeInputSourceWatch elsewhere;
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  GnomeInputSourceWatch watch;
  EXPECT_TRUE(says(watch, 1));
  ASSERT_TRUE(set("mru-sources", "[('xkb', 'us'), ('xkb', 'de')]"));
  EXPECT_TRUE(says(watch, 0));
  ASSERT_TRUE(set("sources", "[('xkb', 'fr'), ('xkb', 'de'), ('xkb', 'us')]"));
  EXPECT_TRUE(says(watch, 2));
  ASSERT_TRUE(set("mru-sources", "@a(ss) []"));
  EXPECT_TRUE(says(watch, std::nullopt));
  EXPECT_EQ(elsewhere.groupInUse(), std::nullopt);
}
}  // namespace
