// A remote desktop from the main window, end to end, as a user reaches it: a host served
// from this test on one private X server is published to the account on the fake cloud;
// the real brol-vurn-agent runs signed in to that account on a second X server. The
// test opens "控制其他电脑" and the host's row there (clicked where the accessibility bus
// says they are), then acts on the viewer window that opens with xdotool: the host's
// picture shows at the mapped place, typing and a click reach a window on the host's
// screen, and the sidebar's row of the viewer closes it, which the host sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostScreen.hpp"
#include "PrivateBus.hpp"
#include "Xdotool.hpp"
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
const std::string kDeskName = "e2e-desk";
const std::string kDeskID = "6E2E0DE5-0000-4000-8000-0000000000A1";

class RemoteDesktopFromMainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = XvfbServer::start({kDeskW, kDeskH, 24, {"-br"}});
    ASSERT_TRUE(host.has_value()) << host.error();
    hostServer_ = std::move(*host);
    auto app = XvfbServer::start({2600, 1100, 24, {}});
    ASSERT_TRUE(app.has_value()) << app.error();
    appServer_ = std::move(*app);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    viewer_ = std::make_unique<ViewerApp>(appServer_->display(), bus_->address());

    screen_ = std::make_unique<HostScreen>(hostServer_->display());
    screen_->showPattern(kPatternX, kPatternY, kPatternW, kPatternH);
    auto failed = screen_->startHost();
    ASSERT_FALSE(failed) << *failed;

    // The host publishes itself to the account as the cloud client does.
    model_.addAccount("ada", "correct horse");
    token_ = model_.issueToken("ada");
    CloudAPI api{cloud_.base_url(), token_};
    CloudAPI::HostPublication desk;
    desk.id = kDeskID;
    desk.name = kDeskName;
    desk.endpoint = "127.0.0.1";
    desk.pairing = screen_->pairing();
    auto published = api.upsertVurnHost(desk);
    ASSERT_TRUE(published) << published.error().description();
  }
  void TearDown() override {
    viewer_.reset();
    screen_.reset();
  }

  bool xdotool(std::vector<std::string> args) { return runXdotool(appServer_->display(), std::move(args)); }

  std::unique_ptr<XvfbServer> hostServer_, appServer_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<HostScreen> screen_;
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_{cloud_};
  std::string token_;
  std::unique_ptr<ViewerApp> viewer_;
};

TEST_F(RemoteDesktopFromMainWindow, ARowOpensTheHostsScreenAndTheSidebarClosesIt) {
  auto started = viewer_->start(cloud_.base_url(), token_);
  ASSERT_FALSE(started) << *started;
  auto& x = viewer_->x();

  // "控制其他电脑" lists the account's desktops: the host is there, and its row opens a
  // viewer window on the host's screen.
  auto window = viewer_->openDesktop(kDeskName, 60s);
  ASSERT_TRUE(window.has_value()) << "no viewer window\n" << viewer_->output();
  ASSERT_FALSE(cloud_.requests_to("/v1/config/vurn_hosts").empty());
  const std::string title = kDeskName + " — Brolvane";
  ASSERT_TRUE(eventually([&] { return screen_->sessionKey().has_value(); }, 60s)) << viewer_->output();
  // Away from the main window, so that both can be seen and clicked.
  ASSERT_TRUE(xdotool({"windowmove", std::to_string(*window), "1250", "20"}));
  ASSERT_TRUE(eventually([&] { return x.rootGeometry(*window)[0] == 1250; }, 10s));

  // The host's pattern at its mapped place.
  PatternCheck pattern{kDeskW, kDeskH, {kPatternX, kPatternY, kPatternW, kPatternH}, {}, {}, {}};
  ASSERT_TRUE(eventually([&] { return pattern.matches(x, *window); }, 60s)) << pattern.describe();
  const Box picture = pattern.picture;

  // A click at a host point lands there; typing reaches the host's focused window.
  screen_->showTarget(700, 300, 400, 300);
  const auto origin = x.rootGeometry(*window);
  const double s = double(picture.w) / kDeskW;
  const int clickX = origin[0] + picture.x + int((900 + 0.5) * s), clickY = origin[1] + picture.y + int((450 + 0.5) * s);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(clickX), std::to_string(clickY)}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "Hello, World! 42"}));
  screen_->collect(60s, 16, 1, {});
  ASSERT_EQ(screen_->presses.size(), 1u);
  EXPECT_NEAR(screen_->presses[0].first, 200, 2);
  EXPECT_NEAR(screen_->presses[0].second, 150, 2);
  EXPECT_TRUE(screen_->text == U"Hello, World! 42") << screen_->text.size() << " characters";

  // The sidebar lists the viewer: a row with its name and a close button, which closes
  // the window and the session.
  auto& atspi = viewer_->atspi();
  const auto close = viewer_->waitForShowing("关闭连接", "push button", 30s);
  ASSERT_TRUE(close.has_value()) << "no close button in the sidebar";
  const auto closeBox = *atspi.extents(*close);
  const auto named = atspi.findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n) == kDeskName; });
  EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const Atspi::Node& n) {
    const auto box = atspi.extents(n);
    return box && (*box)[1] < closeBox[1] + closeBox[3] && closeBox[1] < (*box)[1] + (*box)[3] &&
           (*box)[0] < closeBox[0];
  })) << "the sidebar's row does not name the viewer";
  EXPECT_FALSE(screen_->sawDisconnect());
  viewer_->clickOn(*close);
  EXPECT_TRUE(x.waitUntilNotViewable(title, 30s)) << "the viewer window stayed\n" << viewer_->output();
  EXPECT_TRUE(eventually([&] { return screen_->sawDisconnect(); }, 30s)) << "the host saw no disconnect";
  EXPECT_TRUE(eventually(
      [&] { return atspi.findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n) == "关闭连接"; }).empty(); },
      30s))
      << "the sidebar still lists the viewer";

  viewer_->process().signal(SIGTERM);
  EXPECT_EQ(viewer_->process().wait(30s), std::optional<int>(0)) << viewer_->output();
}

}  // namespace
