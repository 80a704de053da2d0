/*
 * Replays a viewer's events on an input backend and adds the state the events lack. apply() sends
 * each event to its handler; moves set the last position, which later button events use, and
 * presses update the held buttons that turn moves into drags. Only the target display is guarded
 * by a mutex, so apply(), releaseAll() and lastPosition() must not run at the same time on
 * different threads.
 */
#include "media/InputInjector.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <brolvane/common/encoding.hpp>

#include "media/MediaTypes.hpp"

// Steady time, so setting the system clock does not disturb the click intervals. Only differences
// between two values are meaningful.
double InputBackend::uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
// NaN needs its own test: it fails both comparisons and would otherwise reach the pointer
// position.
double clampUnit(double v) {
  if (std::isnan(v) || v < 0) return 0;
  return v > 1 ? 1 : v;
}

// Rounded half away from zero; none when not finite. Values beyond 32 bits are clamped.
std::optional<int32_t> roundedDelta(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);
  // Clamped before the cast, since converting a double outside the 32-bit range is undefined.
  if (r > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}
}  // namespace

void InputInjector::apply(const RemoteInput::Event& event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RemoteInput::MouseMove>) {
          move(e.x, e.y);
        } else if constexpr (std::is_same_v<T, RemoteInput::MouseDown>) {
          // Recorded before posting, so that the moves that follow are sent as drags.
          pressedButtons_.press(e.button);
          postMouseButton(e.button, true);
        } else if constexpr (std::is_same_v<T, RemoteInput::MouseUp>) {
          // A button not held (let go of already) is not let go again.
          if (pressedButtons_.release(e.button)) postMouseButton(e.button, false);
        } else if constexpr (std::is_same_v<T, RemoteInput::Scroll>) {
          scroll(e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, RemoteInput::KeyDown>) {
          // Keeps modifier bits 0 to 4 and drops the rest.
          backend_.postKey(e.keycode, true, e.modifiers & 0x1F);
        } else if constexpr (std::is_same_v<T, RemoteInput::KeyUp>) {
          backend_.postKey(e.keycode, false, e.modifiers & 0x1F);
        } else if constexpr (std::is_same_v<T, RemoteInput::Text>) {
          postText(e.text);
        }
      },
      event);
}

// Clears the record kept here as well as the backend's, because move() chooses its drag kinds from
// it.
void InputInjector::releaseAll() {
  pressedButtons_.release_all();
  backend_.releaseAll();
}

// Falls back to the main display when no target is set (0), or when the target is gone or has no
// size.
DisplayBounds InputInjector::activeDisplayBounds() {
  const uint32_t id = targetDisplay();
  if (id != 0) {
    if (auto b = backend_.displayBounds(id); b && b->width > 0 && b->height > 0) return *b;
  }
  return backend_.mainDisplayBounds();
}

void InputInjector::move(double x, double y) {
  const DisplayBounds b = activeDisplayBounds();
  // On a display at x 1920 that is 2560 wide, 0.5 maps to 1920 + 1280 = 3200. With several buttons
  // held, the lowest number decides the kind of drag.
  lastPosition_ = {b.x + clampUnit(x) * b.width, b.y + clampUnit(y) * b.height};
  PointerEventKind kind = PointerEventKind::Moved;
  if (pressedButtons_.held(0)) kind = PointerEventKind::LeftDragged;
  else if (pressedButtons_.held(1)) kind = PointerEventKind::RightDragged;
  else if (pressedButtons_.held(2)) kind = PointerEventKind::OtherDragged;
  backend_.postPointerMove(lastPosition_.x, lastPosition_.y, kind, b);
}

int InputInjector::nextClickState(int button) {
  const double now = backend_.uptimeSeconds();
  auto t = lastClickTime_.find(button);
  const double lastTime = t == lastClickTime_.end() ? std::numeric_limits<double>::lowest() : t->second;
  auto p = lastClickPos_.find(button);
  const Point last = p == lastClickPos_.end() ? Point{} : p->second;
  int count = 1;
  if (std::abs(lastPosition_.x - last.x) <= doubleClickDistance &&
      std::abs(lastPosition_.y - last.y) <= doubleClickDistance && now - lastTime <= doubleClickInterval) {
    auto c = clickState_.find(button);
    count = (c == clickState_.end() ? 1 : c->second) + 1;
  }
  lastClickTime_[button] = now;
  lastClickPos_[button] = lastPosition_;
  return count;
}

void InputInjector::postMouseButton(int button, bool down) {
  // Only a press advances the count; the release reuses it, so both halves of a click carry the
  // same number.
  if (down) clickState_[button] = nextClickState(button);
  auto c = clickState_.find(button);
  const int clicks = c == clickState_.end() ? 1 : c->second;
  const int systemButton = (button == 1 || button == 2) ? button : 0;
  backend_.postMouseButton(systemButton, down, lastPosition_.x, lastPosition_.y, clicks);
}

void InputInjector::scroll(double dx, double dy) {
  auto wheel1 = roundedDelta(dy);
  auto wheel2 = roundedDelta(dx);
  // One delta that is not finite drops the whole event, including the other axis.
  if (!wheel1 || !wheel2) return;
  backend_.postScroll(*wheel1, *wheel2);
}

// Decodes before splitting, so a chunk never cuts a multi-byte character: 45 characters go out as
// 20, 20 and 5. Untyped characters are gathered over all chunks and reported once.
void InputInjector::postText(std::string_view utf8) {
  const std::u32string scalars = brolvane::common::decode_utf8(utf8, kMaxTextScalars);
  std::u32string untyped;
  for (size_t i = 0; i < scalars.size(); i += kTextChunk)
    untyped += backend_.postText(std::u32string_view(scalars).substr(i, kTextChunk));
  if (!untyped.empty() && onTextNotTyped) onTextNotTyped(untyped);
}

// With 15 accumulated, 30 more pixels make 45: two clicks, 5 left over. Division truncates toward
// zero, so -45 gives -2 and leaves -5. Above the limit the excess is discarded: 1020 pixels would
// be 51 clicks, so 50 are returned and the accumulator restarts at 0.
long wheelClicksFromPixels(long& accumulator, int32_t pixels) {
  accumulator += pixels;
  long clicks = accumulator / kPixelsPerWheelClick;
  accumulator -= clicks * kPixelsPerWheelClick;
  if (std::labs(clicks) > kMaxWheelClicksPerEvent) {
    clicks = clicks > 0 ? kMaxWheelClicksPerEvent : -kMaxWheelClicksPerEvent;
    accumulator = 0;
  }
  return clicks;
}

std::optional<DisplayBounds> boundsOf(const CaptureDisplay* d) {
  if (!d || d->width <= 0 || d->height <= 0) return std::nullopt;
  return DisplayBounds{static_cast<double>(d->x), static_cast<double>(d->y), static_cast<double>(d->width),
                       static_cast<double>(d->height)};
}
