#include "platform/wayland/RemoteDesktopInputBackend.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/KeyCodeTable.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/wayland/portal/PortalSession.hpp"

namespace {
constexpr int32_t kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;

std::optional<DisplayBounds> boundsOf(const CaptureDisplay* d) {
  if (!d || d->width <= 0 || d->height <= 0) return std::nullopt;
  return DisplayBounds{static_cast<double>(d->x), static_cast<double>(d->y), static_cast<double>(d->width),
                       static_cast<double>(d->height)};
}
}  // namespace

RemoteDesktopInputBackend::RemoteDesktopInputBackend() {
  struct Sessions {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MutterSession>> byConnector;
  };
  auto sessions = std::make_shared<Sessions>();
  sources_.displays = [] { return mutterDisplays(); };
  sources_.sessionFor = [sessions](const std::string& connector) -> std::shared_ptr<RemoteInputSession> {
    std::lock_guard lock(sessions->mutex);
    auto& s = sessions->byConnector[connector];
    if (!s) {
      auto opened = MutterSession::open(connector, false);
      if (opened) s = *opened;
    }
    return s;
  };
}

RemoteDesktopInputBackend::RemoteDesktopInputBackend(std::shared_ptr<PortalSessionHolder> portal) {
  sources_.displays = [portal] { return portal->displays(); };
  sources_.sessionFor = [portal](const std::string&) -> std::shared_ptr<RemoteInputSession> {
    auto session = portal->get();
    return session ? *session : nullptr;
  };
}

std::optional<DisplayBounds> RemoteDesktopInputBackend::displayBounds(uint32_t displayID) {
  auto content = sources_.displays();
  if (!content) return std::nullopt;
  return boundsOf(content->find(displayID));
}

DisplayBounds RemoteDesktopInputBackend::mainDisplayBounds() {
  auto content = sources_.displays();
  if (!content) return {};
  return boundsOf(content->mainDisplay()).value_or(DisplayBounds{});
}

std::shared_ptr<RemoteInputSession> RemoteDesktopInputBackend::anySession() {
  std::string connector;
  {
    std::lock_guard lock(mutex_);
    connector = pointerConnector_;
  }
  if (connector.empty()) {
    auto content = sources_.displays();
    if (!content || !content->mainDisplay()) return nullptr;
    connector = content->mainDisplay()->name;
  }
  return sources_.sessionFor(connector);
}

void RemoteDesktopInputBackend::postPointerMove(double x, double y, PointerEventKind, const DisplayBounds& within) {
  auto content = sources_.displays();
  if (!content) return;
  const CaptureDisplay* on = nullptr;
  for (const auto& d : content->displays)
    if (boundsOf(&d) == within) on = &d;
  if (!on) return;
  {
    std::lock_guard lock(mutex_);
    pointerConnector_ = on->name;
  }
  auto session = sources_.sessionFor(on->name);
  if (!session) return;
  // In the stream's pixels; the far edge (a position of 1.0) is the display's last pixel.
  const double px = std::clamp(x - on->x, 0.0, std::max(0.0, on->width - 1.0));
  const double py = std::clamp(y - on->y, 0.0, std::max(0.0, on->height - 1.0));
  session->pointerAbsolute(std::floor(px), std::floor(py));
}

void RemoteDesktopInputBackend::postMouseButton(int button, bool down, double, double, int) {
  auto session = anySession();
  if (!session) return;
  session->pointerButton(button == 1 ? kButtonRight : button == 2 ? kButtonMiddle : kButtonLeft, down);
}

void RemoteDesktopInputBackend::postScroll(int32_t wheel1, int32_t wheel2) {
  auto session = anySession();
  if (!session) return;
  long y = 0, x = 0;
  {
    std::lock_guard lock(mutex_);
    y = wheelClicksFromPixels(scrollY_, wheel1);
    x = wheelClicksFromPixels(scrollX_, wheel2);
  }
  // Positive pixels scroll up and left; the compositor's positive steps go down and right.
  if (y) session->pointerAxisDiscrete(0, static_cast<int32_t>(-y));
  if (x) session->pointerAxisDiscrete(1, static_cast<int32_t>(-x));
}

void RemoteDesktopInputBackend::postKey(uint16_t keycode, bool down, uint8_t) {
  const auto keysym = KeyCodeTable::keysymForMacKeyCode(keycode);
  if (!keysym) return;  // unknown key code, or fn: nothing to press
  if (auto session = anySession()) session->keysym(*keysym, down);
}

void RemoteDesktopInputBackend::postText(std::u32string_view chunk) {
  auto session = anySession();
  if (!session) return;
  for (char32_t cp : chunk) {
    const auto keysym = KeyCodeTable::keysymForCodePoint(cp);
    if (!keysym) continue;
    session->keysym(*keysym, true);
    session->keysym(*keysym, false);
  }
}
