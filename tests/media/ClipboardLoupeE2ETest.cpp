// Clipboard and magnifier end to end on a private Xvfb screen: the host agent runtime
// with the session controller and a QUIC test viewer; xclip is the desktop's other
// clipboard client.
#include <gtest/gtest.h>

#include "MediaHost.hpp"
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

#include "XclipProcess.hpp"
#include "XvfbSuite.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {
using namespace std::chrono_literals;
using vurn_client::SessionEvent;

constexpr int kClipScreenW = 1280, kClipScreenH = 720;

std::string bigText(size_t bytes, const char* unit) {
  std::string s;
  s.reserve(bytes + 8);
  while (s.size() < bytes) s += unit;
  return s;
}

class ViewerE2E : public XvfbSuite<kClipScreenW, kClipScreenH> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto h = MediaHost::start(server_->display());
    ASSERT_TRUE(h) << h.error();
    host_ = std::move(*h);
    connect();
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    if (display_) XCloseDisplay(display_);
  }
  void connect() {
    auto v = TestViewer::open(host_->core().pairing(), kClipScreenW, kClipScreenH);
    ASSERT_TRUE(v) << v.error();
    viewer_ = std::move(*v);
    // The display list comes after "connected" was handled: polling runs.
    ASSERT_TRUE(viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::Displays>(); }));
    waitHostLog("viewer connected: media-e2e (1280x720)");
  }
  void waitHostLog(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      const auto lines = host_->logLines();
      if (std::count(lines.begin(), lines.end(), line) > seen_[line]) {
        ++seen_[line];
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no host log line " << line;
  }
  // The next clipboard text that reaches the viewer within `limit`.
  std::optional<std::string> viewerClipboard(std::chrono::milliseconds limit) {
    auto e = viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::Clipboard>(); }, limit);
    if (!e) return std::nullopt;
    return e->get_if<SessionEvent::Clipboard>()->text;
  }
  // Waits until `xclip -o` prints `text`.
  bool desktopClipboardIs(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto out = xclipRead(server_->display());
      if (out && *out == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Display* display_ = nullptr;
  std::unique_ptr<MediaHost> host_;
  std::unique_ptr<TestViewer> viewer_;
  std::map<std::string, long> seen_;
};

using ClipboardE2E = ViewerE2E;

TEST_F(ClipboardE2E, CopiesTravelBothWaysAndTheViewersTextIsNotSentBack) {
  const std::string greeting = "Grüße ✓";
  auto copy = XclipOwner::start(server_->display(), greeting);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(viewerClipboard(2s), greeting) << "the host's copy did not reach the viewer within 2 s";

  const std::string fromViewer = "vom Betrachter ✓";
  viewer_->session().send_clipboard(fromViewer);
  EXPECT_TRUE(desktopClipboardIs(fromViewer));
  EXPECT_EQ(viewerClipboard(2500ms), std::nullopt) << "the viewer's text was sent back";

  auto again = XclipOwner::start(server_->display(), fromViewer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(viewerClipboard(2s), fromViewer) << "the same text copied again was not sent";

  auto image = XclipOwner::start(server_->display(), std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(viewerClipboard(2500ms), std::nullopt) << "an image copy sent something";
}

TEST_F(ClipboardE2E, ThreeMebibytesPassIntactBothWays) {
  const std::string fromHost = bigText(3u << 20, "Grüße ✓ ");
  auto copy = XclipOwner::start(server_->display(), fromHost);
  ASSERT_TRUE(copy) << copy.error();
  auto received = viewerClipboard(10s);
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received == fromHost) << received->size() << " bytes arrived of " << fromHost.size();

  const std::string fromViewer = bigText((3u << 20) + 3, "✓ äöü ");
  viewer_->session().send_clipboard(fromViewer);
  EXPECT_TRUE(desktopClipboardIs(fromViewer));
}

TEST_F(ClipboardE2E, PollingEndsWithTheLastViewerAndMissedCopiesStayUnsent) {
  viewer_.reset();
  waitHostLog("viewer disconnected");
  auto missed = XclipOwner::start(server_->display(), "copied while nobody watched");
  ASSERT_TRUE(missed) << missed.error();
  std::this_thread::sleep_for(1500ms);
  connect();
  EXPECT_EQ(viewerClipboard(2500ms), std::nullopt) << "a copy made while no viewer was connected was sent";
  auto fresh = XclipOwner::start(server_->display(), "copied after the connect");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(viewerClipboard(2s), "copied after the connect");
}

// A decoded magnifier tile.
class LoupeE2E : public ViewerE2E {
 protected:
  // Tiles until one satisfies `want` (bounded); every tile must be a 480x480 JPEG.
  std::optional<LoupeTile> waitTile(const std::function<bool(const LoupeTile&)>& want,
                                    std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto jpeg = viewer_->session().poll_loupe(100);
      if (!jpeg) continue;
      auto tile = decodeTile(*jpeg);
      EXPECT_TRUE(tile && tile->width == 480 && tile->height == 480) << "a tile that is not a 480x480 JPEG";
      if (tile && want(*tile)) return tile;
    }
    return std::nullopt;
  }
  // How many tiles arrive within `span`.
  int tilesWithin(std::chrono::milliseconds span) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
      if (viewer_->session().poll_loupe(20)) ++n;
    return n;
  }
  void pointTo(double x, double y) {
    viewer_->session().send_input(vurn_proto::InputEvent::MouseMove{x / kClipScreenW, y / kClipScreenH});
  }
};

TEST_F(LoupeE2E, TilesShowTheWindowUnderThePointerAndStopWhenStillOffOrGated) {
  TestWindow grey(display_, 0, 0, kClipScreenW, kClipScreenH, 0x808080);
  TestWindow red(display_, 100, 100, 200, 200, 0xFF0000);
  TestWindow blue(display_, 900, 400, 200, 200, 0x0000FF);
  // The magnifier follows the primary stream, which runs: the display list is pushed
  // once it is built.
  pointTo(200, 200);
  viewer_->session().send_set_loupe(true, 0.15f);  // a square of 192 pixels around the pointer
  EXPECT_TRUE(waitTile([](const LoupeTile& t) { return t.shows(0xFF0000); })) << "no tile of the red window";

  // A burst of moves every 10 ms: the tiles end where the pointer stopped.
  for (int i = 1; i <= 20; ++i) {
    pointTo(200 + 40 * i, 200 + 15 * i);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waitTile([](const LoupeTile& t) { return t.shows(0x0000FF); })) << "no tile of the blue window";

  // Once settled, a still screen gives no tiles.
  std::this_thread::sleep_for(500ms);
  while (viewer_->session().poll_loupe(0)) {
  }
  EXPECT_EQ(tilesWithin(700ms), 0) << "tiles from a still screen";

  // None while the streaming gate is closed.
  host_->controller().setStreamingAllowed(false);
  std::this_thread::sleep_for(100ms);
  pointTo(200, 200);
  EXPECT_EQ(tilesWithin(700ms), 0) << "tiles while the streaming gate was closed";
  host_->controller().setStreamingAllowed(true);
  pointTo(200, 201);
  EXPECT_TRUE(waitTile([](const LoupeTile& t) { return t.shows(0xFF0000); })) << "no tile once the gate opened";

  // None after off, whatever changes.
  viewer_->session().send_set_loupe(false, 0.15f);
  std::this_thread::sleep_for(300ms);
  while (viewer_->session().poll_loupe(0)) {
  }
  TestWindow green(display_, 150, 150, 100, 100, 0x00FF00);
  pointTo(180, 180);
  EXPECT_EQ(tilesWithin(700ms), 0) << "tiles after the magnifier was switched off";
}
}  // namespace
