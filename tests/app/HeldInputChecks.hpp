#pragma once
// What the held-input tables of the real application (on X11, GNOME through mutter and
// through the portal, sway) share: a viewer holds A and the left button on the desktop
// (the viewer window A with Shift's flag, which holds Shift for A's press only; a viewer of
// the viewer library Shift too, as a key of its own), then goes (its process killed, its
// session closed, its window's focus lost, the host quitting, the service switched off),
// and within 2 s the desktop holds nothing; or it stays, quiet, and 10 s later the desktop
// still holds what it held. What the desktop holds is read by each table
// (the X server's key map and pointer mask; the Wayland test client's lines).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "HelperTestSupport.hpp"
#include "MediaHost.hpp"
#include "ViewerWindowAtHost.hpp"

namespace held_checks {
using namespace std::chrono_literals;

enum class Way { killed, closed, focusLost, quiet, hostQuits, serviceOff };
inline std::string name(Way w) {
  switch (w) {
    case Way::killed: return "viewerKilled";
    case Way::closed: return "viewerClosed";
    case Way::focusLost: return "viewerWindowLosesFocus";
    case Way::quiet: return "quietViewerKeepsThem";
    case Way::hostQuits: return "hostQuits";
    case Way::serviceOff: return "serviceSwitchedOff";
  }
  return "?";
}
inline constexpr Way kWays[] = {Way::killed, Way::closed, Way::focusLost, Way::quiet, Way::hostQuits, Way::serviceOff};

// What the desktop holds down: key codes, buttons, and whether Shift is in force.
struct Held {
  std::set<unsigned> keys, buttons;
  bool shift = false;
  bool nothing() const { return keys.empty() && buttons.empty() && !shift; }
  // Exactly Shift in force or not, beside the key and the button.
  bool has(unsigned key, unsigned button, bool withShift) const {
    return keys.contains(key) && buttons.contains(button) && shift == withShift;
  }
  std::string describe() const {
    std::string out = "keys";
    for (unsigned k : keys) out += fmt::format(" {}", k);
    out += ", buttons";
    for (unsigned b : buttons) out += fmt::format(" {}", b);
    return out + (shift ? ", Shift" : "");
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
      held.shift = (state & 1) != 0;
    }
  }
  return held;
}

// A desktop and its host for the table: how to read what it holds, the application's
// own viewer window on it (killed and focus-lost: opened with the pairing the host page
// shows, as the account's desktop `name`, and kept in `window`) or a viewer of the viewer
// library (the other ways), the application that hosts and its service switch (flipped
// off as its user does; false with why when it cannot be).
struct Desk {
  std::function<Held()> held;
  unsigned letter = 0, leftButton = 0;  // A and the left button as `held` names them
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
        return helper_test::eventually([&] { return desk.held().has(desk.letter, desk.leftButton, !window); }, 5s,
                                       50ms);
      },
      60s, 0ms);
}

// The row of `way`: a viewer holds the three, goes (or stays, quiet), and what the desktop
// holds then.
inline void heldInputGoesWithItsViewer(Way way, const Desk& desk) {
  const bool fromWindow = way == Way::killed || way == Way::focusLost;
  ViewerWindowAtHost* window = fromWindow ? desk.openWindow() : nullptr;
  TestViewer* viewer = fromWindow ? nullptr : desk.openViewer();
  if (::testing::Test::HasFatalFailure() || (!window && !viewer)) return;
  ASSERT_TRUE(holdTheThree(desk, window, viewer))
      << "the desktop never held A and the left button, with Shift only from a viewer that held it of its own (it "
         "holds " << desk.held().describe() << ")\n"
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
      EXPECT_TRUE(held.has(desk.letter, desk.leftButton, !window))
          << "a live viewer's keys were let go (the desktop holds " << held.describe() << ")\n" << desk.diagnostics();
      return;
    }
    case Way::hostQuits: desk.quitHost(); break;
    case Way::serviceOff: {
      std::string why;
      ASSERT_TRUE(desk.switchServiceOff(why)) << why << "\n" << desk.diagnostics();
      break;
    }
  }
  const auto gone = std::chrono::steady_clock::now();
  Held held;
  EXPECT_TRUE(helper_test::eventually(
      [&] {
        held = desk.held();
        return held.nothing();
      },
      2s, 20ms))
      << "the desktop still holds " << held.describe() << " 2 s after the viewer went\n"
      << (window ? window->output() : std::string()) << "\n" << desk.diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
}

}  // namespace held_checks
