// The viewer window of the real application when its host goes, as a user meets it: the
// host is another copy of brol-vurn-agent serving its own X server (its service on,
// viewers let in without asking), published to an account of the fake cloud with its
// direct pairing; the viewer is a copy signed in to that account on a second X server,
// which opens the desktop from "控制其他电脑" and shows its picture, its row of controls
// saying that it controls the host. Then the host goes, in each way a host goes, and the
// window must say so: every way the host can tell (its service switched off on its host
// page, quitting, its X server gone) it tells its viewers first, and the window says
// within a second that the host ended the sharing, never that the remote disconnected;
// killed, it tells nothing, and the window says that the remote disconnected once the
// host has been silent for its time-out. Either way the row no longer says that it
// controls anything. The host page of a host switched off says that the service is off.
// A host that is only slow (stopped for a moment, then going on) is not taken for gone:
// its picture goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HostPairing.hpp"
#include "HostScreen.hpp"
#include "PrivateBus.hpp"
#include "ViewerApp.hpp"
#include "XvfbServer.hpp"
#include "cloud/CloudAPI.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"

namespace {

using namespace app_test;
using namespace viewer_e2e;
using namespace std::chrono_literals;

constexpr int kDeskW = 1280, kDeskH = 720;
// The white pattern on the host's black screen.
constexpr int kPatternX = 200, kPatternY = 150, kPatternW = 320, kPatternH = 180;
const std::string kDeskName = "going-desk";
const std::string kDeskID = "6E2E0DE5-0000-4000-8000-0000000000D4";
const std::string kKey = "open-sesame-42";
// How long the window may take to say that the host has gone when the host could not
// tell: the host is given up after about 5 s without a word from it.
constexpr auto kGoneSaid = 8s;
// ... and when the host told it.
constexpr auto kEndTold = 1s;
const std::string kDisconnected = "The remote disconnected";
const std::string kEnded = "The host ended screen sharing";
const std::string kControlling = "Controlling · Ctrl+Super+Esc to release";
// The host page's switch and its pill when off.
const std::string kServiceSwitch = "Allow remote connections";
const std::string kOff = "Off";

enum class Way { switchedOff, quits, xServerGone, killed, stoppedAWhile };
std::string name(Way w) {
  switch (w) {
    case Way::switchedOff: return "IsSwitchedOff";
    case Way::quits: return "Quits";
    case Way::xServerGone: return "ItsXServerGoes";
    case Way::killed: return "Killed";
    case Way::stoppedAWhile: return "IsStoppedForTwoSeconds";
  }
  return "?";
}

class HostGoes : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    auto host = XvfbServer::start({kDeskW, kDeskH, 24, {"-br"}});
    ASSERT_TRUE(host.has_value()) << host.error();
    hostServer_ = std::move(*host);
    screen_ = std::make_unique<HostScreen>(hostServer_->display());
    screen_->showPattern(kPatternX, kPatternY, kPatternW, kPatternH);
    auto hostBus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(hostBus.has_value()) << hostBus.error();
    hostBus_ = std::move(*hostBus);

    // The host: its service on, its direct pairing with a key of its own, nobody asked.
    port_ = unusedUdpPort();
    hostHome_.writeSettings(nlohmann::json{{"serviceEnabled", true},
                                           {"listenPort", port_},
                                           {"offerDirect", true},
                                           {"offerRelay", false},
                                           {"separateKey", true},
                                           {"customKey", kKey},
                                           {"requireApproval", false},
                                           {"allowControl", true},
                                           {"advertiseCustomHost", "127.0.0.1"},
                                           {"agent.uiLanguage", "en"}}
                                .dump());
    auto env = hostHome_.env();
    env["DISPLAY"] = hostServer_->display();
    env["DBUS_SESSION_BUS_ADDRESS"] = hostBus_->address();
    env["LANG"] = "C.UTF-8";
    env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    env["PATH"] = std::getenv("PATH");
    if (const char* lsan = std::getenv("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = lsan;
    hostEnv_ = env;
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{BROL_VURN_AGENT_EXE}, env);
    {
      XClient x(hostServer_->display());  // closed before the server may go
      const auto main = x.waitForViewable("Brolvane Vurn", 120s);
      ASSERT_TRUE(main.has_value()) << host_->output();
      // Closed (the host serves on): its screen shows the pattern alone.
      x.requestClose(*main);
      ASSERT_TRUE(x.waitUntilNotViewable("Brolvane Vurn", 30s)) << host_->output();
    }
    const auto pairing = hostDirectPairing(hostHome_, port_, 60s, kKey);
    ASSERT_TRUE(pairing.has_value()) << "the host wrote no identity\n" << host_->output();

    // Published to the account as the cloud client does.
    model_.addAccount("ada", "correct horse");
    token_ = model_.issueToken("ada");
    CloudAPI::HostPublication desk;
    desk.id = kDeskID;
    desk.name = kDeskName;
    desk.endpoint = "127.0.0.1";
    desk.pairing = *pairing;
    auto published = CloudAPI{cloud_.base_url(), token_}.upsertVurnHost(desk);
    ASSERT_TRUE(published) << published.error().description();

    auto app = XvfbServer::start({2600, 1100, 24, {}});
    ASSERT_TRUE(app.has_value()) << app.error();
    appServer_ = std::move(*app);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    viewer_ = std::make_unique<ViewerApp>(appServer_->display(), bus_->address());
  }

  void TearDown() override {
    hostAtspi_.reset();
    if (viewer_) {
      viewer_->process().signal(SIGTERM);
      EXPECT_EQ(viewer_->process().wait(30s), std::optional<int>(0)) << viewer_->output();
    }
    viewer_.reset();
    if (host_) host_->signal(SIGCONT);
    host_.reset();
    screen_.reset();
  }

  bool showing(const std::string& text) { return viewer_->showing(text); }
  std::string shownTexts() { return viewer_->shownTexts(); }

  // Opens the desktop in the viewer and waits for the host's picture; its X window.
  std::optional<unsigned long> watchTheHost() {
    auto started = viewer_->start(cloud_.base_url(), token_);
    EXPECT_FALSE(started) << *started;
    if (started) return std::nullopt;
    auto window = viewer_->openDesktopBeside(kDeskName, 60s);
    if (!window) return window;
    if (!showsPattern(*window, {kPatternX, kPatternY, kPatternW, kPatternH}, 60s)) return std::nullopt;
    return window;
  }
  bool showsPattern(unsigned long window, Box where, std::chrono::milliseconds limit) {
    PatternCheck pattern{kDeskW, kDeskH, where, {}, {}, {}};
    const bool shown = eventually([&] { return pattern.matches(viewer_->x(), window); }, limit);
    EXPECT_TRUE(shown) << pattern.describe() << "\nviewer:\n" << viewer_->output() << "\nhost:\n" << host_->output();
    return shown;
  }

  // Waits for the window to say `text`; false (with what it said) after `limit`.
  ::testing::AssertionResult says(const std::string& text, std::chrono::milliseconds limit) {
    if (eventually([&] { return showing(text); }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window does not say \"" << text << "\"\n"
                                         << shownTexts() << "viewer:\n"
                                         << viewer_->output();
  }
  // Whether a look at the window begun within `limit` of `from` finds it saying `text`
  // (a look through the accessibility bus takes a while of its own).
  ::testing::AssertionResult saysWithin(const std::string& text, std::chrono::steady_clock::time_point from,
                                        std::chrono::milliseconds limit) {
    if (viewer_->showingWithin(text, from, limit)) return ::testing::AssertionSuccess();
    const bool later = eventually([&] { return showing(text); }, kGoneSaid);
    return ::testing::AssertionFailure() << "the window does not say \"" << text << "\" within " << limit.count()
                                         << " ms (" << (later ? "it does later" : "nor later") << ")\n"
                                         << shownTexts() << "viewer:\n"
                                         << viewer_->output() << "\nhost:\n"
                                         << host_->output();
  }

  // The host's main window brought back (a second start raises the first's) and its
  // service switch flipped from the keyboard; the switch's accessible object.
  std::optional<app_test::Atspi::Node> hostSwitch() {
    hostAtspi_ = app_test::Atspi::forSession(hostBus_->address(), (hostHome_.path() / "runtime").string());
    if (!hostAtspi_ || !hostAtspi_->ok()) {
      ADD_FAILURE() << "no accessibility bus at the host";
      return std::nullopt;
    }
    ChildProcess second(std::vector<std::string>{BROL_VURN_AGENT_EXE}, hostEnv_);
    EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << second.output();
    XClient x(hostServer_->display());
    hostMain_ = x.waitForViewable("Brolvane Vurn", 60s).value_or(0);
    if (hostMain_ == 0) {
      ADD_FAILURE() << "the host's main window did not come back\n" << host_->output();
      return std::nullopt;
    }
    std::optional<app_test::Atspi::Node> found;
    eventually(
        [&] {
          for (const auto& n : hostAtspi_->findShowing([](app_test::Atspi& a, const app_test::Atspi::Node& node) {
                 return a.name(node) == kServiceSwitch && a.role(node) != "label";
               }))
            found = n;
          return found.has_value();
        },
        30s);
    if (!found) ADD_FAILURE() << "no service switch on the host page\n" << host_->output();
    return found;
  }
  bool hostPageShows(const std::string& text) {
    return !hostAtspi_
                ->findShowing([&](app_test::Atspi& a, const app_test::Atspi::Node& n) { return a.name(n) == text; })
                .empty();
  }

  TempHome hostHome_;
  std::unique_ptr<XvfbServer> hostServer_, appServer_;
  std::unique_ptr<PrivateBus> hostBus_, bus_;
  std::unique_ptr<HostScreen> screen_;
  std::unique_ptr<ChildProcess> host_;
  std::map<std::string, std::string> hostEnv_;
  std::unique_ptr<app_test::Atspi> hostAtspi_;
  unsigned long hostMain_ = 0;
  int port_ = 0;
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_{cloud_};
  std::string token_;
  std::unique_ptr<ViewerApp> viewer_;
};

TEST_P(HostGoes, TheWindowSaysSoSoon) {
  const auto window = watchTheHost();
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(showing(kDisconnected) || showing(kEnded)) << shownTexts();
  EXPECT_TRUE(showing(kControlling)) << "the row does not say that the window controls the host\n" << shownTexts();
  // The host told its viewer: the end is said at once, and it stays what is said.
  auto toldAtOnce = [&](std::chrono::steady_clock::time_point from) {
    EXPECT_TRUE(saysWithin(kEnded, from, kEndTold));
    std::this_thread::sleep_for(3s);  // past the host's cut-off of a viewer that stays
    EXPECT_FALSE(showing(kDisconnected)) << shownTexts();
    EXPECT_TRUE(showing(kEnded)) << shownTexts();
  };
  switch (GetParam()) {
    case Way::switchedOff: {
      const auto control = hostSwitch();
      ASSERT_TRUE(control.has_value());
      ASSERT_TRUE(hostAtspi_->checked(*control));
      ASSERT_TRUE(hostAtspi_->grabFocus(*control));
      const auto from = std::chrono::steady_clock::now();
      XClient(hostServer_->display()).typeKey(hostMain_, "space");
      toldAtOnce(from);
      // The window closed its session when told: the host did not have to cut it off.
      EXPECT_EQ(host_->output().find("viewer ignored Kicked"), std::string::npos) << host_->output();
      // The host page: the service off.
      EXPECT_TRUE(eventually([&] { return !hostAtspi_->checked(*control) && hostPageShows(kOff); }, 10s))
          << host_->output();
      EXPECT_FALSE(host_->wait(0ms).has_value()) << "the host ended\n" << host_->output();
      break;
    }
    case Way::quits: {
      const auto from = std::chrono::steady_clock::now();
      host_->signal(SIGTERM);
      toldAtOnce(from);
      EXPECT_EQ(host_->wait(20s), std::optional<int>(0)) << host_->output();
      break;
    }
    case Way::xServerGone: {
      // The test's own connection goes first: the server's end would end this process.
      screen_.reset();
      const auto from = std::chrono::steady_clock::now();
      hostServer_.reset();
      toldAtOnce(from);
      EXPECT_EQ(host_->wait(20s), std::optional<int>(1)) << host_->output();
      break;
    }
    case Way::killed:
      host_->signal(SIGKILL);
      EXPECT_TRUE(says(kDisconnected, kGoneSaid));
      break;
    case Way::stoppedAWhile: {
      // Stopped for twice the keep-alive's interval: nothing comes from it meanwhile.
      host_->signal(SIGSTOP);
      std::this_thread::sleep_for(2s);
      host_->signal(SIGCONT);
      // It goes on serving: the pattern moved on its screen shows in the window.
      screen_->showPattern(kPatternX + 400, kPatternY + 200, kPatternW, kPatternH);
      EXPECT_TRUE(showsPattern(*window, {kPatternX + 400, kPatternY + 200, kPatternW, kPatternH}, 30s));
      EXPECT_FALSE(showing(kDisconnected) || showing(kEnded)) << shownTexts();
      EXPECT_TRUE(showing(kControlling)) << shownTexts();
      return;
    }
  }
  EXPECT_FALSE(showing(kControlling)) << "the row says that the window controls an ended session\n" << shownTexts();
}

INSTANTIATE_TEST_SUITE_P(Table, HostGoes,
                         ::testing::Values(Way::switchedOff, Way::quits, Way::xServerGone, Way::killed,
                                           Way::stoppedAWhile),
                         [](const auto& info) { return name(info.param); });

}  // namespace
