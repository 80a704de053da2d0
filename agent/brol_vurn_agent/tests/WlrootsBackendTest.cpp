// The wlroots backend on headless sway (run as a throwaway user): the compositor's
// globals and outputs, pictures through its screen copy, and what a Wayland client of
// the session (bvt-wl-client, a full-screen colour that logs what reaches it) gets from
// the virtual keyboard, the virtual pointer and the clipboard, on outputs scaled, turned
// and side by side; keys where sway drives a keyboard of the machine, and text into an X
// client on sway's Xwayland (bvt-x-key-client). And the file in which the processes on
// one sway share the outputs virtual displays left over, and two of them making virtual
// displays at once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "MissingPeer.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "HeadlessSway.hpp"
#include "ServerProcess.hpp"
#include "StoppedReader.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"
#include "platform/wayland/wlroots/SwayKeyboardWatch.hpp"
#include "platform/wayland/wlroots/SwayLeftOverOutputs.hpp"
#include "platform/wayland/wlroots/SwayMachineKeyboard.hpp"
#include "platform/wayland/wlroots/SwayVirtualDisplay.hpp"
#include "platform/wayland/wlroots/VirtualKeymap.hpp"
#include "platform/wayland/wlroots/WlrootsClipboard.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "platform/wayland/wlroots/WlrootsInputBackend.hpp"
#include "platform/wayland/wlroots/WlrootsScreenGrabber.hpp"
#include "platform/wayland/wlroots/XkbLayoutNames.hpp"

namespace {
using namespace std::chrono_literals;
constexpr int kW = 1280, kH = 720;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return check();
}

std::vector<std::string> envOf(const HeadlessSway& sway) {
  std::vector<std::string> env;
  for (const auto& [name, value] : sway.programEnvironment()) env.push_back(name + "=" + value);
  return env;
}

// A Wayland client of the session (or another program that says what reaches it); what
// reaches it comes as lines in its log.
class Client {
 public:
  Client(const HeadlessSway& sway, const std::string& colour, const std::vector<std::string>& rects = {}) {
    std::vector<std::string> argv{BVT_WL_CLIENT_EXE, colour};
    argv.insert(argv.end(), rects.begin(), rects.end());
    start(argv, envOf(sway));
  }
  Client(const std::vector<std::string>& argv, const std::vector<std::string>& env) { start(argv, env); }
  ~Client() {
    sound_server_test::stopServer(pid_);
    ::unlink(log_.c_str());
  }
  // Sends the client a signal (SIGSTOP stops it, SIGCONT lets it go on).
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The lines said so far, from the `from`th on.
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> out;
    std::istringstream in(output());
    // Each key's report of the modifiers then (read by the GNOME tests) is left out.
    for (std::string l; std::getline(in, l);)
      if (l.rfind("typed ", 0) != 0) out.push_back(l);
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(from, out.size())));
    return out;
  }
  bool said(const std::string& line, std::chrono::milliseconds limit = 10s) const {
    return eventually(
        [&] {
          std::istringstream lines(output());
          for (std::string l; std::getline(lines, l);)
            if (l == line) return true;
          return false;
        },
        limit);
  }

 private:
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    char tmpl[] = "/tmp/bvt-wl-client-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    log_ = tmpl;
    pid_ = sound_server_test::spawnServer(argv, env, log_);
  }
  std::string log_;
  pid_t pid_ = -1;
};

class Wlroots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_FOR_MISSING_PEER("sway runs as a throwaway user, which needs root to make");
    if (::access("/usr/bin/sway", X_OK) != 0) SKIP_FOR_MISSING_PEER("sway is not installed");
    auto started = HeadlessSway::start(swayOptions());
    ASSERT_TRUE(started) << started.error();
    sway_ = std::move(*started);
    // Sway's IPC socket, as sway hands it to the programs of its session.
    ::setenv("SWAYSOCK", sway_->ipcSocket().c_str(), 1);
    auto connection = WlrootsConnection::open(sway_->runtimeDir().string() + "/" + sway_->waylandDisplay());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = *connection;
  }
  void TearDown() override {
    if (HasFailure() && sway_) std::cerr << sway_->log();
    connection_.reset();
    sway_.reset();
    ::unsetenv("SWAYSOCK");
  }
  virtual HeadlessSway::Options swayOptions() const { return {.width = kW, .height = kH}; }
  CaptureDisplay mainDisplay() {
    auto content = connection_->displays();
    EXPECT_TRUE(content) << content.error();
    return content && content->mainDisplay() ? *content->mainDisplay() : CaptureDisplay{};
  }
  std::unique_ptr<HeadlessSway> sway_;
  std::shared_ptr<WlrootsConnection> connection_;
};

// The keyboards' settings of a sway configuration, for every keyboard or for one by its
// identifier: one line or a block, a later setting winning (one for every keyboard
// after a keyboard's own too, as sway merges it onto it), variables of `set` replaced,
// lines continued by a backslash; another keyboard's settings are not this one's.
TEST(SwayKeyboardNames, AreReadFromTheConfiguration) {
  constexpr const char* kKeyboard = "1:1:AT_Translated_Set_2_keyboard";
  struct Case {
    const char* config;
    const char* identifier;  // none: every keyboard's
    std::optional<KeymapNames> want;
  };
  const Case cases[] = {
      {"input type:keyboard xkb_layout de\n", "", KeymapNames{"", "", "de", "", ""}},
      {"# input * xkb_layout fr\ninput * {\n  xkb_layout \"de,us\"\n  xkb_variant nodeadkeys,\n"
       "  xkb_options grp:alt_shift_toggle # toggle\n}\n",
       "", KeymapNames{"", "", "de,us", "nodeadkeys,", "grp:alt_shift_toggle"}},
      {"input type:keyboard xkb_layout us\ninput type:keyboard {\n\txkb_layout fr\n}\n", "",
       KeymapNames{"", "", "fr", "", ""}},
      {"input 1:1:AT_Translated_Set_2_keyboard xkb_layout ru\n", "", std::nullopt},
      {"input 1:1:AT_Translated_Set_2_keyboard xkb_layout ru\n", kKeyboard, KeymapNames{"", "", "ru", "", ""}},
      {"input \"1:1:AT_Translated_Set_2_keyboard\" {\n  xkb_layout de\n  xkb_options ctrl:nocaps\n}\n", kKeyboard,
       KeymapNames{"", "", "de", "", "ctrl:nocaps"}},
      {"input * xkb_layout us\ninput 1:1:AT_Translated_Set_2_keyboard xkb_layout de\n", kKeyboard,
       KeymapNames{"", "", "de", "", ""}},
      {"input 1:1:AT_Translated_Set_2_keyboard xkb_layout de\ninput * xkb_layout fr\n", kKeyboard,
       KeymapNames{"", "", "fr", "", ""}},
      {"input 1:1:AT_Translated_Set_2_keyboard xkb_layout de\ninput 2:2:Other_keyboard xkb_layout fr\n", kKeyboard,
       KeymapNames{"", "", "de", "", ""}},
      {"input * xkb_variant nodeadkeys\ninput 2:2:Other_keyboard xkb_layout fr\n", kKeyboard, std::nullopt},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\nset $kbl de\nset $kblayout ch\ninput $kb {\n  xkb_layout $kblayout\n}\n",
       kKeyboard, KeymapNames{"", "", "ch", "", ""}},
      {"input 1:1:AT_Translated_Set_2_keyboard \\\n  xkb_layout de\n", kKeyboard, KeymapNames{"", "", "de", "", ""}},
      {"input type:touchpad {\n  tap enabled\n}\noutput * bg #000000 solid_color\n", kKeyboard, std::nullopt},
      {"input type:keyboard xkb_options ctrl:nocaps\n", "", std::nullopt},
      {"input * xkb_file /etc/keymaps/mine.xkb\n", kKeyboard, KeymapNames{.file = "/etc/keymaps/mine.xkb"}},
      {"", "", std::nullopt},
      // A block opened by a `{` alone on the next line that is not blank.
      {"input \"1:1:AT_Translated_Set_2_keyboard\"\n{\n  xkb_layout de\n}\ninput * xkb_options ctrl:nocaps\n",
       kKeyboard, KeymapNames{"", "", "de", "", "ctrl:nocaps"}},
      {"input type:keyboard\n\n  \t{\n  xkb_layout fr\n  xkb_variant nodeadkeys\n}\n", "",
       KeymapNames{"", "", "fr", "nodeadkeys", ""}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninput $kb\n{\n  xkb_layout ch\n}\n", kKeyboard,
       KeymapNames{"", "", "ch", "", ""}},
      // Not when a comment comes first; nor is a later block of another keyboard its own.
      {"input 1:1:AT_Translated_Set_2_keyboard\n# its layout\n{\n  xkb_layout de\n}\n", kKeyboard, std::nullopt},
      {"input 1:1:AT_Translated_Set_2_keyboard\n{\n  xkb_layout de\n}\ninput 2:2:Other_keyboard\n{\n"
       "  xkb_layout fr\n}\n",
       kKeyboard, KeymapNames{"", "", "de", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(swayKeyboardNames(c.config, c.identifier), c.want) << c.config;
}

// A configuration's includes, as sway reads them: glob patterns relative to the folder of
// the file that names them (or with `~` and `$NAME` of sway's environment), several words
// to one include (as arguments or in one, a variable's value split at its blanks too),
// read where they are named (a later line winning over them), each file once (a file
// including itself or one included before changes nothing), the variables set before them
// known in them; an include of nothing is no error, nor one that would run a command,
// which is not run; a keymap file relative to its file's folder.
TEST(SwayKeyboardNames, AreReadFromIncludedFilesWhereTheyAreNamed) {
  char tmpl[] = "/tmp/bvt-sway-config-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  };
  constexpr const char* kKeyboard = "1:1:AT_Translated_Set_2_keyboard";
  write("sway/config.d/10-keyboard", "input $kb {\n  xkb_layout de\n}\ninclude ../config.d/*\n");
  write("sway/config.d/20-options", "input $kb xkb_options compose:ralt\ninclude ~/extra\n");
  write("home/extra", "input type:keyboard xkb_variant nodeadkeys\n");
  write("sway/french", "input $kb xkb_layout fr\n");
  write("sway/keymaps/mine.xkb", "");
  const SwayConfigPlace place{dir / "sway",
                              {{"HOME", (dir / "home").string()},
                               {"CONFIGS", (dir / "sway").string()},
                               {"BOTH", "config.d/20-options french"}}};
  const std::string ran = (dir / "ran").string();
  struct Case {
    std::string config;
    std::optional<KeymapNames> want;
  };
  const Case cases[] = {
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude config.d/*\n",
       KeymapNames{"", "", "de", "nodeadkeys", "compose:ralt"}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude $CONFIGS/config.d/*\ninclude ${CONFIGS}/french\n",
       KeymapNames{"", "", "fr", "nodeadkeys", "compose:ralt"}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude config.d/*\ninput $kb xkb_layout us\ninclude config.d/*\n",
       KeymapNames{"", "", "us", "nodeadkeys", "compose:ralt"}},
      {"include nothing/here/*\ninclude /no/such/file\ninput * xkb_layout de\n", KeymapNames{"", "", "de", "", ""}},
      {"input * xkb_file keymaps/mine.xkb\n", KeymapNames{.file = (dir / "sway/keymaps/mine.xkb").string()}},
      {"input * xkb_file ~/mine.xkb\n", KeymapNames{.file = (dir / "home/mine.xkb").string()}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude config.d/10-keyboard ${CONFIGS}/french\n",
       KeymapNames{"", "", "fr", "nodeadkeys", "compose:ralt"}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude $BOTH\n", KeymapNames{"", "", "fr", "nodeadkeys", "compose:ralt"}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude \"$CONFIGS/fr* ~/extra ${NOTSET}config.d/20-*\"\n",
       KeymapNames{"", "", "fr", "nodeadkeys", "compose:ralt"}},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude french $(touch " + ran + ")\n", std::nullopt},
      {"set $kb 1:1:AT_Translated_Set_2_keyboard\ninclude french `touch " + ran + "`\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(swayKeyboardNames(c.config, kKeyboard, &place), c.want) << c.config;
  EXPECT_FALSE(std::filesystem::exists(ran)) << "a command of an include was run";
  // Without the place it came from, a configuration's includes are not read.
  EXPECT_EQ(swayKeyboardNames(cases[0].config, kKeyboard), std::nullopt);
  std::filesystem::remove_all(dir);
}

// The virtual keyboard's keymap: keysyms on the keys and levels of the desktop's layout,
// others on its spare key codes, the one used longest ago taken again once they are all
// given (and free again: typed, and kept long enough); the desktop's keymap given again
// keeps them.
TEST(VirtualKeymapTest, FindsLevelsAndAddsWhatTheLayoutLacks) {
  VirtualKeymap keymap;
  const std::string german = keymapTextOf({"", "", "de", "", ""});
  ASSERT_TRUE(keymap.setSession(german));
  const auto at = keymap.find(XKB_KEY_at, 0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->key, 24u);      // Q's place
  EXPECT_NE(at->mods, 0u);      // AltGr's level
  // On E's place with AltGr, not on the euro's multimedia key code, which X clients
  // never get.
  const auto euro = keymap.find(XKB_KEY_EuroSign, 0);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->key, 26u);
  EXPECT_NE(euro->mods, 0u);
  const auto z = keymap.find(XKB_KEY_z, 0);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->key, 29u);       // Y's place on a German keyboard
  EXPECT_EQ(z->mods, 0u);
  EXPECT_FALSE(keymap.find(XKB_KEY_eacute, 0));
  auto now = VirtualKeymap::Clock::now();
  uint64_t before = keymap.version();
  const uint32_t eacute[] = {XKB_KEY_eacute, XKB_KEY_z};
  const auto e = keymap.place(eacute, 0, now);
  ASSERT_EQ(e.size(), 2u);
  ASSERT_TRUE(e[0]);
  EXPECT_EQ(e[0]->mods, 0u);
  EXPECT_EQ(e[1], z);  // on the layout's key
  EXPECT_GT(keymap.version(), before);
  EXPECT_EQ(keymap.find(XKB_KEY_eacute, 0), e[0]);
  before = keymap.version();
  EXPECT_EQ(keymap.place(eacute, 0, now), e);  // added once
  EXPECT_EQ(keymap.version(), before);
  EXPECT_EQ(keymap.find(XKB_KEY_at, 0), at);  // the layout's keys stay
  EXPECT_TRUE(keymap.setSession(german));     // the same desktop keymap again
  EXPECT_EQ(keymap.version(), before);
  EXPECT_EQ(keymap.find(XKB_KEY_eacute, 0), e[0]);

  // Far more characters than spare key codes: each piece as many as there are, on keys of
  // their own, and one keymap for each piece, once the piece before was typed and kept
  // long enough.
  std::vector<uint32_t> han;
  for (char32_t c = 0x4E00; c < 0x4E00 + 400; ++c) han.push_back(0x01000000u | c);
  std::optional<size_t> pieceSize;
  for (size_t from = 0; from < han.size();) {
    keymap.typed(keymap.placements(), now);
    now += VirtualKeymap::kKeptAfterTyped;
    before = keymap.version();
    const auto keys = keymap.place(std::span(han).subspan(from), 0, now);
    ASSERT_FALSE(keys.empty());
    if (!pieceSize) pieceSize = keys.size();
    EXPECT_EQ(keys.size(), std::min(*pieceSize, han.size() - from)) << from;
    std::set<uint32_t> codes;
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(keys[i]) << from + i;
      codes.insert(keys[i]->key);
      EXPECT_EQ(keymap.find(han[from + i], 0), keys[i]) << from + i;
    }
    EXPECT_EQ(codes.size(), keys.size()) << "two characters of one keymap on one key";
    EXPECT_EQ(keymap.version(), before + 1) << "more than one keymap for a piece";
    from += keys.size();
  }
  EXPECT_EQ(*pieceSize, keymap.spareCodes().size());
  EXPECT_LT(*pieceSize, han.size());
  EXPECT_FALSE(keymap.find(XKB_KEY_eacute, 0));  // taken again long ago

  // Used again, a character keeps its key; the one used longest ago gives up its own.
  const std::vector<uint32_t> lastPiece(han.end() - static_cast<long>(*pieceSize), han.end());
  keymap.typed(keymap.placements(), now);
  now += VirtualKeymap::kKeptAfterTyped;
  keymap.place(std::span(lastPiece).first(1), 0, now);
  const auto kept = keymap.find(lastPiece[0], 0);
  const uint32_t fresh[] = {0x01000000u | 0x9F8D};
  ASSERT_EQ(keymap.place(fresh, 0, now).size(), 1u);
  EXPECT_EQ(keymap.find(lastPiece[0], 0), kept);
  EXPECT_FALSE(keymap.find(lastPiece[1], 0));

  EXPECT_FALSE(keymap.setSession("not a keymap"));
  EXPECT_TRUE(keymap.find(XKB_KEY_at, 0));  // the one it had
}

// A key code given a keysym is given another only once its keys were typed (as the
// backend learns it: up to a count of placements) and kKeptAfterTyped has passed since,
// even across a change of the desktop's keymap; meanwhile no key is placed for new
// keysyms, while keysyms placed already keep their key codes.
TEST(VirtualKeymapTest, AKeyCodeIsGivenAnotherKeysymOnlyLongAfterItsKeysWereTyped) {
  VirtualKeymap keymap;
  std::vector<uint32_t> han;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) han.push_back(0x01000000u | c);
  auto now = VirtualKeymap::Clock::now();
  const auto all = keymap.place(han, 0, now);
  ASSERT_FALSE(all.empty());
  const size_t codes = all.size();
  const auto next = std::span(han).subspan(codes);
  EXPECT_TRUE(keymap.awaitsTyping());
  EXPECT_EQ(keymap.freeAt(), std::nullopt);
  now += std::chrono::hours(1);
  EXPECT_TRUE(keymap.place(next, 0, now).empty()) << "taken again before its keys were typed";
  // Typed: kept for kKeptAfterTyped from then, to the millisecond.
  const uint64_t first = keymap.placements();
  keymap.typed(first, now);
  EXPECT_FALSE(keymap.awaitsTyping());
  EXPECT_EQ(keymap.freeAt(), now + VirtualKeymap::kKeptAfterTyped);
  const auto almost = now + VirtualKeymap::kKeptAfterTyped - std::chrono::milliseconds(1);
  EXPECT_TRUE(keymap.place(next, 0, almost).empty()) << "taken again too soon";
  EXPECT_EQ(keymap.place(std::span(han).first(3), 0, almost), std::vector(all.begin(), all.begin() + 3));
  // Those three typed again: kept longer than the others, which come free first.
  EXPECT_TRUE(keymap.awaitsTyping());
  const auto later = almost + std::chrono::milliseconds(500);
  keymap.typed(keymap.placements(), later);
  EXPECT_EQ(keymap.freeAt(), later + VirtualKeymap::kKeptAfterTyped);
  // A new desktop keymap drops the keysyms, not how long their key codes are kept.
  ASSERT_TRUE(keymap.setSession(keymapTextOf({"", "", "fr", "", ""})));
  EXPECT_FALSE(keymap.find(han[0], 0));
  const auto free = now + VirtualKeymap::kKeptAfterTyped;
  const auto placed = keymap.place(next, 0, free);
  EXPECT_EQ(placed.size(), codes - 3);
  std::set<uint32_t> reused;
  for (const auto& p : placed) reused.insert(p.value().key);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(reused.contains(all[i]->key)) << "a key code kept longer taken";
  // Keys placed after the count the backend read are not told as typed with it.
  const uint64_t placements = keymap.placements();
  keymap.place(std::span(han).subspan(90, 1), 0, later + VirtualKeymap::kKeptAfterTyped);
  keymap.typed(placements, later + VirtualKeymap::kKeptAfterTyped);
  EXPECT_TRUE(keymap.awaitsTyping());
}

// The key codes of keys a viewer's keyboard has (the Japanese Ro, Yen and keypad comma,
// F19: whatever the key table knows), typed by place, are never given keysyms; on the
// other key codes X clients can see, keysyms are.
TEST(VirtualKeymapTest, KeysOfViewersKeyboardsAreGivenNoKeysyms) {
  for (const char* layout : {"us", "de", "fr"}) {
    SCOPED_TRACE(layout);
    VirtualKeymap keymap;
    ASSERT_TRUE(keymap.setSession(keymapTextOf({"", "", layout, "", ""})));
    std::vector<uint32_t> han;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) han.push_back(0x01000000u | c);
    const auto keys = keymap.place(han, 0, VirtualKeymap::Clock::now());
    ASSERT_GE(keys.size(), 8u);
    for (const auto& k : keys) {
      ASSERT_TRUE(k);
      EXPECT_LE(k->key, 255u) << "a key code X clients never get";
      EXPECT_FALSE(KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(k->key - 8)))
          << "the key code of a viewer's key: " << k->key;
    }
    for (uint16_t mac : {0x5E, 0x5D, 0x5F, 0x50}) {  // Ro, Yen, keypad comma, F19
      const uint32_t code = *KeyCodeTable::evdevForMacKeyCode(mac) + 8;
      for (const auto& k : keys) EXPECT_NE(k->key, code);
    }
  }
}

// The spare key codes are every key code X clients see that no key of a viewer's keyboard
// reaches (some hundred and twenty on any layout), keys of the desktop's keymap (a media
// key's) and key codes it names not among them; each types the keysym it is given, with
// no modifier pressed with it (key codes the desktop binds a modifier to are left out),
// and the keys a viewer's keyboard reaches keep the desktop's symbols on every level.
TEST(VirtualKeymapTest, SpareKeyCodesAreThoseClientsSeeThatNoViewersKeyReaches) {
  constexpr uint32_t kPlay = 172, kUnnamed = 93;  // XF86AudioPlay's, and one evdev's keycodes name not
  for (const char* layout : {"us", "de", "fr", "jp", "us,ru"}) {
    SCOPED_TRACE(layout);
    const std::string text = keymapTextOf({"", "", layout, "", ""});
    VirtualKeymap keymap;
    ASSERT_TRUE(keymap.setSession(text));
    const std::vector<uint32_t> codes = keymap.spareCodes();
    EXPECT_GE(codes.size(), 120u);
    EXPECT_NE(std::find(codes.begin(), codes.end(), kPlay), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), kUnnamed), codes.end());
    std::vector<uint32_t> han;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) han.push_back(0x01000000u | c);
    const auto keys = keymap.place(han, 0, VirtualKeymap::Clock::now());
    ASSERT_EQ(keys.size(), codes.size());
    auto* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    auto* desktop = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_TRUE(desktop);
    xkb_keymap* added = keymap.keymap();
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(keys[i]) << i;
      const uint32_t key = keys[i]->key;
      EXPECT_LE(key, 255u);
      EXPECT_FALSE(KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(key - 8))) << key;
      const xkb_keysym_t* syms = nullptr;
      ASSERT_EQ(xkb_keymap_key_get_syms_by_level(added, key, 0, 0, &syms), 1) << key;
      EXPECT_EQ(syms[0], han[i]) << key;
      auto* state = xkb_state_new(added);
      EXPECT_EQ(xkb_state_update_key(state, key, XKB_KEY_DOWN), 0) << "a modifier pressed with key code " << key;
      xkb_state_unref(state);
    }
    for (uint32_t key = 8; key <= 255; ++key) {
      if (!KeyCodeTable::macKeyCodeForEvdev(static_cast<uint16_t>(key - 8))) continue;
      ASSERT_EQ(xkb_keymap_num_layouts_for_key(added, key), xkb_keymap_num_layouts_for_key(desktop, key)) << key;
      for (xkb_layout_index_t g = 0; g < xkb_keymap_num_layouts_for_key(desktop, key); ++g) {
        ASSERT_EQ(xkb_keymap_num_levels_for_key(added, key, g), xkb_keymap_num_levels_for_key(desktop, key, g)) << key;
        for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(desktop, key, g); ++l) {
          const xkb_keysym_t *want = nullptr, *got = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(desktop, key, g, l, &want);
          ASSERT_EQ(xkb_keymap_key_get_syms_by_level(added, key, g, l, &got), n) << key;
          EXPECT_TRUE(std::equal(want, want + n, got)) << "key code " << key << " group " << g << " level " << l;
        }
      }
    }
    xkb_keymap_unref(desktop);
    xkb_context_unref(context);
  }
}

// Characters placed one at a time, each typed at once, go round the spare key codes; once
// they are all free again, a new character takes the key code used longest ago (a
// character used again is the latest use of its own), also after the desktop's keymap
// changed (which drops the keysyms, not the order the key codes were used in).
TEST(VirtualKeymapTest, TheKeyCodeUsedLongestAgoIsGivenTheNextCharacter) {
  VirtualKeymap keymap;
  const size_t n = keymap.spareCodes().size();
  ASSERT_GE(n, 40u);
  std::vector<uint32_t> han;
  for (char32_t c = 0x4E00; c < 0x4E00 + n + 40; ++c) han.push_back(0x01000000u | c);
  auto now = VirtualKeymap::Clock::now();
  const auto placeOne = [&](size_t i) -> uint32_t {
    const auto keys = keymap.place(std::span(han).subspan(i, 1), 0, now);
    keymap.typed(keymap.placements(), now);
    now += std::chrono::milliseconds(10);
    return keys.size() == 1 && keys[0] ? keys[0]->key : 0;
  };
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < n; ++i) codes.push_back(placeOne(i));
  EXPECT_EQ(std::set<uint32_t>(codes.begin(), codes.end()).size(), n);
  now += VirtualKeymap::kKeptAfterTyped;
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(placeOne(i), codes[i]) << "used again";
  now += VirtualKeymap::kKeptAfterTyped;
  for (size_t j = 0; j < 10; ++j) EXPECT_EQ(placeOne(n + j), codes[10 + j]) << j;
  ASSERT_TRUE(keymap.setSession(keymapTextOf({"", "", "fr", "", ""})));
  ASSERT_EQ(keymap.spareCodes().size(), n);
  now += VirtualKeymap::kKeptAfterTyped;
  for (size_t j = 0; j < 10; ++j) EXPECT_EQ(placeOne(n + 10 + j), codes[20 + j]) << j;
}

// While new keys may not be given (the keymap before is not handled yet), the keys of a
// text end before its first keysym that needs one: keysyms given before and those of the
// layout's keys come, the keymap stays as it is.
TEST(VirtualKeymapTest, WithoutNewKeysTheKeysEndBeforeTheFirstKeysymThatNeedsOne) {
  VirtualKeymap keymap;
  const auto now = VirtualKeymap::Clock::now();
  const uint32_t given[] = {0x01004E00};
  const auto first = keymap.place(given, 0, now);
  ASSERT_TRUE(first.at(0));
  const uint64_t version = keymap.version();
  const uint32_t text[] = {0x01004E00, XKB_KEY_a, 0x01004E01, 0x01004E00};
  const auto keys = keymap.place(text, 0, now, false);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], first[0]);
  EXPECT_EQ(keys[1], keymap.find(XKB_KEY_a, 0));
  EXPECT_EQ(keymap.version(), version);
  EXPECT_EQ(keymap.place(std::span(text).subspan(2), 0, now, false).size(), 0u);
  EXPECT_EQ(keymap.place(std::span(text).subspan(2), 0, now).size(), 2u);
  EXPECT_GT(keymap.version(), version);
}

// Every keymap of the virtual keyboard is told apart from the desktop's by its text, as
// the compositor hands it back (written anew), and is never taken as the desktop's.
TEST(VirtualKeymapTest, ItsKeymapsAreToldApartByTheirText) {
  VirtualKeymap keymap;
  const std::string french = keymapTextOf({"", "", "fr", "", ""});
  ASSERT_TRUE(keymap.setSession(french));
  EXPECT_FALSE(VirtualKeymap::isOwn(french));
  EXPECT_TRUE(VirtualKeymap::isOwn(keymap.text()));
  // Written anew by xkbcommon, as a compositor hands it.
  auto* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  auto* compiled = xkb_keymap_new_from_string(context, keymap.text().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_TRUE(compiled);
  char* written = xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1);
  EXPECT_TRUE(VirtualKeymap::isOwn(written));
  const uint64_t before = keymap.version();
  EXPECT_FALSE(keymap.setSession(written));
  EXPECT_EQ(keymap.version(), before);
  std::free(written);
  xkb_keymap_unref(compiled);
  xkb_context_unref(context);
}

// With two layouts, keys are found in the group the desktop types in: a key of one layout
// only (Escape) in both.
TEST(VirtualKeymapTest, FindsKeysInTheGroupTypedIn) {
  VirtualKeymap keymap;
  ASSERT_TRUE(keymap.setSession(keymapTextOf({"", "", "us,ru", "", ""})));
  ASSERT_EQ(keymap.layouts(), 2u);
  constexpr uint32_t kG = 42;  // G's place
  EXPECT_EQ(keymap.find(XKB_KEY_g, 0), (VirtualKeymap::Typing{kG, 0}));
  EXPECT_FALSE(keymap.find(XKB_KEY_g, 1));
  EXPECT_EQ(keymap.find(XKB_KEY_Cyrillic_pe, 1), (VirtualKeymap::Typing{kG, 0}));
  EXPECT_FALSE(keymap.find(XKB_KEY_Cyrillic_pe, 0));
  EXPECT_EQ(keymap.find(XKB_KEY_Escape, 1), keymap.find(XKB_KEY_Escape, 0));
  // Text of the other layout goes on keys given it, typed in the group typed in.
  const uint32_t pe[] = {XKB_KEY_Cyrillic_pe};
  const auto placed = keymap.place(pe, 0, VirtualKeymap::Clock::now());
  ASSERT_TRUE(placed.at(0));
  EXPECT_NE(placed[0]->key, kG);
}

// Keyboards as sway lists them (get_inputs): a keyboard libinput drives, one of the
// compositor's own backend (here X11's), and the virtual keyboards clients make.
nlohmann::json swayKeyboard(const char* identifier, const char* name, uint32_t group, bool libinput,
                            std::vector<std::string> layouts = {"English (US)"}) {
  nlohmann::json k{{"identifier", identifier}, {"name", name}, {"type", "keyboard"},
                   {"xkb_layout_names", layouts}, {"xkb_active_layout_index", group}};
  if (libinput) k["libinput"] = nlohmann::json::object();
  return k;
}

// The layout group the desktop types in, from sway's list of inputs: a keyboard of the
// machine's first, else the virtual one an event told of, else the first virtual
// keyboard's.
TEST(SwayActiveGroupTest, IsTheKeyboardsOfTheMachine) {
  const nlohmann::json pointer{{"identifier", "0:0:virtual_pointer"}, {"type", "pointer"}};
  const auto virtualOne = swayKeyboard("0:0:virtual_keyboard", "virtual keyboard", 0, false);
  const auto told = swayKeyboard("0:0:virtual_keyboard", "virtual keyboard", 2, false);
  struct Case {
    nlohmann::json inputs, told;
    std::optional<SwayActiveGroup> want;
  };
  const Case cases[] = {
      {nlohmann::json::array(
           {pointer, virtualOne, swayKeyboard("1:1:AT_Translated_Set_2_keyboard", "AT Translated Set 2 keyboard", 1, true)}),
       told, SwayActiveGroup{1, true}},
      {nlohmann::json::array({pointer, virtualOne, swayKeyboard("0:0:X11_keyboard", "X11 keyboard", 1, false)}), told,
       SwayActiveGroup{1, true}},
      {nlohmann::json::array({pointer, virtualOne}), told, SwayActiveGroup{2, false}},
      {nlohmann::json::array({pointer, swayKeyboard("0:0:virtual_keyboard", "virtual keyboard", 3, false)}), {},
       SwayActiveGroup{3, false}},
      {nlohmann::json::array({pointer}), {}, std::nullopt},
      {nlohmann::json::object(), {}, std::nullopt},
  };
  const SwayKeyboardClues clues{.sysfs = "/nonexistent"};
  for (const auto& c : cases) EXPECT_EQ(swayActiveGroup(c.inputs, c.told, clues), c.want) << c.inputs.dump();
}

// The keyboards of the machine in sway's list of inputs: those libinput drives and those
// of the compositor's own backend, in sway's order, never the virtual keyboards of clients
// (the host's own among them) nor other inputs.
TEST(SwayMachineKeyboardsTest, AreTheKeyboardsSwayDrivesItself) {
  const nlohmann::json pointer{{"identifier", "2:7:SynPS/2_Synaptics_TouchPad"}, {"name", "SynPS/2 Synaptics TouchPad"},
                               {"type", "pointer"}, {"libinput", nlohmann::json::object()}};
  const auto virtualOne = swayKeyboard("0:0:virtual_keyboard", "virtual keyboard", 0, false, {"English (US)"});
  const auto at = swayKeyboard("1:1:AT_Translated_Set_2_keyboard", "AT Translated Set 2 keyboard", 0, true,
                               {"German", "French"});
  const auto x11 = swayKeyboard("0:0:X11_keyboard", "X11 keyboard", 0, false, {"Russian"});
  struct Case {
    nlohmann::json inputs;
    std::vector<std::string> want;  // identifiers
  };
  const Case cases[] = {
      {nlohmann::json::array({virtualOne, pointer, at, x11}), {"1:1:AT_Translated_Set_2_keyboard", "0:0:X11_keyboard"}},
      {nlohmann::json::array({virtualOne, x11, virtualOne}), {"0:0:X11_keyboard"}},
      {nlohmann::json::array({virtualOne, pointer}), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& input : c.inputs)
      if (isSwayMachineKeyboard(input)) got.push_back(input["identifier"]);
    EXPECT_EQ(got, c.want) << c.inputs.dump();
  }
}

// An input device as the kernel lists it in sysfs (class/input/inputN): its name, vendor
// and product (in hex) and its keys (capabilities/key: 64-bit words, the most significant
// first), with the identifier sway gives it.
struct KernelDevice {
  const char* name;
  const char* vendor;
  const char* product;
  const char* keys;
  const char* identifier;
};
// As real PCs list them: the ACPI buttons and video bus, a laptop camera's button, a
// headset's keys, a laptop's keyboard, and a USB keyboard with the consumer and system
// control devices it comes with.
constexpr KernelDevice kPowerButton{"Power Button", "0000", "0001", "10000000000000 0", "0:1:Power_Button"};
constexpr KernelDevice kSleepButton{"Sleep Button", "0000", "0003", "4000 0 0", "0:3:Sleep_Button"};
constexpr KernelDevice kVideoBus{"Video Bus", "0000", "0006", "3e000b00000000 0 0 0", "0:6:Video_Bus"};
constexpr KernelDevice kCamera{"Integrated Camera: Integrated C", "5986", "9102", "100000 0 0 0",
                               "22918:37122:Integrated_Camera:_Integrated_C"};
constexpr KernelDevice kHeadset{"Jabra EVOLVE 20 MS", "0b0e", "0300", "3800000000 e000000000000 0",
                                "2830:768:Jabra_EVOLVE_20_MS"};
constexpr KernelDevice kLaptopKeyboard{"AT Translated Set 2 keyboard", "0001", "0001",
                                       "402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe",
                                       "1:1:AT_Translated_Set_2_keyboard"};
constexpr KernelDevice kUsbKeyboard{"Logitech USB Keyboard", "046d", "c31c",
                                    "120013 1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe",
                                    "1133:49948:Logitech_USB_Keyboard"};
constexpr KernelDevice kUsbConsumerControl{
    "Logitech USB Keyboard Consumer Control", "046d", "c31c",
    "3f000303ff 0 0 483ffff17aff32d bfd4444600000000 1 130ff38b17c000 677bfad9415fed 19ed68000004400 10000002",
    "1133:49948:Logitech_USB_Keyboard_Consumer_Control"};
constexpr KernelDevice kUsbSystemControl{"Logitech USB Keyboard System Control", "046d", "c31c",
                                         "c000 10000000000000 0", "1133:49948:Logitech_USB_Keyboard_System_Control"};

// A sysfs tree of its own, with the devices given (and the handlers' nodes beside them).
class FakeSysfs {
 public:
  explicit FakeSysfs(std::initializer_list<KernelDevice> devices) {
    char tmpl[] = "/tmp/bvt-sysfs-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    int n = 0;
    for (const auto& d : devices) {
      const auto device = root_ / "class/input" / ("input" + std::to_string(n));
      std::filesystem::create_directories(device / "id");
      std::filesystem::create_directories(device / "capabilities");
      std::ofstream(device / "name") << d.name << "\n";
      std::ofstream(device / "id/vendor") << d.vendor << "\n";
      std::ofstream(device / "id/product") << d.product << "\n";
      std::ofstream(device / "capabilities/key") << d.keys << "\n";
      std::filesystem::create_directories(root_ / "class/input" / ("event" + std::to_string(n++)));
    }
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A keyboard of the machine as sway lists a kernel's device (libinput drives it).
nlohmann::json swayListed(const KernelDevice& d, uint32_t group, std::vector<std::string> layouts) {
  return swayKeyboard(d.identifier, d.name, group, true, std::move(layouts));
}

// The keyboard the user types on among sway's keyboards as real PCs list them, with the
// kernel's devices in a sysfs tree: never a device with keys and no letter keys, wherever
// sway lists it; one the configuration names by its identifier first, then one with
// letter keys (one the kernel does not list, a nested sway's, is not ruled out), the one
// typed on last among those alike. Its layout group is the desktop's, and its keymap has
// the layouts sway lists for it (made of their names where a command set them since).
TEST(SwayMachineKeyboardTest, IsTheKeyboardTheUserTypesOn) {
  const FakeSysfs sysfs{kPowerButton, kSleepButton, kVideoBus,          kCamera,           kHeadset,
                        kLaptopKeyboard, kUsbKeyboard, kUsbConsumerControl, kUsbSystemControl};
  // The devices as sway names them, and whether each has letter keys.
  EXPECT_EQ(kernelLetterKeyboards(sysfs.root()),
            (std::map<std::string, bool>{{kPowerButton.identifier, false},
                                         {kSleepButton.identifier, false},
                                         {kVideoBus.identifier, false},
                                         {kCamera.identifier, false},
                                         {kHeadset.identifier, false},
                                         {kLaptopKeyboard.identifier, true},
                                         {kUsbKeyboard.identifier, true},
                                         {kUsbConsumerControl.identifier, false},
                                         {kUsbSystemControl.identifier, false}}));
  const std::vector<std::string> us{"English (US)"}, german{"German"}, french{"French"},
      germanUs{"German", "English (US)"};
  const auto virtualOne = swayKeyboard("0:0:virtual_keyboard", "virtual keyboard", 2, false);
  const auto nested = swayKeyboard("0:0:X11_keyboard", "X11 keyboard", 1, false, germanUs);
  struct Case {
    const char* name;
    nlohmann::json inputs;
    std::string config;
    std::vector<std::string> typedOn;
    std::string want;  // identifier; none: no keyboard of the machine
    std::optional<SwayActiveGroup> group;
    std::vector<std::string> layouts;  // of its keymap
  };
  const std::string laptopGerman =
      std::string("input \"") + kLaptopKeyboard.identifier + "\" {\n  xkb_layout de,us\n}\n";
  const std::string both = std::string("input ") + kLaptopKeyboard.identifier + " xkb_layout de\ninput " +
                           kUsbKeyboard.identifier + " xkb_layout fr\n";
  const Case cases[] = {
      {"keyOnlyDevicesFirst",
       nlohmann::json::array({swayListed(kPowerButton, 0, us), swayListed(kSleepButton, 0, us),
                              swayListed(kVideoBus, 0, us), swayListed(kCamera, 0, us), swayListed(kHeadset, 0, us),
                              swayListed(kLaptopKeyboard, 1, germanUs), virtualOne}),
       laptopGerman, us, kLaptopKeyboard.identifier, SwayActiveGroup{1, true}, germanUs},
      {"noneNamedByItsIdentifier",
       nlohmann::json::array({swayListed(kPowerButton, 0, germanUs), swayListed(kVideoBus, 0, germanUs),
                              swayListed(kLaptopKeyboard, 1, germanUs), virtualOne}),
       "input type:keyboard xkb_layout de,us\n", {}, kLaptopKeyboard.identifier, SwayActiveGroup{1, true}, germanUs},
      {"externalNamedByItsIdentifier",
       nlohmann::json::array({swayListed(kPowerButton, 0, us), swayListed(kLaptopKeyboard, 0, us),
                              swayListed(kUsbConsumerControl, 0, us), swayListed(kUsbSystemControl, 0, us),
                              swayListed(kUsbKeyboard, 0, french), virtualOne}),
       std::string("input ") + kUsbKeyboard.identifier + "\n{\n  xkb_layout fr\n}\n", us, kUsbKeyboard.identifier,
       SwayActiveGroup{0, true}, french},
      {"typedOnTheExternal",
       nlohmann::json::array({swayListed(kLaptopKeyboard, 0, german), swayListed(kUsbKeyboard, 0, french)}), both,
       french, kUsbKeyboard.identifier, SwayActiveGroup{0, true}, french},
      {"typedOnTheLaptops",
       nlohmann::json::array({swayListed(kUsbKeyboard, 0, french), swayListed(kLaptopKeyboard, 0, german)}), both,
       german, kLaptopKeyboard.identifier, SwayActiveGroup{0, true}, german},
      {"typedOnNeither",
       nlohmann::json::array({swayListed(kLaptopKeyboard, 0, german), swayListed(kUsbKeyboard, 0, french)}), both, us,
       kLaptopKeyboard.identifier, SwayActiveGroup{0, true}, german},
      {"nestedSwaysOwn", nlohmann::json::array({virtualOne, nested}), "input type:keyboard xkb_layout de,us\n", {},
       "0:0:X11_keyboard", SwayActiveGroup{1, true}, germanUs},
      {"keyOnlyDevicesAlone",
       nlohmann::json::array({swayListed(kPowerButton, 0, us), swayListed(kVideoBus, 0, us), virtualOne}), "", us, "",
       SwayActiveGroup{2, false}, {}},
      {"setByACommand",
       nlohmann::json::array({swayListed(kPowerButton, 0, us), swayListed(kLaptopKeyboard, 0, french)}),
       laptopGerman, {}, kLaptopKeyboard.identifier, SwayActiveGroup{0, true}, french},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SwayInputConfig config(c.config);
    const SwayKeyboardClues clues{&config, sysfs.root(), c.typedOn};
    const auto machine = swayMachineKeyboard(c.inputs, clues);
    EXPECT_EQ(machine.identifier, c.want);
    EXPECT_EQ(swayActiveGroup(c.inputs, {}, clues), c.group);
    EXPECT_EQ(machine.keymap.empty() ? std::vector<std::string>() : keymapLayoutNames(machine.keymap), c.layouts);
  }
}

// Keymaps made of the names of their layouts as sway lists them, through the XKB rules'
// list: layouts and their variants, one layout or several, with the model and options
// given kept (Control on Caps Lock's key); none of names the list does not have.
TEST(XkbLayoutNamesTest, KeymapsAreMadeOfTheNamesSwayLists) {
  const std::vector<std::vector<std::string>> known = {
      {"German"}, {"German (no dead keys)", "French"}, {"English (US)", "Russian"}, {"French (Switzerland)"}};
  for (const auto& names : known) {
    const std::string text = keymapOfLayoutNames(names, {});
    EXPECT_EQ(keymapLayoutNames(text), names) << ::testing::PrintToString(names);
  }
  for (const auto& names : std::vector<std::vector<std::string>>{{}, {"Klingon"}, {"German", "Klingon"}})
    EXPECT_EQ(keymapOfLayoutNames(names, {}), "") << ::testing::PrintToString(names);
  const std::string text = keymapOfLayoutNames({"German"}, {.model = "pc105", .options = "ctrl:nocaps"});
  auto* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  auto* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_TRUE(keymap);
  const xkb_keysym_t* syms = nullptr;
  constexpr xkb_keycode_t kCapsLock = 66;
  ASSERT_EQ(xkb_keymap_key_get_syms_by_level(keymap, kCapsLock, 0, 0, &syms), 1);
  EXPECT_EQ(syms[0], static_cast<xkb_keysym_t>(XKB_KEY_Control_L));
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

uint32_t pixel(const ScreenGrabber::Frame& f, int x, int y) {
  const uint8_t* p = f.bgrx + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
  return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

TEST_F(Wlroots, SessionRunsAClientAndOffersTheGlobalsTheBackendUses) {
  Client client(*sway_, "204080");
  EXPECT_TRUE(client.said("ready")) << client.output();
  const auto& g = connection_->globals();
  EXPECT_GE(g.screencopy, 2u);
  EXPECT_TRUE(g.missingForPicture().empty());
  EXPECT_TRUE(g.missingForInput().empty());
  EXPECT_TRUE(g.missingForClipboard().empty());
  auto probed = WlrootsConnection::probe(sway_->runtimeDir().string() + "/" + sway_->waylandDisplay());
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->virtualPointer, g.virtualPointer);
  EXPECT_EQ(probed->dataControl, g.dataControl);
}

TEST_F(Wlroots, ListsTheOutputAtItsLogicalPlaceAndSize) {
  const auto d = mainDisplay();
  EXPECT_EQ(d.name, "HEADLESS-1");
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, kW);
  EXPECT_EQ(d.height, kH);
  EXPECT_NE(d.id, 0u);
}

TEST_F(Wlroots, PicturesShowWhatTheClientDraws) {
  Client client(*sway_, "204080", {"100,200,60,40,FF0000"});
  ASSERT_TRUE(client.said("ready")) << client.output();
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(grabber) << grabber.error();
  uint32_t background = 0, square = 0;
  ASSERT_TRUE(eventually([&] {
    auto f = (*grabber)->grab();
    if (!f || f->width != kW || f->height != kH) return false;
    background = pixel(*f, 10, 10);
    square = pixel(*f, 130, 220);
    return background == 0x204080u && square == 0xFF0000u;
  })) << std::hex << background << " " << square;
  // Narrowed to the square, the picture is the square alone.
  ASSERT_TRUE((*grabber)->setRegion(100, 200, 60, 40));
  auto f = (*grabber)->grab();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->width, 60);
  EXPECT_EQ(f->height, 40);
  EXPECT_TRUE(f->allChanged);
  EXPECT_EQ(pixel(*f, 0, 0), 0xFF0000u);
  EXPECT_EQ(pixel(*f, 59, 39), 0xFF0000u);
}

// A still screen: once its pictures are taken, no picture comes (the copies wait for
// damage) and the change descriptor is not readable, so a wait on it sleeps; a new window
// makes it readable, with a picture that says where it changed.
TEST_F(Wlroots, AStillScreenReportsNoChangeAndANewWindowDoes) {
  auto first = std::make_unique<Client>(*sway_, "204080");
  ASSERT_TRUE(first->said("ready")) << first->output();
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(grabber) << grabber.error();
  ScreenGrabber& g = **grabber;
  pollfd p{g.changeDescriptor(), POLLIN, 0};
  const auto readable = [&] { return ::poll(&p, 1, 0) == 1; };
  EXPECT_TRUE(readable()) << "the first picture waits, and the descriptor does not say so";
  // Looked at in this order after each picture taken, a picture that came meanwhile
  // waits whenever the descriptor says so.
  const auto take = [&] {
    auto f = g.grab();
    const bool told = readable();
    EXPECT_TRUE(!told || g.changedSinceLastGrab()) << "readable with no picture waiting";
    return f;
  };
  ASSERT_TRUE(eventually([&] {
    auto f = take();
    return f && pixel(*f, 640, 360) == 0x204080u;
  }));
  int pictures = 0;
  const auto settled = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < settled) {
    if (g.changedSinceLastGrab()) {
      ++pictures;
      take();
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(g.changedSinceLastGrab()) << pictures << " pictures while settling";
  EXPECT_FALSE(readable()) << "readable on a still screen";
  EXPECT_LT(pictures, 10);
  Client second(*sway_, "30A050");
  ASSERT_TRUE(second.said("ready")) << second.output();
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no news of the new window";
  EXPECT_TRUE(g.changedSinceLastGrab());
  ASSERT_TRUE(eventually([&] {
    auto f = take();
    if (!f) return false;
    // A change reported where the picture differs: everywhere, or in rectangles that
    // cover the middle of the screen.
    bool middle = f->allChanged;
    for (const auto& r : f->changed) middle = middle || (r.x <= 640 && r.y <= 360 && r.x + r.width > 640 && r.y + r.height > 360);
    return middle && pixel(*f, 640, 360) == 0x30A050u;
  }));
}

// The output's mode changes, turned upright and back (both sizes take the same bytes):
// the grabber opened at one size ends its pictures, as a display reconfigured; a
// grabber opened anew shows the output at its new size, and a reader of the first
// capture goes on at each size, also once that grabber is gone.
TEST_F(Wlroots, AnOutputOfAnotherSizeIsCopiedIntoBuffersMadeForIt) {
  Client client(*sway_, "204080");
  ASSERT_TRUE(client.said("ready")) << client.output();
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(grabber) << grabber.error();
  auto reader = (*grabber)->readers()();
  ASSERT_TRUE(reader);
  const auto resize = [&](int w, int h) {
    auto ran = sound_server_test::runProgram(
        {"swaymsg", "-s", sway_->ipcSocket().string(), "output", "HEADLESS-1", "mode", fmt::format("{}x{}", w, h)},
        envOf(*sway_), 10);
    return ran && ran->status == 0;
  };
  // The whole output in the client's colour at `w` x `h`.
  const auto shows = [&](ScreenGrabber& g, int w, int h) {
    auto f = g.grab();
    return f && f->width == w && f->height == h && pixel(*f, 0, 0) == 0x204080u &&
           pixel(*f, w - 1, h - 1) == 0x204080u;
  };
  ASSERT_TRUE(eventually([&] { return shows(**grabber, kW, kH); }));
  ASSERT_TRUE(resize(kH, kW));
  std::string error;
  EXPECT_TRUE(eventually([&] {
    auto f = (*grabber)->grab();
    error = f ? "a picture" : f.error();
    return error == "the display was reconfigured";
  })) << error;
  EXPECT_TRUE(eventually([&] { return shows(*reader, kH, kW); }));
  connection_->roundtrip();
  auto again = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(eventually([&] { return shows(**again, kH, kW); }));
  // The first grabber goes, as its stream's encoder drops it; its reader takes the
  // pictures in its place.
  grabber->reset();
  ASSERT_TRUE(resize(kW, kH));
  EXPECT_TRUE(eventually([&] { return shows(*reader, kW, kH); }));
}

// The compositor tracks damage per screen-copy manager: a second capture of the output
// (the magnifier's beside the stream's) must not wait for damage the first one took.
TEST_F(Wlroots, TwoCapturesOfOneOutputBothSeeTheChange) {
  auto first = std::make_unique<Client>(*sway_, "204080");
  ASSERT_TRUE(first->said("ready")) << first->output();
  auto a = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  auto b = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(a && b);
  for (auto* g : {a->get(), b->get()})
    ASSERT_TRUE(eventually([&] {
      auto f = g->grab();
      return f && pixel(*f, 640, 360) == 0x204080u;
    }));
  Client second(*sway_, "30A050");
  ASSERT_TRUE(second.said("ready")) << second.output();
  for (auto* g : {a->get(), b->get()})
    EXPECT_TRUE(eventually([&] {
      auto f = g->grab();
      return f && pixel(*f, 640, 360) == 0x30A050u;
    }));
}

// The magnifier reads the stream's capture: a reader shows its own region of the newest
// picture, follows a change, and keeps the copying going after the capture's grabber is
// gone.
TEST_F(Wlroots, ReadersOfACaptureShowTheirRegionOfItsPictures) {
  auto first = std::make_unique<Client>(*sway_, "204080", std::vector<std::string>{"100,200,60,40,FF0000"});
  ASSERT_TRUE(first->said("ready")) << first->output();
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(grabber) << grabber.error();
  auto readers = (*grabber)->readers();
  ASSERT_TRUE(readers);
  auto reader = readers();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->setRegion(100, 200, 60, 40));
  ASSERT_TRUE(eventually([&] {
    auto f = reader->grab();
    return f && f->width == 60 && f->height == 40 && pixel(*f, 0, 0) == 0xFF0000u && pixel(*f, 59, 39) == 0xFF0000u;
  }));
  EXPECT_FALSE(reader->changedSinceLastGrab());
  // Moved, it shows the new region at once.
  ASSERT_TRUE(reader->setRegion(0, 0, 20, 20));
  EXPECT_TRUE(reader->changedSinceLastGrab());
  auto f = reader->grab();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(pixel(*f, 10, 10), 0x204080u);
  // The grabber goes; a new window (the output's right half) still reaches the reader.
  grabber->reset();
  ASSERT_TRUE(reader->setRegion(1000, 360, 20, 20));
  Client second(*sway_, "30A050");
  ASSERT_TRUE(second.said("ready")) << second.output();
  EXPECT_TRUE(eventually([&] {
    if (!reader->changedSinceLastGrab()) return false;
    auto g = reader->grab();
    return g && pixel(*g, 10, 10) == 0x30A050u;
  }));
  // Once the compositor has gone the reader's pictures end.
  sway_->stopCompositor();
  EXPECT_TRUE(eventually([&] { return !reader->grab().has_value(); }));
}

TEST_F(Wlroots, PicturesEndWhenTheCompositorGoesAway) {
  Client client(*sway_, "204080");
  ASSERT_TRUE(client.said("ready")) << client.output();
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), false);
  ASSERT_TRUE(grabber) << grabber.error();
  ASSERT_TRUE((*grabber)->grab());
  uint64_t news = 0;
  while (::read((*grabber)->changeDescriptor(), &news, sizeof news) > 0) {
  }
  sway_->stopCompositor();
  // Whoever waits for news of a change hears of the end.
  pollfd p{(*grabber)->changeDescriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_FALSE((*grabber)->grab().has_value());
  EXPECT_TRUE((*grabber)->changedSinceLastGrab());
  EXPECT_FALSE(connection_->displays().has_value());
}

// Input into the client, once a key of the virtual keyboard has reached it.
class WlrootsInput : public Wlroots {
 protected:
  void SetUp() override {
    Wlroots::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    placeClient();
    client_ = startClient();
    ASSERT_TRUE(client_ && client_->said("ready")) << (client_ ? client_->output() : "no client");
    startInput();
  }
  // The client that input goes to: a Wayland client of the session, full screen.
  virtual std::unique_ptr<Client> startClient() { return std::make_unique<Client>(*sway_, "204080", clientRects()); }
  // What the client says when Shift reaches it.
  virtual std::string shiftSaid() const { return "key 42 0"; }
  // The host's input backend, started anew, once a key of it reached the client: the
  // keys before the client has its keyboard object go nowhere, so Shift again until one
  // reaches it.
  void startInput() {
    input_.reset();
    input_ = std::make_unique<WlrootsInputBackend>(connection_);
    ASSERT_TRUE(eventually([&] {
      const size_t from = client_->output().size();
      input_->postKey(kShift, true, 1);
      input_->postKey(kShift, false, 0);
      input_->sync();
      return eventually([&] { return client_->output().find(shiftSaid(), from) != std::string::npos; }, 200ms);
    })) << client_->output();
  }
  void TearDown() override {
    input_.reset();
    client_.reset();
    Wlroots::TearDown();
  }
  // What the client says after `act`, once it said `last`.
  std::vector<std::string> after(const std::function<void()>& act, const std::string& last) {
    const size_t from = client_->lines().size();
    act();
    input_->sync();
    eventually([&] {
      auto l = client_->lines(from);
      return std::find(l.begin(), l.end(), last) != l.end();
    });
    return client_->lines(from);
  }
  // Before the client starts: where sway is to put it.
  virtual void placeClient() {}
  virtual std::vector<std::string> clientRects() const { return {}; }
  static constexpr uint16_t kShift = 0x38, kControl = 0x3B, kA = 0x00, kC = 0x08, kOne = 0x12;
  std::unique_ptr<Client> client_;
  std::unique_ptr<WlrootsInputBackend> input_;
};

struct KeyCase {
  const char* name;
  std::vector<std::tuple<uint16_t, bool, uint8_t>> keys;  // macOS key code, down, modifier mask
  std::vector<std::string> said;
};

class WlrootsKeys : public WlrootsInput, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WlrootsKeys, ReachTheClientWithTheirModifiers) {
  const auto& c = GetParam();
  auto said = after(
      [&] {
        for (const auto& [code, down, mask] : c.keys) input_->postKey(code, down, mask);
      },
      c.said.back());
  EXPECT_EQ(said, c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WlrootsKeys,
    ::testing::Values(
        KeyCase{"Plain", {{0x00, true, 0}, {0x00, false, 0}}, {"key 30 1", "text a", "key 30 0"}},
        // The mask alone holds Shift from the key's press to its release.
        KeyCase{"ShiftFromTheMask",
                {{0x00, true, 1}, {0x00, false, 0}},
                {"key 42 1", "modifiers 1", "key 30 1", "text A", "key 30 0", "key 42 0", "modifiers 0"}},
        // Control pressed as a key of its own, then C with Control in the mask.
        KeyCase{"ControlKeyThenC",
                {{0x3B, true, 2}, {0x08, true, 2}, {0x08, false, 2}, {0x3B, false, 0}},
                {"key 29 1", "modifiers 4", "key 46 1", "key 46 0", "key 29 0", "modifiers 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The text lines of what the client said.
std::string typedText(const std::vector<std::string>& said) {
  std::string text;
  for (const auto& line : said)
    if (line.rfind("text ", 0) == 0) text += line.substr(5);
  return text;
}

// Text goes on the keys and levels of the keymap that type it (Shift told as the level's
// modifiers), and characters the layout has no key for on keys given them.
TEST_F(WlrootsInput, TextIsTypedOnTheKeysAndLevelsThatTypeIt) {
  auto said = after([&] { input_->postText(U"a!"); }, "modifiers 0");
  EXPECT_EQ(said, (std::vector<std::string>{"key 30 1", "text a", "key 30 0", "modifiers 1", "key 2 1", "text !",
                                            "key 2 0", "modifiers 0"}));
  const size_t from = client_->lines().size();
  input_->postText(U"@€éß ✓€é");
  EXPECT_TRUE(eventually([&] { return typedText(client_->lines(from)) == "@€éß ✓€é"; }))
      << ::testing::PrintToString(client_->lines(from));
}

TEST_F(WlrootsInput, PointerMovesClicksAndScrollsOnTheOutput) {
  const auto bounds = input_->mainDisplayBounds();
  EXPECT_EQ(bounds, (DisplayBounds{0, 0, kW, kH}));
  auto said = after([&] { input_->postPointerMove(100, 200, PointerEventKind::Moved, bounds); }, "motion 100 200");
  EXPECT_NE(std::find(said.begin(), said.end(), "motion 100 200"), said.end()) << ::testing::PrintToString(said);
  said = after(
      [&] {
        input_->postMouseButton(0, true, 100, 200, 1);
        input_->postMouseButton(0, false, 100, 200, 1);
        input_->postMouseButton(1, true, 100, 200, 1);
        input_->postMouseButton(1, false, 100, 200, 1);
      },
      "button 273 0");
  EXPECT_EQ(said, (std::vector<std::string>{"button 272 1", "button 272 0", "button 273 1", "button 273 0"}));
  // 50 pixels up: two wheel clicks now, the rest kept for the next scroll; each click as
  // a local wheel's notch, a discrete step of 15 units.
  said = after([&] { input_->postScroll(50, 0); }, "scroll 0 -30.00");
  EXPECT_EQ(said, (std::vector<std::string>{"axis 0 -2", "scroll 0 -30.00"}));
  // 30 down after the 10 kept: one click down; 20 right: one click right.
  said = after([&] { input_->postScroll(-30, -20); }, "scroll 1 15.00");
  EXPECT_EQ(said, (std::vector<std::string>{"axis 0 1", "scroll 0 15.00", "axis 1 1", "scroll 1 15.00"}));
  // The far corner is the output's last pixel.
  said = after([&] { input_->postPointerMove(kW, kH, PointerEventKind::Moved, bounds); },
               "motion " + std::to_string(kW - 1) + " " + std::to_string(kH - 1));
  EXPECT_EQ(said.back(), "motion " + std::to_string(kW - 1) + " " + std::to_string(kH - 1));
}

// The desktop's own layout, as sway's configuration sets it for its keyboards: keys come
// out as German keys type them, AltGr's characters go on their level, and a reloaded
// configuration's layout is followed.
class WlrootsLayouts : public WlrootsInput {
 protected:
  HeadlessSway::Options swayOptions() const override {
    return {.width = kW, .height = kH, .keyboardLayout = "de"};
  }
  // The text a key's place types now.
  std::string placeTypes(uint16_t code) {
    return typedText(after(
        [&] {
          input_->postKey(code, true, 0);
          input_->postKey(code, false, 0);
        },
        "key " + std::to_string(*KeyCodeTable::evdevForMacKeyCode(code)) + " 0"));
  }
  static constexpr uint16_t kY = 0x10, kZ = 0x06, kA = 0x00, kLeftBracket = 0x21, kSlash = 0x2C, kTwo = 0x13;
};

TEST_F(WlrootsLayouts, KeysTypeWhatTheDesktopsLayoutPutsThere) {
  EXPECT_EQ(placeTypes(kY), "z");
  EXPECT_EQ(placeTypes(kZ), "y");
  EXPECT_EQ(placeTypes(kLeftBracket), "ü");
  EXPECT_EQ(placeTypes(kSlash), "-");
  auto said = after([&] { input_->postText(U"@€"); }, "text €");
  EXPECT_EQ(typedText(said), "@€");
  // AltGr's level (Mod5 in the keymap's mask), no key of its own added.
  EXPECT_NE(std::find(said.begin(), said.end(), "modifiers 128"), said.end()) << ::testing::PrintToString(said);
  ASSERT_TRUE(sway_->setKeyboardLayout("fr"));
  EXPECT_TRUE(eventually([&] { return placeTypes(kTwo) == "é"; })) << client_->output();
}

// A keyboard of the desktop that types hands its keymap: the host's keys follow it.
TEST_F(WlrootsLayouts, TheKeymapOfTheKeyboardTypedOnWins) {
  ASSERT_EQ(placeTypes(kY), "z");
  auto env = envOf(*sway_);
  char tmpl[] = "/tmp/bvt-wl-keyboard-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  const pid_t keyboard = sound_server_test::spawnServer({BVT_WL_KEYBOARD_EXE, "fr"}, env, tmpl);
  EXPECT_TRUE(eventually([&] { return placeTypes(kTwo) == "é"; })) << client_->output();
  sound_server_test::stopServer(keyboard);
  ::unlink(tmpl);
}

// Sway's configuration reloaded with one layout after another: the keys typed at once
// after each reload (once what the compositor sent before it answered has been read), by
// place and as text, type what that layout puts there, none of the layout before.
TEST_F(WlrootsLayouts, EachReloadedLayoutIsTypedAtOnce) {
  struct Step {
    const char* layout;
    std::vector<std::pair<uint16_t, const char*>> places;  // a key's place and what it types
  };
  const Step steps[] = {
      {"fr", {{kTwo, "é"}, {kA, "q"}, {kY, "y"}}},
      {"us", {{kY, "y"}, {kTwo, "2"}, {kA, "a"}}},
      {"de", {{kY, "z"}, {kZ, "y"}, {kTwo, "2"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.layout);
    ASSERT_TRUE(sway_->setKeyboardLayout(step.layout));
    input_->sync();
    for (const auto& [code, text] : step.places) EXPECT_EQ(placeTypes(code), text) << code;
    EXPECT_EQ(typedText(after([&] { input_->postText(U"é@€ü"); }, "text ü")), "é@€ü");
  }
}

// Sway's keyboards with two layouts, switched to the second and back (as a key of the
// user's keyboard or a command switches them): keys type in the layout switched to.
class WlrootsTwoLayouts : public WlrootsLayouts {
 protected:
  HeadlessSway::Options swayOptions() const override {
    return {.width = kW, .height = kH, .keyboardLayout = "us,ru"};
  }
  bool switchTo(int group) {
    auto ran = sound_server_test::runProgram({"swaymsg", "-s", sway_->ipcSocket().string(), "input", "type:keyboard",
                                              "xkb_switch_layout", std::to_string(group)},
                                             {}, 30);
    return ran && ran->status == 0;
  }
  static constexpr uint16_t kG = 0x05;
};

// Keys typed all the while the layout is switched (text on Shift's level among them, its
// modifiers told with the group the host knew at each moment, which sway tells of again):
// once the switch is through, they type in the layout switched to, and stay there.
TEST_F(WlrootsTwoLayouts, KeysTypeInTheLayoutSwitchedTo) {
  EXPECT_EQ(placeTypes(kG), "g");
  std::atomic<bool> typing{true};
  std::thread typist([&] {
    while (typing) {
      input_->postText(U"Q");
      input_->postKey(kG, true, 0);
      input_->postKey(kG, false, 0);
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool switched = switchTo(1);
  std::this_thread::sleep_for(500ms);
  input_->sync();
  const size_t from = client_->lines().size();
  std::this_thread::sleep_for(1s);
  typing = false;
  typist.join();
  input_->sync();
  ASSERT_TRUE(switched);
  const auto said = client_->lines(from);
  EXPECT_EQ(std::count(said.begin(), said.end(), "text g"), 0) << ::testing::PrintToString(said);
  EXPECT_GT(std::count(said.begin(), said.end(), "text п"), 0) << ::testing::PrintToString(said);
  EXPECT_EQ(typedText(after([&] { input_->postText(U"привет g"); }, "text g")), "привет g");
  ASSERT_TRUE(switchTo(0));
  EXPECT_TRUE(eventually([&] { return placeTypes(kG) == "g"; })) << client_->output();
}

// Characters of the Unicode keysym range, `count` of them from `first` apart by `step`.
std::u32string hanCharacters(char32_t first, size_t count, char32_t step = 7) {
  std::u32string out;
  for (size_t i = 0; i < count; ++i) out.push_back(first + step * static_cast<char32_t>(i));
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    else if (c < 0x10000) out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    else out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
  }
  return out;
}

// An input method's commits of twelve characters, more in all than the keymap has spare
// key codes, and a key after them: every character comes, in order, then the key; with
// as few keymaps as the key codes free allow (as the compositor hands them back): one for
// each commit that finds free key codes (the last of them for what they carry of it),
// then one for each round of key codes come free again, whatever the commits.
TEST_F(WlrootsInput, TextOfManyCharactersComesWholeAndInOrder) {
  const std::u32string all = hanCharacters(0x4E00, 300);
  auto keymaps = std::make_shared<std::atomic<int>>(0);
  connection_->onKeyboardKeymap([keymaps](const std::string&) { ++*keymaps; });
  input_->sync();
  const int before = *keymaps;
  const size_t from = client_->lines().size();
  for (size_t at = 0; at < all.size(); at += 12) input_->postText(std::u32string_view(all).substr(at, 12));
  input_->postKey(kA, true, 0);
  input_->postKey(kA, false, 0);
  const std::string want = utf8(all) + "a";
  EXPECT_TRUE(eventually([&] { return typedText(client_->lines(from)) == want; }, 60s))
      << typedText(client_->lines(from));
  input_->sync();
  // The key codes the characters came on.
  std::set<std::string> codes;
  for (const auto& line : client_->lines(from))
    if (line.starts_with("key ") && line.ends_with(" 1") && line != "key 30 1") codes.insert(line);
  ASSERT_GE(codes.size(), 120u);
  ASSERT_LT(codes.size(), all.size());
  const int rounds = static_cast<int>((all.size() - codes.size() + codes.size() - 1) / codes.size());
  const int commitsAtOnce = static_cast<int>((codes.size() + 11) / 12);
  EXPECT_LE(*keymaps - before, commitsAtOnce + rounds) << codes.size() << " key codes";
  EXPECT_GE(*keymaps - before, static_cast<int>((all.size() + codes.size() - 1) / codes.size()));
}

// Text that waits for key codes goes with its viewer: once everything held is let go (the
// viewer went), none of what waits comes (not within twice the time a key code is kept),
// and text after it comes at once.
TEST_F(WlrootsInput, TextThatWaitsGoesWithItsViewer) {
  const std::u32string all = hanCharacters(0x5000, 400);
  const size_t from = client_->lines().size();
  input_->postText(all);
  input_->releaseAll();
  input_->sync();
  std::string first;
  ASSERT_TRUE(eventually([&] { return !(first = typedText(client_->lines(from))).empty(); })) << client_->output();
  std::this_thread::sleep_for(2 * VirtualKeymap::kKeptAfterTyped);
  input_->sync();
  const std::string got = typedText(client_->lines(from));
  EXPECT_EQ(got, first);
  EXPECT_LT(got.size(), utf8(all).size());
  EXPECT_EQ(utf8(all).rfind(got, 0), 0u) << got;
  EXPECT_EQ(typedText(after([&] { input_->postText(U"ü"); }, "text ü")), "ü");
}

// The keys of Japanese keyboards (Ro, Yen, the keypad's comma) and F19, pressed by place
// after text that gave every spare key code a character: each comes as its key and types
// none of those characters (nothing at all: a US desktop has nothing there).
TEST_F(WlrootsInput, KeysOfJapaneseKeyboardsTypeNoAddedCharacter) {
  const std::u32string text = hanCharacters(0x6000, 200, 11);
  const size_t from = client_->lines().size();
  input_->postText(text);
  ASSERT_TRUE(eventually([&] { return typedText(client_->lines(from)) == utf8(text); }, 30s))
      << typedText(client_->lines(from));
  for (const uint16_t mac : {0x5E, 0x5D, 0x5F, 0x50}) {
    const uint16_t evdev = *KeyCodeTable::evdevForMacKeyCode(mac);
    const std::string pressed = "key " + std::to_string(evdev) + " 1", released = "key " + std::to_string(evdev) + " 0";
    const auto said = after(
        [&] {
          input_->postKey(mac, true, 0);
          input_->postKey(mac, false, 0);
        },
        released);
    EXPECT_EQ(said, (std::vector<std::string>{pressed, released})) << mac;
  }
}

// Sway with a keyboard of the machine set to German by its identifier alone, in a block of
// its configuration (opened at the end of its line or on the next one) or of a file it
// includes, and no settings for every keyboard.
struct MachineKeyboardRow {
  const char* name;
  enum class Form { block, included, openedOnTheNextLine } form;
};
void PrintTo(const MachineKeyboardRow& r, std::ostream* os) { *os << r.name; }

class WlrootsMachineKeyboard : public WlrootsInput, public ::testing::WithParamInterface<MachineKeyboardRow> {
 protected:
  HeadlessSway::Options swayOptions() const override {
    HeadlessSway::Options options{.width = kW, .height = kH, .machineKeyboard = true};
    setLayout(options, "de");
    return options;
  }
  void setLayout(HeadlessSway::Options& options, const std::string& layout) const {
    using Form = MachineKeyboardRow::Form;
    const std::string block = std::string("input \"") + HeadlessSway::kMachineKeyboard + "\"" +
                              (GetParam().form == Form::openedOnTheNextLine ? "\n\n{" : " {") + "\n  xkb_layout " +
                              layout + "\n}\n";
    if (GetParam().form == Form::included) {
      options.extraConfig = "include keyboards/*.conf\n";
      options.configFiles = {{"keyboards/machine.conf", block}};
    } else {
      options.extraConfig = block;
    }
  }
  // What the keys of the viewer's Z and Y places and its text "@" type, and whether "@" was
  // typed as a German keyboard types it (on Q's place with AltGr).
  std::pair<std::string, bool> typeZYAt() {
    const auto said = after(
        [&] {
          for (uint16_t code : {kZ, kY}) {
            input_->postKey(code, true, 0);
            input_->postKey(code, false, 0);
          }
          input_->postText(U"@");
        },
        "text @");
    const auto at = std::find(said.begin(), said.end(), "key 16 1");
    return {typedText(said), at != said.end() && std::find(said.begin(), at, "modifiers 128") != at};
  }
  static constexpr uint16_t kZ = 0x06, kY = 0x10, kTwo = 0x13;
};

// The host started cold, then started again after its keyboard typed and went (sway then
// gives the next virtual keyboard, the host's, a keymap of its own making from its
// defaults, a US one, and hands it to every client), nothing typed on the machine's
// keyboard: the viewer's "zy@" comes as the German keyboard types it; so after sway
// reloads its configuration too (which gives the host's keyboard sway's keymap again),
// and once the configuration sets the keyboard French, as French.
TEST_P(WlrootsMachineKeyboard, KeysTypeAsTheKeyboardOfTheMachineFromTheStart) {
  for (const char* start : {"started", "started again"}) {
    SCOPED_TRACE(start);
    if (std::string(start) == "started again") startInput();
    ASSERT_FALSE(HasFatalFailure());
    const auto [text, altGr] = typeZYAt();
    EXPECT_EQ(text, "yz@");
    EXPECT_TRUE(altGr) << "\"@\" not typed as on a German keyboard\n" << client_->output();
  }
  auto options = swayOptions();
  ASSERT_TRUE(sway_->reconfigure(options));
  input_->sync();
  EXPECT_EQ(typeZYAt(), std::pair(std::string("yz@"), true)) << "after a reload";
  setLayout(options, "fr");
  ASSERT_TRUE(sway_->reconfigure(options));
  const auto twoTypes = [&] {
    return typedText(after(
        [&] {
          input_->postKey(kTwo, true, 0);
          input_->postKey(kTwo, false, 0);
        },
        "key 3 0"));
  };
  EXPECT_TRUE(eventually([&] { return twoTypes() == "é"; })) << client_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WlrootsMachineKeyboard,
    ::testing::Values(MachineKeyboardRow{"InTheConfiguration", MachineKeyboardRow::Form::block},
                      MachineKeyboardRow{"InAnIncludedFile", MachineKeyboardRow::Form::included},
                      MachineKeyboardRow{"OpenedOnTheNextLine", MachineKeyboardRow::Form::openedOnTheNextLine}),
    [](const auto& info) { return std::string(info.param.name); });

class WlrootsMachineKeyboardSetByCommand : public WlrootsMachineKeyboard {
 protected:
  // Runs a sway command; what went wrong where it failed.
  ::testing::AssertionResult swaymsg(const std::vector<std::string>& command) {
    std::vector<std::string> argv{"swaymsg", "-s", sway_->ipcSocket().string()};
    argv.insert(argv.end(), command.begin(), command.end());
    auto ran = sound_server_test::runProgram(argv, {}, 30);
    if (ran && ran->status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (ran ? ran->out + ran->err : ran.error());
  }
};

// The keyboard's layouts set by a command after the host typed (`swaymsg input <identifier>
// xkb_layout fr`), sway's configuration still saying German: the viewer's "zy@" comes as
// the French keyboard types it (w, y, and @ on AltGr+à), so from the start of a host
// started again (sway then hands it no keymap of that keyboard: one of its own making for
// the host's new keyboard), then, with two layouts set, as the second (German) types it
// once the keyboard switches to it, then as a US one.
TEST_P(WlrootsMachineKeyboardSetByCommand, KeysTypeAsTheLayoutSetLast) {
  ASSERT_EQ(typeZYAt(), std::pair(std::string("yz@"), true));
  const std::string keyboard = HeadlessSway::kMachineKeyboard;
  ASSERT_TRUE(swaymsg({"input", keyboard, "xkb_layout", "fr"}));
  EXPECT_TRUE(eventually([&] { return typeZYAt().first == "wy@"; })) << client_->output();
  startInput();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(typeZYAt().first, "wy@") << "started again";
  ASSERT_TRUE(swaymsg({"input", keyboard, "xkb_layout", "\"fr,de\""}));
  ASSERT_TRUE(swaymsg({"input", keyboard, "xkb_switch_layout", "1"}));
  EXPECT_TRUE(eventually([&] { return typeZYAt() == std::pair(std::string("yz@"), true); })) << client_->output();
  ASSERT_TRUE(swaymsg({"input", keyboard, "xkb_layout", "us"}));
  EXPECT_TRUE(eventually([&] { return typeZYAt() == std::pair(std::string("zy@"), false); })) << client_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WlrootsMachineKeyboardSetByCommand,
    ::testing::Values(MachineKeyboardRow{"OpenedOnTheNextLine", MachineKeyboardRow::Form::openedOnTheNextLine}),
    [](const auto& info) { return std::string(info.param.name); });

// Input into an X client on sway's Xwayland, which handles each key 20 ms late, as a busy
// client does: what came meanwhile, a new keymap too, it reads with the rest. The host
// has the session's DISPLAY, Xwayland's, as sway gives it to the programs it starts.
class XwaylandClient : public WlrootsInput {
 protected:
  // Once a character on a key given it has reached the client too: the first keymap of
  // the host's keyboard with such a key can reach Xwayland's clients after the key typed
  // with it when Xwayland is slow, and the client reads that key with the keymap before.
  void SetUp() override {
    WlrootsInput::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Another character each time: once one came, none before it is still on its way.
    char32_t probe = U'\u0400';
    ASSERT_TRUE(eventually(
        [&] {
          const size_t from = client_->lines().size();
          const std::u32string character(1, ++probe);
          input_->postText(character);
          return eventually([&] { return typedText(client_->lines(from)).ends_with(utf8(character)); }, 2s);
        },
        30s))
        << client_->output();
  }
  HeadlessSway::Options swayOptions() const override { return {.width = kW, .height = kH, .xwayland = true}; }
  std::unique_ptr<Client> startClient() override {
    auto display = sway_->xDisplay();
    EXPECT_TRUE(display) << display.error();
    if (!display) return nullptr;
    ::setenv("DISPLAY", display->c_str(), 1);
    return std::make_unique<Client>(std::vector<std::string>{BVT_X_KEY_CLIENT_EXE, "--managed", "--late", "20"},
                                    std::vector<std::string>{"DISPLAY=" + *display});
  }
  void TearDown() override {
    WlrootsInput::TearDown();
    ::unsetenv("DISPLAY");
  }
  std::string shiftSaid() const override { return "typed 50 "; }
  // The text the client said since its `from`th line, once it is as long as `want`.
  std::string textSaid(size_t from, const std::string& want) {
    std::string got;
    EXPECT_TRUE(eventually(
        [&] {
          got = typedText(client_->lines(from));
          return got.size() >= want.size();
        },
        60s));
    return got;
  }
};

struct XwaylandTextRow {
  const char* name;
  size_t burst;  // characters a text of the viewer's
};
void PrintTo(const XwaylandTextRow& r, std::ostream* os) { *os << r.name; }

class WlrootsXwayland : public XwaylandClient, public ::testing::WithParamInterface<XwaylandTextRow> {};

// Forty different Chinese characters, as one text or as bursts, ten times: each time
// every character comes exact and in order, none read with the symbols of a keymap sent
// after it.
TEST_P(WlrootsXwayland, TextOfManyCharactersComesWholeAndInOrder) {
  const std::u32string all = hanCharacters(0x4E00, 40, 13);
  const std::string want = utf8(all);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t from = client_->lines().size();
    for (size_t at = 0; at < all.size(); at += GetParam().burst)
      input_->postText(std::u32string_view(all).substr(at, GetParam().burst));
    EXPECT_EQ(textSaid(from, want), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WlrootsXwayland,
                         ::testing::Values(XwaylandTextRow{"OneText", 40}, XwaylandTextRow{"Bursts", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The X client stopped twice for a while (as a busy desktop stops a client) while two
// hundred different characters come at ten a second (stopped_reader): when it goes on, it
// reads every character exact and in order, none with the keysym its key code was given
// for a later character.
struct StoppedClientRow {
  const char* name;
  std::chrono::milliseconds stop;
};
void PrintTo(const StoppedClientRow& r, std::ostream* os) { *os << r.name; }

class WlrootsXwaylandStopped : public XwaylandClient, public ::testing::WithParamInterface<StoppedClientRow> {};

TEST_P(WlrootsXwaylandStopped, EveryCharacterComesExactAndInOrder) {
  const std::u32string all = stopped_reader::characters();
  const std::string want = utf8(all);
  const size_t from = client_->lines().size();
  stopped_reader::sendWhileStopping(
      all, GetParam().stop, [&](int sig) { client_->signal(sig); },
      [&](std::u32string_view character) { input_->postText(character); });
  EXPECT_EQ(textSaid(from, want), want) << client_->output();
}

INSTANTIATE_TEST_SUITE_P(Table, WlrootsXwaylandStopped,
                         ::testing::Values(StoppedClientRow{"For500ms", 500ms}, StoppedClientRow{"For1500ms", 1500ms},
                                           StoppedClientRow{"For3s", 3s}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointer on an output that changes (sway's configuration reloaded, the output turned
// and scaled, a second output added, the configuration reloaded again): at every step the
// corners and the middle of the output are where the pointer lands on the client that
// fills it.
TEST_F(WlrootsInput, ThePointerFollowsTheOutputThroughEachChange) {
  const auto swaymsg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"swaymsg", "-s", sway_->ipcSocket().string()});
    return sound_server_test::runProgram(args, {}, 30);
  };
  // HEADLESS-1's logical box and the number of outputs, as sway tells them.
  const auto swayLayout = [&]() -> std::pair<DisplayBounds, size_t> {
    auto ran = swaymsg({"-t", "get_outputs", "-r"});
    const auto outputs = nlohmann::json::parse(ran ? ran->out : "", nullptr, false);
    if (!outputs.is_array()) return {};
    for (const auto& o : outputs)
      if (o.value("name", "") == "HEADLESS-1") {
        const auto& r = o["rect"];
        return {DisplayBounds{r["x"].get<double>(), r["y"].get<double>(), r["width"].get<double>(),
                              r["height"].get<double>()},
                outputs.size()};
      }
    return {};
  };
  const std::vector<std::vector<std::string>> changes = {
      {"reload"}, {"output", "HEADLESS-1", "transform", "90"}, {"output", "HEADLESS-1", "transform", "270"},
      {"output", "HEADLESS-1", "scale", "2"}, {"create_output"}, {"reload"}};
  for (const auto& change : changes) {
    const std::string name = fmt::format("{}", fmt::join(change, " "));
    SCOPED_TRACE(name);
    auto ran = swaymsg(change);
    ASSERT_TRUE(ran && ran->status == 0) << (ran ? ran->out : ran.error());
    // Sway leaves a full-screen window at its size when a reload sets its output's scale
    // back: the window is fitted to the output again.
    ran = swaymsg({"[title=bvt-wl-client] fullscreen disable, fullscreen enable"});
    ASSERT_TRUE(ran && ran->status == 0) << (ran ? ran->out : ran.error());
    DisplayBounds want;
    ASSERT_TRUE(eventually([&] {
      const auto [box, count] = swayLayout();
      auto content = connection_->displays();
      if (!content || content->displays.size() != count) return false;
      for (const auto& d : content->displays)
        if (d.name == "HEADLESS-1" && boundsOf(&d) == box) want = box;
      return want.width > 0;
    })) << "the outputs as sway lays them out are not listed";
    for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
      const int w = int(want.width), h = int(want.height);
      const int wx = std::min(int(fx * w), w - 1), wy = std::min(int(fy * h), h - 1);
      std::string seen;
      // The client takes its new size a moment after the output's; each try comes from the
      // middle (the compositor tells no motion that does not move).
      EXPECT_TRUE(eventually([&] {
        input_->postPointerMove(want.x + want.width / 3, want.y + want.height / 3, PointerEventKind::Moved, want);
        input_->sync();
        const size_t from = client_->lines().size();
        input_->postPointerMove(want.x + fx * want.width, want.y + fy * want.height, PointerEventKind::Moved, want);
        int x = -1, y = -1;
        eventually(
            [&] {
              for (const auto& line : client_->lines(from)) std::sscanf(line.c_str(), "motion %d %d", &x, &y);
              return x >= 0;
            },
            1s);
        seen = fmt::format("{} {}", x, y);
        return x >= 0 && std::abs(x - wx) <= 2 && std::abs(y - wy) <= 2;
      })) << "at " << fx << "," << fy << " of " << want.width << "x" << want.height << " the pointer is at " << seen;
    }
  }
}

// While pictures stream (the pointer moving all the while, which headless sway draws into
// the output's frames, and each picture taken as it comes, as a stream's encoder takes
// them), the connection's thread goes on answering: keys reach the client and the
// clipboard goes both ways.
TEST_F(WlrootsInput, KeysAndTheClipboardAreAnsweredWhilePicturesStream) {
  if (::access("/usr/bin/wl-paste", X_OK) != 0) SKIP_FOR_MISSING_PEER("wl-clipboard is not installed");
  auto grabber = WlrootsScreenGrabber::open(connection_, mainDisplay(), true);
  ASSERT_TRUE(grabber) << grabber.error();
  auto clipboard = WlrootsClipboard::open(connection_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  std::atomic<bool> streaming{true};
  std::atomic<int> pictures{0};
  std::thread taker([&] {
    ScreenGrabber& g = **grabber;
    pollfd p{g.changeDescriptor(), POLLIN, 0};
    while (streaming)
      if (::poll(&p, 1, 50) == 1 && g.grab()) ++pictures;
  });
  std::thread mover([&] {
    for (int i = 0; streaming; ++i) {
      input_->postPointerMove(100 + i % 800, 300 + i % 200, PointerEventKind::Moved, {0, 0, kW, kH});
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return pictures > 20; })) << pictures << " pictures";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto said = after(
        [&] {
          input_->postKey(kA, true, 0);
          input_->postKey(kA, false, 0);
        },
        "key 30 0");
    EXPECT_NE(std::find(said.begin(), said.end(), "key 30 0"), said.end()) << client_->output();
    const std::string text = "während Bilder kommen ✓ " + std::to_string(round);
    (*clipboard)->writeText(text);
    auto pasted = sound_server_test::runProgram({"wl-paste", "--no-newline"}, envOf(*sway_), 10);
    EXPECT_TRUE(pasted && pasted->status == 0 && pasted->out == text);
  }
  const int before = pictures;
  EXPECT_TRUE(eventually([&] { return pictures > before; })) << "the pictures stopped";
  streaming = false;
  mover.join();
  taker.join();
}

TEST_F(WlrootsInput, InputAfterTheCompositorWentAwayIsDropped) {
  sway_->stopCompositor();
  ASSERT_TRUE(eventually([&] { return !connection_->alive(); }));
  input_->postKey(kA, true, 1);
  input_->postPointerMove(10, 10, PointerEventKind::Moved, {0, 0, kW, kH});
  input_->postScroll(40, 0);
  input_->sync();
  EXPECT_EQ(input_->mainDisplayBounds(), DisplayBounds{});
}

// A compositor that hangs (stopped where it is, its socket open, reading nothing): each
// of what waits on its answers returns all the same, a round trip false, a new connection
// or a look at its globals an error; once it goes on, the connection is of use again.
TEST_F(WlrootsInput, WhatWaitsOnAHungCompositorReturns) {
  auto clipboard = WlrootsClipboard::open(connection_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  // Whether `what` returns (within a generous deadline) while the compositor hangs; the
  // compositor goes on after it either way, so that what did not return does now.
  auto returnsWhileHung = [&](const std::function<void()>& what) {
    sway_->pauseCompositor(true);
    auto returned = std::make_shared<std::promise<void>>();
    std::thread t([&, returned] {
      what();
      returned->set_value();
    });
    const bool inTime = returned->get_future().wait_for(30s) == std::future_status::ready;
    sway_->pauseCompositor(false);
    t.join();
    return inTime;
  };
  bool answered = true;
  EXPECT_TRUE(returnsWhileHung([&] { answered = connection_->roundtrip(); })) << "a round trip";
  EXPECT_FALSE(answered);
  EXPECT_TRUE(connection_->roundtrip());
  EXPECT_TRUE(returnsWhileHung([&] { (*clipboard)->writeText("written while the compositor hung"); }))
      << "the clipboard's write";
  EXPECT_TRUE(returnsWhileHung([&] { input_.reset(); })) << "the input backend's end";
  EXPECT_TRUE(returnsWhileHung([&] { clipboard->reset(); })) << "the clipboard's end";
  // A new connection, and the looks at the compositor of the presence watch.
  const std::string socket = sway_->runtimeDir().string() + "/" + sway_->waylandDisplay();
  std::expected<std::shared_ptr<WlrootsConnection>, std::string> opened;
  EXPECT_TRUE(returnsWhileHung([&] { opened = WlrootsConnection::open(socket); })) << "a new connection";
  EXPECT_FALSE(opened.has_value()) << "a connection made without the compositor's answers";
  std::expected<WlrootsGlobals, std::string> probed;
  EXPECT_TRUE(returnsWhileHung([&] { probed = WlrootsConnection::probe(socket); })) << "a look at its globals";
  EXPECT_FALSE(probed.has_value());
  EXPECT_TRUE(returnsWhileHung([&] { WlrootsConnection::reachable(socket); })) << "a look whether it is there";
  EXPECT_TRUE(connection_->roundtrip());
  EXPECT_TRUE(connection_->displays().has_value());
}

// The last hold on the connection let go of on its own thread (by work it ran, by a
// callback of its end): the connection ends, elsewhere or there, and the process goes on.
TEST_F(Wlroots, ALastHoldLetGoOfOnTheConnectionsThreadEndsIt) {
  for (const bool byEnd : {false, true}) {
    SCOPED_TRACE(byEnd ? "a callback of its end" : "work it ran");
    if (!connection_) {
      auto connection = WlrootsConnection::open(sway_->runtimeDir().string() + "/" + sway_->waylandDisplay());
      ASSERT_TRUE(connection) << connection.error();
      connection_ = *connection;
    }
    std::weak_ptr<WlrootsConnection> weak = connection_;
    if (byEnd) {
      connection_->whenLost([hold = connection_] {});
      connection_.reset();
      sway_->stopCompositor();
    } else {
      connection_->post([hold = connection_] { std::this_thread::sleep_for(100ms); });
      connection_.reset();
    }
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  }
}

// Outputs that are scaled, turned or flipped, and one beside another: each is listed at
// its logical place and size with the size of its picture (the mode's pixels turned as
// the output shows them), its pictures show the client's top left corner at their top
// left, and the pointer at the corners of its logical box is at the client's corners.
// The client fills the last output, a green mark in its top left corner and a red one in
// its bottom right.
struct ShownOutputRow {
  const char* name;
  HeadlessSway::Options sway;
  DisplayBounds logical;  // of the last output
  int streamWidth, streamHeight;
};
void PrintTo(const ShownOutputRow& r, std::ostream* os) { *os << r.name; }

class WlrootsShownOutputs : public WlrootsInput, public ::testing::WithParamInterface<ShownOutputRow> {
 protected:
  HeadlessSway::Options swayOptions() const override { return GetParam().sway; }
  void placeClient() override {
    auto focused = sound_server_test::runProgram(
        {"swaymsg", "-s", sway_->ipcSocket().string(), "focus output HEADLESS-" + std::to_string(GetParam().sway.outputs)},
        {}, 30);
    ASSERT_TRUE(focused && focused->status == 0);
  }
  std::vector<std::string> clientRects() const override {
    const auto& l = GetParam().logical;
    return {"0,0,40,30,00FF00", fmt::format("{},{},40,30,FF0000", l.width - 40, l.height - 30)};
  }
  CaptureDisplay lastDisplay() {
    auto content = connection_->displays();
    EXPECT_TRUE(content) << content.error();
    return content && !content->displays.empty() ? content->displays.back() : CaptureDisplay{};
  }
};

TEST_P(WlrootsShownOutputs, ShowAndTakeThePointerAsTheDesktopLaysThemOut) {
  const auto& row = GetParam();
  const auto d = lastDisplay();
  EXPECT_EQ((DisplayBounds{double(d.x), double(d.y), double(d.width), double(d.height)}), row.logical);
  const bool sameSize = row.streamWidth == row.logical.width && row.streamHeight == row.logical.height;
  EXPECT_EQ(d.streamWidth, sameSize ? 0 : row.streamWidth);
  EXPECT_EQ(d.streamHeight, sameSize ? 0 : row.streamHeight);

  auto grabber = WlrootsScreenGrabber::open(connection_, d, false);
  ASSERT_TRUE(grabber) << grabber.error();
  // The marks' middles, in the picture's pixels.
  const double sx = double(row.streamWidth) / row.logical.width, sy = double(row.streamHeight) / row.logical.height;
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    auto f = (*grabber)->grab();
    if (!f) return false;
    const int left = int(20 * sx), top = int(15 * sy), right = f->width - 1 - left, bottom = f->height - 1 - top;
    const uint32_t at[4] = {pixel(*f, left, top), pixel(*f, right, top), pixel(*f, left, bottom),
                            pixel(*f, right, bottom)};
    seen = fmt::format("{}x{}: {:06x} {:06x} {:06x} {:06x}", f->width, f->height, at[0], at[1], at[2], at[3]);
    return f->width == row.streamWidth && f->height == row.streamHeight && at[0] == 0x00FF00u &&
           at[1] == 0x204080u && at[2] == 0x204080u && at[3] == 0xFF0000u;
  })) << "the picture (size, then its corners): " << seen;

  const auto& l = row.logical;
  for (auto [fx, fy] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
    const std::string want = fmt::format("motion {} {}", fx ? l.width - 1 : 0, fy ? l.height - 1 : 0);
    auto said = after([&] { input_->postPointerMove(l.x + fx * l.width, l.y + fy * l.height, PointerEventKind::Moved, l); },
                      want);
    EXPECT_NE(std::find(said.begin(), said.end(), want), said.end()) << want << ": " << ::testing::PrintToString(said);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WlrootsShownOutputs,
    ::testing::Values(
        ShownOutputRow{"scale2", {.width = kW, .height = kH, .scale = 2}, {0, 0, kW / 2, kH / 2}, kW, kH},
        ShownOutputRow{"turned90", {.width = kW, .height = kH, .transform = "90"}, {0, 0, kH, kW}, kH, kW},
        ShownOutputRow{"flipped270AtScale2",
                       {.width = kW, .height = kH, .scale = 2, .transform = "flipped-270"},
                       {0, 0, kH / 2, kW / 2},
                       kH,
                       kW},
        ShownOutputRow{"secondOutput", {.width = kW, .height = kH, .outputs = 2}, {kW, 0, kW, kH}, kW, kH}),
    [](const auto& info) { return std::string(info.param.name); });

// The clipboard both ways, with wl-copy and wl-paste as the other clients.
class WlrootsClipboardTest : public Wlroots {
 protected:
  void SetUp() override {
    Wlroots::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/wl-copy", X_OK) != 0) SKIP_FOR_MISSING_PEER("wl-clipboard is not installed");
  }
  void TearDown() override {
    if (copier_ > 0) sound_server_test::stopServer(copier_);
    Wlroots::TearDown();
  }
  // Another client owns the clipboard with `text` until the next copy.
  void copyElsewhere(const std::string& text) {
    if (copier_ > 0) sound_server_test::stopServer(copier_);
    copier_ = sound_server_test::spawnServer({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", text},
                                             envOf(*sway_), "/dev/null");
  }
  std::string pasteElsewhere() {
    auto ran = sound_server_test::runProgram({"wl-paste", "--no-newline"}, envOf(*sway_), 10);
    return ran && ran->status == 0 ? ran->out : "(wl-paste failed)";
  }
  pid_t copier_ = -1;
};

TEST_F(WlrootsClipboardTest, TextCopiedElsewhereIsCountedAndRead) {
  auto clipboard = WlrootsClipboard::open(connection_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  Pasteboard& board = **clipboard;
  const auto before = board.changeCount();
  copyElsewhere("héllo from sway");
  ASSERT_TRUE(eventually([&] { return board.changeCount() > before; }));
  EXPECT_EQ(board.readText(1024), Pasteboard::Text(std::string("héllo from sway")));
  EXPECT_EQ(board.readText(4), Pasteboard::Text(Pasteboard::TooLarge{16}));
  // The first copier ends (the clipboard empties), then the second one copies.
  const auto once = board.changeCount();
  copyElsewhere("second");
  EXPECT_TRUE(eventually([&] { return board.readText(1024) == Pasteboard::Text(std::string("second")); }));
  EXPECT_GT(board.changeCount(), once);
}

TEST_F(WlrootsClipboardTest, TextWrittenHereIsPastedElsewhereUntilAnotherCopy) {
  auto clipboard = WlrootsClipboard::open(connection_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  Pasteboard& board = **clipboard;
  const auto before = board.changeCount();
  board.writeText("from the viewer ✓");
  EXPECT_EQ(board.changeCount(), before + 1);
  EXPECT_EQ(pasteElsewhere(), "from the viewer ✓");
  // Our own selection is no change of someone else's.
  connection_->roundtrip();
  EXPECT_EQ(board.changeCount(), before + 1);
  EXPECT_EQ(board.readText(1024), Pasteboard::Text(std::string("from the viewer ✓")));
  copyElsewhere("taken over");
  ASSERT_TRUE(eventually([&] { return board.changeCount() > before + 1; }));
  EXPECT_TRUE(eventually([&] { return board.readText(1024) == Pasteboard::Text(std::string("taken over")); }));
}

TEST_F(WlrootsClipboardTest, AnEmptyClipboardReadsAsNoText) {
  auto clipboard = WlrootsClipboard::open(connection_);
  ASSERT_TRUE(clipboard) << clipboard.error();
  EXPECT_EQ((*clipboard)->readText(1024), Pasteboard::Text(std::monostate{}));
  sway_->stopCompositor();
  ASSERT_TRUE(eventually([&] { return !connection_->alive(); }));
  EXPECT_EQ((*clipboard)->readText(1024), Pasteboard::Text(std::monostate{}));
  (*clipboard)->writeText("nowhere");
}

// Runs `body` in two child processes that start at the same moment, each with its
// number, and `meanwhile` here; whether both children ended well.
bool twoProcessesAtOnce(const std::function<void(int)>& body, const std::function<void()>& meanwhile = [] {}) {
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // both start when the parent closes the pipe
      body(child);
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  meanwhile();
  bool well = children.size() == 2;
  for (pid_t pid : children) {
    int status = 0;
    well = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && well;
  }
  return well;
}

// A private runtime folder (0700, the user's) of a test, removed afterwards.
class SwayLeftOverFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bvt-sway-left-over-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runtime_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }
  std::filesystem::path runtime_;
  const char* socket_ = "/run/user/1000/sway-ipc.1000.4242.sock";
};

// Two processes adding names at once (each its own object, as the application and the
// lock-screen host have) lose none of each other's: each reads and rewrites the file
// under the lock.
TEST_F(SwayLeftOverFile, TwoProcessesAddingAtOnceLoseNoName) {
  constexpr int kEach = 300;
  EXPECT_TRUE(twoProcessesAtOnce([&](int child) {
    const SwayLeftOverOutputs outputs(runtime_.c_str(), socket_);
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "HEADLESS-" + std::to_string(child) + "-" + std::to_string(i);
      outputs.change([&](std::set<std::string>& names) { names.insert(name); });
    }
  }));
  const SwayLeftOverOutputs outputs(runtime_.c_str(), socket_);
  EXPECT_EQ(outputs.names().size(), 2u * kEach);
  // Another sway's outputs are another file's.
  EXPECT_TRUE(SwayLeftOverOutputs(runtime_.c_str(), "/run/user/1000/sway-ipc.1000.4243.sock").names().empty());
}

// The file is outside input: what is not a plain output name is not read back, and the
// file is the user's alone (made by the first name, not by reading). A runtime folder others may enter holds no file: the names
// stay in the process.
TEST_F(SwayLeftOverFile, OnlyPlainNamesAreReadBackFromAFileOfTheUsersAlone) {
  const SwayLeftOverOutputs outputs(runtime_.c_str(), socket_);
  ASSERT_FALSE(outputs.file().empty());
  EXPECT_EQ(outputs.file().parent_path(), runtime_);
  EXPECT_TRUE(outputs.names().empty());
  EXPECT_FALSE(std::filesystem::exists(outputs.file())) << "reading made the file";
  outputs.change([](std::set<std::string>& names) { names.insert("HEADLESS-1"); });
  struct stat st{};
  ASSERT_EQ(::stat(outputs.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ofstream out(outputs.file(), std::ios::app);
    out << "HEADLESS-2\nHEADLESS-3; exec rm -rf ~\n../HEADLESS-4\n\nHEADLESS 5\nHEADLESS-6";
  }
  EXPECT_EQ(outputs.names(), (std::set<std::string>{"HEADLESS-1", "HEADLESS-2", "HEADLESS-6"}));

  ::chmod(runtime_.c_str(), 0755);
  const SwayLeftOverOutputs open(runtime_.c_str(), socket_);
  EXPECT_TRUE(open.file().empty());
  open.change([](std::set<std::string>& names) { names.insert("HEADLESS-7"); });
  EXPECT_EQ(open.names(), std::set<std::string>{"HEADLESS-7"});
  EXPECT_TRUE(SwayLeftOverOutputs(nullptr, socket_).file().empty());
  EXPECT_TRUE(SwayLeftOverOutputs(runtime_.c_str(), nullptr).file().empty());
}

// The application and the lock-screen host making a virtual display on one sway at the
// same moment: each gets an output of its own, made anew or (where sway keeps the ones
// it cannot unplug) left over from the round before, which both take at once again.
class SwayVirtualDisplaysAtOnce : public SwayLeftOverFile {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) SKIP_FOR_MISSING_PEER("sway runs as a throwaway user, which needs root to make");
    if (::access("/usr/bin/sway", X_OK) != 0) SKIP_FOR_MISSING_PEER("sway is not installed");
    SwayLeftOverFile::SetUp();
    auto started = HeadlessSway::start({.width = 640, .height = 480});
    ASSERT_TRUE(started) << started.error();
    sway_ = std::move(*started);
  }
  void TearDown() override {
    if (HasFailure() && sway_) std::cerr << sway_->log();
    sway_.reset();
    SwayLeftOverFile::TearDown();
  }
  std::unique_ptr<HeadlessSway> sway_;
};

TEST_F(SwayVirtualDisplaysAtOnce, TwoProcessesGetTwoOutputs) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int names[2], release[2];
    ASSERT_EQ(::pipe(names), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::string said;
    const bool well = twoProcessesAtOnce(
        [&](int) {
          ::close(release[1]);
          // The session of a process of the user: sway's socket, a runtime folder of its own.
          ::setenv("SWAYSOCK", sway_->ipcSocket().c_str(), 1);
          ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
          auto display = SwayVirtualDisplay::create(640, 480);
          const std::string line = (display ? (*display)->name() : "failed: " + display.error()) + "\n";
          (void)::write(names[1], line.data(), line.size());
          // Held until both have theirs, then given up as the host gives it up.
          char c;
          (void)::read(release[0], &c, 1);
          if (display) display->reset();
        },
        [&] {
          ::close(names[1]);
          ::close(release[0]);
          char buffer[256];
          for (ssize_t n; std::count(said.begin(), said.end(), '\n') < 2 && (n = ::read(names[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<size_t>(n));
          ::close(names[0]);
          ::close(release[1]);
        });
    EXPECT_TRUE(well);
    std::istringstream lines(said);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.rfind("HEADLESS-", 0), 0u) << said;
    EXPECT_EQ(second.rfind("HEADLESS-", 0), 0u) << said;
    EXPECT_NE(first, second) << "both took one output";
  }
}

}  // namespace
