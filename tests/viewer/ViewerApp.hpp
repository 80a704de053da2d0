#pragma once
// The real application as the viewer of the end-to-end tests: brol-vurn-agent signed in
// to an account of the fake cloud on an X server of its own, with a private session bus
// and a temporary home, driven as its user drives it: "控制其他电脑" and a desktop's row,
// clicked where the accessibility bus says they are, open a viewer window, whose
// picture is read from the screen.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppProcess.hpp"
#include "Atspi.hpp"

namespace viewer_e2e {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A rectangle in window coordinates.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where a host picture of deskW × deskH is inside a viewer window, read from its pixels:
// the view is the black part below the window's control row (the host's left column is
// black, and so are the bars around the picture); the picture fits it keeping the host's
// aspect.
std::optional<Box> pictureInWindow(const std::vector<uint8_t>& lum, int w, int h, int deskW, int deskH);
// The bounding box of the bright pixels inside `area` (window coordinates), leaving out
// what is no wider or taller than the host's pointer.
std::optional<Box> brightIn(const std::vector<uint8_t>& lum, int w, const Box& area);

// What a viewer window shows of a host whose black screen holds a white pattern.
struct PatternCheck {
  int deskW = 0, deskH = 0;
  Box pattern;  // in host pixels
  // Filled by matches(): the picture, the pattern's expected and seen places.
  Box picture, expected, seen;
  // The pattern is at its mapped place (within 2 px, 3 px in size).
  bool matches(app_test::XClient& x, unsigned long window);
  std::string describe() const;
};

// A Wayland compositor the copy runs on instead of an X server: its session's variables
// (WAYLAND_DISPLAY and the like) and a click of its pointer at a point of its screen.
struct WaylandScreen {
  std::map<std::string, std::string> env;
  std::function<bool(int x, int y)> click;
};

class ViewerApp {
 public:
  // `display`: its X server; `busAddress`: a private session bus.
  ViewerApp(std::string display, std::string busAddress);
  // On a Wayland compositor, its windows read and clicked through the accessibility bus
  // and the compositor's pointer (a window's places are its screen's: one window at a
  // time fills the screen, as a tiling compositor shows it).
  ViewerApp(WaylandScreen screen, std::string busAddress);
  ~ViewerApp();

  // Starts it signed in to the account (its settings as the sign-in leaves them, the
  // service off, the UI in English) and waits for the main window; the output on failure.
  std::optional<std::string> start(const std::string& cloudBase, const std::string& token);
  // Opens "控制其他电脑" and clicks the desktop's row; the viewer window once viewable.
  std::optional<unsigned long> openDesktop(const std::string& name, std::chrono::milliseconds limit);
  // The same on a Wayland compositor: whether the viewer window came.
  bool openDesktopOnWayland(const std::string& name, std::chrono::milliseconds limit);
  // The same, then moves the window beside the main window (on a screen 2600 wide), so
  // that its pictures are the window's own; none (with the reason added as a failure)
  // when either fails.
  std::optional<unsigned long> openDesktopBeside(const std::string& name, std::chrono::milliseconds limit);

  // The first object on screen named `name` (and of `role`, when given) with a size.
  std::optional<app_test::Atspi::Node> waitForShowing(const std::string& name, const std::string& role,
                                                      std::chrono::milliseconds limit);
  // Clicks the middle of an accessible object, as the user's pointer would.
  bool clickOn(const app_test::Atspi::Node& node);
  // Whether an object named `name` (and of `role`, when given) is on screen now.
  bool showing(const std::string& name, const std::string& role = "");
  // Whether a look begun within `limit` of `from` finds an object named `name` on screen
  // (a look through the accessibility bus takes a while of its own).
  bool showingWithin(const std::string& name, std::chrono::steady_clock::time_point from,
                     std::chrono::milliseconds limit);
  // Every named object on screen, for failure messages.
  std::string shownTexts();

  app_test::XClient& x() { return *x_; }
  app_test::Atspi& atspi() { return *atspi_; }
  app_test::ChildProcess& process() { return *app_; }
  app_test::TempHome& home() { return home_; }
  std::string output() const { return app_ ? app_->output() : std::string(); }

 private:
  // "控制其他电脑" and the desktop's row clicked.
  bool clickDesktopRow(const std::string& name, std::chrono::milliseconds limit);
  std::string display_, bus_;
  std::optional<WaylandScreen> wayland_;
  app_test::TempHome home_;
  std::unique_ptr<app_test::XClient> x_;
  std::unique_ptr<app_test::Atspi> atspi_;
  std::unique_ptr<app_test::ChildProcess> app_;
};

}  // namespace viewer_e2e
