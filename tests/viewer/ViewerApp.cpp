/*
 * Runs the application as a child process, finds and clicks its controls through the accessibility
 * bus, and measures the picture in its viewer window from screen pixels. start() has to succeed
 * before the methods that look or click, because it creates the bus connection and the process
 * they dereference. Opening a desktop is a chain of waits and clicks, each wait polling through
 * eventually(). PatternCheck::matches() is separate from that chain: it locates the picture in a
 * window grab, then compares the bright area inside it with the place computed from the scale.
 */
#include "ViewerApp.hpp"

#include <gtest/gtest.h>

#include "Xdotool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace viewer_e2e {

// The condition is asked before the clock, so a limit of zero still gives one look. A slow
// condition can overrun the limit, since a running call is not interrupted.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Walks up pixel column 1 from the bottom until a pixel of luminance 40 or more ends the view. For
// a 1280x840 window with a 40 pixel control row and a 1280x720 desktop, the view is 800 high, the
// scale is min(1, 1.11) = 1, and the picture is 1280x720 at (0, 80), centred between two 40 pixel
// bars.
std::optional<Box> pictureInWindow(const std::vector<uint8_t>& lum, int w, int h, int deskW, int deskH) {
  auto dark = [&](int x, int y) { return lum[size_t(y) * size_t(w) + size_t(x)] < 40; };
  // The row above the view is the control row: not dark at its left edge.
  int top = h;
  while (top > 0 && dark(1, top - 1)) --top;
  const int viewH = h - top;
  // Fewer than 100 dark rows is not taken for a view; matches() then reports false and a polling
  // caller looks again.
  if (viewH < 100) return std::nullopt;
  const double s = std::min(double(w) / deskW, double(viewH) / deskH);
  const double pw = deskW * s, ph = deskH * s;
  return Box{int(std::lround((w - pw) / 2)), int(std::lround(top + (viewH - ph) / 2)), int(std::lround(pw)),
             int(std::lround(ph))};
}

// `area` must lie inside the grab, as the indexes are not checked. A row's count is the bright
// width and a column's the bright height, so a pattern has to measure at least 25 pixels both ways
// to be found. Separate bright patches end up in one common box.
std::optional<Box> brightIn(const std::vector<uint8_t>& lum, int w, const Box& area) {
  // Rows and columns count only with more bright pixels than the host's pointer, drawn
  // into its picture, has across.
  constexpr int kMoreThanThePointer = 24;
  std::vector<int> inRow(size_t(area.h), 0), inColumn(size_t(area.w), 0);
  for (int y = area.y; y < area.y + area.h; ++y)
    for (int x = area.x; x < area.x + area.w; ++x)
      if (lum[size_t(y) * size_t(w) + size_t(x)] > 200) ++inRow[size_t(y - area.y)], ++inColumn[size_t(x - area.x)];
  const auto span = [](const std::vector<int>& counts) -> std::optional<std::pair<int, int>> {
    int first = -1, last = -1;
    for (int i = 0; i < int(counts.size()); ++i)
      if (counts[size_t(i)] > kMoreThanThePointer) {
        if (first < 0) first = i;
        last = i;
      }
    if (first < 0) return std::nullopt;
    return std::pair{first, last};
  };
  const auto rows = span(inRow), columns = span(inColumn);
  if (!rows || !columns) return std::nullopt;
  // Both ends of a span are inclusive, hence the + 1: columns 200 to 519 are 320 wide.
  return Box{area.x + columns->first, area.y + rows->first, columns->second - columns->first + 1,
             rows->second - rows->first + 1};
}

// Fills picture, expected and seen in that order; after an early return the later ones keep the
// values of a previous call, which describe() then prints.
bool PatternCheck::matches(app_test::XClient& x, unsigned long window) {
  int w = 0, h = 0;
  const auto lum = x.grabLuminance(window, w, h);
  if (lum.empty()) return false;
  auto p = pictureInWindow(lum, w, h, deskW, deskH);
  if (!p) return false;
  picture = *p;
  const double s = double(picture.w) / deskW;
  // With the picture 960 wide for a 1280 desktop the scale is 0.75, so a pattern of 320x180 at
  // (200, 150) is expected 150 right of and 113 below the picture's corner, 240x135 in size.
  expected = Box{picture.x + int(std::lround(pattern.x * s)), picture.y + int(std::lround(pattern.y * s)),
                 int(std::lround(pattern.w * s)), int(std::lround(pattern.h * s))};
  auto bright = brightIn(lum, w, picture);
  if (!bright) return false;
  seen = *bright;
  return std::abs(seen.x - expected.x) <= 2 && std::abs(seen.y - expected.y) <= 2 &&
         std::abs(seen.w - expected.w) <= 3 && std::abs(seen.h - expected.h) <= 3;
}

std::string PatternCheck::describe() const {
  std::ostringstream out;
  out << "pattern at " << seen.x << "," << seen.y << " " << seen.w << "x" << seen.h << ", expected " << expected.x << ","
      << expected.y << " " << expected.w << "x" << expected.h << " in the picture at " << picture.x << "," << picture.y
      << " " << picture.w << "x" << picture.h;
  return out.str();
}

ViewerApp::ViewerApp(std::string display, std::string busAddress)
    : display_(std::move(display)), bus_(std::move(busAddress)) {
  x_ = std::make_unique<app_test::XClient>(display_);
}

// x_ stays null here, so x(), openDesktop() and openDesktopBeside() are for the X server
// constructor only.
ViewerApp::ViewerApp(WaylandScreen screen, std::string busAddress)
    : bus_(std::move(busAddress)), wayland_(std::move(screen)) {}

ViewerApp::~ViewerApp() {
  app_.reset();
  atspi_.reset();
}

std::optional<std::string> ViewerApp::start(const std::string& cloudBase, const std::string& token) {
  // wayland_ is tested first because x_ is null on a compositor.
  if (!wayland_ && !x_->ok()) return "no X connection to " + display_;
  const nlohmann::json settings{
      {"serviceEnabled", false}, {"agent.uiLanguage", "en"}, {"cfBase", cloudBase}, {"cloudToken", token}};
  // The settings are written before the process is launched, so that they are in its home when it
  // starts.
  home_.writeSettings(settings.dump());
  atspi_ = app_test::Atspi::forSession(bus_, (home_.path() / "runtime").string());
  if (!atspi_ || !atspi_->ok()) return std::string("no accessibility bus");
  auto env = home_.env();
  // insert() leaves variables that the home's environment already has, while the assignments below
  // replace whatever is there.
  if (wayland_) env.insert(wayland_->env.begin(), wayland_->env.end());
  else env["DISPLAY"] = display_;
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  env["LANG"] = "C.UTF-8";
  // Qt then exposes its accessible objects without waiting for an assistive tool to ask for them.
  env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  env["QT_ACCESSIBILITY"] = "1";
  // Without scaling, Qt's coordinates are the screen's pixels, which clickOn() relies on.
  env["QT_ENABLE_HIGHDPI_SCALING"] = "0";
  env["PATH"] = std::getenv("PATH");
  // The sanitizer build's own defaults (leaks are reported, and end it with 23), with
  // the suite's list of system libraries' leaks.
  if (const char* lsan = std::getenv("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = lsan;
  app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{BROL_VURN_AGENT_EXE}, env);
  const bool up = wayland_ ? waitForShowing("控制其他电脑", "", 120s).has_value()
                           : x_->waitForViewable("Brolvane Vurn", 120s).has_value();
  if (!up) return "no main window\n" + app_->output();
  return std::nullopt;
}

// The limit holds for each wait separately, so this can take about twice as long, and
// openDesktop() with its wait for the window three times.
bool ViewerApp::clickDesktopRow(const std::string& name, std::chrono::milliseconds limit) {
  const auto remotes = waitForShowing("控制其他电脑", "", limit);
  if (!remotes || !clickOn(*remotes)) return false;
  // The role keeps a plain label with the desktop's name from being taken for the row.
  const auto row = waitForShowing(name, "push button", limit);
  return row && clickOn(*row);
}

std::optional<unsigned long> ViewerApp::openDesktop(const std::string& name, std::chrono::milliseconds limit) {
  if (!clickDesktopRow(name, limit)) return std::nullopt;
  return x_->waitForViewable(name + " — Brolvane", limit);
}

bool ViewerApp::openDesktopOnWayland(const std::string& name, std::chrono::milliseconds limit) {
  return clickDesktopRow(name, limit) && waitForShowing(name + " — Brolvane", "", limit).has_value();
}

std::optional<app_test::Atspi::Node> ViewerApp::waitForShowing(const std::string& name, const std::string& role,
                                                               std::chrono::milliseconds limit) {
  std::optional<app_test::Atspi::Node> found;
  eventually(
      [&] {
        auto nodes = atspi_->findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) {
          return a.name(n) == name && (role.empty() || a.role(n) == role);
        });
        for (const auto& n : nodes) {
          auto box = atspi_->extents(n);
          // An object can be reported as showing before it has a size; clicking its middle would
          // then miss it.
          if (box && (*box)[2] > 0 && (*box)[3] > 0) {
            found = n;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<unsigned long> ViewerApp::openDesktopBeside(const std::string& name, std::chrono::milliseconds limit) {
  auto window = openDesktop(name, limit);
  EXPECT_TRUE(window) << "no viewer window\n" << output();
  if (!window) return window;
  EXPECT_TRUE(runXdotool(display_, {"windowmove", std::to_string(*window), "1250", "20"}));
  // The move takes effect some time after xdotool returns, so the position is polled before the
  // caller uses it.
  EXPECT_TRUE(eventually([&] { return x_->rootGeometry(*window)[0] == 1250; }, 10s));
  return window;
}

// A single look without waiting; unlike waitForShowing(), it accepts objects of no size.
bool ViewerApp::showing(const std::string& name, const std::string& role) {
  return !atspi_->findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) {
                  return a.name(n) == name && (role.empty() || a.role(n) == role);
                })
              .empty();
}

bool ViewerApp::showingWithin(const std::string& name, std::chrono::steady_clock::time_point from,
                              std::chrono::milliseconds limit) {
  for (;;) {
    const auto lookedAt = std::chrono::steady_clock::now();
    if (showing(name)) return true;
    if (lookedAt > from + limit) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ViewerApp::shownTexts() {
  std::string out = "on screen:\n";
  // Before start() there is no bus connection, and only the heading is returned.
  if (!atspi_) return out;
  for (const auto& n : atspi_->findShowing(
           [](app_test::Atspi& at, const app_test::Atspi::Node& node) { return !at.name(node).empty(); }))
    out += "  " + atspi_->role(n) + ": " + atspi_->name(n) + "\n";
  return out;
}

// The extents are read at the time of the click, so a node that has moved since it was found is
// hit at its present place. Extents of 80x20 at (100, 40) give a click at (140, 50). On X, true
// means that the click was sent, not that the object reacted.
bool ViewerApp::clickOn(const app_test::Atspi::Node& node) {
  auto box = atspi_->extents(node);
  if (!box) return false;
  const int x = (*box)[0] + (*box)[2] / 2, y = (*box)[1] + (*box)[3] / 2;
  if (wayland_) return wayland_->click(x, y);
  x_->clickAt(x, y, 1);
  return true;
}

}  // namespace viewer_e2e
