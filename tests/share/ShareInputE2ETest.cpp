// Share links end to end with the host's media side on a private Xvfb screen (capture,
// XTest input): a view-only guest's keys and clicks never reach the X server, while a
// full-control guest's do.
#include "ShareE2ESupport.hpp"
#include "XvfbSuite.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/x11/X11DisplayModel.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"
#include "vurn_client/viewer_session.hpp"
#include "vurn_proto/tickets.hpp"
// X11 after the rest: its macros clash with names above.
#include <X11/Xlib.h>
#undef Status
#undef None

namespace {

using namespace std::chrono_literals;
using namespace share_e2e;
using state_test::waitUntil;
using vurn_proto::InputEvent;

constexpr int kInputScreenW = 1280, kInputScreenH = 720;

// What the test window on the host's screen has received.
struct WindowInput {
  int keyPresses = 0;
  int buttonPresses = 0;
  int motions = 0;
  bool any() const { return keyPresses + buttonPresses + motions > 0; }
};

class ShareInputE2E : public ShareE2ERig<XvfbSuite<kInputScreenW, kInputScreenH>> {
 protected:
  using Rig = ShareE2ERig<XvfbSuite<kInputScreenW, kInputScreenH>>;
  static void SetUpTestSuite() {
    Rig::SetUpTestSuite();
    XvfbSuite::SetUpTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    x_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(x_, nullptr);
    // A window over the whole screen that hears every key, button and motion.
    XSetWindowAttributes attrs{};
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       ExposureMask | StructureNotifyMask;
    attrs.override_redirect = True;
    window_ = XCreateWindow(x_, DefaultRootWindow(x_), 0, 0, kInputScreenW, kInputScreenH, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    XMapRaised(x_, window_);
    XEvent ev;
    XWindowEvent(x_, window_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify) XWindowEvent(x_, window_, StructureNotifyMask, &ev);
    XSetInputFocus(x_, window_, RevertToParent, CurrentTime);
    XWarpPointer(x_, 0L, window_, 0, 0, 0, 0, 10, 10);
    XSync(x_, False);
    drain();
    Rig::SetUp();
  }
  void TearDown() override {
    Rig::TearDown();
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
  }
  void addMedia(AgentState::Services& services) override {
    const std::string display = server_->display();
    services.mediaServices = [display](const std::shared_ptr<AgentCore>& core) {
      SessionController::Services m;
      m.publisher = std::make_shared<RuntimePublisher>(core);
      if (auto platform = X11MediaPlatform::open(display)) m.platform = *platform;
      m.input = std::make_shared<XTestInputBackend>(display);
      return m;
    };
  }

  // Everything the window heard since the last call.
  WindowInput drain() {
    XSync(x_, False);
    WindowInput seen;
    XEvent ev;
    while (XCheckWindowEvent(x_, window_, KeyPressMask | ButtonPressMask | PointerMotionMask, &ev)) {
      if (ev.type == KeyPress) ++seen.keyPresses;
      else if (ev.type == ButtonPress) ++seen.buttonPresses;
      else if (ev.type == MotionNotify) ++seen.motions;
    }
    // Releases, exposures and the rest are of no interest.
    while (XPending(x_) > 0) XNextEvent(x_, &ev);
    return seen;
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = -1, y = -1, wx, wy;
    unsigned mask;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // A guest through the room with the link redeemed for bob.
  std::unique_ptr<vurn_client::ViewerSession> join(const std::string& link) {
    auto invite = vurn_client::webrtc_session::redeem_vurn_share(link, base(), "bob-token", 60);
    EXPECT_TRUE(invite) << invite.error().to_string();
    if (!invite) return nullptr;
    vurn_client::ServerManagedArgs args{invite->room, invite->token, "bob", 1280, 720, 1.0f, base(), "bob-token", 60,
                                        vurn_proto::next_session_key()};
    auto s = vurn_client::open_server_managed(vurn_client::ServerManagedTransport::Webrtc, args);
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return state_->guestSessions().size() == 1; }, 30s));
    return std::move(*s);
  }
  // A click at (0.25, 0.75) and the key "a" (virtual key 0), then a resize the host
  // reports once it has handled every message before it.
  void sendKeysAndClicks(vurn_client::ViewerSession& guest, int resizeWidth) {
    guest.send_input(InputEvent{InputEvent::MouseMove{0.25, 0.75}});
    guest.send_input(InputEvent{InputEvent::MouseDown{vurn_proto::MouseButton::Left}});
    guest.send_input(InputEvent{InputEvent::MouseUp{vurn_proto::MouseButton::Left}});
    guest.send_input(InputEvent{InputEvent::KeyDown{0, 0}});
    guest.send_input(InputEvent{InputEvent::KeyUp{0, 0}});
    guest.send_resize(static_cast<uint32_t>(resizeWidth), 555, 1.0f);
    EXPECT_TRUE(waitUntil([&] { return state_->lastViewerPx().width == resizeWidth; }, 30s));
  }

  Display* x_ = nullptr;
  Window window_ = 0;
};

TEST_F(ShareInputE2E, AViewOnlyGuestsInputNeverReachesTheScreenAndAFullControlGuestsDoes) {
  openSheet();
  const std::string viewOnly = createShare([](ShareTexts::ShareForm& f) { f.viewOnly = true; });
  const std::string fullControl = createShare([](ShareTexts::ShareForm& f) { f.viewOnly = false; });
  ASSERT_FALSE(viewOnly.empty());
  ASSERT_FALSE(fullControl.empty());
  EXPECT_EQ(model_.shareRequests()[0]["view_only"], true);
  EXPECT_EQ(model_.shareRequests()[1]["view_only"], false);
  const auto start = pointer();
  ASSERT_EQ(start, std::make_pair(10, 10));

  {
    auto guest = join(viewOnly);
    ASSERT_NE(guest, nullptr);
    sendKeysAndClicks(*guest, 777);
    const WindowInput seen = drain();
    EXPECT_FALSE(seen.any()) << seen.keyPresses << " keys, " << seen.buttonPresses << " buttons, " << seen.motions
                             << " motions";
    EXPECT_EQ(pointer(), start);
    guest->close();
  }
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().empty(); }, 30s));

  // The same input from a guest with full control arrives.
  auto guest = join(fullControl);
  ASSERT_NE(guest, nullptr);
  sendKeysAndClicks(*guest, 778);
  WindowInput seen;
  ASSERT_TRUE(waitUntil([&] {
    const WindowInput more = drain();
    seen.keyPresses += more.keyPresses;
    seen.buttonPresses += more.buttonPresses;
    seen.motions += more.motions;
    return seen.keyPresses >= 1 && seen.buttonPresses >= 1;
  }, 30s)) << seen.keyPresses << " keys, " << seen.buttonPresses << " buttons";
  EXPECT_EQ(pointer(), std::make_pair(kInputScreenW / 4, kInputScreenH * 3 / 4));
  guest->close();
}

}  // namespace
