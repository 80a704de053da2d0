// The viewer window end to end: a host (runtime, session controller, capture and XTest
// input) serves one private X server, the window runs on a second one, and xdotool acts
// on the window as a user would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <sys/wait.h>

#include <vurn_agent.h>

#include "HostScreen.hpp"
#include "Xdotool.hpp"
#include "XvfbServer.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerController.hpp"
#include "viewer/VurnViewerView.hpp"
#include "viewer/ViewerWorkers.hpp"

extern char** environ;

namespace {
// Qt's X11 platform loads its keymap through libxkbcommon-x11, whose strndup of a name
// that is not NUL-terminated ASan's strict string checks take for an overflow: the
// program starts itself again without them (the options are read once, at start).
[[maybe_unused]] const bool relaxedStringChecks = [] {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string_view strict = "strict_string_checks=1";
  if (!options) return false;
  std::string relaxed(options);
  const auto at = relaxed.find(strict);
  if (at == std::string::npos) return false;
  relaxed.replace(at, strict.size(), "strict_string_checks=0");
  ::setenv("ASAN_OPTIONS", relaxed.c_str(), 1);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return false;
}();

using namespace std::chrono_literals;
constexpr int kHostW = 1280, kHostH = 720;

XvfbServer* hostServer = nullptr;
XvfbServer* viewerServer = nullptr;
QApplication* viewerApp = nullptr;

// xdotool on the viewer's X server.
bool xdotool(std::vector<std::string> args) { return runXdotool(viewerServer->display(), std::move(args)); }

class ViewerWindowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = XvfbServer::start({kHostW, kHostH, 24, {"-br"}});
    ASSERT_TRUE(h) << h.error();
    hostServer = h->release();
    // A small desktop: the window's own size (1280x800 of picture under its row of
    // controls) does not fit it.
    auto v = XvfbServer::start({1280, 800, 24, {}});
    ASSERT_TRUE(v) << v.error();
    viewerServer = v->release();
    ::setenv("DISPLAY", viewerServer->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    static int argc = 1;
    static char name[] = "viewer-window-e2e";
    static char* argv[] = {name, nullptr};
    viewerApp = new QApplication(argc, argv);
    setCurrentAgentLang(std::nullopt);
  }
  static void TearDownTestSuite() {
    delete viewerApp;
    viewerApp = nullptr;
    delete viewerServer;
    delete hostServer;
    viewerServer = hostServer = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(viewerApp, nullptr);
    ASSERT_TRUE(dir_.isValid());
    defaults_ = UserDefaults::open(dir_.filePath(QStringLiteral("defaults.json")));
    screen_ = std::make_unique<HostScreen>(hostServer->display());
    screen_->showPattern(200, 150, 320, 180);
    auto failed = screen_->startHost();
    ASSERT_FALSE(failed) << *failed;
  }
  void TearDown() override {
    window_.reset();
    // The window's threads end before the host goes.
    ViewerWorkers::shared().finishAll();
    screen_.reset();
  }

  // Opens the window on the host and waits for its first picture.
  void open() {
    auto services = VurnViewerController::standardServices();
    services.defaults = defaults_;
    services.clientName = "viewer-e2e";
    services.allowHardwareDecoding = false;
    window_ = std::make_unique<VurnViewerController>(vurnHostEntryForPairing(screen_->pairing(), "e2e host"),
                                                     std::nullopt, std::nullopt, std::nullopt, services);
    window_->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->attached(); }, 20000)) << qPrintable(window_->statusLabel()->text());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->view()->shownPicture().isNull(); }, 20000));
  }
  // The screen position of a host pixel inside the view (the host's 16:9 picture fits
  // the view's width).
  QPoint screenPointOfHost(int x, int y) {
    const QRectF r = window_->view()->videoRect();
    const QPointF local(r.left() + (x + 0.5) * r.width() / kHostW, r.top() + (y + 0.5) * r.height() / kHostH);
    return window_->view()->mapToGlobal(local.toPoint());
  }
  QColor presentedAt(QPoint global) {
    const QImage grab = QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage();
    return grab.isNull() ? QColor() : grab.pixelColor(0, 0);
  }

  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
  std::unique_ptr<HostScreen> screen_;
  std::unique_ptr<VurnViewerController> window_;
};

TEST_F(ViewerWindowE2E, ShowsTheHostAndTypesAndClicksIntoIt) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The host's white pattern at its mapped place, black beside it.
  const QPoint inside = screenPointOfHost(360, 240), outside = screenPointOfHost(100, 500);
  EXPECT_TRUE(QTest::qWaitFor([&] { return presentedAt(inside).lightness() > 200; }, 20000))
      << qPrintable(presentedAt(inside).name());
  EXPECT_LT(presentedAt(outside).lightness(), 60);

  screen_->showTarget(700, 300, 400, 300);
  auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
  const QPoint click = screenPointOfHost(900, 450);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(click.x()), std::to_string(click.y())}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "Hello, World! 42"}));
  screen_->collect(20s, 16, 1, pump);
  ASSERT_EQ(screen_->presses.size(), 1u);
  EXPECT_NEAR(screen_->presses[0].first, 200, 2);
  EXPECT_NEAR(screen_->presses[0].second, 150, 2);
  EXPECT_TRUE(screen_->text == U"Hello, World! 42") << screen_->text.size() << " characters";

  // Released: keys stay on this side.
  ASSERT_TRUE(xdotool({"key", "ctrl+super+Escape"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->view()->captured(); }, 5000));
  EXPECT_EQ(window_->captureLabel()->text(), L("已释放 · 点画面/Ctrl+Super+Esc 控制"));
  ASSERT_TRUE(xdotool({"type", "zz"}));
  screen_->text.clear();
  screen_->collect(1500ms, 1, 0, pump);
  EXPECT_TRUE(screen_->text.empty());
}

// The host's screen stands still, so it sends no key frame of its own; after a reset (the
// window coming to the front, a new stream configuration) the window asks for one until
// it comes, and shows a picture again soon (the host's encoder would give one only every
// 240 frames, and a still screen gives none at all).
// The whole window, its row of controls and the bottom of the picture, is on the small
// screen, and the host's picture fits into what room the view has.
TEST_F(ViewerWindowE2E, TheWindowFitsASmallScreen) {
  ASSERT_NO_FATAL_FAILURE(open());
  QWidget* window = window_->view()->window();
  const QRect room = window->screen()->availableGeometry();
  ASSERT_EQ(room.size(), QSize(1280, 800));
  EXPECT_TRUE(room.contains(window->frameGeometry()))
      << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
      << window->frameGeometry().width() << "x" << window->frameGeometry().height();
  const QRect view(window_->view()->mapToGlobal(QPoint(0, 0)), window_->view()->size());
  EXPECT_TRUE(room.contains(view));
  EXPECT_TRUE(QRectF(window_->view()->rect()).contains(window_->view()->videoRect()));
  // The picture's bottom row is the host's, shown at its mapped place on this screen.
  const QPoint bottom = screenPointOfHost(360, kHostH - 1);
  EXPECT_TRUE(room.contains(bottom));
}

TEST_F(ViewerWindowE2E, AResetOnAStillScreenShowsAPictureAgain) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto& renderer = *window_->renderer();
  // Once the first pictures are in, the still screen sends nothing for a second.
  auto quiet = [&] {
    const auto seen = renderer.picturesDecoded();
    QTest::qWait(1000);
    return renderer.picturesDecoded() == seen;
  };
  ASSERT_TRUE(QTest::qWaitFor(quiet, 20000)) << "the host's screen does not stand still";
  const auto before = renderer.picturesDecoded();
  renderer.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return renderer.picturesDecoded() > before; }, 5000))
      << "no picture after the reset\n"
      << screen_->log();
}

TEST_F(ViewerWindowE2E, AKickShowsTheHostsEnd) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto key = screen_->sessionKey();
  ASSERT_TRUE(key);
  screen_->kick(*key);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->endedLabel() && window_->endedOverlay()->isVisible(); }, 10000));
  EXPECT_EQ(window_->endedLabel()->text(), L("对方已结束了远程共享"));
}

// A host whose desktop can be watched but not controlled (its hello says so): the row of
// controls says that, and nothing of controlling it.
TEST_F(ViewerWindowE2E, AViewOnlyHostIsNotSaidToBeControlled) {
  struct ViewOnly {
    ViewOnly() { vurn_agent_set_desktop_view_only(true); }  // process-wide: this test's host
    ~ViewOnly() { vurn_agent_set_desktop_view_only(false); }
  } viewOnly;
  ASSERT_NO_FATAL_FAILURE(open());
  const QString row = window_->captureLabel()->text();
  EXPECT_EQ(row, L("对方桌面只允许查看，不允许控制"));
  EXPECT_FALSE(row.contains(L("控制中 · Ctrl+Super+Esc 释放"))) << row.toStdString();
}

TEST_F(ViewerWindowE2E, ClosingTheWindowDisconnectsAtTheHost) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto disconnected = [&] { return screen_->sawDisconnect(); };
  EXPECT_FALSE(disconnected());
  window_->close();
  EXPECT_TRUE(window_->isClosed());
  EXPECT_TRUE(QTest::qWaitFor(disconnected, 1000));
}

TEST_F(ViewerWindowE2E, TheHighDefinitionSegmentLowersTheHostsTier) {
  // xHD without automatic downgrade: the host's full-size tier.
  defaults_->set(QStringLiteral("viewerQualityLevel"), 3);
  defaults_->set(QStringLiteral("viewerAutoDowngrade"), false);
  ASSERT_NO_FATAL_FAILURE(open());
  auto logged = [&](const std::string& part) { return screen_->logged(part); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("(tier 0, native=true)"); }, 10000)) << screen_->log();
  auto* quality = window_->qualityControl();
  ASSERT_EQ(quality->currentIndex(), 1);
  QTest::mouseClick(quality, Qt::LeftButton, {}, QPoint(quality->width() / 4, quality->height() / 2));
  EXPECT_EQ(quality->currentIndex(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return logged("(tier 1, native=false)"); }, 10000)) << screen_->log();
  EXPECT_EQ(defaults_->object(QStringLiteral("viewerQualityLevel")).toInt(), 0);
}

// With automatic downgrade on, the level chosen holds: HD's tier from the start, and xHD
// takes the host to its full-size tier at once (adaptation only lowers it from there).
TEST_F(ViewerWindowE2E, WithAutomaticDowngradeTheChosenLevelsTierComesAtOnce) {
  defaults_->set(QStringLiteral("viewerQualityLevel"), 0);
  defaults_->set(QStringLiteral("viewerAutoDowngrade"), true);
  ASSERT_NO_FATAL_FAILURE(open());
  auto logged = [&](const std::string& part) { return screen_->logged(part); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return logged("(tier 1, native=false)"); }, 10000)) << screen_->log();
  auto* quality = window_->qualityControl();
  ASSERT_EQ(quality->currentIndex(), 0);
  QTest::mouseClick(quality, Qt::LeftButton, {}, QPoint(quality->width() * 3 / 4, quality->height() / 2));
  EXPECT_EQ(quality->currentIndex(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return logged("(tier 0, native=true)"); }, 10000)) << screen_->log();
}
}  // namespace
