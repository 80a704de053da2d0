#pragma once
// A monitor that exists only in software, sized like a viewer's screen: an RandR 1.5
// monitor without outputs on a screen widened to hold it, right of everything else. It
// lives as long as the object; dropping the object removes the monitor and shrinks the
// screen back. The monitor is then listed like any display (its identifier is its
// name's atom) and can be streamed.
//
// X keeps a monitor after its client is gone, so each is named after the process that
// made it ("Brolvane Vurn " + pid + "-" + counter) and a creation first removes those
// whose process no longer runs.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

class X11VirtualDisplay {
 public:
  // Why a monitor could not be added; `description` is shown to the user.
  struct CreationError {
    std::string description;
    bool operator==(const CreationError&) const = default;
  };
  static const char* const kUnsupported;   // no RandR 1.5, or the screen cannot grow
  static const char* const kWidenRefused;  // the server refused the larger screen
  static const char* const kBadSize;       // below 1 pixel, or beyond the screen's maximum
  static const char* const kRefused;       // the server refused the monitor, or does not list it

  // What the X display (`displayName`, or $DISPLAY when empty) lacks for a virtual
  // monitor: RandR 1.5 (monitors), or a screen that can grow beyond its size (Xvfb's
  // maximum is its size).
  enum class Support { supported, noDisplay, noRandR15, fixedScreen };
  static Support support(const std::string& displayName = {});
  // support() is `supported`.
  static bool isSupported(const std::string& displayName = {});

  // Adds a monitor of widthPx x heightPx pixels; `hiDPI` gives it twice the pixel
  // density (X has no per-monitor scale, so only its physical size halves).
  static std::expected<std::unique_ptr<X11VirtualDisplay>, CreationError> create(int widthPx, int heightPx, bool hiDPI,
                                                                             const std::string& displayName = {});
  ~X11VirtualDisplay();
  X11VirtualDisplay(const X11VirtualDisplay&) = delete;
  X11VirtualDisplay& operator=(const X11VirtualDisplay&) = delete;

  uint32_t displayID() const { return displayID_; }
  int widthPx() const { return widthPx_; }
  int heightPx() const { return heightPx_; }
  const std::string& name() const { return name_; }

 private:
  struct Connection;
  X11VirtualDisplay() = default;
  uint32_t displayID_ = 0;
  int widthPx_ = 0;
  int heightPx_ = 0;
  std::string name_;
  std::unique_ptr<Connection> display_;  // holds the X connection the monitor is removed with
};
