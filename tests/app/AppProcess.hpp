#pragma once
#include <array>
#include <cstdint>
// Helpers of the tests that run the real brol-vurn-agent: a child process with its own
// environment and captured standard error, a temporary home with XDG folders, and X11 queries (windows by title, the tray's docked
// icons, keys and window-close requests).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace app_test {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // Starts `argv` with exactly `env`; standard output and error go to a file read by
  // output().
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // SIGKILL if still running, always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (or 128 + signal) once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int number);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// A UDP port of the loopback address that nobody uses now (the host listens with QUIC).
int unusedUdpPort();
// A TCP port of the loopback address on which nothing listens now.
int unusedTcpPort();

// A temporary home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and a 0700
// XDG_RUNTIME_DIR inside one folder, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }
  std::map<std::string, std::string> env() const;
  std::filesystem::path settingsFile() const;  // the user defaults' JSON file
  void writeSettings(const std::string& json) const;
  std::string readSettings() const;

 private:
  std::filesystem::path path_;
};

// X11 queries on one display.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  bool ok() const { return display_ != nullptr; }
  // Mapped and viewable top-level windows whose _NET_WM_NAME (or WM_NAME) is `title`.
  std::vector<unsigned long> viewableWindowsNamed(const std::string& title);
  std::optional<unsigned long> waitForViewable(const std::string& title, std::chrono::milliseconds limit);
  bool waitUntilNotViewable(const std::string& title, std::chrono::milliseconds limit);
  // Every window of the screen (the tree below the root).
  std::vector<unsigned long> allWindows();
  // trayer's panel window, found by its WM_CLASS.
  std::optional<unsigned long> trayerWindow();
  // The icons of brol-vurn-agent docked in a tray: its mapped descendants with a size
  // whose class names the program.
  std::vector<unsigned long> dockedIconWindows(unsigned long tray);
  int dockedIcons(unsigned long tray) { return int(dockedIconWindows(tray).size()); }
  // Focuses `window` and types one key (an X keysym name such as "Escape").
  void typeKey(unsigned long window, const char* keysym);
  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  void requestClose(unsigned long window);
  // Right-clicks the middle of `window`.
  void rightClick(unsigned long window) { click(window, 3); }
  // Clicks the middle of `window` with a mouse button (1 = left).
  void click(unsigned long window, unsigned button);
  // Turns the mouse wheel over the middle of `window`: `notches` down (negative: up).
  void scroll(unsigned long window, int notches);
  // Clicks the point (x, y) of the root window.
  void clickAt(int x, int y, unsigned button);
  // Puts `window` above its siblings (as a window manager does for the window clicked).
  void raise(unsigned long window);
  // Moves a top-level window to (x, y) of the root (without a window manager).
  void move(unsigned long window, int x, int y);
  // The window's rectangle in root coordinates: x, y, width, height.
  std::array<int, 4> rootGeometry(unsigned long window);
  // What an EWMH window manager says: whether one runs, its active window (0: none) and
  // its windows from the bottom of the stack to its top.
  bool windowManagerRunning();
  unsigned long activeWindow();
  std::vector<unsigned long> stackingOrder();
  // The width of the window manager's frame on each side: left, right, top, bottom.
  std::array<int, 4> frameExtents(unsigned long window);
  // The window's pixels as 8-bit luminance, row by row (width × height bytes).
  std::vector<uint8_t> grabLuminance(unsigned long window, int& width, int& height);
  void typeKeyToFocus(const char* keysym);

 private:
  struct _XDisplay* display_ = nullptr;
};

}  // namespace app_test
