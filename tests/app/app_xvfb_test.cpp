// The real brol-vurn-agent on a private Xvfb screen with trayer as the tray, a private
// session bus and a temporary home: the roles chosen before Qt starts, the first-run
// question in the UI language, the docked icon, the main window, a second start and the
// way out; lock-screen mode without a user manager, a listen port held by another
// socket, and the home row on a page of the host page.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string_view>
#include <thread>

#include "AppProcess.hpp"
#include "HeldUdpPort.hpp"
#include "HostPairing.hpp"
#include "Atspi.hpp"
#include "PrivateBus.hpp"
#include "StateViewer.hpp"
#include "vurn_proto/pairing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <iterator>
#include "XvfbServer.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include <nlohmann/json.hpp>
#include <vurn_agent.h>
#include <vurn_viewer.h>
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace {

using namespace app_test;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kMainTitle = "Brolvane Vurn";
const std::string kPanelTitle = "Brolvane Vurn Panel";

class RealApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = XvfbServer::start({.width = 1280, .height = 800, .depth = 24, .extraArguments = {}});
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb_ = server->release();
    trayer_ = new ChildProcess({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
                                "--height", "28", "--transparent", "false", "--tint", "0xdddddd", "--SetDockType",
                                "true"},
                               {{"DISPLAY", xvfb_->display()}, {"PATH", getenv("PATH")}});
    XClient x(xvfb_->display());
    for (int i = 0; i < 200 && !x.trayerWindow(); ++i) std::this_thread::sleep_for(25ms);
  }
  static void TearDownTestSuite() {
    delete trayer_;
    delete xvfb_;
  }

  void SetUp() override {
    x_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
    ASSERT_TRUE(x_->trayerWindow().has_value()) << "trayer did not come up";
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto e = home_.env();
    e["DISPLAY"] = xvfb_->display();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["LANG"] = "C.UTF-8";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Starts the app in the temporary home.
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> extra = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{kApp};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env(std::move(extra)));
  }

  static XvfbServer* xvfb_;
  static ChildProcess* trayer_;
  TempHome home_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<XClient> x_;
};
XvfbServer* RealApp::xvfb_ = nullptr;
ChildProcess* RealApp::trayer_ = nullptr;

TEST_F(RealApp, HeadlessIsChosenBeforeAnyWindowAndRunsTheHeadlessAgent) {
  const auto before = x_->allWindows().size();
  auto app = start({}, {"--headless"});
  // It says which build it is, stands by without "serve.flag" and never returns on its own.
  // A loaded machine may take a while to start a sanitizer build: wait for the line.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool ended = false;
  while (app->output().find("[vurn-helper] build ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !ended)
    ended = app->wait(100ms).has_value();
  EXPECT_NE(app->output().find("[vurn-helper] build "), std::string::npos) << app->output();
  EXPECT_EQ(app->wait(2s), std::nullopt) << app->output();
  EXPECT_EQ(x_->allWindows().size(), before) << "--headless mapped something";
}

TEST_F(RealApp, WithoutADisplayItSaysSoAndEndsWith1) {
  auto e = env();
  e.erase("DISPLAY");
  e.erase("WAYLAND_DISPLAY");
  ChildProcess app({kApp}, e);
  EXPECT_EQ(app.wait(10s), std::optional<int>(1));
  EXPECT_EQ(app.output(), "no display: run it in an X11 or Wayland session or under Xvfb\n");
}


struct Language {
  const char* name;
  std::map<std::string, std::string> env;
  std::string question;
  // What its text says of this computer and of where the switch is later.
  std::vector<std::string> says;
};
void PrintTo(const Language& lang, std::ostream* os) { *os << lang.name; }

class FirstRun : public RealApp, public ::testing::WithParamInterface<Language> {};

TEST_P(FirstRun, AsksOnceInTheUiLanguageThenShowsTheWindowAndTheIcon) {
  const Language& lang = GetParam();
  const auto tray = *x_->trayerWindow();
  const auto start0 = std::chrono::steady_clock::now();
  auto env = lang.env;
  env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  auto atspi = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
  ASSERT_TRUE(atspi && atspi->ok()) << "no accessibility bus";
  auto app = start(env);
  const auto asked = x_->waitForViewable(lang.question, 20s);
  ASSERT_TRUE(asked.has_value()) << "no question titled \"" << lang.question << "\"\n" << app->output();
  EXPECT_TRUE(x_->viewableWindowsNamed(kMainTitle).empty()) << "the main window waits for the answer";
  // Its text names this computer as a computer and the panel as the tray icon's.
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    for (const auto& n : atspi->findShowing([](Atspi& a, const Atspi::Node& n) {
           return a.name(n).find("4859") != std::string::npos;
         }))
      text = atspi->name(n);
    if (text.empty()) std::this_thread::sleep_for(100ms);
  }
  for (const std::string& words : lang.says) EXPECT_NE(text.find(words), std::string::npos) << words << " in: " << text;
  EXPECT_EQ(text.find("Mac"), std::string::npos) << text;
  x_->typeKey(*asked, "Escape");
  const auto main = x_->waitForViewable(kMainTitle, 10s);
  ASSERT_TRUE(main.has_value()) << app->output();
  std::printf("start to main window (after the answer): %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start0).count());
  EXPECT_TRUE(std::regex_search(home_.readSettings(), std::regex(R"("serviceEnabled"\s*:\s*false)"))) << home_.readSettings();
  for (int i = 0; i < 200 && x_->dockedIcons(tray) == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(x_->dockedIcons(tray), 1) << "the icon is not docked in the tray";

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
  EXPECT_TRUE(x_->waitUntilNotViewable(kMainTitle, 5s));
  for (int i = 0; i < 200 && x_->dockedIcons(tray) != 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(x_->dockedIcons(tray), 0);

  // Asked only once.
  auto again = start(lang.env);
  ASSERT_TRUE(x_->waitForViewable(kMainTitle, 20s).has_value()) << again->output();
  EXPECT_TRUE(x_->viewableWindowsNamed(lang.question).empty());
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(10s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, FirstRun,
    ::testing::Values(Language{"en", {{"LANG", "en_US.UTF-8"}}, "Turn on the remote desktop service?",
                               {"this computer", "the tray icon's panel"}},
                      Language{"fr", {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr"}}, "Activer le service de bureau distant ?",
                               {"cet ordinateur", "l'icône de la zone de notification"}},
                      Language{"zh", {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "是否开启远程桌面服务？",
                               {"这台电脑", "托盘图标的面板"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealApp, ASecondStartShowsTheFirstInstancesWindowAndEnds) {
  home_.writeSettings(R"({"serviceEnabled": false})");
  auto first = start();
  const auto main = x_->waitForViewable(kMainTitle, 20s);
  ASSERT_TRUE(main.has_value()) << first->output();
  x_->requestClose(*main);
  ASSERT_TRUE(x_->waitUntilNotViewable(kMainTitle, 5s)) << "closing did not hide the window";
  EXPECT_FALSE(first->wait(500ms).has_value()) << "closing the window ended the application";

  // The bounds only limit a failure: a second start on a busy machine takes seconds.
  auto second = start();
  EXPECT_EQ(second->wait(30s), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(x_->waitForViewable(kMainTitle, 15s).has_value()) << "the first instance did not show its window";
  EXPECT_EQ(x_->viewableWindowsNamed(kMainTitle).size(), 1u);

  // Quit from the tray menu: its last item.
  const auto icons = x_->dockedIconWindows(*x_->trayerWindow());
  ASSERT_EQ(icons.size(), 1u);
  x_->rightClick(icons.front());
  std::this_thread::sleep_for(300ms);
  x_->typeKeyToFocus("Up");
  x_->typeKeyToFocus("Return");
  EXPECT_EQ(first->wait(10s), std::optional<int>(0)) << first->output();
}

// Our viewer's session with the connection key "open-sesame-42", retrying while the agent
// is not there yet.
std::optional<StateViewer> connectViewer(agent_test::ViewerIo& io, const std::string& pairing, const char* name,
                                         uint64_t sessionKey) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto v = StateViewer::connect(io, pairing, name, sessionKey, "open-sesame-42")) return std::move(*v);
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

TEST_F(RealApp, QuittingEndsAConnectedViewersSessionAndExitsWith0) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "separateKey": true, "customKey": "open-sesame-42", "requireApproval": false})");
  auto app = start();
  ASSERT_TRUE(x_->waitForViewable(kMainTitle, 20s).has_value()) << app->output();
  const auto pairing = hostDirectPairing(home_, port, 10s);
  ASSERT_TRUE(pairing.has_value()) << "the agent wrote no identity\n" << app->output();

  agent_test::ViewerIo io;
  std::optional<StateViewer> viewer = connectViewer(io, *pairing, "viewer", 77);
  ASSERT_TRUE(viewer.has_value()) << "no viewer session\n" << app->output();
  EXPECT_FALSE(viewer->closed(500ms).has_value()) << "the session ended before the quit";
  app->signal(SIGTERM);
  EXPECT_TRUE(viewer->closed(5s).has_value()) << "the viewer's session did not end";
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
}

// With approval on, a viewer that connects asks to connect until the owner answers the
// question: the host page says so, with no connected time and no "断开"; "允许" makes it
// connected, with "断开".
TEST_F(RealApp, AViewerAsksToConnectUntilTheOwnerAllowsIt) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "separateKey": true, "customKey": "open-sesame-42", "requireApproval": true})");
  auto app = start({{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
  ASSERT_TRUE(x_->waitForViewable(kMainTitle, 20s).has_value()) << app->output();
  const auto pairing = hostDirectPairing(home_, port, 10s);
  ASSERT_TRUE(pairing.has_value()) << "the agent wrote no identity\n" << app->output();
  auto atspi = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
  ASSERT_TRUE(atspi && atspi->ok()) << "no accessibility bus";
  Atspi& a11y = *atspi;

  agent_test::ViewerIo io;
  std::optional<StateViewer> viewer = connectViewer(io, *pairing, "asking viewer", 78);
  ASSERT_TRUE(viewer.has_value()) << "no viewer session\n" << app->output();
  const auto allow = a11y.waitForButton("允许", 15000);
  ASSERT_TRUE(allow.has_value()) << "no approval question\n" << app->output();
  auto named = [&](const std::string& text) {
    return a11y.findShowing([&](Atspi& at, const Atspi::Node& n) { return at.name(n) == text; });
  };
  auto connectedTimes = [&] {
    return a11y.findShowing([](Atspi& at, const Atspi::Node& n) {
      return std::regex_match(at.name(n), std::regex("已连接 [0-9]+:[0-9]{2}"));
    });
  };
  std::vector<Atspi::Node> asking;
  for (int i = 0; i < 50 && asking.empty(); ++i) {
    asking = named("有设备请求连接这台电脑");
    if (asking.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(asking.empty()) << "the host page does not say that a device asks to connect";
  std::this_thread::sleep_for(1500ms);  // the hero card has ticked
  EXPECT_TRUE(connectedTimes().empty()) << "a connected time while the question waits";
  EXPECT_TRUE(named("断开").empty()) << "\"断开\" while the question waits";
  EXPECT_TRUE(named("已连接").empty()) << "\"已连接\" while the question waits";

  EXPECT_TRUE(a11y.press(*allow));
  EXPECT_TRUE(a11y.waitForButton("断开", 10000).has_value()) << "no \"断开\" once allowed";
  std::vector<Atspi::Node> times;
  for (int i = 0; i < 50 && times.empty(); ++i) {
    times = connectedTimes();
    if (times.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(times.empty()) << "no connected time once allowed";
  EXPECT_TRUE(named("有设备请求连接这台电脑").empty());
  EXPECT_FALSE(viewer->closed(200ms).has_value());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
}

// The application on a small screen (1024x600) with a window manager (mutter, on the X
// server of its own), where the user works in a program of its own that fills the
// screen: the main window fits the screen with its frame; a viewer that asks to connect
// is asked about over that program, and once the user allows it the program stays in
// front with the keyboard (the viewer's keys go there, not into the host page).
class OnASmallScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start({.width = 1024, .height = 600, .depth = 24, .extraArguments = {}});
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb_ = std::move(*server);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    x_ = std::make_unique<XClient>(xvfb_->display());
    // The window manager's own session bus: the application sees no GNOME on its own.
    auto wmBus = PrivateBus::start();
    ASSERT_TRUE(wmBus.has_value()) << wmBus.error();
    wmBus_ = std::move(*wmBus);
    auto e = env();
    e["DBUS_SESSION_BUS_ADDRESS"] = wmBus_->address();
    wm_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mutter", "--x11", "--replace", "--sm-disable", "--display=" + xvfb_->display()}, e);
    for (int i = 0; i < 600 && !x_->windowManagerRunning(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(x_->windowManagerRunning()) << "mutter did not come up\n" << wm_->output();
  }
  void TearDown() override {
    app_.reset();
    user_.reset();
    wm_.reset();
  }
  std::map<std::string, std::string> env() const {
    auto e = home_.env();
    e["DISPLAY"] = xvfb_->display();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["LANG"] = "C.UTF-8";
    return e;
  }

  TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<PrivateBus> bus_, wmBus_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<ChildProcess> wm_, user_, app_;
};

TEST_F(OnASmallScreen, TheMainWindowFitsAndAllowingAViewerLeavesTheUsersProgramInFront) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "separateKey": true, "customKey": "open-sesame-42", "requireApproval": true,)"
                      R"( "agent.uiLanguage": "en"})");
  auto e = env();
  e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{kApp}, e);
  const auto main = x_->waitForViewable(kMainTitle, 60s);
  ASSERT_TRUE(main.has_value()) << app_->output();
  // The whole window, its frame too, on the screen once the window manager has framed it.
  auto fits = [&] {
    const auto g = x_->rootGeometry(*main);
    const auto f = x_->frameExtents(*main);
    return f[2] > 0 && g[0] - f[0] >= 0 && g[1] - f[2] >= 0 && g[0] + g[2] + f[1] <= 1024 &&
           g[1] + g[3] + f[3] <= 600;
  };
  for (int i = 0; i < 200 && !fits(); ++i) std::this_thread::sleep_for(50ms);
  const auto g = x_->rootGeometry(*main);
  const auto f = x_->frameExtents(*main);
  EXPECT_TRUE(fits()) << g[0] << "," << g[1] << " " << g[2] << "x" << g[3] << " in a frame of " << f[0] << "/" << f[1]
                      << "/" << f[2] << "/" << f[3];

  // The application has started (its window in front with the keyboard); then the user
  // works in a program of their own, filling the screen, in front with the keyboard.
  for (int i = 0; i < 200 && x_->activeWindow() != *main; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(x_->activeWindow(), *main) << "the main window did not come to the front";
  user_ = std::make_unique<ChildProcess>(std::vector<std::string>{"xterm", "-fullscreen", "-title", "the user's program"},
                                         env());
  const auto program = x_->waitForViewable("the user's program", 30s);
  ASSERT_TRUE(program.has_value()) << user_->output();
  auto inFront = [&](unsigned long window, unsigned long below) {
    const auto stack = x_->stackingOrder();
    const auto at = std::find(stack.begin(), stack.end(), window), under = std::find(stack.begin(), stack.end(), below);
    return at != stack.end() && under != stack.end() && at > under;
  };
  auto userInFront = [&] { return x_->activeWindow() == *program && inFront(*program, *main); };
  for (int i = 0; i < 200 && !userInFront(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(userInFront()) << "the user's program is not in front";

  // A viewer asks to connect: the question stands over the user's program, the main
  // window staying behind it.
  const auto pairing = hostDirectPairing(home_, port, 30s);
  ASSERT_TRUE(pairing.has_value()) << "the agent wrote no identity\n" << app_->output();
  agent_test::ViewerIo io;
  std::optional<StateViewer> viewer = connectViewer(io, *pairing, "asking viewer", 79);
  ASSERT_TRUE(viewer.has_value()) << "no viewer session\n" << app_->output();
  const auto question = x_->waitForViewable("Allow this device to connect?", 30s);
  ASSERT_TRUE(question.has_value()) << "no question\n" << app_->output();
  for (int i = 0; i < 200 && !inFront(*question, *program); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inFront(*question, *program)) << "the question is behind the user's program" << app_->output();
  EXPECT_TRUE(inFront(*program, *main)) << "the question brought the main window in front of the user's program" << app_->output();

  // Allowed: the question goes, and the user's program has the keyboard again, in front.
  auto atspi = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
  ASSERT_TRUE(atspi && atspi->ok()) << "no accessibility bus";
  const auto allow = atspi->waitForButton("Allow", 30000);
  ASSERT_TRUE(allow.has_value()) << "no Allow button";
  const auto box = atspi->extents(*allow);
  ASSERT_TRUE(box.has_value());
  x_->clickAt((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2, 1);
  ASSERT_TRUE(x_->waitUntilNotViewable("Allow this device to connect?", 30s));
  for (int i = 0; i < 200 && !userInFront(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(userInFront()) << "active window " << x_->activeWindow() << ", the user's program " << *program
                             << ", the main window " << *main;
  EXPECT_FALSE(viewer->closed(200ms).has_value()) << "the viewer was not let in";

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << app_->output();
}

// The X server ends while the host serves a viewer (pictures flowing, so the capture and
// input threads are busy on their connections): the viewer is told first that the sharing
// ends, and the application ends with status 1, by no signal and with no sanitizer
// report, however the threads meet the end. One case per run, as the threads' timing
// differs each time.
class TheXServerEnds : public ::testing::TestWithParam<int> {};

TEST_P(TheXServerEnds, WhileAViewerIsServedTheHostEndsWith1) {
  auto server = XvfbServer::start({.width = 1280, .height = 800, .depth = 24, .extraArguments = {}});
  ASSERT_TRUE(server.has_value()) << server.error();
  std::unique_ptr<XvfbServer> xvfb = std::move(*server);
  auto bus = PrivateBus::start();
  ASSERT_TRUE(bus.has_value()) << bus.error();
  TempHome home;
  const int port = unusedUdpPort();
  home.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                     R"(, "separateKey": true, "customKey": "open-sesame-42", "requireApproval": false,)"
                     R"( "allowControl": true})");
  auto env = home.env();
  env["DISPLAY"] = xvfb->display();
  env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  env["LANG"] = "C.UTF-8";
  ChildProcess app({kApp}, env);
  {
    XClient x(xvfb->display());  // closed before the server ends
    ASSERT_TRUE(x.waitForViewable(kMainTitle, 20s).has_value()) << app.output();
  }
  const auto pairing = hostDirectPairing(home, port, 10s);
  ASSERT_TRUE(pairing.has_value()) << "the agent wrote no identity\n" << app.output();
  agent_test::ViewerIo io;
  std::optional<StateViewer> viewer = connectViewer(io, *pairing, "viewer", 90 + GetParam());
  ASSERT_TRUE(viewer.has_value()) << "no viewer session\n" << app.output();
  ASSERT_TRUE(viewer->nextFrame(15s).has_value()) << "no picture\n" << app.output();
  // Input on its way too.
  EXPECT_TRUE(viewer->send(vurn_proto::ClientMsg::Input{vurn_proto::InputEvent{vurn_proto::InputEvent::MouseMove{0.3, 0.6}}}));

  xvfb.reset();  // SIGTERM: the server ends and closes every connection
  const auto kicked = viewer->waitMessage<vurn_proto::AgentMsg::Kicked>(5s);
  ASSERT_TRUE(kicked.has_value()) << "the viewer was not told that the sharing ends\n" << app.output();
  EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
  const auto status = app.wait(20s);
  const std::string output = app.output();
  EXPECT_EQ(status, std::optional<int>(1)) << output;
  for (const char* crash : {"AddressSanitizer", "DEADLYSIGNAL", "Segmentation fault", "runtime error"})
    EXPECT_EQ(output.find(crash), std::string::npos) << crash << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Repeated, TheXServerEnds, ::testing::Range(0, 6));

// A click on the tray icon drops the menu-bar panel down at the icon, 288 px wide; its
// QR code carries the running agent's pairing. The grab is kept as a test artifact.
TEST_F(RealApp, TrayClickShowsTheMenuBarPanelWithTheActivePairing) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "offerRelay": false, "requireApproval": false})");
  auto app = start();
  ASSERT_TRUE(x_->waitForViewable(kMainTitle, 20s).has_value()) << app->output();
  const auto expected = hostDirectPairing(home_, port, 10s);
  ASSERT_TRUE(expected.has_value()) << app->output();
  const auto icons = x_->dockedIconWindows(*x_->trayerWindow());
  ASSERT_EQ(icons.size(), 1u);
  const auto icon = x_->rootGeometry(icons.front());
  x_->click(icons.front(), 1);
  const auto panel = x_->waitForViewable(kPanelTitle, 10s);
  ASSERT_TRUE(panel.has_value()) << "no drop-down\n" << app->output();
  std::this_thread::sleep_for(500ms);  // drawn
  const auto g = x_->rootGeometry(*panel);
  EXPECT_EQ(g[2], 288);
  EXPECT_LE(g[0], icon[0] + icon[2]);
  EXPECT_GE(g[0] + g[2], icon[0]);
  EXPECT_GE(g[1], icon[1] + icon[3]);  // below the icon (the tray is at the top)

  int w = 0, h = 0;
  const auto pixels = x_->grabLuminance(*panel, w, h);
  ASSERT_FALSE(pixels.empty());
  {
    std::ofstream pgm(std::filesystem::path(::testing::TempDir()) / "menu-bar-drop-down.pgm", std::ios::binary);
    pgm << "P5\n" << w << " " << h << "\n255\n";
    pgm.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  }
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setCharacterSet("UTF-8");
  const auto result = ZXing::ReadBarcode(ZXing::ImageView(pixels.data(), w, h, ZXing::ImageFormat::Lum), hints);
  ASSERT_TRUE(result.isValid()) << "no QR code in the drop-down";
  const auto shown = vurn_proto::Pairing::parse(result.text());
  const auto want = vurn_proto::Pairing::parse(*expected);
  ASSERT_TRUE(shown.has_value()) << result.text();
  EXPECT_EQ(shown->fingerprint, want->fingerprint);
  EXPECT_EQ(shown->port, port);

  // Put away (Escape) and opened again, it drops down under the icon each time.
  for (int opening = 0; opening < 8; ++opening) {
    const auto shownPanel = x_->waitForViewable(kPanelTitle, 5s);
    ASSERT_TRUE(shownPanel.has_value());
    x_->typeKey(*shownPanel, "Escape");
    ASSERT_TRUE(x_->waitUntilNotViewable(kPanelTitle, 5s)) << "Escape did not put the panel away";
    x_->click(icons.front(), 1);
    const auto reopened = x_->waitForViewable(kPanelTitle, 5s);
    ASSERT_TRUE(reopened.has_value()) << "opening " << opening;
    std::this_thread::sleep_for(100ms);  // placed
    const auto again = x_->rootGeometry(*reopened);
    EXPECT_LE(again[0], icon[0] + icon[2]) << "opening " << opening;
    EXPECT_GE(again[0] + again[2], icon[0]) << "opening " << opening;
    EXPECT_GE(again[1], icon[1] + icon[3]) << "opening " << opening;
  }
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
}

// The QR code in the main window's host page, scrolling down a notch at a time until one
// decodes; none when the page ends without one.
std::optional<std::string> pairingFromMainWindow(XClient& x, unsigned long window) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setCharacterSet("UTF-8");
  for (int step = 0; step < 16; ++step) {
    std::this_thread::sleep_for(300ms);  // drawn
    int w = 0, h = 0;
    const auto pixels = x.grabLuminance(window, w, h);
    if (!pixels.empty()) {
      const auto result = ZXing::ReadBarcode(ZXing::ImageView(pixels.data(), w, h, ZXing::ImageFormat::Lum), hints);
      if (result.isValid()) return result.text();
    }
    x.scroll(window, 2);
  }
  return std::nullopt;
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The records of the connection history as the application keeps it.
nlohmann::json connectionHistory(const TempHome& home) {
  auto j = nlohmann::json::parse(readFileText(home.path() / "data" / "BrolVurnAgent" / "connections.json"), nullptr,
                                 false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

// The real application as a user drives it, through its accessibility tree (what a screen
// reader sees): the service on and a connection key of the owner's in the settings, the
// pairing the host page shows as a QR code connects our own viewer (the viewer C
// interface) with that key and no other; the hero card ticks while it is connected;
// "断开" ends its session; the history page lists it; a new key saved on the key page
// after the owner check (answered by a pam_permit service) restarts the agent, and the
// old key no longer connects while the new one does. No key appears in the log.
TEST_F(RealApp, TheHostPageServesOurViewerEndToEnd) {
  const int port = unusedUdpPort();
  const std::string key = "open-sesame-42";
  const std::string newKey = "second-key-77";
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "offerRelay": false, "separateKey": true, "customKey": ")" + key +
                      R"(", "requireApproval": false, "advertiseCustomHost": "127.0.0.1"})");
  // The owner check's PAM service lets anyone in: the application runs in a mount
  // namespace of its own whose /etc/pam.d holds only that service.
  const auto pamDir = home_.path() / "pam.d";
  std::filesystem::create_directories(pamDir);
  std::ofstream(pamDir / "brol-vurn") << "auth required pam_permit.so\naccount required pam_permit.so\n";
  // The UI in Chinese, the texts the buttons are found by; the accessibility bridge on.
  auto e = env({{"LANG", "zh_CN.UTF-8"},
                {"LANGUAGE", "zh_CN"},
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-system-bus").string()}});
  auto app = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "/usr/bin/mount --bind \"$0\" /etc/pam.d && exec \"$1\"", pamDir.string(), kApp},
      e);
  const auto main = x_->waitForViewable(kMainTitle, 20s);
  ASSERT_TRUE(main.has_value()) << app->output();
  ASSERT_TRUE(hostDirectPairing(home_, port, 10s).has_value()) << "the agent wrote no identity\n" << app->output();
  const auto shown = pairingFromMainWindow(*x_, *main);
  ASSERT_TRUE(shown.has_value()) << "no QR code on the host page\n" << app->output();
  const auto parsed = vurn_proto::Pairing::parse(*shown);
  ASSERT_TRUE(parsed.has_value()) << *shown;
  EXPECT_EQ(parsed->port, port);
  EXPECT_EQ(shown->find(key), std::string::npos) << "the QR code carries the key";

  // Opens a viewer session with `withKey`, retrying while the agent is not there yet.
  auto open = [&](const std::string& withKey) {
    VurnViewerOpenResult r{};
    const auto end = std::chrono::steady_clock::now() + 15s;
    do {
      vurn_agent_free_string(r.error_message);
      r = vurn_viewer_open(shown->c_str(), "e2e viewer", 1280, 720, 5, nullptr, nullptr, withKey.c_str(), 1.0f);
      if (r.handle || r.error_code != 4) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)> session(r.handle, vurn_viewer_close);
    vurn_agent_free_string(r.error_message);
    return session;
  };
  EXPECT_EQ(open("not-the-key"), nullptr) << "a wrong key connected";
  auto viewer = open(key);
  ASSERT_NE(viewer, nullptr) << app->output();
  EXPECT_FALSE(vurn_viewer_is_closed(viewer.get()));

  auto live = [&] {
    for (const auto& rec : connectionHistory(home_))
      if (rec.value("name", "") == "e2e viewer" && !rec.contains("endedAt")) return true;
    return false;
  };
  for (int i = 0; i < 100 && !live(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(live()) << connectionHistory(home_).dump();

  // The hero card at the top of the page redraws each second while the viewer is there
  // (its connected time ticks).
  x_->scroll(*main, -40);
  std::this_thread::sleep_for(500ms);
  int w = 0, h = 0;
  const auto before = x_->grabLuminance(*main, w, h);
  const auto top = long(w) * long(std::min(h, 320));
  bool redrawn = false;
  // A busy machine may paint late: wait for the change, not for a second.
  for (const auto end = std::chrono::steady_clock::now() + 15s; !redrawn && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(250ms);
    int w2 = 0, h2 = 0;
    const auto after = x_->grabLuminance(*main, w2, h2);
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    redrawn = !std::equal(before.begin(), before.begin() + top, after.begin());
  }
  EXPECT_TRUE(redrawn) << "the hero card did not redraw";

  // "断开" on the hero card ends the viewer's session.
  const auto runtime = home_.path() / "runtime";
  auto atspi = Atspi::forSession(bus_->address(), runtime.string());
  ASSERT_TRUE(atspi && atspi->ok()) << "no accessibility bus";
  Atspi& a11y = *atspi;
  const auto disconnect = a11y.waitForButton("断开", 10000);
  ASSERT_TRUE(disconnect.has_value()) << "no \"断开\" on screen\n" << app->output();
  EXPECT_TRUE(a11y.press(*disconnect));
  for (int i = 0; i < 100 && !vurn_viewer_is_closed(viewer.get()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(vurn_viewer_is_closed(viewer.get())) << "the session did not end";
  viewer.reset();
  for (int i = 0; i < 100 && live(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(live()) << connectionHistory(home_).dump();

  // The history page lists it.
  const auto history = a11y.waitForButton("连接历史", 10000);
  ASSERT_TRUE(history.has_value());
  EXPECT_TRUE(a11y.press(*history));
  auto listed = [&] {
    return a11y.findShowing(
        [](Atspi& at, const Atspi::Node& n) { return at.name(n).find("e2e viewer") != std::string::npos; });
  };
  std::vector<Atspi::Node> rows;
  for (int i = 0; i < 50 && rows.empty(); ++i) {
    rows = listed();
    if (rows.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(rows.empty()) << "the history page does not list the viewer";
  const auto ok = a11y.waitForButton("好", 5000);
  ASSERT_TRUE(ok.has_value());
  // The entry is on the page above "好", with the length of the session (it lasted
  // seconds: the hero card ticked while it ran).
  const auto okAt = a11y.extents(*ok);
  ASSERT_TRUE(okAt.has_value());
  for (const auto& row : rows) {
    const auto at = a11y.extents(row);
    ASSERT_TRUE(at.has_value());
    EXPECT_GT((*at)[3], 0) << "an entry of no height";
    EXPECT_LE((*at)[1] + (*at)[3], (*okAt)[1]) << "an entry under the OK button";
  }
  const auto lengths = a11y.findShowing([](Atspi& at, const Atspi::Node& n) {
    return std::regex_search(at.name(n), std::regex(" · [0-9]+m [0-9]+s$"));
  });
  ASSERT_FALSE(lengths.empty()) << "no session length on the history page";
  std::smatch length;
  const std::string lengthText = a11y.name(lengths.front());
  ASSERT_TRUE(std::regex_search(lengthText, length, std::regex("([0-9]+)m ([0-9]+)s$")));
  EXPECT_GE(std::stoi(length[1]) * 60 + std::stoi(length[2]), 1) << lengthText;
  const auto lengthAt = a11y.extents(lengths.front());
  ASSERT_TRUE(lengthAt.has_value());
  EXPECT_LE((*lengthAt)[1] + (*lengthAt)[3], (*okAt)[1]) << "the length under the OK button";
  EXPECT_TRUE(a11y.press(*ok));

  // A new key: the key page opens after the owner's password (PAM permits it).
  const auto change = a11y.waitForButton("修改密码…", 10000);
  ASSERT_TRUE(change.has_value()) << app->output();
  EXPECT_TRUE(a11y.press(*change));
  // A field is named by its text (a password field by nothing, the password question's
  // by its placeholder).
  auto fieldsWith = [&](const std::string& text) {
    return a11y.findShowing([&](Atspi& at, const Atspi::Node& n) {
      const std::string role = at.role(n);
      return (role == "entry" || role == "text" || role == "password text") && at.name(n) == text;
    });
  };
  std::vector<Atspi::Node> fields;
  for (int i = 0; i < 50 && fields.empty(); ++i) {
    fields = fieldsWith("输入密码");
    if (fields.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(fields.size(), 1u) << "no password question";
  EXPECT_TRUE(a11y.setText(fields.front(), "any password"));
  const auto confirm = a11y.waitForButton("好", 5000);
  ASSERT_TRUE(confirm.has_value());
  EXPECT_TRUE(a11y.press(*confirm));
  const auto save = a11y.waitForButton("保存", 10000);
  ASSERT_TRUE(save.has_value()) << "the key page did not open\n" << app->output();
  // The key field masks the stored key: the page's empty-named fields get the new one.
  fields = fieldsWith("");
  ASSERT_FALSE(fields.empty());
  for (const auto& field : fields) EXPECT_TRUE(a11y.setText(field, newKey));
  EXPECT_TRUE(a11y.press(*save));

  // The agent restarts with the new key: the old one no longer connects.
  const auto settingsHaveNewKey = [&] { return home_.readSettings().find(newKey) != std::string::npos; };
  for (int i = 0; i < 50 && !settingsHaveNewKey(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(settingsHaveNewKey());
  std::unique_ptr<VurnViewerSession, void (*)(VurnViewerSession*)> again(nullptr, vurn_viewer_close);
  for (int i = 0; i < 40 && !again; ++i) {
    again = open(newKey);
    if (!again) std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(again, nullptr) << "the new key does not connect\n" << app->output();
  again.reset();
  EXPECT_EQ(open(key), nullptr) << "the old key still connects";

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
  const std::string log = app->output();
  EXPECT_EQ(log.find(key), std::string::npos) << "the old key is in the log";
  EXPECT_EQ(log.find(newKey), std::string::npos) << "the new key is in the log";
  struct stat st {};
  ASSERT_EQ(::stat(home_.settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- the host as a user meets it, read and driven through the accessibility bus ----

// Whether a UDP socket of this machine is bound to `port`, on any address, as the kernel
// lists them.
bool udpPortBound(int port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// The application in Chinese with its accessibility bridge on, and a reader of it.
class HostAsAUserMeetsIt : public RealApp {
 protected:
  // `extra`: more of the session's environment.
  void launch(std::map<std::string, std::string> extra = {}) {
    extra.insert({{"LANG", "zh_CN.UTF-8"},
                  {"LANGUAGE", "zh_CN"},
                  {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-system-bus").string()}});
    app_ = start(std::move(extra));
    const auto main = x_->waitForViewable(kMainTitle, 30s);
    ASSERT_TRUE(main.has_value()) << app_->output();
    main_ = *main;
    atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
    ASSERT_TRUE(atspi_ && atspi_->ok()) << "no accessibility bus";
  }
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(20s), std::optional<int>(0)) << app_->output();
    }
    atspi_.reset();
  }

  std::vector<Atspi::Node> showingNamed(const std::function<bool(const std::string&)>& match) {
    return atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return match(a.name(n)); });
  }
  size_t showing(const std::string& name) {
    return showingNamed([&](const std::string& n) { return n == name; }).size();
  }
  bool waitShowing(const std::string& name, size_t atLeast = 1, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (showing(name) >= atLeast) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The account form, open on screen, filled in as ada and sent.
  void signInThroughTheAccountForm() {
    for (const auto& [field, text] : {std::pair{"用户名", "ada"}, std::pair{"密码", "correct horse"}}) {
      const auto found = waitNamed(field, {"entry", "text", "password text"});
      ASSERT_FALSE(found.empty()) << field << "\n" << onScreen();
      ASSERT_TRUE(atspi_->setText(found.front(), text));
    }
    const auto signIn = atspi_->waitForButton("登录", 10000);
    ASSERT_TRUE(signIn.has_value()) << onScreen();
    ASSERT_TRUE(atspi_->press(*signIn));
  }
  // Everything named on screen, for failures.
  std::string onScreen() {
    std::string out = "on screen:";
    for (const auto& n : showingNamed([](const std::string& name) { return !name.empty(); }))
      out += "\n  " + atspi_->role(n) + " \"" + atspi_->name(n) + "\"";
    return out;
  }
  // The objects named `name` in one of `roles`, once some are on screen (none after 20 s).
  std::vector<Atspi::Node> waitNamed(const std::string& name, std::initializer_list<std::string_view> roles) {
    std::vector<Atspi::Node> found;
    for (int i = 0; i < 100 && found.empty(); ++i) {
      found = atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) {
        return a.name(n) == name && std::ranges::find(roles, std::string_view(a.role(n))) != roles.end();
      });
      if (found.empty()) std::this_thread::sleep_for(200ms);
    }
    return found;
  }
  // Flips the switch named `title` from the keyboard, as the host page offers it.
  void flip(const std::string& title) {
    const auto found = waitNamed(title, {"check box", "toggle button", "push button"});
    ASSERT_FALSE(found.empty()) << "no switch \"" << title << "\"\n" << onScreen();
    ASSERT_TRUE(atspi_->grabFocus(found.front()));
    x_->typeKey(main_, "space");
  }
  // Every "允许远程连接" switch on screen (the host page's, the tray panel's) is off.
  bool switchesOff() {
    const auto switches = showingNamed([](const std::string& n) { return n == "允许远程连接"; });
    return std::any_of(switches.begin(), switches.end(), [&](const auto& n) { return atspi_->role(n) != "label"; }) &&
           std::none_of(switches.begin(), switches.end(), [&](const auto& n) { return atspi_->checked(n); });
  }
  // Drops the tray's panel down (or puts it away again: a second click on the icon).
  void openTrayPanel(bool open = true) {
    const auto icons = x_->dockedIconWindows(*x_->trayerWindow());
    ASSERT_EQ(icons.size(), 1u);
    x_->click(icons.front(), 1);
    if (open) ASSERT_TRUE(x_->waitForViewable(kPanelTitle, 10s).has_value()) << "no drop-down\n" << app_->output();
    else ASSERT_TRUE(x_->waitUntilNotViewable(kPanelTitle, 5s)) << "the drop-down stayed";
  }

  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  unsigned long main_ = 0;
};

// Lock-screen mode switched on while "Allow remote connections" is off, with no systemd
// user manager to install the unit into: the question says what the mode does; then the
// switch stays off, the reason shows under it on the host page and in the tray's panel,
// no unit (nor flag) is left behind, nothing listens on the port and nothing is
// published to the signed-in account.
TEST_F(HostAsAUserMeetsIt, LockScreenModeWithoutAUserManagerServesNothingWhileSwitchedOff) {
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model(cloud);
  model.addAccount("ada", "correct horse");
  const std::string token = model.issueToken("ada");
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": false, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "requireApproval": false, "cloudUsername": "ada", "cloudToken": ")" +
                      token + R"(", "cfBase": ")" + cloud.base_url() + R"("})");
  ASSERT_NO_FATAL_FAILURE(launch());

  flip("锁屏后仍可远程（测试功能）");
  ASSERT_FALSE(HasFatalFailure());
  const auto go = atspi_->waitForButton("继续授权", 20000);
  ASSERT_TRUE(go.has_value()) << onScreen();
  // What the mode does: it serves while the screen is locked, as a service of the session
  // that stops with the application; nothing about serving after a quit.
  EXPECT_FALSE(showingNamed([](const std::string& n) { return n.find("由它提供远程桌面") != std::string::npos; }).empty())
      << onScreen();
  EXPECT_TRUE(showingNamed([](const std::string& n) { return n.find("退出本应用后") != std::string::npos; }).empty());
  ASSERT_TRUE(atspi_->press(*go));

  const std::string prefix = "无法安装后台组件，「锁屏后仍可远程」未开启：";
  std::vector<Atspi::Node> said;
  for (int i = 0; i < 150 && said.empty(); ++i) {
    said = showingNamed([&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    if (said.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(said.empty()) << "the host page does not say why\n" << onScreen() << "\n" << app_->output();
  const std::string why = atspi_->name(said.front());
  EXPECT_GT(why.size(), prefix.size()) << "no reason after the text";
  std::this_thread::sleep_for(2s);  // a host started by the failure would be up by now

  EXPECT_FALSE(udpPortBound(port)) << "a host listens on " << port << " with the service off";
  EXPECT_TRUE(cloud.requests_to("/v1/config/vurn_hosts").empty()) << "the desktop was published";
  EXPECT_FALSE(cloud.requests().empty()) << "the application never reached the account (no control)";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config/systemd/user/com.brolvane.vurn.agent.helper.service"))
      << "the unit file of the failed attempt stayed";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "state/brol-vurn/serve.flag"));

  // The tray's panel says it too, under its switch.
  ASSERT_NO_FATAL_FAILURE(openTrayPanel());
  EXPECT_TRUE(waitShowing(why, 2, 10s)) << "the panel does not say why\n" << onScreen();
}

// The listen port held by another socket: after the rebind retries the card stops
// spinning and says why, the pill and the tray's panel say it too; with the port free
// again, switching the service off and on serves.
TEST_F(HostAsAUserMeetsIt, APortHeldByAnotherSocketIsShownAndTheSwitchTriesAgain) {
  HeldUdpPort held(/*everyAddress=*/true);
  ASSERT_TRUE(held.bound());
  ASSERT_TRUE(udpPortBound(held.port()));
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(held.port()) +
                      R"(, "offerDirect": true, "offerRelay": false, "requireApproval": false,)"
                      R"( "advertiseCustomHost": "127.0.0.1"})");
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string why = "监听端口 " + std::to_string(held.port()) +
                          " 已被占用（可能是后台代理或其他程序仍在使用）。请稍后重试，或在「直连配置」里更换端口。";
  ASSERT_TRUE(waitShowing(why, 1, 40s)) << onScreen() << "\n" << app_->output();
  EXPECT_GE(showing("服务未能启动"), 1u) << onScreen();
  EXPECT_GE(showing("连接出错"), 1u) << "the pill\n" << onScreen();
  EXPECT_EQ(showing("正在启动…"), 0u) << "still starting\n" << onScreen();
  ASSERT_NO_FATAL_FAILURE(openTrayPanel());
  EXPECT_TRUE(waitShowing(why, 2, 10s)) << "the panel does not say why\n" << onScreen();
  ASSERT_NO_FATAL_FAILURE(openTrayPanel(/*open=*/false));

  held.release();
  flip("允许远程连接");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(waitShowing("打开后手机即可发现并连接这台电脑", 1, 10s)) << onScreen();
  flip("允许远程连接");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(waitShowing("正在监听，等待连接", 1, 20s)) << onScreen() << "\n" << app_->output();
  EXPECT_TRUE(waitShowing("127.0.0.1:" + std::to_string(held.port()), 1, 5s)) << onScreen();
  EXPECT_EQ(showing(why), 0u);
  EXPECT_TRUE(udpPortBound(held.port()));
}

// A Wayland session whose compositor offers no remote-desktop interfaces (nothing of
// mutter on the session bus; the application's windows on Xwayland's display, here the
// Xvfb screen): the card stops starting and says what is missing and that an X11
// session works, the pill and the card's line say that this desktop cannot be shared
// (not that the service failed), with the service switched off; the tray's panel says
// why too; no macOS-style screen-recording permission is asked for, and nothing listens.
// Once a desktop portal comes, one click on the switch serves.
TEST_F(HostAsAUserMeetsIt, AWaylandDesktopWithoutRemoteDesktopInterfacesSaysWhatIsMissing) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "offerRelay": false, "requireApproval": false,)"
                      R"( "advertiseCustomHost": "127.0.0.1"})");
  ASSERT_NO_FATAL_FAILURE(launch(
      {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-bvt-none"}, {"QT_QPA_PLATFORM", "xcb"}}));
  const std::string why =
      "此 Wayland 桌面的合成器没有提供远程桌面接口（org.gnome.Mutter.RemoteDesktop 与 ScreenCast，或桌面门户的 org.freedesktop.portal.RemoteDesktop 与 ScreenCast），"
      "无法共享屏幕或远程控制。在登录界面选择 X11 会话（如「GNOME on Xorg」）即可使用。";
  ASSERT_TRUE(waitShowing(why, 1, 40s)) << onScreen() << "\n" << app_->output();
  EXPECT_GE(showing("屏幕共享与远程控制在此桌面上不可用"), 1u) << "the card\n" << onScreen();
  EXPECT_GE(showing("此桌面无法共享"), 1u) << "the pill\n" << onScreen();
  for (const char* said : {"服务未能启动", "连接出错", "正在启动…", "需要屏幕录制权限",
                           "未授予屏幕录制权限，远程画面将是黑屏", "未授予辅助功能权限，远程将无法控制（仅能查看）"})
    EXPECT_EQ(showing(said), 0u) << said << "\n" << onScreen();
  EXPECT_TRUE(switchesOff()) << onScreen();
  // Nothing is said to serve it.
  EXPECT_TRUE(showingNamed([](const std::string& n) { return n.rfind("此桌面通过", 0) == 0; }).empty()) << onScreen();
  ASSERT_NO_FATAL_FAILURE(openTrayPanel());
  EXPECT_TRUE(waitShowing(why, 2, 10s)) << "the panel does not say why\n" << onScreen();
  EXPECT_TRUE(switchesOff()) << "the panel's switch\n" << onScreen();
  ASSERT_NO_FATAL_FAILURE(openTrayPanel(/*open=*/false));
  EXPECT_FALSE(udpPortBound(port));

  // A desktop portal on the session bus (the stand-in one, granting what is asked).
  ChildProcess portal({BVT_PORTAL_EXE, bus_->address(), (home_.path() / "portal.log").string()},
                      {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
  for (int i = 0; i < 100 && !bus_->nameHasOwner("org.freedesktop.portal.Desktop"); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bus_->nameHasOwner("org.freedesktop.portal.Desktop")) << portal.output();
  flip("允许远程连接");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(waitShowing("正在监听，等待连接", 1, 20s)) << onScreen() << "\n" << app_->output();
  EXPECT_EQ(showing(why), 0u) << onScreen();
  EXPECT_TRUE(udpPortBound(port));
}

// A cloud that cannot be reached at all (its address a loopback port where nothing
// listens): signing in on the account pane says so in a sentence of the UI language, not
// in the transport's own words.
TEST_F(HostAsAUserMeetsIt, SigningInToACloudThatCannotBeReachedSaysSo) {
  home_.writeSettings(R"({"serviceEnabled": false, "cfBase": "https://127.0.0.1:)" + std::to_string(unusedTcpPort()) +
                      R"("})");
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitShowing("未登录", 1, 20s)) << onScreen();
  const auto account = showingNamed([](const std::string& n) { return n == "未登录"; });
  const auto at = atspi_->extents(account.front());
  ASSERT_TRUE(at.has_value());
  x_->clickAt((*at)[0] + (*at)[2] / 2, (*at)[1] + (*at)[3] / 2, 1);
  ASSERT_NO_FATAL_FAILURE(signInThroughTheAccountForm());
  EXPECT_TRUE(waitShowing("登录失败：无法连接到云服务：请检查网络连接，或稍后重试。", 1, 30s)) << onScreen();
  EXPECT_TRUE(showingNamed([](const std::string& n) { return n.find("Failed to connect") != std::string::npos; }).empty())
      << onScreen();
}

// Signed in through the account form (which stores the account's token and ticks the
// relay) to a cloud that refuses the relay ticket and both relay connections of the host
// (the signalling room and the stream relay): the host page's Relay tab says that the
// relay is not available and why, with no code to scan and nothing of "any network";
// once the cloud lets a relay connection of the host in, the code is there again.
TEST_F(HostAsAUserMeetsIt, ARelayTheHostCannotReachShowsNoCodeUntilAConnectionStands) {
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model(cloud);
  model.addAccount("ada", "correct horse");
  // The sign-in hands out the token the cloud's relay endpoints know, once they admit hosts.
  const std::string token = fake_cloud::Options{}.token;
  model.adoptToken(token, "ada");
  model.scriptNext("POST", "/v1/login",
                   fake_cloud::Reply::json(200, {{"token", token}, {"account", {{"username", "ada"}, {"plan", "free"}}}}));
  cloud.set_relay_ticket(fake_cloud::Reply::json(403, {{"error", "no relay for this account"}}));
  cloud.refuse_agents(true);
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "requireApproval": false, "advertiseCustomHost": "127.0.0.1", "cfBase": ")" +
                      cloud.base_url() + R"("})");
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitShowing("未登录", 1, 20s)) << onScreen();
  auto clickOn = [&](const std::string& name) {
    const auto found = showingNamed([&](const std::string& n) { return n == name; });
    ASSERT_FALSE(found.empty()) << name << "\n" << onScreen();
    const auto at = atspi_->extents(found.front());
    ASSERT_TRUE(at.has_value());
    x_->clickAt((*at)[0] + (*at)[2] / 2, (*at)[1] + (*at)[3] / 2, 1);
  };
  ASSERT_NO_FATAL_FAILURE(clickOn("未登录"));
  ASSERT_NO_FATAL_FAILURE(signInThroughTheAccountForm());
  ASSERT_TRUE(waitShowing("ada", 1, 30s)) << onScreen();
  ASSERT_NO_FATAL_FAILURE(clickOn("主页"));

  const std::string anyNetwork = "经服务器发现并协商连接，任意网络可用。扫码或粘贴：";
  auto codes = [&] {
    return showingNamed([](const std::string& n) { return n.rfind("tessiklink://", 0) == 0; });
  };
  const std::string why = "这台电脑连不上中继（";
  ASSERT_TRUE(waitShowing("中继暂时不可用", 1, 60s)) << onScreen() << "\n" << app_->output();
  const auto reason = showingNamed([&](const std::string& n) { return n.rfind(why, 0) == 0; });
  ASSERT_FALSE(reason.empty()) << onScreen();
  EXPECT_GT(atspi_->name(reason.front()).size(), why.size() + std::string("）").size()) << "no reason in the sentence";
  EXPECT_FALSE(model.linkRequests().empty()) << "no link was made: nothing to hold back";
  EXPECT_GE(cloud.requests_to("/v1/vurn/relay-ticket").size(), 1u);
  EXPECT_EQ(showing(anyNetwork), 0u) << onScreen();
  EXPECT_TRUE(codes().empty()) << onScreen();

  // The cloud lets the host in: a relay connection stands, and the code is back.
  cloud.refuse_agents(false);
  EXPECT_TRUE(waitShowing(anyNetwork, 1, 90s)) << onScreen() << "\n" << app_->output();
  EXPECT_FALSE(codes().empty()) << onScreen();
  EXPECT_EQ(showing("中继暂时不可用"), 0u) << onScreen();
}

// "主页" clicked while a page of the host page is open goes back to the host page.
TEST_F(HostAsAUserMeetsIt, HomeOnAPageOfTheHostPageGoesBack) {
  home_.writeSettings(R"({"serviceEnabled": false})");
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto rules = atspi_->waitForButton("访问防火墙规则设置", 20000);
  ASSERT_TRUE(rules.has_value()) << onScreen();
  ASSERT_TRUE(atspi_->press(*rules));
  ASSERT_TRUE(waitShowing("访问权限设置", 1, 10s)) << onScreen();
  EXPECT_EQ(showing("允许远程连接"), 0u) << "the landing is still there\n" << onScreen();
  const auto home = showingNamed([](const std::string& n) { return n == "主页"; });
  ASSERT_FALSE(home.empty()) << onScreen();
  const auto at = atspi_->extents(home.front());
  ASSERT_TRUE(at.has_value());
  x_->clickAt((*at)[0] + (*at)[2] / 2, (*at)[1] + (*at)[3] / 2, 1);
  EXPECT_TRUE(waitShowing("允许远程连接", 1, 10s)) << onScreen();
  EXPECT_EQ(showing("访问权限设置"), 0u) << onScreen();
}

// The owner's password question of the real application, in English, when no polkit
// agent answers: revealing the connection key asks for the password with the question's
// title and reason in the UI language; a wrong password leaves the question open and
// says so; the right one reveals the key. PAM checks the passwords (the application runs
// in a mount namespace whose /etc/pam.d holds only its service, which takes one
// password).
TEST_F(RealApp, TheOwnersPasswordQuestionSaysAWrongPasswordAndAsksAgain) {
  const int port = unusedUdpPort();
  const std::string key = "open-sesame-42";
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "offerDirect": true, "offerRelay": false, "separateKey": true, "customKey": ")" + key +
                      R"(", "keyRevealed": false, "requireApproval": false, "advertiseCustomHost": "127.0.0.1",)"
                      R"( "agent.uiLanguage": "en"})");
  const auto pamDir = home_.path() / "pam.d";
  std::filesystem::create_directories(pamDir);
  const auto checker = home_.path() / "check-password";
  std::ofstream(checker) << "#!/bin/sh\n[ \"$(tr -d '\\000')\" = right-password ]\n";
  std::filesystem::permissions(checker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // A wrong password is pam_deny's answer (an authentication failure), as a real stack gives it.
  std::ofstream(pamDir / "brol-vurn") << "auth [success=1 default=ignore] pam_exec.so expose_authtok quiet "
                                      << checker.string()
                                      << "\nauth requisite pam_deny.so\nauth required pam_permit.so"
                                         "\naccount required pam_permit.so\n";
  auto atspi = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
  ASSERT_TRUE(atspi && atspi->ok()) << "no accessibility bus";
  Atspi& a11y = *atspi;
  auto e = env({{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-system-bus").string()}});
  auto app = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                               "/usr/bin/mount --bind \"$0\" /etc/pam.d && exec \"$1\"", pamDir.string(), kApp},
      e);
  const auto main = x_->waitForViewable(kMainTitle, 20s);
  ASSERT_TRUE(main.has_value()) << app->output();
  // Away from the middle of the screen, where a question alone would stand.
  x_->move(*main, 20, 40);
  for (int i = 0; i < 100 && x_->rootGeometry(*main)[0] != 20; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(x_->rootGeometry(*main)[0], 20);
  auto named = [&](const std::string& name) {
    return a11y.findShowing([&](Atspi& at, const Atspi::Node& n) { return at.name(n) == name; });
  };
  // What is on screen, for failure messages.
  auto onScreen = [&] {
    std::string out = "\non screen:\n";
    for (const auto& n : a11y.findShowing([](Atspi&, const Atspi::Node&) { return true; }))
      out += "  " + a11y.role(n) + ": " + a11y.name(n) + "\n";
    return out;
  };
  // PAM's check runs off the GUI thread, and both it and the accessibility bus crawl on a
  // busy machine: each answer is waited for up to a minute.
  // A minute by the clock: one look through the accessibility tree can take seconds then.
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  // The eye of the key box (its hover text has no translation).
  const auto eye = a11y.waitForButton("显示（需验证）", 20000);
  ASSERT_TRUE(eye.has_value()) << "no key box\n" << app->output();
  EXPECT_TRUE(a11y.press(*eye));
  const auto question = x_->waitForViewable("Verify your identity", 20s);
  ASSERT_TRUE(question.has_value()) << "no question titled in English\n" << app->output();
  EXPECT_GE(x_->rootGeometry(*question)[2], 400) << "room for its title";
  // Centred over the window of the eye.
  const auto over = x_->rootGeometry(*main), box = x_->rootGeometry(*question);
  EXPECT_NEAR(box[0] + box[2] / 2, over[0] + over[2] / 2, 2) << box[0] << "," << box[1] << " over " << over[0] << ","
                                                             << over[1];
  EXPECT_NEAR(box[1] + box[3] / 2, over[1] + over[3] / 2, 2);
  EXPECT_TRUE(waitFor([&] { return !named("Showing the connection key requires verifying your identity").empty(); }));
  std::vector<Atspi::Node> fields;
  ASSERT_TRUE(waitFor([&] {
    fields = a11y.findShowing([](Atspi& at, const Atspi::Node& n) {
      const std::string role = at.role(n);
      return (role == "password text" || role == "text") && at.name(n) == "Enter your password";
    });
    return !fields.empty();
  })) << onScreen();

  // A wrong password: said, and asked again.
  EXPECT_TRUE(a11y.setText(fields.front(), "wrong-password"));
  auto ok = a11y.waitForButton("OK", 5000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(a11y.press(*ok));
  EXPECT_TRUE(waitFor([&] { return !named("That password is not correct. Try again.").empty(); }))
      << "no word of the wrong password\n" << app->output();
  EXPECT_FALSE(x_->viewableWindowsNamed("Verify your identity").empty()) << "the question closed";
  EXPECT_TRUE(named(key).empty()) << "the key shows";

  // The right one: the question closes and the key shows.
  EXPECT_TRUE(a11y.setText(fields.front(), "right-password"));
  ok = a11y.waitForButton("OK", 5000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(a11y.press(*ok));
  EXPECT_TRUE(x_->waitUntilNotViewable("Verify your identity", 20s));
  EXPECT_TRUE(waitFor([&] { return !named(key).empty(); })) << "the key is not shown";

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
  EXPECT_EQ(app->output().find("right-password"), std::string::npos);
  EXPECT_EQ(app->output().find("wrong-password"), std::string::npos);
}

}  // namespace
