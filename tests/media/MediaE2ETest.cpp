// End to end on a private X server: a host agent runtime with the session controller
// serves a QUIC viewer on loopback, which decodes the stream and sends input.
#include <gtest/gtest.h>

#include "MediaHost.hpp"
// X11 after GoogleTest: its macros (None, Bool) clash with GoogleTest names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "XvfbServer.hpp"
#include "platform/input/KeyCodeTable.hpp"
#include "platform/x11/X11DisplayModel.hpp"

namespace {
using namespace std::chrono_literals;
using vurn_client::SessionEvent;
using vurn_proto::InputEvent;

constexpr int kScreenW = 1280, kScreenH = 720;

// The output size a viewer learns from the stream's configuration event.
std::optional<std::pair<uint32_t, uint32_t>> configSize(const SessionEvent& e, uint32_t display) {
  if (auto* s = e.get_if<SessionEvent::StreamConfig>(); s && s->display == display)
    return std::pair{s->width, s->height};
  if (auto* v = e.get_if<SessionEvent::VideoConfig>(); v && display == 0) return std::pair{v->width, v->height};
  return std::nullopt;
}

bool near(int got, int want, int tolerance) { return std::abs(got - want) <= tolerance; }

class MediaE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = XvfbServer::start({kScreenW, kScreenH, 24, {}});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    initX11();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto h = MediaHost::start(server_->display());
    ASSERT_TRUE(h) << h.error();
    host_ = std::move(*h);
    auto v = TestViewer::open(host_->core().pairing(), kScreenW, kScreenH);
    ASSERT_TRUE(v) << v.error();
    viewer_ = std::move(*v);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // Sets a quality level without adaptation and waits for the stream's new size.
  void expectQualityGives(uint8_t level, uint32_t width, uint32_t height) {
    viewer_->session().send_set_quality(level, false);
    auto cfg = viewer_->waitEvent([&](const SessionEvent& e) {
      auto size = configSize(e, 0);
      return size && *size == std::pair{width, height};
    });
    ASSERT_TRUE(cfg) << "no stream configuration " << width << "x" << height << " for level " << int(level);
  }

  static XvfbServer* server_;
  Display* display_ = nullptr;
  std::unique_ptr<MediaHost> host_;
  std::unique_ptr<TestViewer> viewer_;
};
XvfbServer* MediaE2E::server_ = nullptr;

TEST_F(MediaE2E, ViewerSeesTheDisplayListAndATestPatternAtEveryQualityTier) {
  auto displays = viewer_->waitEvent([](const SessionEvent& e) { return e.is<SessionEvent::Displays>(); });
  ASSERT_TRUE(displays);
  const auto& list = *displays->get_if<SessionEvent::Displays>();
  ASSERT_EQ(list.displays.size(), 1u);
  EXPECT_EQ(list.displays[0].name, "主屏");
  EXPECT_EQ(list.displays[0].width, static_cast<uint32_t>(kScreenW));
  EXPECT_EQ(list.displays[0].height, static_cast<uint32_t>(kScreenH));
  EXPECT_EQ(list.active, list.displays[0].id);
  // The application state's side hears of the viewer too.
  const auto events = host_->stateEvents();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const AgentEvent::Event& e) {
    auto* c = std::get_if<AgentEvent::Connected>(&e);
    return c && c->name == "media-e2e" && c->width == kScreenW && c->height == kScreenH;
  }));

  TestWindow white(display_, 200, 150, 320, 180, 0xFFFFFF);

  // The rows of the quality table: scale of the viewer's size (tier 0: native size).
  struct Step {
    int level;        // -1: the stream as it starts, before any quality preference
    double scale;
  };
  const Step steps[] = {{-1, 0.6}, {3, 1.0}, {0, 0.85}, {1, 0.6}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.level);
    const int w = static_cast<int>(kScreenW * step.scale) & ~1, h = static_cast<int>(kScreenH * step.scale) & ~1;
    if (step.level >= 0) expectQualityGives(static_cast<uint8_t>(step.level), w, h);
    auto picture = viewer_->waitPicture(0, [&](const DecodedPicture& p) {
      if (p.width != w || p.height != h) return false;
      Box b = lumaBox(p, 200, 255);
      return near(b.left, static_cast<int>(200 * step.scale), 3) && near(b.top, static_cast<int>(150 * step.scale), 3) &&
             near(b.right, static_cast<int>(520 * step.scale) - 1, 3) &&
             near(b.bottom, static_cast<int>(330 * step.scale) - 1, 3);
    });
    ASSERT_TRUE(picture) << "no " << w << "x" << h << " picture with the pattern in place";
    // Outside the pattern the screen stays black.
    EXPECT_LT(picture->luma(w / 20, h / 20), 40);
  }
  // One capture of the screen, resized for each tier after the first.
  const auto lines = host_->logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "resizing stream 0 native 1280x720 → 1280x720 (tier 0, native=true)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "resizing stream 0 native 1280x720 → 1088x612 (tier 1, native=false)"),
            lines.end());
}

// What the test window saw.
struct Seen {
  std::u32string text;
  std::vector<std::pair<int, int>> presses;  // window x, y
  std::vector<std::string> unknown;          // key code:keysym of key presses that typed nothing
};

TEST_F(MediaE2E, ViewerInputMovesThePointerClicksAndTypesIntoAWindow) {
  TestWindow target(display_, 400, 200, 480, 320, 0x336699, KeyPressMask | ButtonPressMask);
  XSetInputFocus(display_, target.window(), RevertToParent, CurrentTime);
  XSync(display_, False);
  // The stream runs (and aims input at its display) once a first picture arrives.
  ASSERT_TRUE(viewer_->waitPicture(0, [](const DecodedPicture&) { return true; }));

  auto& s = viewer_->session();
  s.send_input(InputEvent{InputEvent::MouseMove{0.5, 0.5}});
  int px = -1, py = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &px, &py, &wx, &wy, &mask);
    if (px == kScreenW / 2 && py == kScreenH / 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(px, kScreenW / 2);
  EXPECT_EQ(py, kScreenH / 2);

  s.send_input(InputEvent{InputEvent::MouseDown{vurn_proto::MouseButton::Left}});
  s.send_input(InputEvent{InputEvent::MouseUp{vurn_proto::MouseButton::Left}});

  // "Hello, wörld": keys by macOS virtual key code, the letter without a key as text.
  const uint8_t shift = 1;
  const std::pair<uint16_t, uint8_t> hello[] = {{4, shift}, {14, 0}, {37, 0}, {37, 0}, {31, 0}, {43, 0}, {49, 0}, {13, 0}};
  const std::pair<uint16_t, uint8_t> rld[] = {{15, 0}, {37, 0}, {2, 0}};
  auto type = [&](std::span<const std::pair<uint16_t, uint8_t>> keys) {
    for (auto [code, mods] : keys) {
      s.send_input(InputEvent{InputEvent::KeyDown{code, mods}});
      s.send_input(InputEvent{InputEvent::KeyUp{code, mods}});
    }
  };
  type(hello);
  s.send_input(InputEvent{InputEvent::Text{"ö"}});
  type(rld);

  Seen seen;
  const std::u32string want = U"Hello, wörld";
  for (auto end = std::chrono::steady_clock::now() + 20s;
       (seen.text.size() < want.size() || seen.presses.empty()) && std::chrono::steady_clock::now() < end;) {
    if (XPending(display_) == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[16];
      KeySym sym = NoSymbol;
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (sym == NoSymbol) {
        // Xlib may not have taken in a spare key's new mapping yet: ask the server.
        int perCode = 0;
        if (KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(ev.xkey.keycode), 1, &perCode)) {
          if (perCode > 0) sym = syms[0];
          XFree(syms);
        }
      }
      if (auto cp = KeyCodeTable::codePointForKeysym(static_cast<uint32_t>(sym))) seen.text.push_back(*cp);
      else seen.unknown.push_back(fmt::format("{}:{:#x}", ev.xkey.keycode, sym));
    } else if (ev.type == ButtonPress) {
      seen.presses.emplace_back(ev.xbutton.x, ev.xbutton.y);
    }
  }
  ASSERT_EQ(seen.presses.size(), 1u);
  EXPECT_EQ(seen.presses[0], std::pair(kScreenW / 2 - 400, kScreenH / 2 - 200));
  std::string typed;
  for (char32_t c : seen.text) typed += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
  EXPECT_TRUE(seen.text == want) << "typed: " << typed << "; untyped keys: " << fmt::format("{}", fmt::join(seen.unknown, " "));
}
}  // namespace
