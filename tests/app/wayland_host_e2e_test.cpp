// The host on a GNOME Wayland desktop, from the program a user starts: a headless GNOME
// session (mutter with a 1280×720 virtual monitor and Xwayland, PipeWire with
// wireplumber and pipewire-pulse) on a private session bus, the real brol-vurn-agent
// started in it as a session starts it (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY, its
// windows on Xwayland), with the service on and approval off in its settings. A QUIC
// test viewer connects with the pairing the host page shows and checks each feature
// served through the compositor's remote-desktop interfaces: the picture of a Wayland
// client drawing one colour, the display list as mutter shows it, a key and a click
// that reach the Wayland client, the clipboard both ways (wl-copy, wl-paste), and the
// virtual display switch adding a monitor of the compositor to the viewer's list and
// removing it, and the viewer's stream switched to that monitor and back. Each through
// the application's own host and through the headless host of lock-screen mode (a real
// systemd user manager runs the unit the application installs, with the session's
// WAYLAND_DISPLAY and bus handed over). A compositor that goes away while a viewer
// watches: the host page and the tray's drop-down panel say so and the viewer's session
// ends.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HeadlessGnome.hpp"
#include "MachineLock.hpp"
#include "PrivateBus.hpp"
#include "HelperTestSupport.hpp"
#include "UserManager.hpp"
#include "XvfbServer.hpp"
#include "vurn_proto/pairing.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;
using vurn_client::SessionEvent;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kWaylandClient = BVT_WL_CLIENT_EXE;
constexpr int kScreenW = 1280, kScreenH = 720;

// The session environment of a user of the temporary home on the private bus.
std::vector<std::string> sessionEnv(const app_test::TempHome& home, const PrivateBus& bus) {
  std::vector<std::string> env;
  for (const auto& [name, value] : home.env()) env.push_back(name + "=" + value);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  return env;
}

// A Wayland client of the session (bvt-wl-client): a full-screen colour; what reaches it
// comes as lines on its standard output.
class WaylandClient {
 public:
  // `rects`: "X,Y,W,H,RRGGBB" rectangles drawn over the colour.
  WaylandClient(const app_test::TempHome& home, const HeadlessGnome& gnome, uint32_t rgb,
                const std::vector<std::string>& rects = {}) {
    auto env = home.env();
    env["WAYLAND_DISPLAY"] = gnome.waylandDisplay();
    std::vector<std::string> argv{kWaylandClient, fmt::format("{:06X}", rgb)};
    argv.insert(argv.end(), rects.begin(), rects.end());
    process_ = std::make_unique<app_test::ChildProcess>(argv, env);
  }
  // Whether a line satisfying `want` came within `limit`.
  bool said(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream lines(process_->output());
      for (std::string line; std::getline(lines, line);)
        if (want(line)) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool said(const std::string& line, std::chrono::milliseconds limit = 20s) {
    return said([&](const std::string& l) { return l == line; }, limit);
  }
  std::string output() const { return process_->output(); }

 private:
  std::unique_ptr<app_test::ChildProcess> process_;
};

// The fixture on its own: mutter offers what a remote-desktop server uses, Xwayland
// serves X clients, and the offer goes with the compositor.
TEST(HeadlessGnomeSession, OffersTheRemoteDesktopInterfacesWithXwayland) {
  app_test::TempHome home;
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus) << bus.error();
  auto gnome = HeadlessGnome::start({sessionEnv(home, **bus)});
  if (!gnome) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + gnome.error());
  for (const auto& name : HeadlessGnome::remoteDesktopNames()) EXPECT_TRUE((*gnome)->offers(name)) << name;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "runtime" / (*gnome)->waylandDisplay()));
  setenv("XAUTHORITY", (*gnome)->xauthority().c_str(), 1);
  {
    app_test::XClient x((*gnome)->x11Display());
    EXPECT_TRUE(x.ok()) << "Xwayland does not serve " << (*gnome)->x11Display();
  }
  (*gnome)->stopCompositor();
  EXPECT_TRUE(helper_test::eventually([&] { return !(*gnome)->offers("org.gnome.Mutter.RemoteDesktop"); }, 10s));
}

enum class Mode { inProcess, lockScreen };
enum class Feature { video, displays, input, clipboard, magnifier, virtualDisplay, displaySwitch, compositorGoesAway };
struct Row {
  Mode mode;
  Feature feature;
};
std::string name(Mode m) { return m == Mode::inProcess ? "inProcessHost" : "lockScreenHost"; }

std::string name(Feature f) {
  switch (f) {
    case Feature::video: return "video";
    case Feature::displays: return "displays";
    case Feature::input: return "input";
    case Feature::clipboard: return "clipboard";
    case Feature::magnifier: return "magnifier";
    case Feature::virtualDisplay: return "virtualDisplay";
    case Feature::displaySwitch: return "displaySwitch";
    case Feature::compositorGoesAway: return "compositorGoesAway";
  }
  return "?";
}

void PrintTo(const Row& r, std::ostream* os) { *os << name(r.mode) << "/" << name(r.feature); }

class WaylandHostFeatures : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const Row row = GetParam();
    if (row.mode == Mode::lockScreen) {
      if (auto why = helper_test::UserManager::unavailable()) SKIP_FOR_MISSING_PEER(*why);
      managerLock_ = std::make_unique<MachineLock>("systemd-user-manager", 600s);
    }
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto gnome = HeadlessGnome::start({sessionEnv(home_, *bus_)});
    if (!gnome) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + gnome.error());
    gnome_ = std::move(*gnome);
    // The test's own X clients (window lookups, keys) go to Xwayland with its cookie.
    setenv("XAUTHORITY", gnome_->xauthority().c_str(), 1);
    port_ = app_test::unusedUdpPort();
    home_.writeSettings(R"({"serviceEnabled": true, "requireApproval": false, "listenPort": )" + std::to_string(port_) +
                        R"(, "offerDirect": true, "offerRelay": false, "separateKey": false,)"
                        R"( "advertiseCustomHost": "127.0.0.1", "allowControl": true})");
    // Where the compositor goes away, the application's windows stay: on an X server of
    // their own (on Xwayland they would go with it).
    windowsDisplay_ = gnome_->x11Display();
    if (row.feature == Feature::compositorGoesAway) {
      auto x = XvfbServer::start({kScreenW, kScreenH, 24, {}});
      ASSERT_TRUE(x) << x.error();
      xvfb_ = std::move(*x);
      windowsDisplay_ = xvfb_->display();
      // A tray for the application's icon, whose drop-down panel is read too.
      trayer_ = std::make_unique<app_test::ChildProcess>(
          std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                   "160", "--height", "28", "--SetDockType", "true"},
          std::map<std::string, std::string>{{"DISPLAY", windowsDisplay_}, {"PATH", std::getenv("PATH")}});
      ASSERT_TRUE(helper_test::eventually([&] { return app_test::XClient(windowsDisplay_).trayerWindow().has_value(); },
                                          10s))
          << "trayer did not come up";
    }
    if (row.mode == Mode::lockScreen) startManager();
    auto e = home_.env();
    e["DISPLAY"] = windowsDisplay_;
    if (!xvfb_) e["XAUTHORITY"] = gnome_->xauthority();
    e["WAYLAND_DISPLAY"] = gnome_->waylandDisplay();
    e["XDG_SESSION_TYPE"] = "wayland";
    e["XDG_CURRENT_DESKTOP"] = "GNOME";
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    e["PULSE_SERVER"] = gnome_->pipewire().pulseServer();
    // The application's windows on Xwayland: read through X and the accessibility bus.
    e["QT_QPA_PLATFORM"] = "xcb";
    e["LANG"] = "zh_CN.UTF-8";
    e["LANGUAGE"] = "zh_CN";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, e);
    const auto main = app_test::XClient(windowsDisplay_).waitForViewable("Brolvane Vurn", 60s);
    ASSERT_TRUE(main.has_value()) << diagnostics();
    mainWindow_ = *main;
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
    if (row.mode == Mode::lockScreen) turnLockScreenModeOn();
  }

  // A user manager of this session whose environment has no desktop session in it: the
  // application hands its own over, as it must where the session manager does not.
  void startManager() {
    const auto env = home_.env();
    std::vector<std::string> extra{"HOME=" + env.at("HOME"), "XDG_CONFIG_HOME=" + env.at("XDG_CONFIG_HOME"),
                                   "XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR"),
                                   "PULSE_SERVER=" + gnome_->pipewire().pulseServer(),
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home_.path() / "no-system-bus").string()};
    auto manager = helper_test::UserManager::start(
        home_.path(),
        helper_test::mergedEnvironment(extra, {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                                               "DBUS_SESSION_BUS_ADDRESS", "NOTIFY_SOCKET", "XDG_STATE_HOME",
                                               "XDG_DATA_HOME"}));
    ASSERT_TRUE(manager) << manager.error();
    manager_ = std::move(*manager);
    manager_->watchUnit(host_checks::kLockScreenUnit);
  }

  // Lock-screen mode through its switch and question; the headless host serves then.
  void turnLockScreenModeOn() {
    flip(host_checks::kLockScreenSwitch, host_checks::kLockScreenConfirm);
    if (HasFatalFailure()) return;
    auto pairing = host_checks::headlessHostPairing(*atspi_, home_.path() / "state/brol-vurn/lockhelper-status.json",
                                                    port_);
    ASSERT_TRUE(pairing.has_value()) << pairing.error() << "\n" << diagnostics();
    EXPECT_TRUE(manager_->active(host_checks::kLockScreenUnit));
    helperPairing_ = *pairing;
  }

  void TearDown() override {
    viewer_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
      app_.reset();
    }
    atspi_.reset();
    trayer_.reset();
    manager_.reset();
    client_.reset();
    gnome_.reset();
    xvfb_.reset();
    bus_.reset();
  }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (client_) out += "\nWayland client:\n" + client_->output();
    if (gnome_) out += "\n" + gnome_->log();
    if (manager_) {
      const auto support = home_.path() / "state/brol-vurn";
      out += "\nheadless host:\n" + helper_test::slurp(support / "agent.out.log") +
             helper_test::slurp(support / "agent.err.log") + "\n" + manager_->diagnostics();
    }
    return out;
  }

  // The pairing the host page shows for the host that serves (the headless host's in
  // lock-screen mode); our viewer connected with it.
  void connectViewer() {
    const auto pairing = host_checks::shownPairing(*atspi_, [&](const std::string& p) {
      if (!helperPairing_.empty()) return p == helperPairing_;
      auto parsed = vurn_proto::Pairing::parse(p);
      return parsed && parsed->port == port_;
    });
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    std::string lastError;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto v = TestViewer::open(*pairing, kScreenW, kScreenH);
      if (v) {
        viewer_ = std::move(*v);
        return;
      }
      lastError = v.error();
      std::this_thread::sleep_for(500ms);
    }
    FAIL() << "no viewer session (" << lastError << ")\n" << diagnostics();
  }
  vurn_client::ClientSession& session() { return viewer_->session(); }
  std::optional<DecodedPicture> picture(const std::function<bool(const DecodedPicture&)>& want,
                                        std::chrono::milliseconds limit = 30s) {
    return viewer_->waitPicture(0, want, limit);
  }
  void startClient(uint32_t rgb, const std::vector<std::string>& rects = {}) {
    client_ = std::make_unique<WaylandClient>(home_, *gnome_, rgb, rects);
    ASSERT_TRUE(client_->said("ready")) << "the Wayland client shows nothing\n" << diagnostics();
  }

  // The viewer watches a Wayland client drawing red.
  void watchRedClient() {
    startClient(0xFF0000);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    std::string seen;
    auto p = host_checks::redPicture(*viewer_, seen);
    ASSERT_TRUE(p.has_value()) << "no picture of the red Wayland client (last: " << seen << ")\n" << diagnostics();
  }

  void video() { watchRedClient(); }

  void displays() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    auto list = displayListOf(1);
    ASSERT_TRUE(list) << "no display list of one display\n" << diagnostics();
    EXPECT_EQ(list->front().width, static_cast<uint32_t>(kScreenW));
    EXPECT_EQ(list->front().height, static_cast<uint32_t>(kScreenH));
  }

  void input() {
    startClient(0x336699);
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    // "hi" by macOS virtual key code reaches the client as the evdev keys H (35) and I (23).
    auto typed = [&] { return client_->said("key 35 1", 0ms) && client_->said("key 23 1", 0ms); };
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!typed() && std::chrono::steady_clock::now() < end) {
      for (uint16_t code : {uint16_t{4}, uint16_t{34}}) {
        session().send_input(vurn_proto::InputEvent::KeyDown{code, 0});
        session().send_input(vurn_proto::InputEvent::KeyUp{code, 0});
      }
      client_->said([](const std::string&) { return false; }, 3s);
    }
    EXPECT_TRUE(typed()) << "the Wayland client did not get \"hi\"\n" << diagnostics();
    // A left click in the middle of the screen: BTN_LEFT (272) pressed and released.
    session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
    session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
    session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
    EXPECT_TRUE(client_->said("button 272 1") && client_->said("button 272 0", 5s))
        << "the click did not reach the Wayland client\n" << diagnostics();
  }

  // A clipboard tool of wl-clipboard in this session, with its output.
  std::unique_ptr<app_test::ChildProcess> wlClipboard(const std::vector<std::string>& argv) {
    auto env = home_.env();
    env["WAYLAND_DISPLAY"] = gnome_->waylandDisplay();
    return std::make_unique<app_test::ChildProcess>(argv, env);
  }

  void clipboard() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(displayListOf(1)) << diagnostics();
    // A Wayland client's copy reaches the viewer.
    const std::string copied = "vom Wayland-Desktop ✓ " + std::to_string(port_);
    auto owner = wlClipboard({"/usr/bin/wl-copy", "--foreground", copied});
    auto e = viewer_->waitEvent(
        [&](const SessionEvent& e) {
          const auto* c = e.get_if<SessionEvent::Clipboard>();
          return c && c->text == copied;
        },
        30s);
    EXPECT_TRUE(e.has_value()) << "the desktop's copy did not reach the viewer\n" << owner->output() << diagnostics();

    // The viewer's copy is what a Wayland client pastes.
    const std::string fromViewer = "vom Betrachter ✓ " + std::to_string(port_);
    session().send_clipboard(fromViewer);
    std::string pasted;
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          auto paste = wlClipboard({"/usr/bin/wl-paste", "--no-newline"});
          paste->wait(10s);
          pasted = paste->output();
          return pasted == fromViewer;
        },
        30s, 300ms))
        << "wl-paste printed \"" << pasted << "\"\n" << diagnostics();
  }

  // Tiles of the magnifier follow the pointer over a Wayland client's picture.
  void magnifier() {
    startClient(0x808080, {"100,100,200,200,FF0000", "900,400,200,200,0000FF"});
    ASSERT_FALSE(HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    auto tileShowing = [&](uint32_t colour, double x, double y) {
      return host_checks::loupeTileShowing(*viewer_, colour, x, y, kScreenW, kScreenH);
    };
    session().send_set_loupe(true, 0.15f);  // a square of 192 pixels around the pointer
    EXPECT_TRUE(tileShowing(0xFF0000, 200, 200)) << "no tile of the red square under the pointer\n" << diagnostics();
    EXPECT_TRUE(tileShowing(0x0000FF, 1000, 500)) << "no tile of the blue square under the pointer\n" << diagnostics();
  }

  // Flips the switch named `title` from the keyboard (its focus, then the space bar) and
  // answers its question with `confirm` (when given).
  void flip(const std::string& title, const std::string& confirm = {}) {
    const auto control = host_checks::switchNamed(*atspi_, title);
    ASSERT_TRUE(control.has_value()) << "no switch \"" << title << "\"\n" << diagnostics();
    ASSERT_TRUE(atspi_->grabFocus(*control)) << title;
    app_test::XClient(windowsDisplay_).typeKey(mainWindow_, "space");
    if (confirm.empty()) return;
    const auto button = atspi_->waitForButton(confirm, 20000);
    ASSERT_TRUE(button.has_value()) << "no \"" << confirm << "\" in the question\n" << diagnostics();
    ASSERT_TRUE(atspi_->press(*button));
  }
  std::optional<std::vector<vurn_proto::DisplayInfo>> displayListOf(size_t count) {
    return host_checks::displayList(*viewer_, count);
  }

  // Turns the virtual display switch on: `main`, the one display listed before, and
  // `added`, the display the viewer's list has then beside it.
  void addVirtualDisplay(vurn_proto::DisplayInfo& main, vurn_proto::DisplayInfo& added) {
    auto before = displayListOf(1);
    ASSERT_TRUE(before) << "no display list of one display\n" << diagnostics();
    main = before->front();
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(HasFatalFailure());
    auto with = displayListOf(2);
    ASSERT_TRUE(with) << "the virtual display did not reach the viewer's list\n" << diagnostics();
    const auto it = std::find_if(with->begin(), with->end(),
                                 [&](const vurn_proto::DisplayInfo& d) { return d.id != main.id; });
    ASSERT_NE(it, with->end());
    added = *it;
  }

  // The switch makes a monitor of the compositor at the viewer's size, which the
  // viewer's list shows; switched off, the monitor goes from the list.
  void virtualDisplay() {
    connectViewer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    vurn_proto::DisplayInfo main, added;
    addVirtualDisplay(main, added);
    ASSERT_FALSE(HasFatalFailure());
    // At the size of the viewer the application's own host saw (the headless host's
    // viewers it does not see).
    if (GetParam().mode == Mode::inProcess) {
      EXPECT_EQ(added.width, static_cast<uint32_t>(kScreenW));
      EXPECT_EQ(added.height, static_cast<uint32_t>(kScreenH));
    }
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(HasFatalFailure());
    auto after = displayListOf(1);
    ASSERT_TRUE(after) << "the virtual display stayed in the viewer's list\n" << diagnostics();
    EXPECT_EQ(after->front().id, main.id);
  }

  // With the virtual display there, the viewer switches its stream to it (a monitor
  // showing only the desktop's grey background) and back to the red client's monitor.
  void displaySwitch() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    std::string seen;
    vurn_proto::DisplayInfo main, added;
    addVirtualDisplay(main, added);
    ASSERT_FALSE(HasFatalFailure());
    session().send_select_display(added.id);
    auto grey = viewer_->waitPicture(added.id, [&](const DecodedPicture& p) {
      const int x = p.width / 4, y = p.height / 4;
      seen = fmt::format("{}x{}, at a quarter Y {} Cb {} Cr {}", p.width, p.height, p.luma(x, y), p.cb(x, y), p.cr(x, y));
      return std::abs(p.cr(x, y) - 128) < 18 && std::abs(p.cb(x, y) - 128) < 18;
    });
    EXPECT_TRUE(grey.has_value()) << "no picture of the virtual display (last: " << seen << ")\n" << diagnostics();
    session().send_select_display(main.id);
    EXPECT_TRUE(host_checks::redPicture(*viewer_, seen, main.id)) << "not back on the red monitor (last: " << seen << ")\n"
                                                         << diagnostics();
  }

  // The compositor (mutter, with its Xwayland) ends while a viewer watches a Wayland
  // client: the host page says so in words, the viewer's session ends and no picture
  // comes after.
  void compositorGoesAway() {
    watchRedClient();
    ASSERT_FALSE(HasFatalFailure());
    gnome_->stopCompositor();
    const std::string gone = "此 Wayland 桌面的合成器已退出，屏幕共享与远程控制已停止。重新登录桌面后再开启服务即可。";
    auto saidTimes = [&](size_t times) {
      return helper_test::eventually(
          [&] {
            return atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == gone; }).size() >=
                   times;
          },
          30s);
    };
    EXPECT_TRUE(saidTimes(1)) << "the host page does not say that the compositor went away\n" << diagnostics();
    auto ended = viewer_->waitEvent(
        [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 30s);
    EXPECT_TRUE(ended.has_value()) << "the viewer's session goes on without a desktop\n" << diagnostics();
    EXPECT_FALSE(picture([](const DecodedPicture&) { return true; }, 3s)) << "a picture came after the compositor went";
    // The tray's drop-down panel says it too.
    app_test::XClient x(windowsDisplay_);
    const auto icons = x.dockedIconWindows(*x.trayerWindow());
    ASSERT_EQ(icons.size(), 1u) << "no icon in the tray";
    x.click(icons.front(), 1);
    ASSERT_TRUE(x.waitForViewable("Brolvane Vurn Panel", 10s).has_value()) << "no drop-down\n" << diagnostics();
    EXPECT_TRUE(saidTimes(2)) << "the drop-down panel does not say that the compositor went away\n" << diagnostics();
  }

  std::unique_ptr<MachineLock> managerLock_;
  app_test::TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<app_test::ChildProcess> trayer_;
  std::string windowsDisplay_;  // the X display of the application's windows
  std::unique_ptr<helper_test::UserManager> manager_;
  std::string helperPairing_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<HeadlessGnome> gnome_;
  std::unique_ptr<app_test::ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<WaylandClient> client_;
  std::unique_ptr<TestViewer> viewer_;
  unsigned long mainWindow_ = 0;
  int port_ = 0;
};

TEST_P(WaylandHostFeatures, ReachTheViewer) {
  switch (GetParam().feature) {
    case Feature::video: return video();
    case Feature::displays: return displays();
    case Feature::input: return input();
    case Feature::clipboard: return clipboard();
    case Feature::magnifier: return magnifier();
    case Feature::virtualDisplay: return virtualDisplay();
    case Feature::displaySwitch: return displaySwitch();
    case Feature::compositorGoesAway: return compositorGoesAway();
  }
}

std::vector<Row> table() {
  std::vector<Row> rows;
  for (Mode m : {Mode::inProcess, Mode::lockScreen})
    for (Feature f : {Feature::video, Feature::displays, Feature::input, Feature::clipboard, Feature::magnifier,
                      Feature::virtualDisplay, Feature::displaySwitch})
      rows.push_back({m, f});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::compositorGoesAway});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostFeatures, ::testing::ValuesIn(table()), [](const auto& info) {
  return name(info.param.mode) + "_" + name(info.param.feature);
});

}  // namespace
