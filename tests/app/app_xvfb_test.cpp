// The real brol-vurn-agent on a private Xvfb screen with trayer as the tray, a private
// session bus and a temporary home: the roles chosen before Qt starts, the first-run
// question in the UI language, the docked icon, the main window, a second start and the
// way out.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <thread>

#include "AppProcess.hpp"
#include "PrivateBus.hpp"
#include "StateViewer.hpp"
#include "brolvane/common/encoding.hpp"
#include "vurn_net/identity.hpp"
#include "vurn_proto/pairing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include "XvfbServer.hpp"

namespace {

using namespace app_test;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kMainTitle = "Brolvane Vurn";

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
    auto bus = PrivateBus::start();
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
  ChildProcess app({kApp}, e);
  EXPECT_EQ(app.wait(10s), std::optional<int>(1));
  EXPECT_EQ(app.output(), "no X display: run it in an X11 session or under Xvfb\n");
}


struct Language {
  const char* name;
  std::map<std::string, std::string> env;
  std::string question;
};
void PrintTo(const Language& lang, std::ostream* os) { *os << lang.name; }

class FirstRun : public RealApp, public ::testing::WithParamInterface<Language> {};

TEST_P(FirstRun, AsksOnceInTheUiLanguageThenShowsTheWindowAndTheIcon) {
  const Language& lang = GetParam();
  const auto tray = *x_->trayerWindow();
  const auto start0 = std::chrono::steady_clock::now();
  auto app = start(lang.env);
  const auto asked = x_->waitForViewable(lang.question, 20s);
  ASSERT_TRUE(asked.has_value()) << "no question titled \"" << lang.question << "\"\n" << app->output();
  EXPECT_TRUE(x_->viewableWindowsNamed(kMainTitle).empty()) << "the main window waits for the answer";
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
    ::testing::Values(Language{"en", {{"LANG", "en_US.UTF-8"}}, "Turn on the remote desktop service?"},
                      Language{"fr", {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr"}}, "Activer le service de bureau distant ?"},
                      Language{"zh", {{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN"}}, "是否开启远程桌面服务？"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealApp, ASecondStartShowsTheFirstInstancesWindowAndEnds) {
  home_.writeSettings(R"({"serviceEnabled": false})");
  auto first = start();
  const auto main = x_->waitForViewable(kMainTitle, 20s);
  ASSERT_TRUE(main.has_value()) << first->output();
  x_->requestClose(*main);
  ASSERT_TRUE(x_->waitUntilNotViewable(kMainTitle, 5s)) << "closing did not hide the window";
  EXPECT_FALSE(first->wait(500ms).has_value()) << "closing the window ended the application";

  auto second = start();
  EXPECT_EQ(second->wait(10s), std::optional<int>(0)) << second->output();
  EXPECT_TRUE(x_->waitForViewable(kMainTitle, 5s).has_value()) << "the first instance did not show its window";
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

// A UDP port nobody uses now (the agent listens with QUIC).
int unusedUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The direct pairing of the agent the application runs: its identity's fingerprint
// from the data folder, no token (the viewer types the connection key).
std::optional<std::string> directPairing(const TempHome& home, int port, std::chrono::milliseconds limit) {
  const auto cert = home.path() / "data" / "brol-vurn" / "agent-cert.der";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(cert, std::ios::binary);
    std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), {});
    if (!der.empty()) {
      vurn_proto::Pairing p;
      p.host = "127.0.0.1";
      p.port = uint16_t(port);
      p.fingerprint = brolvane::common::base64url_encode(vurn_net::sha256(der));
      return p.to_string();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST_F(RealApp, QuittingEndsAConnectedViewersSessionAndExitsWith0) {
  const int port = unusedUdpPort();
  home_.writeSettings(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(port) +
                      R"(, "separateKey": true, "customKey": "open-sesame-42", "requireApproval": false})");
  auto app = start();
  ASSERT_TRUE(x_->waitForViewable(kMainTitle, 20s).has_value()) << app->output();
  const auto pairing = directPairing(home_, port, 10s);
  ASSERT_TRUE(pairing.has_value()) << "the agent wrote no identity\n" << app->output();

  agent_test::ViewerIo io;
  std::optional<StateViewer> viewer;
  for (int attempt = 0; attempt < 20 && !viewer; ++attempt) {
    auto v = StateViewer::connect(io, *pairing, "viewer", 77, "open-sesame-42");
    if (v) viewer.emplace(std::move(*v));
    else std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(viewer.has_value()) << "no viewer session\n" << app->output();
  EXPECT_FALSE(viewer->closed(500ms).has_value()) << "the session ended before the quit";
  app->signal(SIGTERM);
  EXPECT_TRUE(viewer->closed(5s).has_value()) << "the viewer's session did not end";
  EXPECT_EQ(app->wait(10s), std::optional<int>(0)) << app->output();
}

}  // namespace
