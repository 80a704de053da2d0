#pragma once
// Turns a viewer's input events into system input events through an input backend
// (XTest on X11). Keeps what the system needs and the viewer does not send: held
// buttons (moves become drags), the pointer position, and click counting.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <brolvane/common/held_buttons.hpp>

#include "runtime/RemoteInput.hpp"

struct DisplayBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayBounds&) const = default;
};

struct CaptureDisplay;
// The bounds of a display on the desktop; none for no display or one without a size.
std::optional<DisplayBounds> boundsOf(const CaptureDisplay* d);

enum class PointerEventKind { Moved, LeftDragged, RightDragged, OtherDragged };

// Scrolling comes in pixels; a backend that can only click the wheel clicks once for
// every kPixelsPerWheelClick, at most kMaxWheelClicksPerEvent at once.
constexpr int kPixelsPerWheelClick = 20;
constexpr int kMaxWheelClicksPerEvent = 50;
// Whole wheel clicks (positive: up or left) out of pixel scrolling accumulated in
// `accumulator`, at most kMaxWheelClicksPerEvent at once; the rest stays accumulated.
long wheelClicksFromPixels(long& accumulator, int32_t pixels);

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Bounds of a display; none when it is gone or its bounds are empty.
  virtual std::optional<DisplayBounds> displayBounds(uint32_t displayID) = 0;
  virtual DisplayBounds mainDisplayBounds() = 0;
  // `within`: the bounds of the display the position was mapped into.
  virtual void postPointerMove(double x, double y, PointerEventKind kind, const DisplayBounds& within) = 0;
  // `button`: 0 left, 1 right, 2 centre; at the given position, which it does not move to.
  virtual void postMouseButton(int button, bool down, double x, double y, int clickCount) = 0;
  // Pixel deltas: wheel 1 vertical, wheel 2 horizontal.
  virtual void postScroll(int32_t wheel1, int32_t wheel2) = 0;
  // macOS virtual key code; modifier mask bits 0..4 (shift, control, option, command, fn).
  virtual void postKey(uint16_t keycode, bool down, uint8_t modifiers) = 0;
  // Types text in the desktop's layout; returns the characters it could not type.
  virtual std::u32string postText(std::u32string_view chunk) = 0;
  // Lets go of every key and button held down through this backend (the viewers went, or
  // input ends); nothing that was let go already.
  virtual void releaseAll() = 0;
  virtual double uptimeSeconds();
};

class InputInjector {
 public:
  // Longest text typed for one event; the rest is dropped.
  static constexpr size_t kMaxTextScalars = 4096;
  static constexpr size_t kTextChunk = 20;

  explicit InputInjector(InputBackend& backend) : backend_(backend) {}

  void apply(const RemoteInput::Event& event);
  // Lets go of every key and button held on the desktop.
  void releaseAll();

  void setTargetDisplay(uint32_t id) {
    std::lock_guard lock(targetMutex_);
    targetDisplay_ = id;
  }
  uint32_t targetDisplay() const {
    std::lock_guard lock(targetMutex_);
    return targetDisplay_;
  }

  // Told the characters of a text event that the desktop could not type.
  std::function<void(const std::u32string& untyped)> onTextNotTyped;

  double doubleClickInterval = 0.5;
  double doubleClickDistance = 6.0;

  struct Point {
    double x = 0, y = 0;
  };
  Point lastPosition() const { return lastPosition_; }

 private:
  DisplayBounds activeDisplayBounds();
  void move(double x, double y);
  void postMouseButton(int button, bool down);
  int nextClickState(int button);
  void scroll(double dx, double dy);
  void postText(std::string_view utf8);

  InputBackend& backend_;
  brolvane::common::HeldButtons<int> pressedButtons_;
  Point lastPosition_;
  std::map<int, int> clickState_;
  std::map<int, double> lastClickTime_;
  std::map<int, Point> lastClickPos_;
  mutable std::mutex targetMutex_;
  uint32_t targetDisplay_ = 0;
};
