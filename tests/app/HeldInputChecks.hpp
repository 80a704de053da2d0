#pragma once
// What the held-input tables of the real application (on X11, GNOME through mutter and
// through the portal, sway) share: a viewer holds A and the left button on the desktop
// (the viewer window A with Shift's flag, which holds Shift while A is down; a viewer of
// the viewer library Shift too, as a key of its own), then goes (its process killed, its
// session closed, its window's focus lost, the host quitting, the service switched off,
// the host's process killed), and within 2 s the desktop holds nothing; or it stays, quiet,
// and 10 s later the desktop still holds what it held. Of a killed host, nothing repeats A
// afterwards either. What the desktop holds is read by each table
// (the X server's key map and pointer mask; the Wayland test client's lines).
// More kinds of row type as people type. A capital, a control key or a sign through the
// viewer window (Shift down, H down, H up, Shift up): within half a second the desktop
// holds nothing, the next click carries no modifier, the desktop's own keyboard types
// lowercase, and text still comes exact. Backspace held on the viewer window's keyboard
// (which repeats it) and the viewer killed: at most two more come on the desktop, whose
// own repeat (its clients' on Wayland) never starts. Shift+Right and Ctrl+Backspace held:
// every repeat the desktop's client sees carries the modifier. W then D held: W stays held
// after D's release, and both go with a killed viewer.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "AppProcess.hpp"
#include "HelperTestSupport.hpp"
#include "MediaHost.hpp"
#include "ViewerWindowAtHost.hpp"

namespace held_checks {
using namespace std::chrono_literals;

enum class Way {
  killed,
  closed,
  focusLost,
  quiet,
  hostQuits,
  serviceOff,
  shiftH,
  ctrlC,
  shift1,
  backspaceKilled,
  shiftRightHeld,
  ctrlBackspaceHeld,
  twoKeysHeld,
  twoKeysKilled,
  hostKilled
};
inline std::string name(Way w) {
  switch (w) {
    case Way::killed: return "viewerKilled";
    case Way::closed: return "viewerClosed";
    case Way::focusLost: return "viewerWindowLosesFocus";
    case Way::quiet: return "quietViewerKeepsThem";
    case Way::hostQuits: return "hostQuits";
    case Way::serviceOff: return "serviceSwitchedOff";
    case Way::shiftH: return "nothingHeldAfterShiftH";
    case Way::ctrlC: return "nothingHeldAfterCtrlC";
    case Way::shift1: return "nothingHeldAfterShift1";
    case Way::backspaceKilled: return "heldBackspaceStopsWithAKilledViewer";
    case Way::shiftRightHeld: return "shiftRightHeldRepeatsWithShift";
    case Way::ctrlBackspaceHeld: return "ctrlBackspaceHeldRepeatsWithControl";
    case Way::twoKeysHeld: return "wThenDHeldKeepsBoth";
    case Way::twoKeysKilled: return "wAndDHeldGoWithAKilledViewer";
    case Way::hostKilled: return "hostKilled";
  }
  return "?";
}
inline constexpr Way kWays[] = {Way::killed,         Way::closed,          Way::focusLost,      Way::quiet,
                                Way::hostQuits,      Way::serviceOff,      Way::shiftH,         Way::ctrlC,
                                Way::shift1,         Way::backspaceKilled, Way::shiftRightHeld, Way::ctrlBackspaceHeld,
                                Way::twoKeysHeld,    Way::twoKeysKilled,   Way::hostKilled};
// The ways that end the host's process without its clean end: the table's own end finds
// it ended already.
inline bool killsTheHost(Way w) { return w == Way::hostKilled; }

// The modifier masks of X and of the keymaps Wayland clients get.
inline constexpr unsigned kShiftMask = 1, kControlMask = 4;

// What the desktop holds down: key codes, buttons, and the modifiers in force.
struct Held {
  std::set<unsigned> keys, buttons;
  bool shift = false, control = false;
  bool nothing() const { return keys.empty() && buttons.empty() && !shift && !control; }
  // Exactly Shift in force or not, beside the key and the button.
  bool has(unsigned key, unsigned button, bool withShift) const {
    return keys.contains(key) && buttons.contains(button) && shift == withShift;
  }
  std::string describe() const {
    std::string out = "keys";
    for (unsigned k : keys) out += fmt::format(" {}", k);
    out += ", buttons";
    for (unsigned b : buttons) out += fmt::format(" {}", b);
    return out + (shift ? ", Shift" : "") + (control ? ", Control" : "");
  }
};

// What the desktop's client got: each key press (its code and the modifier mask then; the
// desktop's own repeats of a held key too), the modifiers of each button press, the text.
struct Got {
  std::vector<std::pair<unsigned, unsigned>> presses;
  // Of those, the presses the client made itself by repeating a held key.
  std::vector<unsigned> ownRepeats;
  std::vector<unsigned> clicks;
  std::string text;
  size_t pressesOf(unsigned code) const {
    return static_cast<size_t>(std::count_if(presses.begin(), presses.end(), [&](const auto& p) { return p.first == code; }));
  }
  // The presses of a key that came to the client from the desktop.
  size_t deliveredPressesOf(unsigned code) const {
    return pressesOf(code) - static_cast<size_t>(std::count(ownRepeats.begin(), ownRepeats.end(), code));
  }
};

// What the Wayland test client's lines say it holds: its "key K S", "button B S" and
// "modifiers M" lines (Shift is bit 1 of the modifiers).
inline Held heldByWaylandClient(const std::string& output) {
  Held held;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned code = 0, state = 0;
    if (std::sscanf(line.c_str(), "key %u %u", &code, &state) == 2) {
      if (state) held.keys.insert(code);
      else held.keys.erase(code);
    } else if (std::sscanf(line.c_str(), "button %u %u", &code, &state) == 2) {
      if (state) held.buttons.insert(code);
      else held.buttons.erase(code);
    } else if (std::sscanf(line.c_str(), "modifiers %u", &state) == 1) {
      held.shift = (state & kShiftMask) != 0;
      held.control = (state & kControlMask) != 0;
    }
  }
  return held;
}

// What the Wayland test client's lines say it got: "typed K M" and its own "repeat K"
// (with the modifiers then), the modifiers at each "button B 1", its "text" lines.
inline Got gotByWaylandClient(const std::string& output) {
  Got got;
  unsigned modifiers = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned code = 0, state = 0;
    if (std::sscanf(line.c_str(), "typed %u %u", &code, &state) == 2) got.presses.emplace_back(code, state);
    else if (std::sscanf(line.c_str(), "repeat %u", &code) == 1) {
      got.presses.emplace_back(code, modifiers);
      got.ownRepeats.push_back(code);
    }
    else if (std::sscanf(line.c_str(), "modifiers %u", &state) == 1) modifiers = state;
    else if (std::sscanf(line.c_str(), "button %u %u", &code, &state) == 2 && state) got.clicks.push_back(modifiers);
    else if (line.rfind("text ", 0) == 0) got.text += line.substr(5);
  }
  return got;
}

// A desktop and its host for the table: how to read what it holds, the application's
// own viewer window on it (killed and focus-lost: opened with the pairing the host page
// shows, as the account's desktop `name`, and kept in `window`) or a viewer of the viewer
// library (the other ways), the application that hosts and its service switch (flipped
// off as its user does; false with why when it cannot be).
struct Desk {
  std::function<Held()> held;
  std::function<Got()> got;
  unsigned letter = 0, leftButton = 0;  // A and the left button as `held` names them
  unsigned codeOfEvdev = 0;             // what `held` and `got` add to an evdev key code
  // A key of the desktop's own keyboard pressed and let go (an evdev code); none where the
  // table has no keyboard of the desktop to press.
  std::function<void(unsigned)> typeLocally;
  std::string name;
  std::function<std::optional<std::string>()> pairing;
  std::unique_ptr<ViewerWindowAtHost>* window = nullptr;
  std::function<TestViewer*()> openViewer;  // none when it cannot
  app_test::ChildProcess* host = nullptr;
  std::function<bool(std::string& why)> switchServiceOff;
  std::function<std::string()> diagnostics;

  ViewerWindowAtHost* openWindow() const {
    const auto shown = pairing();
    if (!shown) {
      ADD_FAILURE() << "the host page shows no pairing of this host\n" << diagnostics();
      return nullptr;
    }
    *window = std::make_unique<ViewerWindowAtHost>();
    if (auto opened = (*window)->open(*shown, name); !opened) {
      ADD_FAILURE() << opened.error() << "\n" << diagnostics();
      return nullptr;
    }
    return window->get();
  }
  // The application quits as its user quits it.
  void quitHost() const {
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
  }
};

// Holds the three from the window (or the viewer), again until they show on the desktop:
// the first input of a session may come before the desktop's input session is there.
inline bool holdTheThree(const Desk& desk, ViewerWindowAtHost* window, TestViewer* viewer) {
  return helper_test::eventually(
      [&] {
        if (window) {
          window->xdotool({"keyup", "a", "shift"});
          window->xdotool({"mouseup", "1"});
          const auto box = window->app().x().rootGeometry(window->window());
          window->xdotool({"mousemove", std::to_string(box[0] + box[2] / 2), std::to_string(box[1] + box[3] * 2 / 3)});
          window->xdotool({"mousedown", "1"});
          window->xdotool({"keydown", "shift"});
          window->xdotool({"keydown", "a"});
        } else {
          using vurn_proto::InputEvent;
          viewer->session().send_input(InputEvent::KeyUp{0x00, 0});
          viewer->session().send_input(InputEvent::KeyUp{0x38, 0});
          viewer->session().send_input(InputEvent::MouseUp{vurn_proto::MouseButton::Left});
          viewer->session().send_input(InputEvent::MouseMove{0.5, 0.5});
          viewer->session().send_input(InputEvent::MouseDown{vurn_proto::MouseButton::Left});
          viewer->session().send_input(InputEvent::KeyDown{0x38, 1});
          viewer->session().send_input(InputEvent::KeyDown{0x00, 1});
        }
        return helper_test::eventually([&] { return desk.held().has(desk.letter, desk.leftButton, true); }, 5s,
                                       50ms);
      },
      60s, 0ms);
}

// The viewer window opened, its picture clicked (which gives the window the keyboard and
// the desktop's client the desktop's), and plain x typed until it reaches the client (the
// first keys may come before the desktop's input session is there).
inline ViewerWindowAtHost* windowWithTheKeyboard(const Desk& desk) {
  ViewerWindowAtHost* window = desk.openWindow();
  if (!window) return nullptr;
  const unsigned x = 45 + desk.codeOfEvdev;
  const bool ready = helper_test::eventually(
      [&] {
        window->clickPicture(0.5, 2.0 / 3.0);
        window->xdotool({"key", "x"});
        return helper_test::eventually([&] { return desk.got().pressesOf(x) > 0; }, 3s, 50ms);
      },
      60s, 0ms);
  if (!ready) {
    ADD_FAILURE() << "no key of the viewer window reached the desktop's client\n" << window->output() << "\n"
                  << desk.diagnostics();
    return nullptr;
  }
  return window;
}

// A modifier and a key as people type them through the viewer window, which sends the key
// alone, with the modifier's flag.
struct Chord {
  const char* modifier;  // xdotool's names
  const char* key;
  unsigned evdev, mask;
};
inline Chord chordOf(Way way) {
  switch (way) {
    case Way::ctrlC: return {"ctrl", "c", 46, kControlMask};
    case Way::shift1: return {"shift", "1", 2, kShiftMask};
    case Way::shiftRightHeld: return {"shift", "Right", 106, kShiftMask};
    case Way::ctrlBackspaceHeld: return {"ctrl", "BackSpace", 14, kControlMask};
    default: return {"shift", "h", 35, kShiftMask};
  }
}

// Whether the desktop comes to hold nothing within `limit`; `held` is what it held last.
inline bool comesToHoldNothing(const Desk& desk, std::chrono::milliseconds limit, Held& held) {
  return helper_test::eventually(
      [&] {
        held = desk.held();
        return held.nothing();
      },
      limit, 10ms);
}

// Whether the desktop comes to hold none of `keys` within `limit`; `held` is what it held last.
inline bool comesToLetGoOf(const Desk& desk, std::initializer_list<unsigned> keys, std::chrono::milliseconds limit,
                           Held& held) {
  return helper_test::eventually(
      [&] {
        held = desk.held();
        return std::none_of(keys.begin(), keys.end(), [&](unsigned k) { return held.keys.contains(k); });
      },
      limit, 10ms);
}

// The chord typed through the viewer window, its key held for `hold` (0: let go at once).
inline void typeChord(ViewerWindowAtHost& window, const Chord& chord, std::chrono::milliseconds hold) {
  window.xdotool({"keydown", chord.modifier});
  window.xdotool({"keydown", chord.key});
  if (hold > 0ms) std::this_thread::sleep_for(hold);
  window.xdotool({"keyup", chord.key});
  window.xdotool({"keyup", chord.modifier});
}

// Within half a second of `from` (when the chord's key was seen on the desktop), the desktop
// holds nothing.
inline void nothingHeldHalfASecondAfter(const Desk& desk, const Chord& chord, std::chrono::steady_clock::time_point from) {
  Held held;
  EXPECT_TRUE(comesToHoldNothing(desk, 2s, held))
      << "the desktop still holds " << held.describe() << " after " << chord.modifier << "+" << chord.key << " was let go\n"
      << desk.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - from, 500ms)
      << "the desktop held " << held.describe() << " for longer than half a second after " << chord.modifier << "+"
      << chord.key;
}

inline void chordLeavesNothingHeld(const Chord& chord, const Desk& desk) {
  ViewerWindowAtHost* window = windowWithTheKeyboard(desk);
  if (!window) return;
  const unsigned code = chord.evdev + desk.codeOfEvdev;
  const size_t before = desk.got().presses.size();
  typeChord(*window, chord, 0ms);
  const auto reached = [&] {
    const Got got = desk.got();
    return std::any_of(got.presses.begin() + static_cast<std::ptrdiff_t>(std::min(before, got.presses.size())),
                       got.presses.end(), [&](const auto& p) { return p.first == code && p.second == chord.mask; });
  };
  ASSERT_TRUE(helper_test::eventually(reached, 10s, 10ms))
      << "the desktop's client never got " << chord.modifier << "+" << chord.key << "\n" << window->output() << "\n"
      << desk.diagnostics();
  nothingHeldHalfASecondAfter(desk, chord, std::chrono::steady_clock::now());
  Held held;

  // The next click is plain.
  const size_t clicks = desk.got().clicks.size();
  window->clickPicture(0.5, 2.0 / 3.0);
  Got got;
  ASSERT_TRUE(helper_test::eventually(
      [&] {
        got = desk.got();
        return got.clicks.size() > clicks;
      },
      10s, 20ms))
      << "the click after the chord never reached the desktop's client\n" << desk.diagnostics();
  EXPECT_EQ(got.clicks[clicks] & (kShiftMask | kControlMask), 0u) << "the next click carried modifiers";

  // The desktop's own keyboard types b, not B or Ctrl+B.
  if (desk.typeLocally) {
    const unsigned b = 48 + desk.codeOfEvdev;
    const size_t typed = desk.got().presses.size();
    desk.typeLocally(48);
    ASSERT_TRUE(helper_test::eventually(
        [&] {
          got = desk.got();
          return std::any_of(got.presses.begin() + static_cast<std::ptrdiff_t>(typed), got.presses.end(),
                             [&](const auto& p) { return p.first == b; });
        },
        10s, 20ms))
        << "the desktop's own key never reached its client";
    for (size_t i = typed; i < got.presses.size(); ++i)
      if (got.presses[i].first == b) {
        EXPECT_EQ(got.presses[i].second & (kShiftMask | kControlMask), 0u)
            << "the desktop's own b came with the viewer's modifiers";
        break;
      }
  }

  // And text still comes exact.
  const size_t from = desk.got().text.size();
  window->xdotool({"type", "--delay", "60", "Hello World!"});
  std::string text;
  EXPECT_TRUE(helper_test::eventually(
      [&] {
        text = desk.got().text.substr(from);
        return text == "Hello World!";
      },
      20s, 50ms))
      << "the desktop's client got \"" << text << "\"\n" << window->output() << "\n" << desk.diagnostics();
}

// The key presses of one key code that the X server gave the window with the keyboard
// focus of `display` (its own repeats of a held key too), counted by xev watching that
// window beside its owner.
class KeyPressesOfTheFocusWindow {
 public:
  KeyPressesOfTheFocusWindow(const std::string& display, unsigned keycode) : keycode_(keycode) {
    app_test::ChildProcess focus({"xdotool", "getwindowfocus"}, {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}});
    focus.wait(std::chrono::seconds(10));
    std::string id = focus.output();
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c < '0' || c > '9'; }), id.end());
    if (id.empty()) return;
    xev_ = std::make_unique<app_test::ChildProcess>(
        std::vector<std::string>{"stdbuf", "-oL", "xev", "-display", display, "-id", id, "-event", "keyboard"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  }
  bool watching() const { return xev_ != nullptr; }
  size_t presses() const {
    if (!xev_) return 0;
    std::istringstream lines(xev_->output());
    const std::string ours = fmt::format("keycode {} ", keycode_);
    size_t n = 0;
    bool press = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("KeyPress event", 0) == 0) press = true;
      else if (line.rfind("KeyRelease event", 0) == 0) press = false;
      else if (press && line.find(ours) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  unsigned keycode_;
  std::unique_ptr<app_test::ChildProcess> xev_;
};

// Backspace held through the viewer window, whose keyboard repeats it; the viewer killed:
// at most two more reach the desktop's client than the viewer's keyboard gave its window,
// and neither the desktop nor the client repeats it further. (On a busy machine presses
// the viewer sent before it was killed are still on their way then.)
inline void heldBackspaceStopsWithAKilledViewer(const Desk& desk) {
  ViewerWindowAtHost* window = windowWithTheKeyboard(desk);
  if (!window) return;
  const unsigned backspace = 14 + desk.codeOfEvdev;
  constexpr unsigned kViewerBackspace = 22;  // the key code of the viewer's X server
  KeyPressesOfTheFocusWindow given(window->display(), kViewerBackspace);
  ASSERT_TRUE(given.watching()) << "the viewer window's keys cannot be watched";
  std::this_thread::sleep_for(300ms);  // xev selects the window's keys
  const size_t first = desk.got().pressesOf(backspace);
  const size_t firstDelivered = desk.got().deliveredPressesOf(backspace);
  window->xdotool({"keydown", "BackSpace"});
  // Held a while, as people hold it: the viewer's keyboard repeats it after its delay, and
  // its repeats reach the desktop.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(helper_test::eventually([&] { return desk.got().pressesOf(backspace) >= first + 8; }, 15s, 20ms))
      << "the held Backspace did not repeat on the desktop (" << desk.got().pressesOf(backspace) - first << " of it)\n"
      << window->output() << "\n" << desk.diagnostics();
  const size_t atKill = desk.got().pressesOf(backspace);
  const size_t deliveredAtKill = desk.got().deliveredPressesOf(backspace) - firstDelivered;
  window->app().process().signal(SIGKILL);
  Held held;
  EXPECT_TRUE(comesToLetGoOf(desk, {backspace}, 2s, held))
      << "the desktop still holds " << held.describe() << " 2 s after the viewer was killed\n" << desk.diagnostics();
  // Longer than any desktop's repeat delay: a repeat the desktop or its client started
  // would show.
  std::this_thread::sleep_for(1500ms);
  // What the viewer's keyboard gave its window and had not reached the desktop at the kill
  // may still come.
  const size_t gaveWindow = given.presses();
  const size_t onTheWay = gaveWindow > deliveredAtKill ? gaveWindow - deliveredAtKill : 0;
  EXPECT_LE(desk.got().pressesOf(backspace) - atKill, onTheWay + 2)
      << "Backspace went on after the viewer was killed (its keyboard gave the window " << gaveWindow
      << ", the desktop had " << deliveredAtKill << " of them)\n"
      << desk.diagnostics();
}

// A modifier and a key held together through the viewer window 2 s, as people hold Shift+Right
// to select or Ctrl+Backspace to delete words: the viewer's keyboard repeats the key (each
// repeat with the modifier's flag), and the desktop repeats it by itself (the X server, or
// the Wayland client, after its own delay, which comes before the viewer's first repeat):
// every press the desktop's client sees carries the modifier, and once the key is let go
// nothing is held within half a second.
inline void heldChordRepeatsWithItsModifier(const Chord& chord, const Desk& desk) {
  ViewerWindowAtHost* window = windowWithTheKeyboard(desk);
  if (!window) return;
  const unsigned code = chord.evdev + desk.codeOfEvdev;
  const size_t before = desk.got().presses.size();
  typeChord(*window, chord, 2s);
  Held held;
  ASSERT_TRUE(comesToLetGoOf(desk, {code}, 10s, held))
      << "the desktop still holds " << held.describe() << " after " << chord.modifier << "+" << chord.key
      << " was let go\n" << window->output() << "\n" << desk.diagnostics();
  nothingHeldHalfASecondAfter(desk, chord, std::chrono::steady_clock::now());
  const Got got = desk.got();
  std::vector<unsigned> masks;
  for (size_t i = std::min(before, got.presses.size()); i < got.presses.size(); ++i)
    if (got.presses[i].first == code) masks.push_back(got.presses[i].second);
  EXPECT_GE(masks.size(), 10u) << "the held " << chord.key << " did not repeat on the desktop\n" << desk.diagnostics();
  const auto bare = std::count_if(masks.begin(), masks.end(), [&](unsigned m) { return (m & chord.mask) == 0; });
  EXPECT_EQ(bare, 0) << bare << " of the " << masks.size() << " presses of " << chord.key << " came without "
                     << chord.modifier << "\n" << desk.diagnostics();
}

// W held (repeating), then D held too (now D repeats, as a keyboard repeats only the key
// pressed last), as a player runs diagonally. With D let go, W stays held: 3 s later the
// desktop still holds it. Or the viewer is killed with both held: within about a second
// neither is held, and at most two more presses of either come than the viewer's keyboard
// gave its window.
inline void twoKeysHeld(bool killed, const Desk& desk) {
  ViewerWindowAtHost* window = windowWithTheKeyboard(desk);
  if (!window) return;
  const unsigned w = 17 + desk.codeOfEvdev, d = 32 + desk.codeOfEvdev;
  constexpr unsigned kViewerD = 40, kViewerW = 25;  // the key codes of the viewer's X server
  KeyPressesOfTheFocusWindow givenD(window->display(), kViewerD), givenW(window->display(), kViewerW);
  ASSERT_TRUE(givenD.watching() && givenW.watching()) << "the viewer window's keys cannot be watched";
  std::this_thread::sleep_for(300ms);  // xev selects the window's keys
  const Got first = desk.got();
  window->xdotool({"keydown", "w"});
  std::this_thread::sleep_for(1s);
  window->xdotool({"keydown", "d"});
  std::this_thread::sleep_for(1500ms);
  Held held;
  ASSERT_TRUE(helper_test::eventually(
      [&] {
        held = desk.held();
        return held.keys.contains(w) && held.keys.contains(d);
      },
      10s, 20ms))
      << "the desktop never held W and D together (it holds " << held.describe() << ")\n" << window->output() << "\n"
      << desk.diagnostics();
  if (!killed) {
    window->xdotool({"keyup", "d"});
    ASSERT_TRUE(comesToLetGoOf(desk, {d}, 10s, held)) << "D was never let go\n" << desk.diagnostics();
    std::this_thread::sleep_for(3s);
    held = desk.held();
    EXPECT_TRUE(held.keys.contains(w)) << "W was let go while its key was held (the desktop holds " << held.describe()
                                       << ")\n" << desk.diagnostics();
    window->xdotool({"keyup", "w"});
    EXPECT_TRUE(comesToHoldNothing(desk, 2s, held))
        << "the desktop still holds " << held.describe() << " after W was let go\n" << desk.diagnostics();
    return;
  }
  const Got atKill = desk.got();
  window->app().process().signal(SIGKILL);
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(comesToLetGoOf(desk, {w, d}, 3s, held))
      << "the desktop still holds " << held.describe() << " after the viewer was killed\n" << desk.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 1500ms) << "W and D were let go late";
  std::this_thread::sleep_for(1500ms);  // a repeat the desktop or its client started would show
  const Got after = desk.got();
  for (const auto& [code, given, name] :
       {std::tuple{d, &givenD, "D"}, std::tuple{w, &givenW, "W"}}) {
    const size_t deliveredAtKill = atKill.deliveredPressesOf(code) - first.deliveredPressesOf(code);
    const size_t gaveWindow = given->presses();
    const size_t onTheWay = gaveWindow > deliveredAtKill ? gaveWindow - deliveredAtKill : 0;
    EXPECT_LE(after.pressesOf(code) - atKill.pressesOf(code), onTheWay + 2)
        << name << " went on after the viewer was killed (its keyboard gave the window " << gaveWindow
        << ", the desktop had " << deliveredAtKill << " of them)\n" << desk.diagnostics();
  }
}

// The row of `way`: a viewer holds the three, goes (or stays, quiet), and what the desktop
// holds then.
inline void heldInputGoesWithItsViewer(Way way, const Desk& desk) {
  switch (way) {
    case Way::shiftH:
    case Way::ctrlC:
    case Way::shift1: return chordLeavesNothingHeld(chordOf(way), desk);
    case Way::backspaceKilled: return heldBackspaceStopsWithAKilledViewer(desk);
    case Way::shiftRightHeld:
    case Way::ctrlBackspaceHeld: return heldChordRepeatsWithItsModifier(chordOf(way), desk);
    case Way::twoKeysHeld: return twoKeysHeld(false, desk);
    case Way::twoKeysKilled: return twoKeysHeld(true, desk);
    default: break;
  }
  const bool fromWindow = way == Way::killed || way == Way::focusLost || way == Way::hostKilled;
  ViewerWindowAtHost* window = fromWindow ? desk.openWindow() : nullptr;
  TestViewer* viewer = fromWindow ? nullptr : desk.openViewer();
  if (::testing::Test::HasFatalFailure() || (!window && !viewer)) return;
  ASSERT_TRUE(holdTheThree(desk, window, viewer))
      << "the desktop never held A and the left button with Shift (it holds " << desk.held().describe() << ")\n"
      << (window ? window->output() : std::string()) << "\n" << desk.diagnostics();
  switch (way) {
    case Way::killed: window->app().process().signal(SIGKILL); break;
    case Way::closed: viewer->session().close(); break;
    case Way::focusLost: {
      // The viewer's copy's main window takes the focus; the keys and the button stay
      // down on the viewer's X server.
      const auto main = window->app().x().waitForViewable("Brolvane Vurn", 10s);
      ASSERT_TRUE(main.has_value()) << window->output();
      ASSERT_TRUE(window->xdotool({"windowfocus", "--sync", std::to_string(*main)}));
      break;
    }
    case Way::quiet: {
      std::this_thread::sleep_for(10s);
      const Held held = desk.held();
      EXPECT_TRUE(held.has(desk.letter, desk.leftButton, true))
          << "a live viewer's keys were let go (the desktop holds " << held.describe() << ")\n" << desk.diagnostics();
      return;
    }
    case Way::hostQuits: desk.quitHost(); break;
    // As the out-of-memory killer or a crash ends it: nothing of the host lets go.
    case Way::hostKilled: desk.host->signal(SIGKILL); break;
    case Way::serviceOff: {
      std::string why;
      ASSERT_TRUE(desk.switchServiceOff(why)) << why << "\n" << desk.diagnostics();
      break;
    }
    default: return;
  }
  const auto gone = std::chrono::steady_clock::now();
  Held held;
  EXPECT_TRUE(comesToHoldNothing(desk, 2s, held))
      << "the desktop still holds " << held.describe() << " 2 s after the viewer went\n"
      << (window ? window->output() : std::string()) << "\n" << desk.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
  if (way != Way::hostKilled) return;
  EXPECT_TRUE(desk.host->wait(10s).has_value()) << "the killed host did not end";
  // Longer than any desktop's repeat delay: a repeat of A that the desktop or its client
  // kept up would show.
  const size_t presses = desk.got().pressesOf(desk.letter);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(desk.got().pressesOf(desk.letter), presses)
      << "A went on repeating on the desktop after the host was killed\n" << desk.diagnostics();
}

}  // namespace held_checks
