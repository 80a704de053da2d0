#pragma once
// A monitor that exists only in software on sway, sized like a viewer's screen: a
// headless output that sway makes when asked over its IPC socket ($SWAYSOCK), laid out
// beside the others. It lives as long as the object; dropping the object unplugs the
// output. Sway lists it like any output, so it is captured like one.
//
// Sway before 1.8 can neither unplug nor switch off a headless output: there the output is
// left over, named by leftOver() so that the host no longer offers it to viewers, and
// taken again for the next virtual display, by every process of the user on that sway
// (SwayLeftOverOutputs). Processes making virtual displays on one sway at once take turns
// under that record's lock, each getting an output of its own.
#include <expected>
#include <memory>
#include <set>
#include <string>

class SwayVirtualDisplay {
 public:
  // Whether this session's compositor is sway answering on its IPC socket.
  static bool available();
  static std::expected<std::unique_ptr<SwayVirtualDisplay>, std::string> create(int widthPx, int heightPx);
  // The outputs made for virtual displays (in any process of the user on this sway) that
  // sway could not remove again and that no virtual display holds now.
  static std::set<std::string> leftOver();
  ~SwayVirtualDisplay();
  SwayVirtualDisplay(const SwayVirtualDisplay&) = delete;
  SwayVirtualDisplay& operator=(const SwayVirtualDisplay&) = delete;

  int widthPx() const { return widthPx_; }
  int heightPx() const { return heightPx_; }
  // The output's name (HEADLESS-N).
  const std::string& name() const { return name_; }

 private:
  SwayVirtualDisplay() = default;
  int widthPx_ = 0;
  int heightPx_ = 0;
  std::string name_;
};
