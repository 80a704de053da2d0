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
// watches: the host page and the tray's drop-down panel say so, with the service switched
// off, and the viewer's session ends; the compositor that comes again is served after one
// click on the switch. The sharing stopped on the desktop, watched or not: the viewer is
// told why, nothing it sends lands or opens a session again, and the host page says so
// until one click on the switch serves again. The application quit while the compositor,
// stopped where it is, keeps the opening of the viewer's session waiting, the compositor
// staying stopped or going on as the quit begins: it ends with status 0 and no sanitizer
// report. The application's own viewer window, in a second copy of it, typing into a
// Wayland client.
// The same through the desktop portal, as a compositor other than GNOME's is served: the
// application on a bus of its own where mutter's interfaces are absent and a stand-in
// portal (bvt-portal) hands out mutter's stream and input; the picture and input reach
// the viewer, the host page says why clipboard and virtual display are off, and the
// portal's restore token of the first start is kept and handed back at the next; a
// refused start is not asked again at each of the viewer's motions; a session the portal
// closes is not opened again until the switch is turned on; the quit while the compositor
// behind the portal is stopped, as through mutter's interfaces. A portal that casts
// the screen but offers no remote desktop is served view-only, as the host page and the
// viewer are told; one that offers neither is named on the host page for what it lacks.
// The clipboard's harder cases through the application's own host: a viewer's copy that
// comes just after the desktop's owner quit, pastes whose readers stop early or never
// read, and text offered or asked for as types other than UTF-8's.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HeadlessGnome.hpp"
#include "PrivateBus.hpp"
#include "HelperTestSupport.hpp"
#include "SelectionOwnerStandIn.hpp"
#include "WlClipboard.hpp"
#include "XvfbServer.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_proto/pairing.hpp"
#include "ViewerApp.hpp"
#include "ViewerWindowAtHost.hpp"
#include "Xdotool.hpp"
#include "cloud/CloudAPI.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"
#include "LockScreenHost.hpp"
#include "WaylandClipboardChecks.hpp"
#include "HeldInputChecks.hpp"

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;
using vurn_client::SessionEvent;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kWaylandClient = BVT_WL_CLIENT_EXE;
const std::string kPortal = BVT_PORTAL_EXE;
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

using Mode = host_checks::HostMode;
enum class Feature {
  video,
  displays,
  input,
  clipboard,
  magnifier,
  virtualDisplay,
  displaySwitch,
  compositorGoesAway,
  sharingStoppedHere,
  sessionEndedHere,
  sessionEndedUnwatched,
  oneSharing,
  viewersComeAgain,
  sessionEndsWithAMonitor,
  sessionsWithViewers,
  tiersOnOneRecording,
  quitWhileCompositorStopped,
  quitAsCompositorGoesOn
};
struct Row {
  Mode mode;
  Feature feature;
};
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
    case Feature::sharingStoppedHere: return "sharingStoppedHere";
    case Feature::sessionEndedHere: return "sessionEndedHere";
    case Feature::sessionEndedUnwatched: return "sessionEndedUnwatched";
    case Feature::oneSharing: return "oneSharing";
    case Feature::viewersComeAgain: return "viewersComeAgain";
    case Feature::sessionEndsWithAMonitor: return "sessionEndsWithAMonitor";
    case Feature::sessionsWithViewers: return "sessionsWithViewers";
    case Feature::tiersOnOneRecording: return "tiersOnOneRecording";
    case Feature::quitWhileCompositorStopped: return "quitWhileCompositorStopped";
    case Feature::quitAsCompositorGoesOn: return "quitAsCompositorGoesOn";
  }
  return "?";
}
void PrintTo(const Row& r, std::ostream* os) { *os << name(r.mode) << "/" << name(r.feature); }

// The host's part of a test on the headless GNOME session: the session, the application
// in it (served through mutter's interfaces, or through the stand-in portal on a bus of
// the application's own), a Wayland client and a test viewer.
class WaylandHost {
 protected:
  struct Options {
    bool throughPortal = false;
    // The stand-in portal refuses every start, as a user who says no.
    bool portalRefuses = false;
    // The stand-in portal's dialog waits 20 s for its user.
    bool portalSlow = false;
    // The stand-in portal stops answering for 6 s at the first key pressed.
    bool portalStallsInput = false;
    // What the stand-in portal offers: "screen-cast-only" (no remote-desktop portal) or
    // "bare" (neither portal); empty: both.
    std::string portalOffers;
    Mode mode = Mode::inProcess;
    // The application's windows on an X server of their own, with a tray, instead of on
    // Xwayland (which goes with the compositor).
    bool windowsApart = false;
    // The monitor: its mode's size, scale and layout (HeadlessGnome's options).
    int width = kScreenW, height = kScreenH;
    double scale = 1.0;
    bool logicalLayout = false;
    // The session's keyboard layout (HeadlessGnome's option); empty: mutter's US.
    std::string keyboardLayout;
    // The layout group of it the session types in (HeadlessGnome's option).
    unsigned keyboardLayoutGroup = 0;
    // The session's settings do not name its input sources (HeadlessGnome's option).
    bool inputSourcesUnrecorded = false;
  };
  void start(const Options& options) {
    const bool throughPortal = options.throughPortal, portalRefuses = options.portalRefuses;
    mode_ = options.mode;
    if (mode_ == Mode::lockScreen) {
      if (auto why = helper_test::UserManager::unavailable()) SKIP_FOR_MISSING_PEER(*why);
      lockScreen_ = std::make_unique<host_checks::LockScreenHost>();
    }
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    auto gnome = HeadlessGnome::start({.env = sessionEnv(home_, *bus_),
                                       .width = options.width,
                                       .height = options.height,
                                       .scale = options.scale,
                                       .logicalLayout = options.logicalLayout,
                                       .keyboardLayout = options.keyboardLayout,
                                       .keyboardLayoutGroup = options.keyboardLayoutGroup,
                                       .inputSourcesUnrecorded = options.inputSourcesUnrecorded});
    if (!gnome) SKIP_FOR_MISSING_PEER("no headless GNOME session: " + gnome.error());
    gnome_ = std::move(*gnome);
    if (throughPortal) {
      auto appBus = PrivateBus::start({PrivateBus::kAccessibility});
      ASSERT_TRUE(appBus) << appBus.error();
      appBus_ = std::move(*appBus);
      // The desktop's keychain, unlocked, where the portal's restore token is kept.
      auto keyringEnv = home_.env();
      keyringEnv["DBUS_SESSION_BUS_ADDRESS"] = appBus_->address();
      keyring_ = std::make_unique<app_test::ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   "exec gnome-keyring-daemon --foreground --unlock --components=secrets <<EOF\n"
                                   "keyring-test-password\nEOF\n"},
          keyringEnv);
      if (!helper_test::eventually([&] { return appBus_->nameHasOwner("org.freedesktop.secrets"); }, 20s))
        SKIP_FOR_MISSING_PEER("no Secret Service (gnome-keyring-daemon): " + keyring_->output());
      portalLog_ = home_.path() / "portal.log";
      auto env = home_.env();
      env["DBUS_SESSION_BUS_ADDRESS"] = appBus_->address();
      std::vector<std::string> argv{kPortal, bus_->address(), portalLog_.string()};
      if (portalRefuses) argv.push_back("refuse");
      if (options.portalSlow) argv.push_back("slow");
      if (options.portalStallsInput) argv.push_back("stall-input");
      if (!options.portalOffers.empty()) argv.push_back(options.portalOffers);
      portal_ = std::make_unique<app_test::ChildProcess>(argv, env);
      ASSERT_TRUE(helper_test::eventually([&] { return appBus_->nameHasOwner("org.freedesktop.portal.Desktop"); }, 10s))
          << "the stand-in portal did not come up\n" << portal_->output();
    }
    // The test's own X clients (window lookups, keys) go to Xwayland with its cookie.
    setenv("XAUTHORITY", gnome_->xauthority().c_str(), 1);
    port_ = app_test::unusedUdpPort();
    home_.writeSettings(R"({"serviceEnabled": true, "requireApproval": false, "listenPort": )" + std::to_string(port_) +
                        R"(, "offerDirect": true, "offerRelay": false, "separateKey": false,)"
                        R"( "advertiseCustomHost": "127.0.0.1", "allowControl": true})");
    windowsDisplay_ = gnome_->x11Display();
    if (options.windowsApart) {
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
    if (mode_ == Mode::lockScreen) {
      auto started = lockScreen_->startManager(home_, {"PULSE_SERVER=" + gnome_->pipewire().pulseServer()});
      ASSERT_TRUE(started) << started.error();
    }
    auto e = home_.env();
    for (const auto& [name, value] : gnome_->programEnvironment()) e[name] = value;
    e["DISPLAY"] = windowsDisplay_;
    if (xvfb_) e.erase("XAUTHORITY");
    e["DBUS_SESSION_BUS_ADDRESS"] = appBus().address();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    // The application's windows on Xwayland: read through X and the accessibility bus.
    e["QT_QPA_PLATFORM"] = "xcb";
    e["LANG"] = "zh_CN.UTF-8";
    e["LANGUAGE"] = "zh_CN";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    appEnv_ = e;
    launchApp();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    // Lock-screen mode through its switch and question; the headless host serves then.
    if (mode_ == Mode::lockScreen) {
      auto pairing = lockScreen_->turnOn(*atspi_, windowsDisplay_, mainWindow_, port_);
      ASSERT_TRUE(pairing.has_value()) << pairing.error() << "\n" << diagnostics();
    }
  }

  const PrivateBus& appBus() const { return appBus_ ? *appBus_ : *bus_; }

  void launchApp() {
    app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, appEnv_);
    const auto main = app_test::XClient(windowsDisplay_).waitForViewable("Brolvane Vurn", 60s);
    ASSERT_TRUE(main.has_value()) << diagnostics();
    mainWindow_ = *main;
    atspi_ = Atspi::forSession(appBus().address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
  }

  // The application ends as a user quits it: at once and cleanly.
  void quitApp() {
    viewer_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
      app_.reset();
    }
    atspi_.reset();
  }

  // The compositor stops where it is (SIGSTOP, as one that hangs) before a viewer comes,
  // so that the session opened for the viewer's picture and input waits on it; the user
  // quits the application meanwhile, the compositor still stopped or, with `goesOn`, going
  // on as the quit begins (the opening then ends while the application does). Either way
  // the application ends soon and cleanly: status 0, no crash, no sanitizer report.
  void quitDuringOpening(bool goesOn) {
    const auto pairing = host_checks::servingPairing(*atspi_, lockScreen_.get(), port_);
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    gnome_->pauseCompositor(true);
    struct GoOn {
      HeadlessGnome& gnome;
      ~GoOn() { gnome.pauseCompositor(false); }
    } goOn{*gnome_};
    auto v = host_checks::openViewer(*pairing, kScreenW, kScreenH);
    ASSERT_TRUE(v.has_value()) << "no viewer session (" << v.error() << ")\n" << diagnostics();
    viewer_ = std::move(*v);
    // The viewer's motions: the input's own opening too, where it has one.
    for (int i = 0; i < 20; ++i) {
      session().send_input(vurn_proto::InputEvent::MouseMove{0.05 * i, 0.5});
      std::this_thread::sleep_for(100ms);
    }
    app_->signal(SIGTERM);
    if (goesOn) gnome_->pauseCompositor(false);
    const auto status = app_->wait(20s);
    const std::string said = diagnostics();
    EXPECT_EQ(status, std::optional<int>(0)) << "the application did not end cleanly\n" << said;
    for (const char* crash : {"Sanitizer", "DEADLYSIGNAL", "Segmentation fault", "runtime error", "terminate called"})
      EXPECT_EQ(app_->output().find(crash), std::string::npos) << crash << "\n" << said;
    viewer_.reset();
    app_.reset();
  }

  void stop() {
    quitApp();
    trayer_.reset();
    lockScreen_.reset();
    client_.reset();
    portal_.reset();
    keyring_.reset();
    gnome_.reset();
    xvfb_.reset();
    appBus_.reset();
    bus_.reset();
  }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (portal_) out += "\nstand-in portal:\n" + portal_->output() + "\nits log:\n" + portalLines();
    if (client_) out += "\nWayland client:\n" + client_->output();
    if (gnome_) out += "\n" + gnome_->log();
    if (lockScreen_) out += "\n" + lockScreen_->diagnostics();
    return out;
  }

  // The pairing the host page shows for the host that serves (the headless host's in
  // lock-screen mode); our viewer connected with it.
  void connectViewer() {
    const auto pairing = host_checks::servingPairing(*atspi_, lockScreen_.get(), port_);
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    auto v = host_checks::openViewer(*pairing, kScreenW, kScreenH);
    ASSERT_TRUE(v.has_value()) << "no viewer session (" << v.error() << ")\n" << diagnostics();
    viewer_ = std::move(*v);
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
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string seen;
    auto p = host_checks::redPicture(*viewer_, seen);
    ASSERT_TRUE(p.has_value()) << "no picture of the red Wayland client (last: " << seen << ")\n" << diagnostics();
  }

  // The picture reaches the viewer, and the host page says what serves it.
  void video() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(host_checks::hostPageSaysServedThrough(
        *atspi_, portal_ ? host_checks::kServedThroughPortal : host_checks::kServedThroughMutter))
        << diagnostics();
  }

  void displays() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto list = displayListOf(1);
    ASSERT_TRUE(list) << "no display list of one display\n" << diagnostics();
    EXPECT_EQ(list->front().width, static_cast<uint32_t>(kScreenW));
    EXPECT_EQ(list->front().height, static_cast<uint32_t>(kScreenH));
  }

  bool typeUntilReceived(uint16_t code, unsigned evdev) {
    return host_checks::keyReaches(*viewer_, code, evdev, [&] { return client_->output(); });
  }
  std::vector<std::string> typedSince(size_t from, size_t count) const {
    return host_checks::typedKeysSince([&] { return client_->output(); }, from, count);
  }

  // The viewer watches a Wayland client that has the keyboard.
  void typeIntoClient() {
    startClient(0x336699);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
  }

  void input() {
    typeIntoClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // "hi" by macOS virtual key code reaches the client as the evdev keys H (35) and I (23).
    EXPECT_TRUE(typeUntilReceived(4, 35) && typeUntilReceived(34, 23))
        << "the Wayland client did not get \"hi\"\n" << diagnostics();
    // A left click in the middle of the screen: BTN_LEFT (272) pressed and released.
    session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
    session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
    session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
    EXPECT_TRUE(client_->said("button 272 1") && client_->said("button 272 0", 5s))
        << "the click did not reach the Wayland client\n" << diagnostics();
  }

  // The names of the objects mutter has under `folder` (sessions, streams: its children,
  // as D-Bus introspection lists them; each new session or stream has a name of its own).
  std::set<std::string> mutterObjectNames(const std::string& service, const std::string& folder) {
    app_test::ChildProcess gdbus({"gdbus", "call", "--address", bus_->address(), "--dest", service, "--object-path",
                                  folder, "--method", "org.freedesktop.DBus.Introspectable.Introspect"},
                                 {{"PATH", std::getenv("PATH")}});
    EXPECT_EQ(gdbus.wait(10s), std::optional<int>(0)) << gdbus.output();
    const std::string xml = gdbus.output();
    std::set<std::string> names;
    const std::string tag = "<node name=\"";
    for (size_t at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
      const size_t from = at + tag.size();
      names.insert(xml.substr(from, xml.find('"', from) - from));
    }
    return names;
  }
  size_t mutterObjects(const std::string& service, const std::string& folder) {
    return mutterObjectNames(service, folder).size();
  }
  // mutter's remote-desktop sessions (the headless session's own among them).
  std::set<std::string> remoteDesktopSessions() {
    return mutterObjectNames("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session");
  }
  // Whether mutter lists no session of the host's (through the portal or its own): no
  // remote-desktop session beside the headless session's own, and no screen cast.
  bool noHostSessions() {
    return remoteDesktopSessions().size() == 1 &&
           mutterObjects("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session") == 0;
  }

  // The desktop shows a sharing only while viewers are there: serving with nobody
  // connected, mutter lists none of the host's sessions for 20 s (and the portal shows no
  // dialog); a viewer comes and gets the picture through a session; it leaves, and the
  // session is gone within 15 s; the next viewer is served through a new one, picture,
  // keys (and on mutter the clipboard) alike.
  void sessionsOnlyWithViewers() {
    ASSERT_TRUE(host_checks::servingPairing(*atspi_, lockScreen_.get(), port_).has_value())
        << "the host page shows no pairing of this host\n" << diagnostics();
    for (const auto quiet = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < quiet;) {
      ASSERT_TRUE(noHostSessions()) << "a session of mutter's is open with no viewer there\n" << diagnostics();
      std::this_thread::sleep_for(1s);
    }
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_FALSE(noHostSessions()) << "the viewer was served without a session of mutter's\n" << diagnostics();
    EXPECT_TRUE(typeUntilReceived(4, 35)) << "the Wayland client did not get \"h\"\n" << diagnostics();
    viewer_.reset();
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(helper_test::eventually([&] { return noHostSessions(); }, 15s, 200ms))
        << "mutter still lists a session of the host's "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - left).count()
        << " s after the last viewer left\n" << diagnostics();
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string seen;
    EXPECT_TRUE(host_checks::redPicture(*viewer_, seen)) << "no picture for the next viewer (last: " << seen << ")\n"
                                                         << diagnostics();
    EXPECT_TRUE(typeUntilReceived(34, 23)) << "no key of the next viewer reached the client\n" << diagnostics();
    if (!portal_) {
      std::string why;
      EXPECT_TRUE(host_checks::waylandClipboardBothWays(
          *viewer_, [&](const std::vector<std::string>& argv) { return wlClipboard(argv); },
          "wieder vom Desktop " + std::to_string(port_), "wieder ✓ " + std::to_string(port_), why))
          << why << "\n" << diagnostics();
    }
    // A viewer that floods the host with pointer moves while its media are being built and
    // then goes: its end is not lost among them, and the sessions close as before.
    viewer_.reset();
    ASSERT_TRUE(helper_test::eventually([&] { return noHostSessions(); }, 15s, 200ms)) << diagnostics();
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (int i = 0; i < 2000; ++i)
      session().send_input(vurn_proto::InputEvent::MouseMove{(i % 100) / 100.0, (i % 37) / 37.0});
    viewer_.reset();
    const auto flooded = std::chrono::steady_clock::now();
    EXPECT_TRUE(helper_test::eventually([&] { return noHostSessions(); }, 20s, 200ms))
        << "mutter still lists a session of the host's "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flooded).count()
        << " s after a viewer that sent 2000 moves left\n" << diagnostics();
  }

  // With a viewer watching, typing and the clipboard synced, the desktop shares once: one
  // remote-desktop session, and one screen-cast session (tied to it) for the picture.
  void oneSharing() {
    input();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string why;
    EXPECT_TRUE(host_checks::waylandClipboardBothWays(
        *viewer_, [&](const std::vector<std::string>& argv) { return wlClipboard(argv); },
        "vom Desktop " + std::to_string(port_), "eins ✓ " + std::to_string(port_), why))
        << why << "\n" << diagnostics();
    // Beside the host's, the headless session's own, which holds the seat's devices.
    EXPECT_EQ(remoteDesktopSessions().size(), 1u + 1u)
        << diagnostics();
    EXPECT_EQ(mutterObjects("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session"), 1u)
        << diagnostics();
  }

  // The quality levels a viewer asks for change the size of its pictures, not what mutter
  // records: the red client comes at each level's size through the one stream of the
  // monitor that gave the first picture (mutter keeps every stream it recorded until the
  // session ends, so a second recording would show).
  void tiersOnOneRecording() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto streams = [&] { return mutterObjects("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Stream"); };
    EXPECT_EQ(streams(), 1u) << diagnostics();
    // The level, and the width of its tier's pictures for this viewer.
    const std::pair<uint8_t, int> levels[] = {{3, kScreenW}, {0, 1088}, {1, 768}, {3, kScreenW}};
    for (const auto& [level, width] : levels) {
      session().send_set_quality(level, false);
      std::string seen = "no picture";
      auto p = picture([&](const DecodedPicture& p) {
        const int x = p.width / 4, y = p.height / 4;
        seen = fmt::format("{}x{}, at a quarter Cb {} Cr {}", p.width, p.height, p.cb(x, y), p.cr(x, y));
        return p.width == width && p.cr(x, y) > 200 && p.cb(x, y) < 110;
      });
      EXPECT_TRUE(p.has_value()) << "level " << int(level) << ": no red picture " << width << " wide (last: " << seen
                                 << ")\n" << diagnostics();
    }
    EXPECT_EQ(streams(), 1u) << "mutter recorded the monitor again for a quality level\n" << diagnostics();
  }

  // The PipeWire consumers of video (the host's screen captures, and what keeps the
  // virtual display).
  size_t videoReaders() {
    const auto listed = gnome_->pipewire().run({"pw-cli", "ls", "Node"});
    EXPECT_TRUE(listed) << listed.error();
    size_t count = 0;
    const std::string name = "media.class = \"Stream/Input/Video\"";
    for (size_t at = listed ? listed->find(name) : std::string::npos; at != std::string::npos;
         at = listed->find(name, at + 1))
      ++count;
    return count;
  }

  // Viewers that come one after another, each moving the pointer and switching to the
  // virtual display and back, each get the pictures; mutter records no more streams than
  // the captures that run at once need (mutter ends a stream only with its session, so
  // the host takes one no capture reads), beside the virtual display's own.
  void viewersComeAgain() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto shown = host_checks::addVirtualDisplay(*viewer_, [&] { return flipVirtualDisplay(); });
    ASSERT_TRUE(shown) << shown.error() << "\n" << diagnostics();
    const auto [main, added] = *shown;
    for (int viewer = 1; viewer <= 5; ++viewer) {
      std::string seen;
      if (viewer > 1) {
        viewer_.reset();
        // Every other viewer comes once the host stopped reading the screen (the stopped
        // streams kept a while for a viewer that comes back at once), the others at once.
        // The virtual display's own stream is read while the display is there.
        if (viewer % 2 == 1) {
          EXPECT_TRUE(helper_test::eventually([&] { return videoReaders() == 1; }, 30s))
              << "the host goes on reading the screen without a viewer\n" << diagnostics();
          // A stream a capture let go of rests half a second before another capture takes
          // it (its PipeWire consumer leaves meanwhile): this viewer comes after that.
          std::this_thread::sleep_for(700ms);
        }
        connectViewer();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(host_checks::redPicture(*viewer_, seen))
            << "viewer " << viewer << ": no picture of the red monitor (last: " << seen << ")\n" << diagnostics();
      }
      session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
      session().send_select_display(added.id);
      EXPECT_TRUE(viewer_->waitPicture(added.id, [](const DecodedPicture&) { return true; }))
          << "viewer " << viewer << ": no picture of the virtual display\n" << diagnostics();
      session().send_select_display(main.id);
      EXPECT_TRUE(host_checks::redPicture(*viewer_, seen, main.id))
          << "viewer " << viewer << ": not back on the red monitor (last: " << seen << ")\n" << diagnostics();
      // At most two captures of a monitor run at once here (a viewer that comes at once
      // meets the capture kept for a returning one, which holds its stream a while): two
      // streams for each of the two monitors, and the one that makes the virtual display.
      // Streams left behind by every viewer would pass that by the third.
      const size_t streams = mutterObjects("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Stream");
      EXPECT_LE(streams, 2u * 2u + 1u) << "viewer " << viewer << " left streams behind";
    }
    EXPECT_EQ(remoteDesktopSessions().size(), 1u + 1u)
        << diagnostics();
  }

  // The virtual display, watched and then switched off, takes mutter's session with it
  // (mutter ends a session once a monitor it records leaves): the viewer goes on watching
  // the other monitor, typing and sharing the clipboard, through a new session, with no
  // word of a sharing stopped on this computer.
  void sessionEndsWithAMonitor() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto shown = host_checks::addVirtualDisplay(*viewer_, [&] { return flipVirtualDisplay(); });
    ASSERT_TRUE(shown) << shown.error() << "\n" << diagnostics();
    const auto [main, added] = *shown;
    session().send_select_display(added.id);
    ASSERT_TRUE(viewer_->waitPicture(added.id, [](const DecodedPicture&) { return true; }))
        << "no picture of the virtual display\n" << diagnostics();
    session().send_select_display(main.id);
    std::string seen;
    ASSERT_TRUE(host_checks::redPicture(*viewer_, seen, main.id))
        << "not back on the red monitor (last: " << seen << ")\n" << diagnostics();
    flip("虚拟屏幕（匹配手机分辨率）");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(displayListOf(1)) << "the virtual display stayed in the viewer's list\n" << diagnostics();
    // A client of another colour: its picture comes from the stream after the change.
    startClient(0x00FF00);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(viewer_->waitPicture(main.id,
                                     [&](const DecodedPicture& p) {
                                       const int x = p.width / 4, y = p.height / 4;
                                       seen = fmt::format("Y {} Cb {} Cr {}", p.luma(x, y), p.cb(x, y), p.cr(x, y));
                                       return p.cr(x, y) < 70 && p.cb(x, y) < 90;
                                     },
                                     30s))
        << "no picture of the green client after the virtual display went (last: " << seen << ")\n" << diagnostics();
    EXPECT_TRUE(typeUntilReceived(4, 35)) << "the Wayland client did not get \"h\"\n" << diagnostics();
    std::string why;
    EXPECT_TRUE(host_checks::waylandClipboardBothWays(
        *viewer_, [&](const std::vector<std::string>& argv) { return wlClipboard(argv); },
        "danach vom Desktop " + std::to_string(port_), "danach ✓ " + std::to_string(port_), why))
        << why << "\n" << diagnostics();
    EXPECT_TRUE(atspi_
                    ->findShowing([&](Atspi& a, const Atspi::Node& n) {
                      return a.name(n) == host_checks::kSharingStoppedHere.why ||
                             a.name(n) == host_checks::kSharingStoppedUnwatched.why;
                    })
                    .empty())
        << diagnostics();
    EXPECT_EQ(remoteDesktopSessions().size(), 1u + 1u)
        << diagnostics();
  }

  // A clipboard tool of wl-clipboard in this session, with its output.
  std::unique_ptr<app_test::ChildProcess> wlClipboard(const std::vector<std::string>& argv) {
    auto env = home_.env();
    env["WAYLAND_DISPLAY"] = gnome_->waylandDisplay();
    return std::make_unique<app_test::ChildProcess>(argv, env);
  }

  void clipboard() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(displayListOf(1)) << diagnostics();
    std::string why;
    EXPECT_TRUE(host_checks::waylandClipboardBothWays(
        *viewer_, [&](const std::vector<std::string>& argv) { return wlClipboard(argv); },
        "vom Wayland-Desktop ✓ " + std::to_string(port_), "vom Betrachter ✓ " + std::to_string(port_), why))
        << why << "\n" << diagnostics();
  }

  // Tiles of the magnifier follow the pointer over a Wayland client's picture.
  void magnifier() {
    startClient(0x808080, {"100,100,200,200,FF0000", "900,400,200,200,0000FF"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    auto tileShowing = [&](uint32_t colour, double x, double y) {
      return host_checks::loupeTileShowing(*viewer_, colour, x, y, kScreenW, kScreenH);
    };
    session().send_set_loupe(true, 0.15f);  // a square of 192 pixels around the pointer
    EXPECT_TRUE(tileShowing(0xFF0000, 200, 200)) << "no tile of the red square under the pointer\n" << diagnostics();
    EXPECT_TRUE(tileShowing(0x0000FF, 1000, 500)) << "no tile of the blue square under the pointer\n" << diagnostics();
  }

  // Flips the switch named `title` from the keyboard.
  void flip(const std::string& title) {
    std::string why;
    ASSERT_TRUE(host_checks::flipSwitch(*atspi_, windowsDisplay_, mainWindow_, title, why))
        << why << "\n" << diagnostics();
  }
  bool flipVirtualDisplay() {
    flip(host_checks::kVirtualDisplaySwitch);
    return !::testing::Test::HasFatalFailure();
  }
  std::optional<std::vector<vurn_proto::DisplayInfo>> displayListOf(size_t count) {
    return host_checks::displayList(*viewer_, count);
  }

  // The switch makes a monitor of the compositor at the viewer's size, which the
  // viewer's list shows; switched off, the monitor goes from the list.
  void virtualDisplay() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    // At the size of the viewer the application's own host saw (the headless host's
    // viewers it does not see).
    std::optional<std::pair<uint32_t, uint32_t>> size;
    if (mode_ == Mode::inProcess) size = std::pair<uint32_t, uint32_t>(kScreenW, kScreenH);
    std::string why;
    EXPECT_TRUE(host_checks::virtualDisplayComesAndGoes(*viewer_, [&] { return flipVirtualDisplay(); }, size, why))
        << why << "\n" << diagnostics();
  }

  // With the virtual display there, the viewer switches its stream to it (a monitor
  // showing only the desktop's grey background) and back to the red client's monitor.
  void displaySwitch() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string why;
    EXPECT_TRUE(host_checks::switchToVirtualDisplayAndBack(*viewer_, [&] { return flipVirtualDisplay(); }, why))
        << why << "\n" << diagnostics();
  }

  // The compositor (mutter, with its Xwayland) ends while a viewer watches a Wayland
  // client: the viewer is told that the sharing ends, and no picture comes after; the
  // host page and the tray's panel say so in words, with the service switched off. The compositor that comes
  // again (the user logs in again) is not served until the switch is turned on: one click
  // then serves it.
  void compositorGoesAway() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Pictures sent before the compositor went are not what is looked for after it.
    viewer_->decodeQueuedFrames();
    gnome_->stopCompositor();
    auto ended = viewer_->waitEvent(
        [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 30s);
    EXPECT_TRUE(ended.has_value()) << "the viewer's session goes on without a desktop\n" << diagnostics();
    EXPECT_TRUE(ended && ended->is<SessionEvent::Kicked>()) << "the viewer was not told that the sharing ends\n"
                                                            << diagnostics();
    EXPECT_FALSE(picture([](const DecodedPicture&) { return true; }, 3s)) << "a picture came after the compositor went";
    endedIsShown(host_checks::kCompositorGone);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    viewer_.reset();
    auto again = gnome_->startCompositor();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(helper_test::eventually([&] { return remoteDesktopSessions().size() > 1; }, 3s))
        << "the compositor that came again was served before the switch was turned on\n" << diagnostics();
    startClient(0xFF0000);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    servesAgainAfterOneClick();
  }

  // The host page and (with a tray) the tray's panel say why serving ended, as `ended`
  // tells, with the service switched off.
  void endedIsShown(const host_checks::ServingEnded& ended) {
    std::string why;
    EXPECT_TRUE(host_checks::servingEndedShown(*atspi_, ended,
                                               trayer_ ? std::optional(windowsDisplay_) : std::nullopt, why))
        << why << "\n" << diagnostics();
  }

  // One click on the service switch serves a new viewer the red client's picture.
  void servesAgainAfterOneClick() {
    viewer_.reset();
    flip(host_checks::kServiceSwitch);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string seen;
    EXPECT_TRUE(host_checks::redPicture(*viewer_, seen)) << "no picture after one click on the switch (last: " << seen
                                                         << ")\n" << diagnostics();
  }

  // The screen-cast streams of the compositor end (their PipeWire nodes destroyed from
  // outside, as when the sharing is stopped on the desktop), the compositor staying.
  void stopTheScreenCastStreams() {
    const auto listed = gnome_->pipewire().run({"pw-cli", "ls", "Node"});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> streams;
    std::istringstream lines(*listed);
    std::string node;
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find("id "); at != std::string::npos && line.find("PipeWire:Interface:Node") != std::string::npos)
        node = line.substr(at + 3, line.find(',', at) - at - 3);
      if (line.find("media.class = \"Stream/Output/Video\"") != std::string::npos && !node.empty()) streams.push_back(node);
    }
    ASSERT_FALSE(streams.empty()) << "no screen-cast stream in PipeWire:\n" << *listed;
    for (const std::string& id : streams) {
      auto destroyed = gnome_->pipewire().run({"pw-cli", "destroy", id});
      EXPECT_TRUE(destroyed) << destroyed.error();
    }
  }

  // The viewer is kicked, told that the sharing was stopped on this computer (its session
  // having gone on with `what` otherwise, or ended in `ended` already), and gets no
  // picture after `after`; the host page says why, with the service switched off.
  void sharingStoppedIsSaid(const char* what, const char* after, std::optional<SessionEvent> ended = std::nullopt) {
    if (!ended)
      ended = viewer_->waitEvent(
          [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 30s);
    ASSERT_TRUE(ended.has_value()) << "the viewer's session goes on with " << what << "\n" << diagnostics();
    const auto* kicked = ended->get_if<SessionEvent::Kicked>();
    ASSERT_NE(kicked, nullptr) << "the viewer's session ended with no reason\n" << diagnostics();
    EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
    EXPECT_FALSE(picture([](const DecodedPicture&) { return true; }, 3s)) << "a picture came after " << after;
    endedIsShown(host_checks::kSharingStoppedHere);
  }

  // The sharing ended on the desktop by `stop` under a viewer that goes on moving the
  // pointer and clicking (as its user does who does not know yet) until its session ends:
  // no session of mutter is opened from then on (`opened`: whether the host opens any
  // elsewhere, as through a portal), no click reaches the client; mutter holds none of the
  // host's sessions from then until the switch is turned on (the headless session's own
  // stays). What ended the viewer's session is handed back.
  std::optional<SessionEvent> clicksWhileStopped(const std::function<void()>& stop,
                                                 const std::function<bool()>& opened = [] { return false; }) {
    const auto before = remoteDesktopSessions();
    const size_t from = client_->output().size();
    stop();
    std::optional<SessionEvent> ended;
    std::set<std::string> openedAfter;
    for (int i = 0; !ended && i < 150; ++i) {
      session().send_input(vurn_proto::InputEvent::MouseMove{0.2 + 0.01 * (i % 60), 0.5});
      session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
      session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
      for (const auto& name : remoteDesktopSessions())
        if (!before.count(name)) openedAfter.insert(name);
      ended = viewer_->waitEvent(
          [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 200ms);
    }
    EXPECT_TRUE(openedAfter.empty()) << "mutter's session " << *openedAfter.begin()
                                     << " was opened after the sharing stopped\n" << diagnostics();
    EXPECT_FALSE(opened()) << "a session was opened after the sharing stopped\n" << diagnostics();
    EXPECT_EQ(client_->output().substr(from).find("button 272"), std::string::npos)
        << "a click reached the client after the sharing stopped\n" << client_->output().substr(from);
    EXPECT_TRUE(helper_test::eventually([&] { return remoteDesktopSessions().size() == 1; }, 10s))
        << "mutter still holds a session of the host\n" << diagnostics();
    return ended;
  }

  // One click on the switch after the sharing stopped: till then mutter held no session
  // of the host; then a new viewer gets the picture.
  void oneClickAfterTheSharingStopped() {
    EXPECT_EQ(remoteDesktopSessions().size(), 1u) << "a session was opened before the switch was turned on\n"
                                                  << diagnostics();
    servesAgainAfterOneClick();
  }

  // The screen-cast streams end under a viewer while the compositor stays (their PipeWire
  // nodes destroyed from outside, as when the sharing is stopped on the desktop): the host
  // page says that the sharing was stopped on this computer, with the service switched
  // off; the viewer's session ends with that reason and no picture after it, and one click
  // on the switch shares anew.
  void sharingStoppedHere() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    stopTheScreenCastStreams();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sharingStoppedIsSaid("a stopped sharing", "the sharing stopped");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(gnome_->offers("org.gnome.Mutter.ScreenCast")) << "the compositor went too";
    EXPECT_TRUE(helper_test::eventually([&] { return remoteDesktopSessions().size() == 1; }, 10s))
        << "mutter still holds a session of the host\n" << diagnostics();
    oneClickAfterTheSharingStopped();
  }

  // mutter ends the host's sessions while the compositor stays. (On mutter 43 a peer other
  // than a session's owner is refused its Stop, and a stream's node destroyed from
  // outside leaves its session open; PipeWire going away under the compositor makes it
  // end each session, saying Closed.) The viewer goes on moving and clicking: nothing
  // opens a session again and no click lands; the host page and the viewer are told that
  // the sharing was stopped on this computer, and one click on the switch opens fresh
  // sessions: picture and input come again.
  void sessionEndedHere() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The host's input session is open too.
    ASSERT_TRUE(typeUntilReceived(4, 35)) << diagnostics();
    auto ended = clicksWhileStopped([&] {
      auto restarted = gnome_->restartPipeWire();
      ASSERT_TRUE(restarted) << restarted.error() << "\n" << diagnostics();
    });
    sharingStoppedIsSaid("an ended session", "the session ended", ended);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_NE(diagnostics().find("mutter ended the remote-desktop session"), std::string::npos)
        << "the host did not see mutter end its session\n" << diagnostics();
    oneClickAfterTheSharingStopped();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(typeUntilReceived(34, 23)) << "no key reached the client after switching on again\n" << diagnostics();
  }

  // mutter ends the host's session while no viewer watches: a viewer watched and stopped
  // watching (it stays connected, so the session does), the host stopped reading the
  // screen (its session keeps the stream), then PipeWire restarts under mutter. The host
  // page says that the sharing was stopped and the connected viewer's session ended, with
  // the service switched off, and one click on the switch serves again.
  void sessionEndedUnwatched() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    session().send_unsubscribe_display(0);
    ASSERT_TRUE(helper_test::eventually([&] { return videoReaders() == 0; }, 30s))
        << "the host goes on reading the screen without a viewer\n" << diagnostics();
    auto restarted = gnome_->restartPipeWire();
    ASSERT_TRUE(restarted) << restarted.error() << "\n" << diagnostics();
    endedIsShown(host_checks::kSharingStoppedHere);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    oneClickAfterTheSharingStopped();
  }

  std::string portalLines() const {
    std::ifstream in(portalLog_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The restore token of the portal in the keychain, of the application's host ("desktop")
  // or the lock-screen host's ("lock-screen"); empty: none.
  std::string keychainPortalToken(const std::string& account = "desktop") const {
    auto env = home_.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = appBus().address();
    app_test::ChildProcess lookup({"secret-tool", "lookup", "server", "brolvane.portal.restore-token", "user", account},
                                  env);
    if (lookup.wait(20s) != 0) return {};
    std::string token = lookup.output();
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }

  app_test::TempHome home_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<PrivateBus> appBus_;
  std::unique_ptr<app_test::ChildProcess> keyring_;
  std::unique_ptr<app_test::ChildProcess> portal_;
  std::filesystem::path portalLog_;
  std::map<std::string, std::string> appEnv_;
  std::unique_ptr<HeadlessGnome> gnome_;
  std::unique_ptr<app_test::ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<WaylandClient> client_;
  std::unique_ptr<TestViewer> viewer_;
  unsigned long mainWindow_ = 0;
  int port_ = 0;
  Mode mode_ = Mode::inProcess;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<app_test::ChildProcess> trayer_;
  std::string windowsDisplay_;  // the X display of the application's windows
  std::unique_ptr<host_checks::LockScreenHost> lockScreen_;
};

class WaylandHostFeatures : public WaylandHost, public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // Windows that go with the compositor, or that would cover the client when used.
    start({.mode = GetParam().mode,
           .windowsApart = GetParam().feature == Feature::compositorGoesAway ||
                           GetParam().feature == Feature::sharingStoppedHere ||
                           GetParam().feature == Feature::sessionEndedHere ||
                           GetParam().feature == Feature::sessionEndedUnwatched ||
                           GetParam().feature == Feature::quitWhileCompositorStopped ||
                           GetParam().feature == Feature::quitAsCompositorGoesOn});
  }
  void TearDown() override { stop(); }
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
    case Feature::sharingStoppedHere: return sharingStoppedHere();
    case Feature::sessionEndedHere: return sessionEndedHere();
    case Feature::sessionEndedUnwatched: return sessionEndedUnwatched();
    case Feature::oneSharing: return oneSharing();
    case Feature::viewersComeAgain: return viewersComeAgain();
    case Feature::sessionEndsWithAMonitor: return sessionEndsWithAMonitor();
    case Feature::sessionsWithViewers: return sessionsOnlyWithViewers();
    case Feature::tiersOnOneRecording: return tiersOnOneRecording();
    case Feature::quitWhileCompositorStopped: return quitDuringOpening(false);
    case Feature::quitAsCompositorGoesOn: return quitDuringOpening(true);
  }
}

std::vector<Row> table() {
  std::vector<Row> rows;
  for (Mode m : {Mode::inProcess, Mode::lockScreen})
    for (Feature f : {Feature::video, Feature::displays, Feature::input, Feature::clipboard, Feature::magnifier,
                      Feature::virtualDisplay, Feature::displaySwitch})
      rows.push_back({m, f});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::compositorGoesAway});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::sharingStoppedHere});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::sessionEndedHere});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::sessionEndedUnwatched});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::oneSharing});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::viewersComeAgain});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::sessionEndsWithAMonitor});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::sessionsWithViewers});
  for (Mode m : {Mode::inProcess, Mode::lockScreen}) rows.push_back({m, Feature::tiersOnOneRecording});
  // The application's own end (the lock-screen host ends at once, unwound by nobody).
  for (Feature f : {Feature::quitWhileCompositorStopped, Feature::quitAsCompositorGoesOn})
    rows.push_back({Mode::inProcess, f});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostFeatures, ::testing::ValuesIn(table()), [](const auto& info) {
  return name(info.param.mode) + "_" + name(info.param.feature);
});

enum class ClipboardCase { ownerQuits, readersThatStop, textTypes };

std::string name(ClipboardCase c) {
  switch (c) {
    case ClipboardCase::ownerQuits: return "ownerQuits";
    case ClipboardCase::readersThatStop: return "readersThatStop";
    case ClipboardCase::textTypes: return "textTypes";
  }
  return "?";
}

// The clipboard of the Wayland desktop as its users meet it, through the application's
// own host: a viewer's copy that comes just after the desktop's owner quit, pastes whose
// readers stop early or never read, and text offered or asked for as types other than
// UTF-8's.
class WaylandHostClipboard : public WaylandHost, public ::testing::TestWithParam<ClipboardCase> {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  std::vector<std::string> wlEnv() const {
    std::vector<std::string> env;
    for (const auto& [name, value] : home_.env()) env.push_back(name + "=" + value);
    env.push_back("WAYLAND_DISPLAY=" + gnome_->waylandDisplay());
    return env;
  }
  bool appRuns() { return !app_->wait(0ms).has_value(); }
  void connect() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(displayListOf(1)) << diagnostics();
  }

  void ownerQuits() {
    ASSERT_NO_FATAL_FAILURE(connect());
    clipboard_checks::ownerQuits(*viewer_, wlEnv(), [&] { return diagnostics(); });
  }

  // Readers that close after one byte, and one that never reads.
  void readersThatStop() {
    ASSERT_NO_FATAL_FAILURE(connect());
    clipboard_checks::readersThatStop(*viewer_, wlEnv(), [&] { return appRuns(); }, [&] { return diagnostics(); });
  }

  // Text offered only as text/plain or UTF8_STRING (by another remote-desktop session of
  // mutter's, which offers exactly that) reaches the viewer; a paste as STRING
  // gets Latin-1, one as text/plain UTF-8.
  void textTypes() {
    ASSERT_NO_FATAL_FAILURE(connect());
    for (const char* type : {"text/plain", "UTF8_STRING"}) {
      const std::string copied = fmt::format("Grüße als {} ✓", type);
      auto owner = SelectionOwnerStandIn::start(bus_->address(), {type}, copied);
      ASSERT_TRUE(owner) << owner.error();
      EXPECT_TRUE(clipboard_checks::viewerGets(*viewer_, copied)) << type << "\n" << diagnostics();
    }
    clipboard_checks::pastedAsTextTypes(*viewer_, wlEnv(), [&] { return diagnostics(); });
  }
};

TEST_P(WaylandHostClipboard, BehavesAsUsersExpect) {
  switch (GetParam()) {
    case ClipboardCase::ownerQuits: return ownerQuits();
    case ClipboardCase::readersThatStop: return readersThatStop();
    case ClipboardCase::textTypes: return textTypes();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostClipboard,
                         ::testing::Values(ClipboardCase::ownerQuits, ClipboardCase::readersThatStop,
                                           ClipboardCase::textTypes),
                         [](const auto& info) { return "inProcessHost_" + name(info.param); });

enum class PortalFeature {
  video,
  input,
  unofferedFeatures,
  viewOnly,
  nothingOffered,
  restoreToken,
  tokenOfOlderVersion,
  refused,
  slowDialog,
  closedOnTheDesktop,
  stalledInput,
  sessionsWithViewers,
  quitWhileCompositorStopped,
  quitAsCompositorGoesOn
};

std::string name(PortalFeature f) {
  switch (f) {
    case PortalFeature::video: return "video";
    case PortalFeature::input: return "input";
    case PortalFeature::unofferedFeatures: return "unofferedFeatures";
    case PortalFeature::viewOnly: return "viewOnly";
    case PortalFeature::nothingOffered: return "nothingOffered";
    case PortalFeature::restoreToken: return "restoreToken";
    case PortalFeature::tokenOfOlderVersion: return "tokenOfOlderVersion";
    case PortalFeature::refused: return "refused";
    case PortalFeature::slowDialog: return "slowDialog";
    case PortalFeature::closedOnTheDesktop: return "closedOnTheDesktop";
    case PortalFeature::stalledInput: return "stalledInput";
    case PortalFeature::sessionsWithViewers: return "sessionsWithViewers";
    case PortalFeature::quitWhileCompositorStopped: return "quitWhileCompositorStopped";
    case PortalFeature::quitAsCompositorGoesOn: return "quitAsCompositorGoesOn";
  }
  return "?";
}
struct PortalRow {
  Mode mode;
  PortalFeature feature;
};
void PrintTo(const PortalRow& r, std::ostream* os) { *os << name(r.mode) << "/" << name(r.feature); }

class PortalHostFeatures : public WaylandHost, public ::testing::TestWithParam<PortalRow> {
 protected:
  void SetUp() override {
    const PortalFeature f = GetParam().feature;
    start({.throughPortal = true,
           .portalRefuses = f == PortalFeature::refused,
           .portalSlow = f == PortalFeature::slowDialog,
           .portalStallsInput = f == PortalFeature::stalledInput,
           .portalOffers = f == PortalFeature::viewOnly         ? "screen-cast-only"
                           : f == PortalFeature::nothingOffered ? "bare"
                                                                : "",
           .mode = GetParam().mode,
           // With a tray, whose drop-down panel is read too; or apart from a compositor
           // that stops.
           .windowsApart = f == PortalFeature::viewOnly || f == PortalFeature::quitWhileCompositorStopped ||
                           f == PortalFeature::quitAsCompositorGoesOn});
  }
  void TearDown() override { stop(); }

  size_t named(const std::string& text) {
    return atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == text; }).size();
  }
  bool viewerToldViewOnly() { return (session().agent_caps() & vurn_net::kCapDesktopViewOnly) != 0; }

  bool showsText(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return helper_test::eventually(
        [&] {
          return !atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == text; }).empty();
        },
        limit, 200ms);
  }

  // Neither the clipboard nor a virtual display can be had through the portal: the host
  // page says so beside the virtual display's switch, which is off and cannot be flipped.
  void unofferedFeatures() {
    EXPECT_TRUE(showsText("剪贴板不与查看端同步：此桌面通过桌面门户（xdg-desktop-portal）共享，门户不提供剪贴板。"))
        << diagnostics();
    EXPECT_TRUE(showsText("此桌面通过桌面门户（xdg-desktop-portal）共享，门户不提供虚拟屏幕。")) << diagnostics();
    const auto control = host_checks::switchNamed(*atspi_, "虚拟屏幕（匹配手机分辨率）");
    ASSERT_TRUE(control.has_value()) << diagnostics();
    EXPECT_FALSE(atspi_->enabled(*control)) << "the virtual display switch can be flipped\n" << diagnostics();
  }

  // A portal that casts the screen but offers no remote desktop (as xdg-desktop-portal-wlr):
  // the viewer gets the picture through a screen-cast session, whose restore token is kept,
  // and is told that it only watches; its keys and clicks do not reach the client; the host
  // page and the tray's panel say that this desktop allows viewing but not control, and
  // name nothing as missing that is there.
  void viewOnly() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_FALSE(portalSaid("handed").empty()) << "no session of the portal was started\n" << diagnostics();
    // The screen-cast session's restore token is kept as the remote-desktop one is.
    const std::string token = portalSaid("handed").front();
    EXPECT_TRUE(helper_test::eventually([&] { return keychainPortalToken() == token; }, 10s))
        << "the token is not in the keychain: " << keychainPortalToken();
    EXPECT_TRUE(viewerToldViewOnly()) << "the viewer was not told that it only watches\n" << diagnostics();
    EXPECT_TRUE(showsText(kViewOnly)) << "the host page does not say that this desktop is view-only\n" << diagnostics();
    for (const char* missing : {kNothingOffered, kScreenCastMissing, kNoInterfaces})
      EXPECT_EQ(named(missing), 0u) << missing;
    EXPECT_EQ(named("此桌面无法共享"), 0u) << diagnostics();
    // The keys and clicks of several seconds, none of which may reach the client.
    for (int i = 0; i < 10; ++i) {
      session().send_input(vurn_proto::InputEvent::KeyDown{4, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{4, 0});
      session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
      session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
      session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(client_->said(
        [](const std::string& l) { return l.rfind("key ", 0) == 0 || l.rfind("button ", 0) == 0; }, 3s))
        << "the viewer's input reached the client\n" << diagnostics();
    // The tray's drop-down panel says it too.
    app_test::XClient x(windowsDisplay_);
    const auto icons = x.dockedIconWindows(*x.trayerWindow());
    ASSERT_EQ(icons.size(), 1u) << "no icon in the tray";
    x.click(icons.front(), 1);
    ASSERT_TRUE(x.waitForViewable("Brolvane Vurn Panel", 10s).has_value()) << "no drop-down\n" << diagnostics();
    EXPECT_TRUE(helper_test::eventually([&] { return named(kViewOnly) >= 2; }, 20s))
        << "the drop-down panel does not say that this desktop is view-only\n" << diagnostics();
  }

  // A portal that offers neither the screen cast nor the remote desktop: the host page says
  // that this desktop cannot be shared and names both as missing of the portal that is
  // there (not as of a desktop without any remote-desktop interfaces).
  void nothingOffered() {
    EXPECT_TRUE(showsText(kNothingOffered)) << "the host page does not name what is missing\n" << diagnostics();
    EXPECT_GE(named("此桌面无法共享"), 1u) << "the pill\n" << diagnostics();
    EXPECT_EQ(named(kNoInterfaces), 0u) << diagnostics();
    EXPECT_EQ(named(kViewOnly), 0u) << diagnostics();
  }

  // The portal ends its session as when its user stops the sharing (mutter ended the
  // session the portal forwards to, as PipeWire restarted under it; the portal says
  // Closed): the viewer goes on moving and clicking until its session ends, and the
  // portal is asked for no session again (no dialog, no restore token handed in), no
  // click lands; the host page says that the sharing was stopped, with the service
  // switched off, and one click on the switch shares again through a new session.
  void closedOnTheDesktop() {
    watchRedClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(typeUntilReceived(4, 35)) << diagnostics();
    const size_t handed = portalSaid("handed").size(), given = portalSaid("given").size();
    auto ended = clicksWhileStopped(
        [&] {
          auto restarted = gnome_->restartPipeWire();
          ASSERT_TRUE(restarted) << restarted.error() << "\n" << diagnostics();
          ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("closed").empty(); }, 10s))
              << "the portal did not close its session\n" << diagnostics();
        },
        [&] { return portalSaid("handed").size() > handed || portalSaid("given").size() > given; });
    sharingStoppedIsSaid("a closed portal session", "the portal closed its session", ended);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    oneClickAfterTheSharingStopped();
    EXPECT_EQ(portalSaid("handed").size(), handed + 1) << diagnostics();
  }

  static constexpr const char* kViewOnly =
      "此桌面只允许查看，不允许远程控制：它的合成器提供屏幕录制，但不接受远程的键盘和鼠标，查看端的操作不会生效。";
  static constexpr const char* kNothingOffered =
      "此桌面的桌面门户（xdg-desktop-portal）既不提供屏幕录制（ScreenCast），也不提供远程控制（RemoteDesktop），"
      "无法共享屏幕或远程控制。";
  static constexpr const char* kNoInterfaces =
      "此 Wayland 桌面的合成器没有提供远程桌面接口（org.gnome.Mutter.RemoteDesktop 与 ScreenCast，或桌面门户的 "
      "org.freedesktop.portal.RemoteDesktop 与 ScreenCast），无法共享屏幕或远程控制。在登录界面选择 X11 会话（如「GNOME on "
      "Xorg」）即可使用。";
  static constexpr const char* kScreenCastMissing =
      "此桌面的桌面门户（xdg-desktop-portal）提供远程控制（RemoteDesktop），但不提供屏幕录制（ScreenCast），无法共享屏幕。";

  // What follows `what` on the portal's lines of it ("given TOKEN", "handed TOKEN",
  // "refused").
  std::vector<std::string> portalSaid(const std::string& what) const {
    std::vector<std::string> out;
    std::istringstream lines(portalLines());
    for (std::string line; std::getline(lines, line);) {
      if (line == what) out.emplace_back();
      if (line.rfind(what + " ", 0) == 0) out.push_back(line.substr(what.size() + 1));
    }
    return out;
  }

  // The first viewer's session starts the portal's session, whose restore token goes into
  // the keychain under the serving host's own account (the other host's stays empty),
  // never into the host settings; after a restart of that host (the application, or the
  // lock-screen host as its service manager restarts it) the next session hands that
  // token back, so the portal need not ask.
  void restoreToken() {
    const bool lockScreen = mode_ == Mode::lockScreen;
    const std::string account = lockScreen ? "lock-screen" : "desktop", other = lockScreen ? "desktop" : "lock-screen";
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("handed").empty(); }, 10s)) << diagnostics();
    const std::string token = portalSaid("handed").front();
    EXPECT_TRUE(portalSaid("given").empty()) << "a token was handed in before one was given\n" << diagnostics();
    EXPECT_TRUE(helper_test::eventually([&] { return keychainPortalToken(account) == token; }, 10s))
        << "the token is not in the keychain: " << keychainPortalToken(account) << "\n" << diagnostics();
    EXPECT_EQ(keychainPortalToken(other), "");
    if (lockScreen) {
      viewer_.reset();
      auto restarted = lockScreen_->restart(*atspi_, port_);
      ASSERT_TRUE(restarted) << restarted.error() << "\n" << diagnostics();
    } else {
      quitApp();
    }
    EXPECT_EQ(home_.readSettings().find(token), std::string::npos) << home_.readSettings();
    EXPECT_EQ(home_.readSettings().find("portalRestoreToken"), std::string::npos) << home_.readSettings();
    if (!lockScreen) {
      ASSERT_NO_FATAL_FAILURE(launchApp());
    }
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    EXPECT_TRUE(helper_test::eventually([&] { return !portalSaid("given").empty(); }, 10s)) << diagnostics();
    EXPECT_EQ(portalSaid("given"), std::vector<std::string>{token}) << diagnostics();
    EXPECT_EQ(keychainPortalToken(other), "");
  }

  // A restore token that an older version kept in the host settings is handed to the
  // portal at the first session, and leaves the settings for the keychain, where the
  // portal's new token then replaces it.
  void tokenOfOlderVersion() {
    quitApp();
    std::string settings = home_.readSettings();
    ASSERT_EQ(settings.front(), '{') << settings;
    settings.insert(1, R"("portalRestoreToken": "token-of-older-version", )");
    home_.writeSettings(settings);
    ASSERT_NO_FATAL_FAILURE(launchApp());
    EXPECT_TRUE(helper_test::eventually(
        [&] { return home_.readSettings().find("portalRestoreToken") == std::string::npos; }, 20s))
        << "the token stays in the settings:\n" << home_.readSettings();
    EXPECT_EQ(keychainPortalToken(), "token-of-older-version");
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("handed").empty(); }, 10s)) << diagnostics();
    EXPECT_EQ(portalSaid("given"), std::vector<std::string>{"token-of-older-version"}) << diagnostics();
    const std::string token = portalSaid("handed").front();
    EXPECT_TRUE(helper_test::eventually([&] { return keychainPortalToken() == token; }, 10s))
        << "the new token is not in the keychain: " << keychainPortalToken();
    EXPECT_EQ(home_.readSettings().find(token), std::string::npos) << home_.readSettings();
  }

  // A user who says no in the portal's dialog ends the serving as a sharing stopped on
  // the desktop does: the viewer, who goes on moving the pointer and typing (for 35 s,
  // longer than a failed start is remembered), is told so and gets no picture, the host
  // page says so with the service switched off, and the dialog came once.
  void refused() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("refused").empty(); }, 20s)) << diagnostics();
    std::optional<SessionEvent> ended;
    for (const auto end = std::chrono::steady_clock::now() + 35s; std::chrono::steady_clock::now() < end;) {
      if (ended) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      for (int i = 0; i < 5; ++i) session().send_input(vurn_proto::InputEvent::MouseMove{0.1 + 0.15 * i, 0.5});
      session().send_input(vurn_proto::InputEvent::KeyDown{4, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{4, 0});
      ended = viewer_->waitEvent(
          [](const SessionEvent& e) { return e.is<SessionEvent::Closed>() || e.is<SessionEvent::Kicked>(); }, 100ms);
    }
    EXPECT_EQ(portalSaid("refused").size(), 1u) << "the dialog came again\n" << diagnostics();
    sharingStoppedIsSaid("a refused dialog", "the refusal", ended);
  }

  // While the portal's dialog waits for its user, the viewer's keys and motions do not
  // hold up the host's other events: the viewer's leaving reaches the host page before
  // the dialog is answered; the picture comes once it is.
  void slowDialog() {
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("asking").empty(); }, 20s)) << diagnostics();
    EXPECT_TRUE(showsText("已连接")) << diagnostics();
    for (int i = 0; i < 10; ++i) {
      session().send_input(vurn_proto::InputEvent::MouseMove{0.05 * i, 0.5});
      session().send_input(vurn_proto::InputEvent::KeyDown{4, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{4, 0});
    }
    std::this_thread::sleep_for(500ms);
    viewer_.reset();
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          return atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == "已连接"; }).empty();
        },
        10s))
        << "the viewer's leaving waits for the dialog\n" << diagnostics();
    EXPECT_TRUE(portalSaid("handed").empty()) << "the dialog was answered before the check";
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("handed").empty(); }, 40s)) << diagnostics();
    connectViewer();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_TRUE(picture([](const DecodedPicture&) { return true; })) << diagnostics();
  }

  // The portal stops answering for longer than a call may wait, at a key the viewer
  // pressed: while it stalls, the viewer moves the pointer many times, types more keys
  // than may wait, and lets the first key go. Once the portal answers again the key is
  // let go on the desktop, the motions come merged into a few that end where the
  // viewer's last one pointed, and no key is left held.
  void stalledInput() {
    typeIntoClient();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // The portal's session takes the pointer: clicks reach the client.
    ASSERT_TRUE(helper_test::eventually(
        [&] {
          session().send_input(vurn_proto::InputEvent::MouseMove{0.5, 0.5});
          session().send_input(vurn_proto::InputEvent::MouseDown{vurn_proto::MouseButton::Left});
          session().send_input(vurn_proto::InputEvent::MouseUp{vurn_proto::MouseButton::Left});
          return client_->said("button 272 0", 1s);
        },
        30s, 0ms))
        << "no click reached the Wayland client\n" << diagnostics();
    const size_t from = client_->output().size();
    session().send_input(vurn_proto::InputEvent::KeyDown{0, 0});  // A, evdev 30
    constexpr int kMotions = 40;
    for (int i = 1; i <= kMotions; ++i)
      session().send_input(vurn_proto::InputEvent::MouseMove{0.25 + 0.5 * i / kMotions, 0.25 + 0.5 * i / kMotions});
    for (int i = 0; i < 2100; ++i) {  // B, evdev 48: more presses and releases than may wait
      session().send_input(vurn_proto::InputEvent::KeyDown{11, 0});
      session().send_input(vurn_proto::InputEvent::KeyUp{11, 0});
    }
    session().send_input(vurn_proto::InputEvent::KeyUp{0, 0});
    ASSERT_TRUE(helper_test::eventually([&] { return !portalSaid("stalled").empty(); }, 20s)) << diagnostics();
    // The calls that waited go one at a time after the stall (some thousands on a slow
    // machine, where the viewer's keys reach the host while it already stalls for less
    // than they may wait): the release comes after them.
    ASSERT_TRUE(client_->said("key 30 0", 120s)) << "the key stays held on the desktop\n" << diagnostics();
    std::vector<std::string> said;
    std::istringstream lines(client_->output().substr(from));
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    const auto count = [&](const std::string& prefix) {
      return std::count_if(said.begin(), said.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("key 30 1"), 1) << diagnostics();
    EXPECT_EQ(count("key 48 1"), count("key 48 0")) << "a key is left held\n" << diagnostics();
    const auto motions = count("motion ");
    EXPECT_GE(motions, 1) << diagnostics();
    EXPECT_LT(motions, kMotions) << "the motions were not merged\n" << diagnostics();
    const auto last = std::find_if(said.rbegin(), said.rend(), [](const std::string& l) { return l.rfind("motion ", 0) == 0; });
    ASSERT_NE(last, said.rend()) << diagnostics();
    EXPECT_EQ(*last, fmt::format("motion {} {}", kScreenW * 3 / 4, kScreenH * 3 / 4)) << diagnostics();
  }
};

TEST_P(PortalHostFeatures, ReachTheViewer) {
  switch (GetParam().feature) {
    // The picture and the input came through the portal's session.
    case PortalFeature::video:
      video();
      EXPECT_FALSE(portalSaid("handed").empty()) << "no session of the portal was started\n" << diagnostics();
      return;
    case PortalFeature::input:
      input();
      EXPECT_FALSE(portalSaid("handed").empty()) << "no session of the portal was started\n" << diagnostics();
      EXPECT_FALSE(viewerToldViewOnly()) << "the viewer was told that it only watches";
      EXPECT_EQ(named(kViewOnly), 0u) << diagnostics();
      return;
    case PortalFeature::unofferedFeatures: return unofferedFeatures();
    case PortalFeature::viewOnly: return viewOnly();
    case PortalFeature::nothingOffered: return nothingOffered();
    case PortalFeature::restoreToken: return restoreToken();
    case PortalFeature::tokenOfOlderVersion: return tokenOfOlderVersion();
    case PortalFeature::refused: return refused();
    case PortalFeature::slowDialog: return slowDialog();
    case PortalFeature::closedOnTheDesktop: return closedOnTheDesktop();
    case PortalFeature::stalledInput: return stalledInput();
    case PortalFeature::sessionsWithViewers:
      sessionsOnlyWithViewers();
      // No dialog before the first viewer; each of the two viewers after it had a session
      // started with the restore token of the one before.
      EXPECT_EQ(portalSaid("handed").size(), 3u) << diagnostics();
      EXPECT_EQ(portalSaid("given").size(), 2u) << diagnostics();
      return;
    case PortalFeature::quitWhileCompositorStopped: return quitDuringOpening(false);
    case PortalFeature::quitAsCompositorGoesOn: return quitDuringOpening(true);
  }
}

std::vector<PortalRow> portalTable() {
  std::vector<PortalRow> rows;
  for (PortalFeature f : {PortalFeature::video, PortalFeature::input, PortalFeature::unofferedFeatures,
                          PortalFeature::viewOnly, PortalFeature::nothingOffered, PortalFeature::restoreToken,
                          PortalFeature::tokenOfOlderVersion, PortalFeature::refused, PortalFeature::slowDialog,
                          PortalFeature::closedOnTheDesktop, PortalFeature::stalledInput,
                          PortalFeature::sessionsWithViewers, PortalFeature::quitWhileCompositorStopped,
                          PortalFeature::quitAsCompositorGoesOn})
    rows.push_back({Mode::inProcess, f});
  // The lock-screen host keeps its restore token in the keychain too (and never kept it
  // in the settings).
  rows.push_back({Mode::lockScreen, PortalFeature::restoreToken});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, PortalHostFeatures, ::testing::ValuesIn(portalTable()), [](const auto& info) {
  return name(info.param.mode) + "_" + name(info.param.feature);
});

// Keys with modifier flags, as the viewer window sends them (host_checks::keyRows): the
// Wayland client gets each key with the same modifiers held, through mutter's interfaces
// and through the portal.
using host_checks::KeyRow;
enum class InputPath { mutter, portal };
void PrintTo(const std::tuple<InputPath, KeyRow>& p, std::ostream* os) { *os << std::get<1>(p).name; }

class WaylandHostKeys : public WaylandHost, public ::testing::TestWithParam<std::tuple<InputPath, KeyRow>> {
 protected:
  void SetUp() override { start({.throughPortal = std::get<0>(GetParam()) == InputPath::portal}); }
  void TearDown() override { stop(); }
};

TEST_P(WaylandHostKeys, ReachTheClientWithTheirModifiers) {
  const auto& row = std::get<1>(GetParam());
  typeIntoClient();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The client has the keyboard once a plain key reaches it.
  ASSERT_TRUE(typeUntilReceived(4, 35)) << diagnostics();
  const size_t from = client_->output().size();
  const auto want = host_checks::typeKeyRow(*viewer_, row);
  EXPECT_EQ(typedSince(from, want.size()), want) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostKeys,
                         ::testing::Combine(::testing::Values(InputPath::mutter, InputPath::portal),
                                            ::testing::ValuesIn(host_checks::keyRows())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == InputPath::mutter ? "mutter_" : "portal_") +
                                  std::get<1>(info.param).name;
                         });

// A wheel notch down and one to the right, as the viewer window sends them, scroll the
// Wayland client as a local wheel's notch does on mutter: one discrete step each, of 10
// units; through mutter's interfaces and through the portal (NotifyPointerAxisDiscrete,
// which the stand-in portal passes on to mutter).
class WaylandHostWheel : public WaylandHost, public ::testing::TestWithParam<InputPath> {
 protected:
  void SetUp() override { start({.throughPortal = GetParam() == InputPath::portal}); }
  void TearDown() override { stop(); }
};

TEST_P(WaylandHostWheel, NotchesScrollAsALocalWheelsDo) {
  typeIntoClient();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto output = [&] { return client_->output(); };
  ASSERT_TRUE(host_checks::pointerReaches(*viewer_, output)) << diagnostics();
  EXPECT_EQ(host_checks::wheelNotchesSaid(*viewer_, output, 4, host_checks::waylandWheelLine),
            (std::vector<std::string>{"axis 0 1", "scroll 0 10.00", "axis 1 1", "scroll 1 10.00"}))
      << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostWheel, ::testing::Values(InputPath::mutter, InputPath::portal),
                         [](const auto& info) { return info.param == InputPath::mutter ? "mutter" : "portal"; });

// The application's own viewer window typing into a Wayland client: a second copy of
// brol-vurn-agent, signed in to an account of the fake cloud on an X server of its own,
// opens the GNOME host (published to the account with the pairing its host page shows)
// from "控制其他电脑", and xdotool types into the window as its user does: "Hello World!
// Ctrl:" and Ctrl+A reach the Wayland client with their capitals, shifted symbols and
// Control.
class ViewerWindowOnWaylandHost : public WaylandHost, public ::testing::Test {
 protected:
  void SetUp() override { start({.windowsApart = true}); }
  void TearDown() override {
    viewerWindow_.reset();
    stop();
  }

  bool xdotool(std::vector<std::string> args) { return viewerWindow_->xdotool(std::move(args)); }

  // Whether the host says, after `from` characters of its output, that the desktop types
  // in layout group `group` as GNOME's settings say (what it reads of them comes a moment
  // after they change).
  bool hostTypesInGroup(unsigned group, size_t from = 0) {
    const std::string said = fmt::format("the desktop types in layout group {} (", group);
    return helper_test::eventually([&] { return app_->output().find(said, from) != std::string::npos; }, 20s);
  }

  // The viewer window of the second copy on this host; its X window.
  std::optional<unsigned long> openViewerWindow() {
    const auto pairing = host_checks::shownPairing(*atspi_, [&](const std::string& p) {
      auto parsed = vurn_proto::Pairing::parse(p);
      return parsed && parsed->port == port_;
    });
    if (!pairing) {
      ADD_FAILURE() << "the host page shows no pairing of this host\n" << diagnostics();
      return std::nullopt;
    }
    viewerWindow_ = std::make_unique<ViewerWindowAtHost>();
    auto window = viewerWindow_->open(*pairing, "gnome-desk");
    if (!window) {
      ADD_FAILURE() << window.error();
      return std::nullopt;
    }
    return *window;
  }

  std::unique_ptr<ViewerWindowAtHost> viewerWindow_;
};

TEST_F(ViewerWindowOnWaylandHost, TypesIntoTheWaylandClientWithItsModifiers) {
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto window = openViewerWindow();
  ASSERT_TRUE(window.has_value());
  // A click on the picture gives the window the keyboard (and the client the compositor's).
  ASSERT_TRUE(viewerWindow_->clickPicture(0.5, 2.0 / 3.0));
  // The client has the keyboard once a plain key reaches it (the first keys may come
  // before the session's input is there).
  bool ready = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !ready && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(xdotool({"key", "h"}));
    ready = client_->said([](const std::string& l) { return l == "typed 35 0"; }, 3s);
  }
  ASSERT_TRUE(ready) << "no key of the viewer window reached the client\n" << viewerWindow_->output() << "\n"
                     << diagnostics();
  const size_t from = client_->output().size();
  ASSERT_TRUE(xdotool({"type", "--delay", "60", "Hello World! Ctrl:"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
  ASSERT_TRUE(xdotool({"key", "h"}));
  // Evdev codes with the keymap's modifier mask (Shift 1, Control 4).
  const std::vector<std::string> want{
      "typed 35 1", "typed 18 0", "typed 38 0", "typed 38 0", "typed 24 0", "typed 57 0",  // "Hello "
      "typed 17 1", "typed 24 0", "typed 19 0", "typed 38 0", "typed 32 0", "typed 2 1",   // "World!"
      "typed 57 0", "typed 46 1", "typed 20 0", "typed 19 0", "typed 38 0", "typed 39 1",  // " Ctrl:"
      "typed 30 4",                                                                        // Ctrl+A
      "typed 35 0"};
  EXPECT_EQ(typedSince(from, want.size()), want) << viewerWindow_->output() << "\n" << diagnostics();
}

// What a viewer holds on a GNOME desktop (A with Shift, the left button), through
// mutter's interfaces and through the portal, goes with it on each way it goes, and stays
// while it is there, quiet (held_checks): the Wayland client's own lines say what it
// holds.
using HeldCase = std::tuple<InputPath, held_checks::Way>;
void PrintTo(const HeldCase& c, std::ostream* os) { *os << held_checks::name(std::get<1>(c)); }

class HeldInputOnGnome : public ViewerWindowOnWaylandHost, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void SetUp() override { start({.throughPortal = std::get<0>(GetParam()) == InputPath::portal, .windowsApart = true}); }
  void TearDown() override {
    // A row that killed the application leaves nothing to quit.
    if (held_checks::killsTheHost(std::get<1>(GetParam()))) app_.reset();
    ViewerWindowOnWaylandHost::TearDown();
  }
};

TEST_P(HeldInputOnGnome, IsLetGoOnceItsViewerGoes) {
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  held_checks::Desk desk;
  desk.held = [&] { return held_checks::heldByWaylandClient(client_->output()); };
  desk.got = [&] { return held_checks::gotByWaylandClient(client_->output()); };
  desk.letter = 30;        // evdev A
  desk.leftButton = 272;   // BTN_LEFT
  desk.name = "gnome-desk";
  desk.pairing = [&] { return host_checks::servingPairing(*atspi_, nullptr, port_); };
  desk.window = &viewerWindow_;
  desk.openViewer = [&]() -> TestViewer* {
    connectViewer();
    return ::testing::Test::HasFatalFailure() ? nullptr : viewer_.get();
  };
  desk.host = app_.get();
  desk.switchServiceOff = [&](std::string& why) {
    return host_checks::flipSwitch(*atspi_, windowsDisplay_, mainWindow_, host_checks::kServiceSwitch, why);
  };
  desk.diagnostics = [&] { return diagnostics(); };
  held_checks::heldInputGoesWithItsViewer(std::get<1>(GetParam()), desk);
}

INSTANTIATE_TEST_SUITE_P(Table, HeldInputOnGnome,
                         ::testing::Combine(::testing::Values(InputPath::mutter, InputPath::portal),
                                            ::testing::ValuesIn(held_checks::kWays)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == InputPath::mutter ? "mutter_" : "portal_") +
                                  held_checks::name(std::get<1>(info.param));
                         });

// The application's own viewer window when the GNOME desktop it watches ends the
// sharing, each way the desktop ends it: its compositor goes (the host application, its
// windows elsewhere, stays), or the sharing is stopped on the desktop. The host tells its
// viewer as soon as it knows (at once that the sharing was stopped; that the compositor
// went at its next look at the desktop, every half second), and the window says within a
// second of that that the host ended the sharing (one text for every end the host
// makes), never that the remote disconnected, and its row no longer says that it
// controls anything; the host page says why serving ended.
enum class DesktopEnd { compositorGoes, sharingStopped };

class ViewerWindowWhenTheDesktopEnds : public ViewerWindowOnWaylandHost,
                                       public ::testing::WithParamInterface<DesktopEnd> {};

TEST_P(ViewerWindowWhenTheDesktopEnds, SaysThatTheHostEndedTheSharing) {
  const std::string controlling = "Controlling · Ctrl+Super+Esc to release";
  const std::string ended = "The host ended screen sharing";
  // When the host can tell, after the desktop ended: at its next look, or at once.
  const auto hostKnows = GetParam() == DesktopEnd::compositorGoes ? 500ms : 0ms;
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(openViewerWindow().has_value());
  auto& window = viewerWindow_->app();
  ASSERT_TRUE(window.waitForShowing(controlling, "", 60s))
      << "the window's row does not say that it controls the host\n" << window.shownTexts() << viewerWindow_->output()
      << "\n" << diagnostics();
  // The desktop ends once the host's capture runs at the quality the window asked for (its
  // start is not what is looked at): no capture made anew for a second and a half.
  const auto captures = [&] {
    const std::string out = app_->output();
    size_t n = 0;
    for (size_t at = out.find("capturing stream"); at != std::string::npos; at = out.find("capturing stream", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(helper_test::eventually([&] { return captures() > 0; }, 30s)) << "the host does not capture\n"
                                                                             << diagnostics();
  for (size_t seen = captures(), quiet = 0; quiet < 15; std::this_thread::sleep_for(100ms)) {
    const size_t now = captures();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  auto from = std::chrono::steady_clock::now();
  if (GetParam() == DesktopEnd::compositorGoes) {
    gnome_->stopCompositor();
    from = std::chrono::steady_clock::now();  // gone with its bus names now
  } else {
    stopTheScreenCastStreams();
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_TRUE(window.showingWithin(ended, from, hostKnows + 1s))
      << "the window does not say at once that the host ended the sharing\n" << window.shownTexts()
      << viewerWindow_->output() << "\n" << diagnostics();
  std::this_thread::sleep_for(3s);  // past the host's cut-off of a viewer that stays
  EXPECT_TRUE(window.showing(ended)) << window.shownTexts();
  EXPECT_FALSE(window.showing("The remote disconnected")) << window.shownTexts();
  EXPECT_FALSE(window.showing(controlling)) << window.shownTexts();
  endedIsShown(GetParam() == DesktopEnd::compositorGoes ? host_checks::kCompositorGone
                                                         : host_checks::kSharingStoppedHere);
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerWindowWhenTheDesktopEnds,
                         ::testing::Values(DesktopEnd::compositorGoes, DesktopEnd::sharingStopped),
                         [](const auto& info) {
                           return info.param == DesktopEnd::compositorGoes ? "compositorGoes" : "sharingStopped";
                         });

// Keyboards that are not US, through mutter's interfaces and through the portal: the
// viewer window on a viewer's keyboard of a layout types into a Wayland client on a GNOME
// session of the same layout (set as GNOME takes it from the system's locale settings);
// the client gets what the viewer's user typed (keyboard_layouts::rows()), accents typed
// by dead keys too, which the client composes (keyboard_layouts::composingRowsFor()).
// mutter types text only with keysyms its layout has: what no key carries goes as a
// compose sequence of the keys it has, and what none types the viewer window says it
// could not type (the US row of characters no US key types is left out for that).
using LayoutCase = std::tuple<InputPath, std::string>;
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << std::get<1>(c); }

class KeyboardLayoutsOnGnome : public ViewerWindowOnWaylandHost, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  void SetUp() override {
    start({.throughPortal = std::get<0>(GetParam()) == InputPath::portal,
           .windowsApart = true,
           .keyboardLayout = std::get<1>(GetParam())});
  }
};

TEST_P(KeyboardLayoutsOnGnome, TheClientGetsWhatTheViewersUserTyped) {
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(openViewerWindow().has_value());
  ASSERT_TRUE(viewerWindow_->clickPicture(0.5, 2.0 / 3.0));
  auto rows = keyboard_layouts::rowsFor(std::get<1>(GetParam()));
  std::erase_if(rows, [](const keyboard_layouts::Row& r) { return r.name == "usCompose"; });
  for (auto& r : keyboard_layouts::composingRowsFor(std::get<1>(GetParam()))) rows.push_back(std::move(r));
  keyboard_layouts::typeRows(
      *viewerWindow_, rows, {}, [&] { return client_->output(); },
      [](const std::string& output, size_t from) { return output.find("typed 30 4\n", from) != std::string::npos; },
      [&] { return diagnostics(); });
}

INSTANTIATE_TEST_SUITE_P(Table, KeyboardLayoutsOnGnome,
                         ::testing::Values(LayoutCase{InputPath::mutter, "us"}, LayoutCase{InputPath::mutter, "de"},
                                           LayoutCase{InputPath::mutter, "fr"}, LayoutCase{InputPath::portal, "de"}),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == InputPath::mutter ? "mutter_" : "portal_") +
                                  std::get<1>(info.param);
                         });

// A GNOME desktop with two layouts (its user's input sources, which GNOME keeps in one
// keymap, the one in use its locked layout group), through mutter's interfaces and
// through the portal: what the viewer's user types in the second layout of their own
// keyboard, which the viewer window sends as text, reaches the client in the desktop's
// second layout in use (Russian, German); with the first in use, US keys as before and a
// German viewer's AltGr character, which goes as text too.
struct LayoutGroupCase {
  std::string name;
  InputPath path;
  std::string layouts;
  unsigned group;
  std::vector<keyboard_layouts::Row> rows;
};
void PrintTo(const LayoutGroupCase& c, std::ostream* os) { *os << c.name; }

std::vector<LayoutGroupCase> layoutGroupCases() {
  // xdotool types them with the keys of the viewer keyboard's second layout, in that group.
  const keyboard_layouts::Row russian{"usRuPrivet", "us,ru", "", "ru", {{"type", "--delay", "80", "привет"}}, "привет"};
  const keyboard_layouts::Row german{"usDeSharpSUmlaut", "us,de", "", "de", {{"type", "--delay", "80", "ßü"}}, "ßü"};
  auto usRows = keyboard_layouts::rowsFor("us");
  std::erase_if(usRows, [](const keyboard_layouts::Row& r) { return r.name != "usUs"; });
  // AltGr's @ on a German keyboard, which goes as text: the US layout's.
  usRows.push_back({"deAtOnUs", "de", "", "us", {{"key", "ISO_Level3_Shift+q"}}, "@"});
  // Russian text with English in use: the Russian layout's keys are not the ones typed, so
  // none of it is, and the viewer window says so (of its last letter).
  usRows.push_back({"ruPrivetOnUs", "us,ru", "", "us", {{"type", "--delay", "80", "привет"}}, "", false,
                    "т could not be typed on this desktop"});
  return {
      {"mutter_ruInUse", InputPath::mutter, "us,ru", 1, {russian}},
      {"mutter_deInUse", InputPath::mutter, "us,de", 1, {german}},
      {"mutter_usInUse", InputPath::mutter, "us,ru", 0, usRows},
      {"portal_ruInUse", InputPath::portal, "us,ru", 1, {russian}},
  };
}

class LayoutGroupsOnGnome : public ViewerWindowOnWaylandHost, public ::testing::WithParamInterface<LayoutGroupCase> {
 protected:
  void SetUp() override {
    start({.throughPortal = GetParam().path == InputPath::portal,
           .windowsApart = true,
           .keyboardLayout = GetParam().layouts,
           .keyboardLayoutGroup = GetParam().group});
  }
};

TEST_P(LayoutGroupsOnGnome, TheClientGetsTextInTheLayoutInUse) {
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(openViewerWindow().has_value());
  ASSERT_TRUE(hostTypesInGroup(GetParam().group)) << "the host does not know the layout in use\n" << diagnostics();
  ASSERT_TRUE(viewerWindow_->clickPicture(0.5, 2.0 / 3.0));
  keyboard_layouts::typeRows(
      *viewerWindow_, GetParam().rows, {}, [&] { return client_->output(); },
      [](const std::string& output, size_t from) { return output.find("typed 30 4\n", from) != std::string::npos; },
      [&] { return diagnostics(); });
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutGroupsOnGnome, ::testing::ValuesIn(layoutGroupCases()),
                         [](const auto& info) { return info.param.name; });

// GNOME with two input sources (English and German each way round, English and French),
// switched as its shell switches them while the viewer's user types: letters composed at
// the viewer (é, è, ü, sent as text) reach the client by the keys and dead keys of the
// layout in use, and where that layout has none the viewer window says they could not be
// typed and the client gets nothing of them (never the bare letter that another layout's
// dead key would leave where the one in use lacks it). The same where the session's
// settings do not say which source is in use (no shell records it): what a dead key of
// one of the layouts would make is told, whichever is in use, and a letter that only one
// of them has as a key is handed over (typed where that one is in use, dropped by the
// compositor where the other is).
struct InputSourceCase {
  std::string name;
  InputPath path;
  std::string layouts;
  // The sources in use in turn, the first at the start.
  std::vector<std::string> inUse;
  bool unrecorded = false;
};
void PrintTo(const InputSourceCase& c, std::ostream* os) { *os << c.name; }

class InputSourcesOnGnome : public ViewerWindowOnWaylandHost, public ::testing::WithParamInterface<InputSourceCase> {
 protected:
  void SetUp() override {
    start({.throughPortal = GetParam().path == InputPath::portal,
           .windowsApart = true,
           .keyboardLayout = GetParam().layouts,
           .keyboardLayoutGroup = groupOf(GetParam().inUse.front()),
           .inputSourcesUnrecorded = GetParam().unrecorded});
  }
  unsigned groupOf(const std::string& layout) const {
    std::istringstream layouts(GetParam().layouts);
    unsigned group = 0;
    for (std::string l; std::getline(layouts, l, ',') && l != layout;) ++group;
    return group;
  }
  // What the viewer's user types (é, è and ü with the compose key of a US keyboard), and
  // what the client must get and the notice the window must show with `layout` in use;
  // the letters go in another order at each `time`, so that each time's notice is its own.
  keyboard_layouts::Row rowFor(const std::string& layout, size_t time) const {
    std::vector<std::pair<std::string, const char*>> letters{{"é", "apostrophe"}, {"è", "grave"}, {"ü", "quotedbl"}};
    std::rotate(letters.begin(), letters.begin() + static_cast<long>(time % letters.size()), letters.end());
    keyboard_layouts::Row row{fmt::format("{}InUse{}", layout, time), "us", "compose:ralt", layout};
    std::string told;
    for (const auto& [letter, accent] : letters) {
      row.typing.push_back({"key", "--delay", "80", "Multi_key", accent, letter == "ü" ? "u" : "e"});
      // All go in German or French, none in English; where the source in use is not
      // known, only ü is handed over, which one layout has as a key (the other drops it).
      const bool typed = layout != "us" && (!GetParam().unrecorded || letter == "ü");
      if (typed) row.text += letter;
      else told = letter;
    }
    if (!told.empty()) row.notice = told + " could not be typed on this desktop";
    return row;
  }
};

TEST_P(InputSourcesOnGnome, AccentsComeByTheKeysOfTheLayoutInUseOrTheViewerIsTold) {
  startClient(0x336699);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(openViewerWindow().has_value());
  if (!GetParam().unrecorded)
    ASSERT_TRUE(hostTypesInGroup(groupOf(GetParam().inUse.front())))
        << "the host does not know the layout in use\n" << diagnostics();
  ASSERT_TRUE(viewerWindow_->clickPicture(0.5, 2.0 / 3.0));
  std::vector<keyboard_layouts::Row> rows;
  for (const auto& layout : GetParam().inUse) {
    // Where the source in use is not known, ü never comes last: the notice of a letter
    // after it says that it was handled.
    auto row = rowFor(layout, rows.size() + (GetParam().unrecorded ? 1 : 0));
    row.name = fmt::format("{}: {}", rows.size(), row.name);
    rows.push_back(std::move(row));
  }
  // The shell's switch: the host follows the settings, the client the keymap's group.
  const auto useSource = [&](const std::string& layout) {
    const size_t from = app_->output().size();
    const auto used = gnome_->useInputSource(layout);
    if (!used) ADD_FAILURE() << used.error();
    return used && (GetParam().unrecorded || hostTypesInGroup(groupOf(layout), from));
  };
  keyboard_layouts::typeRows(
      *viewerWindow_, rows, useSource, [&] { return client_->output(); },
      [](const std::string& output, size_t from) { return output.find("typed 30 4\n", from) != std::string::npos; },
      [&] { return diagnostics(); });
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputSourcesOnGnome,
    ::testing::Values(InputSourceCase{"mutter_usDe", InputPath::mutter, "us,de", {"us", "de", "us"}},
                      InputSourceCase{"mutter_deUs", InputPath::mutter, "de,us", {"us", "de", "us"}},
                      InputSourceCase{"mutter_usFr", InputPath::mutter, "us,fr", {"us", "fr", "us"}},
                      InputSourceCase{"portal_deUs", InputPath::portal, "de,us", {"us", "de"}},
                      InputSourceCase{"mutter_deUsNotRecorded", InputPath::mutter, "de,us", {"us", "de"}, true}),
    [](const auto& info) { return info.param.name; });

// The pointer on a scaled monitor (a 1600x1000 mode, the smallest that offers scale 2): clicks at the corners and the centre
// of the viewer's picture land there on the client's window (±1 of its units), with
// monitors laid out in physical pixels (mutter's default) at scale 2, and in logical
// pixels at scale 2 and at a fractional scale; and the magnifier's tiles show what lies
// under the pointer.
constexpr int kScaledW = 1600, kScaledH = 1000;
struct ScaleRow {
  std::string name;
  double scale;
  bool logicalLayout;
};
void PrintTo(const ScaleRow& r, std::ostream* os) { *os << r.name; }

class WaylandHostScaled : public WaylandHost, public ::testing::TestWithParam<ScaleRow> {
 protected:
  void SetUp() override {
    start({.width = kScaledW,
           .height = kScaledH,
           .scale = GetParam().scale,
           .logicalLayout = GetParam().logicalLayout});
  }
  void TearDown() override { stop(); }
};

TEST_P(WaylandHostScaled, PointerAndMagnifierReachWhereTheViewerPoints) {
  ASSERT_NEAR(gnome_->scale(), GetParam().scale, 0.02) << "mutter did not take the scale\n" << diagnostics();
  // The client's window fills the monitor: its size in its own units is the monitor's
  // logical size. Red at the top left quarter's centre, blue at the bottom right's.
  const int w = static_cast<int>(std::lround(kScaledW / gnome_->scale()));
  const int h = static_cast<int>(std::lround(kScaledH / gnome_->scale()));
  startClient(0x808080, {fmt::format("{},{},{},{},FF0000", w / 4 - 100, h / 4 - 100, 200, 200),
                         fmt::format("{},{},{},{},0000FF", 3 * w / 4 - 100, 3 * h / 4 - 100, 200, 200)});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  connectViewer();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
    SCOPED_TRACE(fmt::format("at {},{}", fx, fy));
    const size_t from = client_->output().size();
    const auto at = host_checks::clickLandsAt(*viewer_, fx, fy, [&] { return client_->output(); });
    ASSERT_TRUE(at.has_value()) << "no click reached the client\n" << diagnostics();
    const int wantX = static_cast<int>(std::min(fx * w, w - 1.0)), wantY = static_cast<int>(std::min(fy * h, h - 1.0));
    EXPECT_NEAR(at->first, wantX, 1) << client_->output().substr(from);
    EXPECT_NEAR(at->second, wantY, 1) << client_->output().substr(from);
  }
  // The magnifier's square around the pointer, in the viewer's picture's pixels. (With
  // monitors laid out in logical pixels, headless mutter 43 gives its screen casts no
  // picture: nothing to magnify there.)
  if (GetParam().logicalLayout) return;
  session().send_set_loupe(true, 0.05f);
  EXPECT_TRUE(host_checks::loupeTileShowing(*viewer_, 0xFF0000, 1, 1, 4, 4))
      << "no tile of the red square under the pointer\n" << diagnostics();
  EXPECT_TRUE(host_checks::loupeTileShowing(*viewer_, 0x0000FF, 3, 3, 4, 4))
      << "no tile of the blue square under the pointer\n" << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Table, WaylandHostScaled,
                         ::testing::Values(ScaleRow{"physicalLayoutScale2", 2.0, false},
                                           ScaleRow{"logicalLayoutScale2", 2.0, true},
                                           ScaleRow{"logicalLayoutScale1_5", 1.5, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
