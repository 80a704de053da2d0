// Input injection into a private Xvfb screen, observed by a test window.
#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <brolvane/common/encoding.hpp>

#include "X11TestSupport.hpp"
#include "XvfbSuite.hpp"
#include "media/InputInjector.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "platform/x11/XTestInputBackend.hpp"

namespace {
using namespace RemoteInput;
using namespace std::chrono_literals;

// What the test window saw.
struct Seen {
  std::u32string text;
  std::vector<unsigned> keycodes;            // of each key press (but modifiers')
  std::vector<unsigned> keyStates;           // the modifier state of each key press (but modifiers')
  std::vector<std::pair<int, int>> presses;  // button, x
  std::vector<unsigned> buttonStates;        // the modifier state of each button press
  std::vector<int> wheel;                    // buttons 4..7
};

class XTestInputTest : public XvfbSuite<> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    window_ = std::make_unique<TestWindow>(display_, 0, 0, 1280, 720, 0x336699,
                                           KeyPressMask | ButtonPressMask | PointerMotionMask);
    XSetInputFocus(display_, window_->window(), RevertToParent, CurrentTime);
    XSync(display_, False);
    backend_ = std::make_unique<XTestInputBackend>(server_->display());
    injector_ = std::make_unique<InputInjector>(*backend_);
  }
  // The backend again, on a machine whose input devices list their keys under
  // `inputDevices`.
  void startBackend(const std::filesystem::path& inputDevices) {
    injector_.reset();
    backend_ = std::make_unique<XTestInputBackend>(server_->display(), inputDevices);
    injector_ = std::make_unique<InputInjector>(*backend_);
  }
  // The server's keymap: the symbols of every key code.
  std::vector<std::vector<KeySym>> keyboardMapping() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<std::vector<KeySym>> rows;
    for (int kc = min; kc <= max; ++kc) rows.emplace_back(syms + (kc - min) * per, syms + (kc - min + 1) * per);
    XFree(syms);
    return rows;
  }
  void TearDown() override {
    injector_.reset();
    backend_.reset();
    window_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // Reads the window's events until `done` holds or the time limit passes.
  template <typename F>
  Seen collect(F done, std::chrono::seconds limit = 10s) {
    Seen seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(seen) && std::chrono::steady_clock::now() < end) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress) {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        if (sym == NoSymbol) {
          // Xlib may not have taken in a spare key's new mapping yet: ask the server.
          int perCode = 0;
          if (KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(ev.xkey.keycode), 1, &perCode)) {
            if (perCode > 0) sym = syms[0];
            XFree(syms);
          }
        }
        if (IsModifierKey(sym)) continue;  // the modifiers' own keys: their state shows in the others
        if (auto cp = KeyCodeTable::codePointForKeysym(static_cast<uint32_t>(sym))) seen.text.push_back(*cp);
        seen.keycodes.push_back(ev.xkey.keycode);
        seen.keyStates.push_back(ev.xkey.state);
      } else if (ev.type == ButtonPress) {
        if (ev.xbutton.button >= 4) seen.wheel.push_back(static_cast<int>(ev.xbutton.button));
        else seen.presses.emplace_back(static_cast<int>(ev.xbutton.button), ev.xbutton.x);
        if (ev.xbutton.button < 4) seen.buttonStates.push_back(ev.xbutton.state & 0xFF);
      }
    }
    return seen;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Text typed on a thread of its own while the window reads its keys as they come (the
  // window would read a key code given another keysym since with that one); what it read.
  Seen typeWhileReading(std::u32string_view text) {
    std::string utf8;
    for (char32_t c : text) brolvane::common::append_utf8(utf8, c);
    std::thread typing([&] { injector_->apply(Text{utf8}); });
    Seen seen = collect([&](const Seen& s) { return s.text.size() >= text.size(); }, 60s);
    typing.join();
    return seen;
  }

  void key(uint16_t code, uint8_t mods) {
    injector_->apply(KeyDown{code, mods});
    injector_->apply(KeyUp{code, mods});
  }

  Display* display_ = nullptr;
  std::unique_ptr<TestWindow> window_;
  std::unique_ptr<XTestInputBackend> backend_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(XTestInputTest, PointerLandsInTheTargetDisplayAndOutsideCoordinatesClamp) {
  struct Case {
    double x, y;
    std::pair<int, int> want;
  };
  const Case cases[] = {{0.25, 0.5, {320, 360}}, {-0.2, 1.7, {0, 719}}, {1.0, 0.0, {1279, 0}}, {1e9, -1e9, {1279, 0}}};
  for (const auto& c : cases) {
    injector_->apply(MouseMove{c.x, c.y});
    backend_->sync();
    EXPECT_EQ(pointer(), c.want) << c.x << "," << c.y;
  }
  injector_->setTargetDisplay(12345);  // not a display: the main one
  injector_->apply(MouseMove{0.5, 0.5});
  backend_->sync();
  EXPECT_EQ(pointer(), (std::pair<int, int>{640, 360}));
}

TEST_F(XTestInputTest, ClickReachesTheWindowAtThePointer) {
  injector_->apply(MouseMove{0.25, 0.5});
  injector_->apply(MouseDown{0});
  injector_->apply(MouseUp{0});
  injector_->apply(MouseDown{1});
  injector_->apply(MouseUp{1});
  Seen seen = collect([](const Seen& s) { return s.presses.size() >= 2; });
  ASSERT_EQ(seen.presses.size(), 2u);
  EXPECT_EQ(seen.presses[0], (std::pair<int, int>{1, 320}));
  EXPECT_EQ(seen.presses[1], (std::pair<int, int>{3, 320}));
}

TEST_F(XTestInputTest, KeysAndTextTypeHelloWorld) {
  injector_->apply(MouseMove{0.5, 0.5});
  key(0x04, 1);  // H with shift
  key(0x0E, 0);  // e
  key(0x25, 0);  // l
  key(0x25, 0);  // l
  key(0x1F, 0);  // o
  key(0x2B, 0);  // ,
  key(0x31, 0);  // space
  key(0x34, 0);  // no such key: nothing
  injector_->apply(Text{"wörld"});
  const std::u32string want = U"Hello, wörld";
  Seen seen = collect([&](const Seen& s) { return s.text.size() >= want.size(); });
  EXPECT_EQ(seen.text, want);
}

TEST_F(XTestInputTest, TextOutsideTheKeymapAndCommandModifier) {
  injector_->apply(Text{"€😀 A"});
  const std::u32string want = U"€😀 A";
  Seen seen = collect([&](const Seen& s) { return s.text.size() >= want.size(); });
  EXPECT_EQ(seen.text, want);
  // Command maps to Super: in force while the key is down, not held afterwards.
  injector_->apply(KeyDown{0x00, 8});
  seen = collect([&](const Seen& s) { return !s.keyStates.empty(); });
  ASSERT_GE(seen.keyStates.size(), 1u);
  EXPECT_TRUE(seen.keyStates[0] & Mod4Mask) << std::hex << seen.keyStates[0];
  backend_->sync();
  char keys[32];
  XQueryKeymap(display_, keys);
  const KeyCode super = XKeysymToKeycode(display_, XK_Super_L);
  EXPECT_TRUE(keys[super / 8] & (1 << (super % 8)));
  injector_->apply(KeyUp{0x00, 8});
  backend_->sync();
  XQueryKeymap(display_, keys);
  EXPECT_FALSE(keys[super / 8] & (1 << (super % 8)));
}

// Keys as people type them, as a viewer that sends no change of modifier keys alone sends
// them (each key with the flags in force): the window gets each key with its modifiers,
// and once the keys are up the X server holds no key, so that the next click is a plain
// click.
TEST_F(XTestInputTest, AKeysFlagsAreInForceForItAloneAndTheNextClickIsPlain) {
  struct Row {
    const char* name;
    uint16_t code;
    uint8_t flags;
    char32_t typed;
    unsigned state;  // what the window sees with the key
  };
  const Row rows[] = {
      {"Shift+H, H let go before Shift", 0x04, 1, U'H', ShiftMask},
      {"Ctrl+C", 0x08, 2, U'c', ControlMask},
      {"Shift+1", 0x12, 1, U'!', ShiftMask},
  };
  injector_->apply(MouseMove{0.5, 0.5});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    key(row.code, row.flags);  // down and up, both with the flags
    Seen seen = collect([&](const Seen& s) { return !s.keyStates.empty(); });
    ASSERT_EQ(seen.keyStates.size(), 1u);
    EXPECT_EQ(seen.keyStates[0] & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), row.state);
    if (row.typed != U'c') EXPECT_EQ(seen.text, std::u32string(1, row.typed));
    backend_->sync();
    char keys[32];
    XQueryKeymap(display_, keys);
    for (int k = 0; k < 256; ++k) EXPECT_FALSE(keys[k / 8] & (1 << (k % 8))) << "key code " << k << " held";
    injector_->apply(MouseDown{0});
    injector_->apply(MouseUp{0});
    seen = collect([&](const Seen& s) { return !s.buttonStates.empty(); });
    ASSERT_EQ(seen.buttonStates.size(), 1u);
    EXPECT_EQ(seen.buttonStates[0], 0u) << "the click came with modifiers";
  }
}

// Shift+Right and Ctrl+Backspace held as people hold them, sent once (a viewer whose
// keyboard does not repeat) and left to the X server's own repeat: every press the window
// sees, the server's repeats too, carries the flag, and nothing is held after the release.
TEST_F(XTestInputTest, AHeldKeysFlagsAreInForceUntilItsRelease) {
  XAutoRepeatOn(display_);
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 200, 40);
  XSync(display_, False);
  struct Row {
    const char* name;
    uint16_t code;
    uint8_t flags;
    unsigned state;
  };
  const Row rows[] = {{"Shift+Right", 0x7C, 1, ShiftMask}, {"Ctrl+Backspace", 0x33, 2, ControlMask}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    injector_->apply(KeyDown{row.code, row.flags});
    Seen seen = collect([&](const Seen& s) { return s.keyStates.size() >= 5; });
    injector_->apply(KeyUp{row.code, row.flags});
    ASSERT_GE(seen.keyStates.size(), 5u) << "the X server did not repeat the held key";
    for (unsigned state : seen.keyStates)
      EXPECT_EQ(state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), row.state) << "a press without the flag";
    backend_->sync();
    char keys[32];
    XQueryKeymap(display_, keys);
    for (int k = 0; k < 256; ++k) EXPECT_FALSE(keys[k / 8] & (1 << (k % 8))) << "key code " << k << " held";
    collect([](const Seen&) { return false; }, 1s);  // the repeats on their way
  }
}

// The machine's own keyboard holds Shift (XTest shares its state: a press through XTest
// from another client stands in for it): a viewer's Shift+H neither presses it again nor
// lets it go, and a plain key then still comes with the machine's Shift.
TEST_F(XTestInputTest, AModifierTheMachineHoldsIsLeftAlone) {
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  auto shiftHeld = [&] {
    backend_->sync();
    char keys[32];
    XQueryKeymap(display_, keys);
    return (keys[shift / 8] & (1 << (shift % 8))) != 0;
  };
  XTestFakeKeyEvent(display_, shift, True, CurrentTime);
  XSync(display_, False);
  ASSERT_TRUE(shiftHeld());
  key(0x04, 1);  // Shift+H
  key(0x04, 0);  // h, with the machine's Shift still down
  Seen seen = collect([&](const Seen& s) { return s.keyStates.size() >= 2; });
  EXPECT_EQ(seen.text, U"HH");
  EXPECT_TRUE(shiftHeld()) << "the machine's Shift was let go";
  XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  XSync(display_, False);
  EXPECT_FALSE(shiftHeld());
  key(0x04, 0);
  seen = collect([&](const Seen& s) { return !s.keyStates.empty(); });
  EXPECT_EQ(seen.text, U"h");
}

// A desktop with two layouts and the second in use (us,ru with Russian): text is typed
// in the group in use, on its keys (Cyrillic) or on a key given the character (Latin).
TEST_F(XTestInputTest, TextIsTypedInTheLayoutGroupInUse) {
  const std::string setLayout = "setxkbmap -display " + server_->display() + " ";
  ASSERT_EQ(std::system((setLayout + "us,ru").c_str()), 0);
  struct Restore {
    Display* display;
    std::string setLayout;
    ~Restore() {
      XkbLockGroup(display, XkbUseCoreKbd, 0);
      XSync(display, False);
      [[maybe_unused]] int r = std::system((setLayout + "us").c_str());
    }
  } restore{display_, setLayout};
  ASSERT_TRUE(XkbLockGroup(display_, XkbUseCoreKbd, 1));
  XSync(display_, False);
  injector_->apply(Text{"пa"});
  const std::u32string want = U"пa";
  Seen seen = collect([&](const Seen& s) { return s.text.size() >= want.size(); });
  EXPECT_EQ(seen.text, want);
}

TEST_F(XTestInputTest, ScrollPixelsAccumulateIntoBoundedWheelClicks) {
  injector_->apply(MouseMove{0.5, 0.5});
  injector_->apply(Scroll{0, 45});   // two clicks up, 5 px left over
  injector_->apply(Scroll{0, 15});   // one more
  injector_->apply(Scroll{-25, 0});  // one click right
  Seen seen = collect([](const Seen& s) { return s.wheel.size() >= 4; });
  EXPECT_EQ(seen.wheel, (std::vector<int>{4, 4, 4, 7}));
  injector_->apply(Scroll{0, -1e12});
  seen = collect([](const Seen& s) { return s.wheel.size() >= kMaxWheelClicksPerEvent; });
  EXPECT_EQ(seen.wheel.size(), static_cast<size_t>(kMaxWheelClicksPerEvent));
  seen = collect([](const Seen&) { return false; }, 1s);
  EXPECT_TRUE(seen.wheel.empty());
}

TEST_F(XTestInputTest, MegabytesOfTextAreCutShort) {
  injector_->apply(MouseMove{0.5, 0.5});
  injector_->apply(Text{std::string(2 * 1024 * 1024, 'z')});
  Seen seen = collect([](const Seen& s) { return s.text.size() >= InputInjector::kMaxTextScalars; }, 60s);
  EXPECT_EQ(seen.text.size(), InputInjector::kMaxTextScalars);
  seen = collect([](const Seen&) { return false; }, 1s);
  EXPECT_TRUE(seen.text.empty());
}
// A machine whose input devices list their keys in sysfs as the kernel does: a keyboard
// with Play/Pause and the calculator key (key codes the X keymap gives symbols) and the
// key of an X key code without symbols, and a device that lists none. Two hundred
// different characters go on as many spare key codes as the X keymap has, never on one of
// those keys, one a viewer's keyboard reaches or one a modifier is bound to; every one
// comes; and once the backend ends, every key code has its symbols back.
TEST_F(XTestInputTest, TextGoesOnKeyCodesOfNoDeviceAndTheirSymbolsComeBack) {
  char tmpl[] = "/tmp/bv-input-class-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path devices = tmpl;
  std::filesystem::create_directories(devices / "input3" / "capabilities");
  std::filesystem::create_directories(devices / "input4" / "capabilities");
  // Evdev's 112, 140 and 164: X key codes 120 (no symbols), 148 and 172.
  std::ofstream(devices / "input3" / "capabilities" / "key") << "1000001000 1000000000000 0\n";
  const std::set<unsigned> machine{120, 148, 172};
  const auto before = keyboardMapping();
  startBackend(devices);
  injector_->apply(MouseMove{0.5, 0.5});
  std::u32string all;
  for (char32_t c = 0x4E00; all.size() < 200; c += 7) all.push_back(c);
  const Seen seen = typeWhileReading(all);
  EXPECT_EQ(seen.text, all);
  std::set<unsigned> viewers, modifiers;
  for (uint16_t mac = 0; mac < 0x80; ++mac)
    if (const auto evdev = KeyCodeTable::evdevForMacKeyCode(mac)) viewers.insert(*evdev + 8u);
  XModifierKeymap* map = XGetModifierMapping(display_);
  for (int i = 0; i < 8 * map->max_keypermod; ++i) modifiers.insert(map->modifiermap[i]);
  XFreeModifiermap(map);
  const std::set<unsigned> codes(seen.keycodes.begin(), seen.keycodes.end());
  EXPECT_GE(codes.size(), 100u);
  for (unsigned code : codes) {
    EXPECT_FALSE(machine.contains(code)) << "a key of the machine's keyboard: " << code;
    EXPECT_FALSE(viewers.contains(code)) << "a key of a viewer's keyboard: " << code;
    EXPECT_FALSE(modifiers.contains(code)) << "a key code bound to a modifier: " << code;
  }
  backend_.reset();
  const auto after = keyboardMapping();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "key code " << i + 8;
  std::filesystem::remove_all(devices);
}

// Characters go round the spare key codes, each new one on the code used longest ago: the
// key codes come in the same order again; a character typed again comes on its own key
// code, and the next new one on the code used longest ago, not on that one.
TEST_F(XTestInputTest, TheSpareKeyCodeUsedLongestAgoIsGivenTheNextCharacter) {
  startBackend("/nonexistent/input");  // a machine without input devices
  injector_->apply(MouseMove{0.5, 0.5});
  std::u32string all;
  for (char32_t c = 0x4E00; all.size() < 300; c += 7) all.push_back(c);
  const auto type = [&](std::u32string_view text) {
    const Seen seen = typeWhileReading(text);
    EXPECT_EQ(seen.text, text);
    return seen.keycodes;
  };
  const auto codes = type(all);
  ASSERT_EQ(codes.size(), all.size());
  const auto again = std::find(codes.begin() + 1, codes.end(), codes.front());
  ASSERT_NE(again, codes.end()) << "no key code taken twice";
  const size_t n = static_cast<size_t>(again - codes.begin());
  EXPECT_GE(n, 100u);
  EXPECT_EQ(std::set<unsigned>(codes.begin(), codes.begin() + static_cast<long>(n)).size(), n);
  for (size_t i = n; i < codes.size(); ++i) EXPECT_EQ(codes[i], codes[i - n]) << i;
  // Typed again: the last character keeps its key code; a new one takes the code used
  // longest ago.
  const std::u32string more{all.back(), U'\x9F8D'};
  EXPECT_EQ(type(more), (std::vector<unsigned>{codes.back(), codes[codes.size() - n]}));
}
}  // namespace
