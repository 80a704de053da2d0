#pragma once
// The application's own viewer window on a host of the tests: a second copy of
// brol-vurn-agent, signed in to an account of a fake cloud on an X server of its own,
// opens the host (published to the account with the pairing its host page shows) from
// "控制其他电脑", and is typed into with xdotool as its user types. And the table of
// keyboard layouts that both sides of a session may have: what the viewer's user types
// and what the desktop's client must get.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrivateBus.hpp"
#include "ViewerApp.hpp"
#include "XvfbServer.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"

class ViewerWindowAtHost {
 public:
  ViewerWindowAtHost();
  ~ViewerWindowAtHost();

  // Publishes the host as `deskName` with `pairing`, starts the viewer's copy and opens
  // the desktop's window; its X window, or the reason it could not be opened.
  std::expected<unsigned long, std::string> open(const std::string& pairing, const std::string& deskName);
  // The same with the viewer's copy on a Wayland compositor (no X server of its own):
  // whether its window came, or why not. xdotool and setLayout() serve no such copy.
  std::expected<void, std::string> openOnWayland(const std::string& pairing, const std::string& deskName,
                                                 viewer_e2e::WaylandScreen screen);
  // Clicks into the picture at a share of its width and height: the window (and the
  // desktop's client under it) gets the keyboard.
  bool clickPicture(double fx, double fy);
  bool xdotool(std::vector<std::string> args);
  // The viewer's keyboard layout, as its user sets it (setxkbmap), with XKB options.
  bool setLayout(const std::string& layout, const std::string& options = {});
  viewer_e2e::ViewerApp& app() { return *app_; }
  // The viewer window (once open).
  unsigned long window() const { return window_; }
  std::string output() const { return app_ ? app_->output() : std::string(); }
  const std::string& display() const { return screen_->display(); }

 private:
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_{cloud_};
  std::unique_ptr<XvfbServer> screen_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<viewer_e2e::ViewerApp> app_;
  unsigned long window_ = 0;
  // Publishes the host to a signed-in account and starts the viewer's copy on its
  // private bus (`app_` made by `make`); the account's token, or why it could not.
  std::expected<void, std::string> publishAndStart(const std::string& pairing, const std::string& deskName,
                                                   const std::function<void()>& make);
};

namespace keyboard_layouts {
// One row: the viewer's keyboard layout (with XKB options) and the desktop's, what the
// viewer's user types (xdotool's arguments, one call each), the text the desktop's
// client must get, whether Control+A comes after it (a key with Control, no text), and
// the notice the viewer window shows (none: no notice is looked for).
struct Row {
  std::string name;
  std::string viewerLayout, viewerOptions, desktopLayout;
  std::vector<std::vector<std::string>> typing;
  std::string text;
  bool controlA = false;
  std::string notice;
};
std::vector<Row> rows();
// The rows of one desktop layout.
std::vector<Row> rowsFor(const std::string& desktopLayout);
// Rows for desktops whose clients compose dead keys and compose sequences as the
// locale's compose table says, of one desktop layout: accents by dead keys, characters
// that only a compose sequence of the desktop's keys types, and one no key of the
// desktop types, which the viewer window says it could not type.
std::vector<Row> composingRowsFor(const std::string& desktopLayout);

// The text a client said (its "text X" lines, one character or more each) in `output`
// after `from` characters of it.
std::string textSaid(const std::string& output, size_t from);

// Types a row into the window and waits until the client (whose output `clientOutput`
// gives) got its text; what it got otherwise, with the row's name, for the failure.
// `controlA`: whether the client said it got Control+A after the text.
struct Outcome {
  std::string text;
  bool controlA = false;
};
Outcome typeRow(ViewerWindowAtHost& viewer, const Row& row, const std::function<std::string()>& clientOutput,
                const std::function<bool(const std::string& output, size_t from)>& saidControlA);

// Types every row of `rows` and checks what the client got, each after the desktop's
// layout was set to the row's by `setDesktopLayout` (none: the desktop keeps its own; the
// rows are all of that layout); `diagnostics` for the failures.
void typeRows(ViewerWindowAtHost& viewer, const std::vector<Row>& rows,
              const std::function<bool(const std::string& layout)>& setDesktopLayout,
              const std::function<std::string()>& clientOutput,
              const std::function<bool(const std::string& output, size_t from)>& saidControlA,
              const std::function<std::string()>& diagnostics);

// Waits until a key typed on a US keyboard at the viewer comes out as the desktop's
// `layout` (us, de, fr or ru) types it there: a layout changed on the desktop reaches the
// host a moment later. False when it did not within a while.
bool waitForDesktopLayout(ViewerWindowAtHost& viewer, const std::string& layout,
                          const std::function<std::string()>& clientOutput);
}  // namespace keyboard_layouts
