// The host on a KDE Plasma desktop, from the program a user starts: headless KWin 5.27
// (its virtual backend, one 1280×720 output) with the real desktop portal and its KDE
// backend and PipeWire on a private session bus, the real brol-vurn-agent started in it
// as a Plasma session starts it (XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE and
// KWin's WAYLAND_DISPLAY; its windows on an X server of their own), with the service on
// and approval off in its settings. The application serves this desktop through the
// portal, as the host page and its log say; a QUIC test viewer connects with the pairing
// the host page shows, and its keys with modifiers (the table the GNOME rows type) and
// its clicks at the corners and in the middle reach a Wayland client through the portal's
// remote-desktop session, and its wheel notches scroll the client as a local wheel's do.
//
// No picture is checked here: KWin 5.27's virtual backend never hands a frame to its
// screen casts (its render layer ends each frame without announcing the output's change,
// which an output's screen cast records on), so the portal's stream is up and stays
// empty. The picture through the portal is checked against the stand-in portal over
// mutter (PortalHostFeatures). Nor a restore token: Plasma 5.27's portal hands none.
#include <gtest/gtest.h>

#include "MissingPeer.hpp"

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HeadlessKwin.hpp"
#include "HelperTestSupport.hpp"
#include "PrivateBus.hpp"
#include "XvfbServer.hpp"
#include "vurn_net/auth.hpp"
// Xlib (through the media test support) last: its macros clash with names above.
#include "MediaHost.hpp"
#include "HostFeatureChecks.hpp"
#include "LockScreenHost.hpp"

namespace {
using namespace std::chrono_literals;
using app_test::Atspi;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kWaylandClient = BVT_WL_CLIENT_EXE;
constexpr int kScreenW = 1280, kScreenH = 720;

using Mode = host_checks::HostMode;
enum class Feature { input, clicks, scroll };
std::string name(Feature f) { return f == Feature::input ? "input" : f == Feature::clicks ? "clicks" : "scroll"; }
struct Row {
  Mode mode;
  Feature feature;
};
void PrintTo(const Row& r, std::ostream* os) { *os << name(r.mode) << "/" << name(r.feature); }

class KdePortalHost : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
    std::vector<std::string> env;
    for (const auto& [name, value] : home_.env()) env.push_back(name + "=" + value);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    auto kwin = HeadlessKwin::start({.env = env, .width = kScreenW, .height = kScreenH});
    if (!kwin) SKIP_FOR_MISSING_PEER("no headless KWin with the KDE portal: " + kwin.error());
    kwin_ = std::move(*kwin);
    auto x = XvfbServer::start({kScreenW, kScreenH, 24, {}});
    ASSERT_TRUE(x) << x.error();
    xvfb_ = std::move(*x);
    port_ = app_test::unusedUdpPort();
    home_.writeSettings(R"({"serviceEnabled": true, "requireApproval": false, "listenPort": )" + std::to_string(port_) +
                        R"(, "offerDirect": true, "offerRelay": false, "separateKey": false,)"
                        R"( "advertiseCustomHost": "127.0.0.1", "allowControl": true})");
    auto e = home_.env();
    for (const auto& [name, value] : kwin_->programEnvironment()) e[name] = value;
    e["DISPLAY"] = xvfb_->display();
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    e["QT_QPA_PLATFORM"] = "xcb";
    e["LANG"] = "zh_CN.UTF-8";
    e["LANGUAGE"] = "zh_CN";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    app_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kApp}, e);
    ASSERT_TRUE(app_test::XClient(xvfb_->display()).waitForViewable("Brolvane Vurn", 60s).has_value())
        << diagnostics();
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    if (!atspi_ || !atspi_->ok()) SKIP_FOR_MISSING_PEER("no accessibility bus (at-spi2-core)");
  }

  void TearDown() override {
    viewer_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << "the application did not quit cleanly\n" << diagnostics();
    }
    app_.reset();
    atspi_.reset();
    client_.reset();
    kwin_.reset();
    xvfb_.reset();
    bus_.reset();
  }

  std::string diagnostics() const {
    std::string out = "application:\n" + (app_ ? app_->output() : std::string("(not running)"));
    if (client_) out += "\nWayland client:\n" + client_->output();
    if (kwin_) out += "\n" + kwin_->log();
    return out;
  }

  std::string clientOutput() const { return client_->output(); }

  // A Wayland client drawing one colour over the whole output, which KWin gives the
  // keyboard; then the viewer, served through the portal.
  void connectToClient() {
    auto env = home_.env();
    env["WAYLAND_DISPLAY"] = kwin_->waylandDisplay();
    client_ = std::make_unique<app_test::ChildProcess>(std::vector<std::string>{kWaylandClient, "336699"}, env);
    ASSERT_TRUE(helper_test::eventually([&] { return clientOutput().find("ready\n") != std::string::npos; }, 20s))
        << "the Wayland client shows nothing\n" << diagnostics();
    const auto pairing = host_checks::servingPairing(*atspi_, nullptr, port_);
    ASSERT_TRUE(pairing.has_value()) << "the host page shows no pairing of this host\n" << diagnostics();
    auto v = host_checks::openViewer(*pairing, kScreenW, kScreenH);
    ASSERT_TRUE(v.has_value()) << "no viewer session (" << v.error() << ")\n" << diagnostics();
    viewer_ = std::move(*v);
    // Served through the desktop portal, as its log and the host page say (the portal has
    // no clipboard), and the viewer may control it.
    EXPECT_TRUE(helper_test::eventually(
        [&] { return app_->output().find("serving the Wayland desktop through the desktop portal") != std::string::npos; },
        20s))
        << diagnostics();
    const std::string noClipboard =
        "剪贴板不与查看端同步：此桌面通过桌面门户（xdg-desktop-portal）共享，门户不提供剪贴板。";
    EXPECT_TRUE(helper_test::eventually(
        [&] {
          return !atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == noClipboard; }).empty();
        },
        20s, 200ms))
        << "the host page does not say that this desktop is shared through the portal\n" << diagnostics();
    EXPECT_TRUE(host_checks::hostPageSaysServedThrough(*atspi_, host_checks::kServedThroughPortal)) << diagnostics();
    EXPECT_EQ(viewer_->session().agent_caps() & vurn_net::kCapDesktopViewOnly, 0u)
        << "the viewer was told that it only watches\n" << diagnostics();
  }

  // The viewer's keys with modifier flags reach the client with the same modifiers held,
  // each key with its own only.
  void input() {
    connectToClient();
    ASSERT_FALSE(HasFatalFailure());
    // The client has the keyboard once a plain key reaches it (the portal's session comes
    // with the viewer's first input).
    ASSERT_TRUE(host_checks::keyReaches(*viewer_, 4, 35, [&] { return clientOutput(); }))
        << "no key reached the Wayland client\n" << diagnostics();
    for (const auto& row : host_checks::keyRows()) {
      SCOPED_TRACE(row.name);
      const size_t from = clientOutput().size();
      const auto want = host_checks::typeKeyRow(*viewer_, row);
      EXPECT_EQ(host_checks::typedKeysSince([&] { return clientOutput(); }, from, want.size()), want) << diagnostics();
    }
  }

  // Clicks at the corners and in the middle of the viewer's picture land there on the
  // client's window, which fills the output.
  void clicks() {
    connectToClient();
    ASSERT_FALSE(HasFatalFailure());
    // The pointer reaches the client once the portal's session is there.
    ASSERT_TRUE(host_checks::pointerReaches(*viewer_, [&] { return clientOutput(); }))
        << "the pointer did not reach the Wayland client\n" << diagnostics();
    for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 0.5}}) {
      SCOPED_TRACE(fmt::format("at {},{}", fx, fy));
      const auto at = host_checks::clickLandsAt(*viewer_, fx, fy, [&] { return clientOutput(); });
      ASSERT_TRUE(at.has_value()) << "no click reached the client\n" << diagnostics();
      EXPECT_NEAR(at->first, std::min(fx * kScreenW, kScreenW - 1.0), 1) << diagnostics();
      EXPECT_NEAR(at->second, std::min(fy * kScreenH, kScreenH - 1.0), 1) << diagnostics();
    }
  }

  // A wheel notch scrolls the client as a notch of a local mouse does on KWin: 15 units
  // (KWin hands a wheel's notch on as libinput gives it, 15 degrees). The portal of
  // Plasma 5 passes no discrete step on to KWin, so none comes with it.
  void scroll() {
    connectToClient();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(host_checks::pointerReaches(*viewer_, [&] { return clientOutput(); }))
        << "the pointer did not reach the Wayland client\n" << diagnostics();
    EXPECT_EQ(host_checks::wheelNotchesSaid(*viewer_, [&] { return clientOutput(); }, 2, host_checks::waylandWheelLine),
              (std::vector<std::string>{"scroll 0 15.00", "scroll 1 15.00"}))
        << diagnostics();
  }

  app_test::TempHome home_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<HeadlessKwin> kwin_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<app_test::ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<app_test::ChildProcess> client_;
  std::unique_ptr<TestViewer> viewer_;
  int port_ = 0;
};

TEST_P(KdePortalHost, ReachTheViewer) {
  switch (GetParam().feature) {
    case Feature::input: return input();
    case Feature::clicks: return clicks();
    case Feature::scroll: return scroll();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KdePortalHost,
                         ::testing::Values(Row{Mode::inProcess, Feature::input}, Row{Mode::inProcess, Feature::clicks},
                                           Row{Mode::inProcess, Feature::scroll}),
                         [](const auto& info) { return name(info.param.mode) + "_" + name(info.param.feature); });

}  // namespace
