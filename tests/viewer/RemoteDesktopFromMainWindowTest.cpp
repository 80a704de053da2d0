// A remote desktop from the main window, end to end, as a user reaches it: a host served
// from this test on one private X server is published to the account on the fake cloud;
// the real brol-vurn-agent runs signed in to that account on a second X server. The
// test opens "控制其他 Mac" and the host's row there (clicked where the accessibility bus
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

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HostScreen.hpp"
#include "PrivateBus.hpp"
#include "Xdotool.hpp"
#include "XvfbServer.hpp"
#include "cloud/CloudAPI.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"

namespace {

using namespace app_test;
using namespace std::chrono_literals;

constexpr int kDeskW = 1280, kDeskH = 720;
// The white pattern on the host's black screen.
constexpr int kPatternX = 200, kPatternY = 150, kPatternW = 320, kPatternH = 180;
const std::string kDeskName = "e2e-desk";
const std::string kDeskID = "6E2E0DE5-0000-4000-8000-0000000000A1";

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// A rectangle in window coordinates.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where the host's picture is inside the viewer window, read from its pixels: the view
// is the black part below the window's control row (the host's left column is black, and
// so are the bars around the picture); the picture fits it keeping the host's aspect.
std::optional<Box> pictureInWindow(const std::vector<uint8_t>& lum, int w, int h) {
  auto dark = [&](int x, int y) { return lum[size_t(y) * size_t(w) + size_t(x)] < 40; };
  // The row above the view is the control row: not dark at its left edge.
  int top = h;
  while (top > 0 && dark(1, top - 1)) --top;
  const int viewH = h - top;
  if (viewH < 100) return std::nullopt;
  const double s = std::min(double(w) / kDeskW, double(viewH) / kDeskH);
  const double pw = kDeskW * s, ph = kDeskH * s;
  return Box{int(std::lround((w - pw) / 2)), int(std::lround(top + (viewH - ph) / 2)), int(std::lround(pw)),
             int(std::lround(ph))};
}

// The bounding box of the bright pixels inside `area` (window coordinates).
std::optional<Box> brightIn(const std::vector<uint8_t>& lum, int w, const Box& area) {
  int x0 = area.x + area.w, y0 = area.y + area.h, x1 = -1, y1 = -1;
  for (int y = area.y; y < area.y + area.h; ++y)
    for (int x = area.x; x < area.x + area.w; ++x)
      if (lum[size_t(y) * size_t(w) + size_t(x)] > 200) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  if (x1 < 0) return std::nullopt;
  return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

class RemoteDesktopFromMainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = XvfbServer::start({kDeskW, kDeskH, 24, {"-br"}});
    ASSERT_TRUE(host.has_value()) << host.error();
    hostServer_ = std::move(*host);
    auto app = XvfbServer::start({2600, 1100, 24, {}});
    ASSERT_TRUE(app.has_value()) << app.error();
    appServer_ = std::move(*app);
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    x_ = std::make_unique<XClient>(appServer_->display());
    ASSERT_TRUE(x_->ok());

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
    app_.reset();
    atspi_.reset();
    screen_.reset();
  }

  std::map<std::string, std::string> env() const {
    auto e = home_.env();
    e["DISPLAY"] = appServer_->display();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["LANG"] = "C.UTF-8";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    e["QT_ACCESSIBILITY"] = "1";
    e["QT_ENABLE_HIGHDPI_SCALING"] = "0";
    e["PATH"] = getenv("PATH");
    return e;
  }

  // The first object on screen named `name` (and of `role`, when given) with a size.
  std::optional<Atspi::Node> waitForShowing(const std::string& name, const std::string& role,
                                            std::chrono::milliseconds limit) {
    std::optional<Atspi::Node> found;
    eventually(
        [&] {
          auto nodes = atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) {
            return a.name(n) == name && (role.empty() || a.role(n) == role);
          });
          for (const auto& n : nodes) {
            auto box = atspi_->extents(n);
            if (box && (*box)[2] > 0 && (*box)[3] > 0) {
              found = n;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // Clicks the middle of an accessible object, as the user's pointer would.
  void clickOn(const Atspi::Node& node) {
    auto box = atspi_->extents(node);
    ASSERT_TRUE(box.has_value());
    x_->clickAt((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2, 1);
  }
  bool xdotool(std::vector<std::string> args) { return runXdotool(appServer_->display(), std::move(args)); }

  std::unique_ptr<XvfbServer> hostServer_, appServer_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<HostScreen> screen_;
  fake_cloud::FakeCloud cloud_;
  fake_cloud::CloudApiModel model_{cloud_};
  std::string token_;
  TempHome home_;
  std::unique_ptr<Atspi> atspi_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(RemoteDesktopFromMainWindow, ARowOpensTheHostsScreenAndTheSidebarClosesIt) {
  const nlohmann::json settings{{"serviceEnabled", false},
                                {"agent.uiLanguage", "en"},
                                {"cfBase", cloud_.base_url()},
                                {"cloudToken", token_}};
  home_.writeSettings(settings.dump());
  atspi_ = Atspi::forSession(bus_->address(), (home_.path() / "runtime").string());
  ASSERT_TRUE(atspi_ && atspi_->ok()) << "no accessibility bus";
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{BROL_VURN_AGENT_EXE}, env());
  ASSERT_TRUE(x_->waitForViewable("Brolvane Vurn", 120s).has_value()) << app_->output();

  // "控制其他 Mac" lists the account's desktops: the host is there.
  const auto remotes = waitForShowing("控制其他 Mac", "", 60s);
  ASSERT_TRUE(remotes.has_value()) << app_->output();
  clickOn(*remotes);
  const auto row = waitForShowing(kDeskName, "push button", 60s);
  ASSERT_TRUE(row.has_value()) << "the desktop is not listed\n" << app_->output();
  ASSERT_FALSE(cloud_.requests_to("/v1/config/vurn_hosts").empty());
  clickOn(*row);

  // Its row opens a viewer window on the host's screen.
  const std::string title = kDeskName + " — Brolvane";
  auto window = x_->waitForViewable(title, 60s);
  ASSERT_TRUE(window.has_value()) << "no viewer window\n" << app_->output();
  ASSERT_TRUE(eventually([&] { return screen_->sessionKey().has_value(); }, 60s)) << app_->output();
  // Away from the main window, so that both can be seen and clicked.
  ASSERT_TRUE(xdotool({"windowmove", std::to_string(*window), "1250", "20"}));
  ASSERT_TRUE(eventually([&] { return x_->rootGeometry(*window)[0] == 1250; }, 10s));

  // The host's pattern at its mapped place.
  Box picture, expected, seen;
  ASSERT_TRUE(eventually(
      [&] {
        int w = 0, h = 0;
        const auto lum = x_->grabLuminance(*window, w, h);
        if (lum.empty()) return false;
        auto p = pictureInWindow(lum, w, h);
        if (!p) return false;
        picture = *p;
        const double s = double(picture.w) / kDeskW;
        expected = Box{picture.x + int(std::lround(kPatternX * s)), picture.y + int(std::lround(kPatternY * s)),
                       int(std::lround(kPatternW * s)), int(std::lround(kPatternH * s))};
        auto bright = brightIn(lum, w, picture);
        if (!bright) return false;
        seen = *bright;
        return std::abs(seen.x - expected.x) <= 2 && std::abs(seen.y - expected.y) <= 2 &&
               std::abs(seen.w - expected.w) <= 3 && std::abs(seen.h - expected.h) <= 3;
      },
      60s))
      << "pattern at " << seen.x << "," << seen.y << " " << seen.w << "x" << seen.h << ", expected " << expected.x << ","
      << expected.y << " " << expected.w << "x" << expected.h << " in the picture at " << picture.x << "," << picture.y
      << " " << picture.w << "x" << picture.h;

  // A click at a host point lands there; typing reaches the host's focused window.
  screen_->showTarget(700, 300, 400, 300);
  const auto origin = x_->rootGeometry(*window);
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
  const auto close = waitForShowing("关闭连接", "push button", 30s);
  ASSERT_TRUE(close.has_value()) << "no close button in the sidebar";
  const auto closeBox = *atspi_->extents(*close);
  const auto named = atspi_->findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n) == kDeskName; });
  EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const Atspi::Node& n) {
    const auto box = atspi_->extents(n);
    return box && (*box)[1] < closeBox[1] + closeBox[3] && closeBox[1] < (*box)[1] + (*box)[3] &&
           (*box)[0] < closeBox[0];
  })) << "the sidebar's row does not name the viewer";
  EXPECT_FALSE(screen_->sawDisconnect());
  clickOn(*close);
  EXPECT_TRUE(x_->waitUntilNotViewable(title, 30s)) << "the viewer window stayed\n" << app_->output();
  EXPECT_TRUE(eventually([&] { return screen_->sawDisconnect(); }, 30s)) << "the host saw no disconnect";
  EXPECT_TRUE(eventually(
      [&] { return atspi_->findShowing([](Atspi& a, const Atspi::Node& n) { return a.name(n) == "关闭连接"; }).empty(); },
      30s))
      << "the sidebar still lists the viewer";

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(30s), std::optional<int>(0)) << app_->output();
}

}  // namespace
