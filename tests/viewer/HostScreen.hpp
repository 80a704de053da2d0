#pragma once
// The host in the viewer window's end-to-end test: the host agent with its session
// controller on an X server, a white pattern on that screen, and a target window that
// records what it is typed and clicked. Xlib stays in HostScreen.cpp, away from Qt's
// names.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class HostScreen {
 public:
  explicit HostScreen(const std::string& display);
  ~HostScreen();

  // Starts the host agent and its media on the display; an error text on failure.
  std::optional<std::string> startHost();
  std::string pairing() const;
  // The session key of the first viewer that connected.
  std::optional<uint64_t> sessionKey() const;
  void kick(uint64_t sessionKey);
  bool sawDisconnect() const;
  // Whether a line of the host's media log contains `part`.
  bool logged(const std::string& part) const;
  // The host's media log, one line each.
  std::string log() const;

  // A white override-redirect rectangle on the black root.
  void showPattern(int x, int y, int w, int h);
  // A window that takes the keyboard focus and records key and button presses.
  void showTarget(int x, int y, int w, int h);
  // Reads the target's events for `limit` or until `text` holds `wantChars` characters
  // and `presses` `wantPresses` clicks; `idle` runs between reads (the viewer's events).
  void collect(std::chrono::milliseconds limit, size_t wantChars, size_t wantPresses,
               const std::function<void()>& idle);
  std::u32string text;                        // typed characters
  std::vector<std::pair<int, int>> presses;   // target-window positions of button presses

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
