// The application's own windows on a GNOME Wayland desktop: the real brol-vurn-agent
// started in a headless GNOME session as a session starts it (WAYLAND_DISPLAY, and
// DISPLAY for Xwayland, no Qt platform chosen) shows its windows on the compositor
// itself, none on Xwayland. Read through the accessibility bus and driven through the
// compositor's keyboard and pointer: the main window and the host page serving this
// desktop, the local terminal running what is typed, and a viewer window opened from
// "控制其他电脑" (on this computer's own host) whose keyboard capture the compositor grants
// (keyboard-shortcuts-inhibit): the capture hint says that the desktop's shortcuts stay
// with it until the compositor has granted them. The compositor going while a viewer
// watches: the viewer is told first. The first start: the first-run question stands
// centred over the main window and sends the user to its host page, there being no tray.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HeadlessGnome.hpp"
#include "HostPairing.hpp"
#include "PrivateBus.hpp"
#include "cloud/CloudAPI.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"
#include "vurn_proto/pairing.hpp"
// Xlib (through the test viewer's support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kDeskName = "wl-desk";
const std::string kDeskID = "6E2E0DE5-0000-4000-8000-0000000000B7";
const std::string kCaptured = "Controlling · Ctrl+Super+Esc to release";
const std::string kKey = "open-sesame-42";
const std::string kShortcutsKept = "system shortcuts stay with this desktop";

// The user's eyes and pointer on the session's monitor: a remote-desktop session with its
// screen cast, as GNOME's own remote-desktop server has (the pointer in screen pixels).
class Seat {
 public:
  static std::expected<std::unique_ptr<Seat>, std::string> open() {
    auto displays = mutterDisplays();
    if (!displays || displays->displays.empty()) return std::unexpected(std::string("no monitor"));
    auto seat = std::make_unique<Seat>();
    auto session = MutterSession::open(displays->displays.front().name, false);
    if (!session) return std::unexpected(session.error());
    seat->session_ = *session;
    auto screen = PipeWireScreenGrabber::open(MutterSession::streamOf(seat->session_), displays->displays.front());
    if (!screen) return std::unexpected(screen.error());
    seat->screen_ = std::move(*screen);
    return seat;
  }
  // The screen now (a copy), luminance per pixel.
  struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> lum;
  };
  Picture picture() {
    Picture p;
    std::this_thread::sleep_for(300ms);  // the compositor sends what changed
    auto f = screen_->grab();
    if (!f) return p;
    p.w = f->width;
    p.h = f->height;
    p.lum.resize(size_t(p.w) * p.h);
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        const uint8_t* px = f->bgrx + size_t(y) * f->stride + size_t(x) * 4;
        p.lum[size_t(y) * p.w + x] = uint8_t((px[0] + 2 * px[1] + px[2]) / 4);
      }
    return p;
  }
  // Where a window of `w` × `h` (its contents) appeared between two pictures: the box of
  // the changed pixels holds the window and its frame, which is as wide left, right and
  // below, with the title bar above.
  static std::optional<std::array<int, 2>> contentOrigin(const Picture& before, const Picture& after, int w, int h) {
    if (before.w != after.w || before.h != after.h || before.w == 0) return std::nullopt;
    int x0 = after.w, y0 = after.h, x1 = -1, y1 = -1;
    for (int y = 0; y < after.h; ++y)
      for (int x = 0; x < after.w; ++x)
        if (std::abs(int(after.lum[size_t(y) * after.w + x]) - int(before.lum[size_t(y) * after.w + x])) > 8) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    if (x1 < 0 || x1 - x0 + 1 < w || y1 - y0 + 1 < h) return std::nullopt;
    const int border = (x1 - x0 + 1 - w) / 2;
    return std::array<int, 2>{x0 + border, y1 - border - h + 1};
  }
  // The box (x0, y0, x1, y1) of the pixels that changed between two pictures, looking
  // only at rows from `fromY` down; none when nothing changed there.
  static std::optional<std::array<int, 4>> changedBox(const Picture& before, const Picture& after, int fromY = 0) {
    if (before.w != after.w || before.h != after.h || before.w == 0) return std::nullopt;
    int x0 = after.w, y0 = after.h, x1 = -1, y1 = -1;
    for (int y = std::max(fromY, 0); y < after.h; ++y)
      for (int x = 0; x < after.w; ++x)
        if (std::abs(int(after.lum[size_t(y) * after.w + x]) - int(before.lum[size_t(y) * after.w + x])) > 8) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    if (x1 < 0) return std::nullopt;
    return std::array<int, 4>{x0, y0, x1, y1};
  }
  // Typed on the seat's keyboard (ASCII text; "\n" is Return).
  void type(const std::string& text) {
    for (char c : text) {
      const uint32_t keysym = c == '\n' ? 0xff0du : uint32_t(static_cast<unsigned char>(c));
      session_->keysym(keysym, true);
      session_->keysym(keysym, false);
    }
  }
  void click(int x, int y) {
    session_->pointerAbsolute(x, y);
    constexpr int32_t kLeftButton = 0x110;
    session_->pointerButton(kLeftButton, true);
    session_->pointerButton(kLeftButton, false);
  }

 private:
  std::shared_ptr<MutterSession> session_;
  std::unique_ptr<PipeWireScreenGrabber> screen_;
};

class NativeWaylandApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    std::vector<std::string> sessionEnv;
    for (const auto& [name, value] : home_.env()) sessionEnv.push_back(name + "=" + value);
    sessionEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    auto gnome = HeadlessGnome::start({sessionEnv});
    if (!gnome) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + gnome.error());
    gnome_ = std::move(*gnome);
    setenv("XAUTHORITY", gnome_->xauthority().c_str(), 1);
    model_.addAccount("ada", "correct horse");
    token_ = model_.issueToken("ada");
    port_ = app_test::unusedUdpPort();
    nlohmann::json settings{{"serviceEnabled", true},       {"requireApproval", false},
                                  {"listenPort", port_},          {"offerDirect", true},
                                  {"offerRelay", false},          {"separateKey", true}, {"customKey", kKey},
                                  {"advertiseCustomHost", "127.0.0.1"}, {"allowControl", true},
                                  {"agent.uiLanguage", "en"},     {"cfBase", cloud_.base_url()},
                                  {"cloudToken", token_}};
    if (firstRun_) settings.erase("serviceEnabled");
    home_.writeSettings(settings.dump());
    auto e = home_.env();
    for (const auto& [name, value] : gnome_->programEnvironment()) e[name] = value;
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    e["LANG"] = "C.UTF-8";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    // The application draws its windows in shared memory. The test compositor has no GPU:
    // Qt's EGL buffer integration would load Mesa's software driver for nothing, and that
    // driver leaves an allocation behind when it is unloaded at exit, where the leak check
    // can no longer name its library.
    e["QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"] = "none";
    e["PATH"] = std::getenv("PATH");
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) e["LSAN_OPTIONS"] = lsan;
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
    // This process's own view of the session: its bus and its PipeWire.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_.path() / "runtime").c_str(), 1);
    auto seat = Seat::open();
    ASSERT_TRUE(seat) << "no screen cast of the session: " << seat.error() << "\n" << diagnostics();
    seat_ = std::move(*seat);
    desktop_ = seat_->picture();
    app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, e);
  }

  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
      app_.reset();
    }
    atspi_.reset();
    gnome_.reset();
    bus_.reset();
  }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (gnome_) out += "\n" + gnome_->log();
    return out;
  }

  // The first object on screen whose name `want` accepts (and of `role`, when given).
  std::optional<Atspi::Node> showing(const std::function<bool(const std::string&)>& want, const std::string& role,
                                     std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      auto nodes = atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) {
        return want(a.name(n)) && (role.empty() || a.role(n) == role);
      });
      if (!nodes.empty()) return nodes.front();
      std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  std::optional<Atspi::Node> showing(const std::string& name, const std::string& role = {}) {
    return showing([&](const std::string& n) { return n == name; }, role);
  }

  bool firstRun_ = false;  // the settings hold no answer to the first-run question
  std::unique_ptr<PrivateBus> bus_;
  app_test::TempHome home_;
  std::unique_ptr<HeadlessGnome> gnome_;
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_{cloud_};
  std::string token_;
  int port_ = 0;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<Seat> seat_;
  Seat::Picture desktop_;  // before the application's windows
  std::unique_ptr<app_test::ChildProcess> app_;
};

TEST_F(NativeWaylandApp, RunsOnTheCompositorWithItsHostPageTerminalAndTheViewersKeyboardCapture) {
  // The main window, on the compositor: nothing of it on Xwayland.
  ASSERT_TRUE(showing("Brolvane Vurn")) << "no main window\n" << diagnostics();
  app_test::XClient xwayland(gnome_->x11Display());
  ASSERT_TRUE(xwayland.ok());
  EXPECT_TRUE(xwayland.viewableWindowsNamed("Brolvane Vurn").empty()) << "the main window is on Xwayland";

  // The host page: the service listens, serving this desktop through the compositor.
  EXPECT_TRUE(showing("Listening — waiting for a connection", "label")) << "the host does not serve\n" << diagnostics();

  // The local terminal: a shell in a tab of the window, which the compositor's keyboard
  // reaches.
  const auto terminal = showing("本地终端", "push button");
  ASSERT_TRUE(terminal && atspi_->press(*terminal)) << "no \"本地终端\"\n" << diagnostics();
  const auto typed = home_.path() / "typed-on-wayland";
  std::this_thread::sleep_for(1s);
  seat_->type("touch typed-on-wayland\n");
  for (int i = 0; i < 200 && !std::filesystem::exists(typed); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::exists(typed)) << "the terminal did not run what was typed\n" << diagnostics();

  // A desktop of the account opened from "控制其他电脑": this computer's own host (the
  // window controls a desktop only while a session is there).
  const auto pairing = app_test::hostDirectPairing(home_, port_, 30s, kKey);
  ASSERT_TRUE(pairing) << "the host wrote no identity\n" << diagnostics();
  CloudAPI api{cloud_.base_url(), token_};
  CloudAPI::HostPublication desk;
  desk.id = kDeskID;
  desk.name = kDeskName;
  desk.endpoint = "127.0.0.1";
  desk.pairing = *pairing;
  auto published = api.upsertVurnHost(desk);
  ASSERT_TRUE(published) << published.error().description();
  // The sidebar's row takes a click: where the main window is, from the screen.
  const auto main = showing("Brolvane Vurn");
  const auto remotes = showing("控制其他电脑");
  ASSERT_TRUE(main && remotes) << "no \"控制其他电脑\"\n" << diagnostics();
  const auto mainBox = atspi_->extents(*main), rowBox = atspi_->extents(*remotes);
  ASSERT_TRUE(mainBox && rowBox);
  const auto origin = Seat::contentOrigin(desktop_, seat_->picture(), (*mainBox)[2], (*mainBox)[3]);
  ASSERT_TRUE(origin) << "the main window is not on the screen";
  seat_->click((*origin)[0] + (*rowBox)[0] - (*mainBox)[0] + (*rowBox)[2] / 2,
               (*origin)[1] + (*rowBox)[1] - (*mainBox)[1] + (*rowBox)[3] / 2);
  const auto row = showing(kDeskName, "push button");
  ASSERT_TRUE(row && atspi_->press(*row)) << "no row of the desktop\n" << diagnostics();
  ASSERT_TRUE(showing(kDeskName + " — Brolvane")) << "no viewer window\n" << diagnostics();
  EXPECT_TRUE(xwayland.viewableWindowsNamed(kDeskName + " — Brolvane").empty()) << "the viewer is on Xwayland";

  // Captured, and the compositor holds none of its shortcuts back from the window.
  const auto hint = showing([](const std::string& n) { return n == kCaptured; }, "label", 30s);
  std::string last;
  if (auto any = showing([](const std::string& n) { return n.rfind(kCaptured, 0) == 0; }, "label", 0ms))
    last = atspi_->name(*any);
  EXPECT_TRUE(hint.has_value()) << "the capture hint says \"" << last << "\"\n" << diagnostics();
}

// The compositor goes while the application runs on it and serves a viewer: the
// application ends with its compositor (Qt ends a program whose Wayland connection
// broke), and tells its viewer first that the sharing ends.
TEST_F(NativeWaylandApp, ItsViewerIsToldBeforeItEndsWithTheCompositor) {
  ASSERT_TRUE(showing("Brolvane Vurn")) << "no main window\n" << diagnostics();
  const auto pairing = app_test::hostDirectPairing(home_, port_, 30s, kKey);
  ASSERT_TRUE(pairing) << "the host wrote no identity\n" << diagnostics();
  auto viewer = host_checks::openViewer(*pairing, 1280, 720);
  ASSERT_TRUE(viewer) << "no viewer session (" << viewer.error() << ")\n" << diagnostics();
  ASSERT_TRUE((*viewer)->waitPicture(0, [](const DecodedPicture&) { return true; }, 30s)) << diagnostics();
  gnome_->stopCompositor();
  const auto ended = (*viewer)->waitEvent(
      [](const vurn_client::SessionEvent& e) {
        return e.is<vurn_client::SessionEvent::Closed>() || e.is<vurn_client::SessionEvent::Kicked>();
      },
      20s);
  ASSERT_TRUE(ended.has_value()) << "the viewer's session goes on\n" << diagnostics();
  EXPECT_TRUE(ended->is<vurn_client::SessionEvent::Kicked>()) << "the viewer was not told that the sharing ends\n"
                                                               << diagnostics();
  EXPECT_EQ(app_->wait(20s), std::optional<int>(1)) << diagnostics();
  app_.reset();  // ended with its compositor, not quit
}

// The first start on GNOME as it comes (no tray): the question stands centred over the
// main window, which the compositor shows first for it; its text sends the user to the
// main window's host page, not to a tray; the question's window is wide enough for its
// title.
class NativeWaylandFirstRun : public NativeWaylandApp {
 protected:
  void SetUp() override {
    firstRun_ = true;
    NativeWaylandApp::SetUp();
  }
};

TEST_F(NativeWaylandFirstRun, TheQuestionStandsOverTheMainWindowAndNamesItsHostPage) {
  const std::string question = "Turn on the remote desktop service?";
  const auto asked = showing(question, "");
  ASSERT_TRUE(asked) << "no question\n" << diagnostics();
  ASSERT_TRUE(showing("Brolvane Vurn")) << "no main window under the question\n" << diagnostics();
  std::string text;
  if (auto said = showing([](const std::string& n) { return n.find("4859") != std::string::npos; }, "label", 10s))
    text = atspi_->name(*said);
  EXPECT_NE(text.find("the main window's \"主页\" page"), std::string::npos) << text;
  EXPECT_EQ(text.find("tray"), std::string::npos) << text;
  const auto both = seat_->picture();
  // "Not now": the question goes, the main window stays where it was.
  const auto notNow = showing("Not now", "push button");
  ASSERT_TRUE(notNow && atspi_->press(*notNow)) << diagnostics();
  std::this_thread::sleep_for(1s);
  const auto alone = seat_->picture();
  const auto main = Seat::changedBox(desktop_, alone);
  ASSERT_TRUE(main) << "the main window is not on the screen";
  // The question, from what its going changed (below the main window's title bar, whose
  // look follows the focus).
  constexpr int kTitleBar = 40;
  const auto box = Seat::changedBox(alone, both, (*main)[1] + kTitleBar);
  ASSERT_TRUE(box) << "the question was not on the screen";
  std::printf("main window %d,%d-%d,%d; question %d,%d-%d,%d\n", (*main)[0], (*main)[1], (*main)[2], (*main)[3],
              (*box)[0], (*box)[1], (*box)[2], (*box)[3]);
  // Centred across the main window, below its top (the compositor leaves twice as much
  // room below as above).
  EXPECT_NEAR(((*box)[0] + (*box)[2]) / 2.0, ((*main)[0] + (*main)[2]) / 2.0, 4.0);
  EXPECT_GT((*box)[1], (*main)[1] + kTitleBar) << "the question stands at the main window's top";
  EXPECT_LT((*box)[3], (*main)[3]);
  // Its title fits its title bar: the box is as wide as the title needs beside the
  // window's icon and buttons (the title alone takes about 8 px a character there).
  EXPECT_GE((*box)[2] - (*box)[0] + 1, int(question.size()) * 8 + 100);
}

}  // namespace
