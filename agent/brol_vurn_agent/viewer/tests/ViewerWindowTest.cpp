// The viewer window offscreen with a scripted session: the connection attempts, the
// status texts and overlays, the quality settings, and the view's pointer and key input.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QFile>
#include <QFocusEvent>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "FakeViewerConnection.hpp"
#include "QtTestEnvironment.hpp"
#include "media/H264Encoder.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SegmentedControl.hpp"
#include "viewer/VurnRenderer.hpp"
#include "viewer/VurnViewerController.hpp"
#include "viewer/VurnViewerView.hpp"
#include "viewer/ViewerWindowMaker.hpp"
#include "viewer/ViewerWorkers.hpp"

namespace {
using namespace std::chrono_literals;

QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A desktop's entry as its host publishes it (unified link, direct, the cloud's WebRTC
// and stream-relay pairings).
CloudAPI::VurnHostEntry fourCandidates() {
  CloudAPI::VurnHostEntry e;
  e.id = "H1";
  e.name = "studio";
  e.endpoint = "10.0.0.5:4859";
  e.pairing = "vurnpair:1:10.0.0.5:4859:FP:tok";
  e.unifiedPairing = "tessiklink://link42x1001#n=studio";
  e.directPairing = "vurnpair:1:10.0.0.5:4859:FP:tok";
  e.relayPairing = "vurnpair:1:c:FP:tok";
  e.websocketPairing = "vurnpair:1:w:FP:tok";
  return e;
}

TEST(ViewerAttempts, TimeLimitsAndCloudValuesPerCandidate) {
  const auto attempts = VurnViewerController::attemptsFor(fourCandidates(), "https://cloud", "tok", "key", "",
                                                          2560, 1600, 2.0);
  ASSERT_EQ(attempts.size(), 4u);
  using Route = CloudAPI::VurnHostEntry::Route;
  const Route routes[] = {Route::unified, Route::direct, Route::relay, Route::websocket};
  const int64_t limits[] = {6, 6, 6, 30};
  // Only the direct pairing reaches its host without the cloud.
  const bool cloud[] = {true, false, true, true};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(attempts[i].pairing);
    EXPECT_EQ(attempts[i].route, routes[i]);
    EXPECT_EQ(attempts[i].timeoutSeconds, limits[i]);
    EXPECT_EQ(attempts[i].name, "brol-vurn");
    EXPECT_EQ(attempts[i].width, 2560);
    EXPECT_EQ(attempts[i].height, 1600);
    EXPECT_EQ(attempts[i].scale, 2.0);
    EXPECT_EQ(attempts[i].connectionKey, std::optional<std::string>("key"));
    EXPECT_EQ(attempts[i].cloudApiBase, cloud[i] ? std::optional<std::string>("https://cloud") : std::nullopt);
    EXPECT_EQ(attempts[i].authToken, cloud[i] ? std::optional<std::string>("tok") : std::nullopt);
  }
  CloudAPI::VurnHostEntry one;
  one.pairing = "vurnpair:1:d:x";
  const auto single = VurnViewerController::attemptsFor(one, std::nullopt, std::nullopt, std::nullopt, "me", 1, 1, 1);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].timeoutSeconds, 30);
  EXPECT_EQ(single[0].name, "me");
  // Without a key, an empty one: the host's refusal of it tells that it is there.
  EXPECT_EQ(single[0].connectionKey, std::optional<std::string>(""));
}

// Which texts are resolved through the cloud, whatever field of the entry holds them.
TEST(ViewerAttempts, TheAccountsValuesGoToWhatTheCloudResolves) {
  const struct {
    const char* pairing;
    bool cloud;
  } cases[] = {
      {"vurnpair:1:c:room:tok", true},
      {"vurnpair:1:w:room:tok", true},
      {"vurnpair:1:u:room:", true},
      {"tessikshare://ABCDEFGHIJKLMNOP", true},
      {"  tessiklink://abc123/?x#n=a", true},
      {"vurnpair:1:10.0.0.5:4859:FP:tok", false},
      {"vurnpair:1:r:relay.example:4433:RFP:FP:tok", false},
      {"tessiklink://ab", false},  // no link: too short a code
      {"garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairing);
    CloudAPI::VurnHostEntry e;
    e.directPairing = c.pairing;
    const auto a = VurnViewerController::attemptsFor(e, "https://cloud", "tok", std::nullopt, "me", 1, 1, 1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cloudApiBase.has_value(), c.cloud);
    EXPECT_EQ(a[0].authToken.has_value(), c.cloud);
  }
}

// The scripted opener: each pairing fails with its message unless it is `succeeds`;
// `gate`, when set, holds every attempt until it is released; `script`, when set, answers
// instead.
struct ScriptedOpener {
  std::mutex m;
  std::vector<ViewerOpenRequest> requests;
  std::string succeeds;
  std::shared_ptr<FakeViewerConnection> session = std::make_shared<FakeViewerConnection>();
  std::shared_future<void> gate;
  std::function<ViewerOpenResult(const ViewerOpenRequest&)> script;

  ViewerOpener opener() {
    return [this](const ViewerOpenRequest& r) -> ViewerOpenResult {
      {
        std::lock_guard l(m);
        requests.push_back(r);
      }
      if (gate.valid()) gate.wait();
      if (script) return script(r);
      if (r.pairing == succeeds) return session;
      return std::unexpected(VurnViewer::OpenError{3, "no route to " + r.pairing});
    };
  }
  ViewerOpenRequest request(size_t i) {
    std::lock_guard l(m);
    return requests.at(i);
  }
  size_t count() {
    std::lock_guard l(m);
    return requests.size();
  }
};

class ViewerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
    ASSERT_TRUE(dir_.isValid());
    defaults_ = UserDefaults::open(dir_.filePath(QStringLiteral("defaults.json")));
  }
  VurnViewerController::Services services() {
    VurnViewerController::Services s;
    s.open = opener_.opener();
    s.defaults = defaults_;
    s.keys.place = [](uint32_t code) -> std::optional<uint16_t> {
      if (code == 38) return 0x00;  // A
      if (code == 9) return 0x35;   // Escape
      return std::nullopt;
    };
    s.clientName = "test-mac";
    s.allowHardwareDecoding = false;
    s.cancelOpens = [this] {
      if (cancelOpens_) cancelOpens_();
    };
    return s;
  }
  std::unique_ptr<VurnViewerController> make(CloudAPI::VurnHostEntry host) {
    return std::make_unique<VurnViewerController>(std::move(host), "https://cloud", "tok", std::nullopt, services());
  }
  void TearDown() override {
    // The windows' threads (attempts, loops, closes) end before the opener goes.
    ViewerWorkers::shared().finishAll();
  }
  static bool waitFor(const std::function<bool()>& what) { return QTest::qWaitFor(what, 5000); }
  // A window on one direct pairing, which opens the scripted session.
  std::unique_ptr<VurnViewerController> directWindow() {
    CloudAPI::VurnHostEntry host;
    host.pairing = "vurnpair:1:d:x";
    opener_.succeeds = host.pairing;
    return make(host);
  }
  // A shown window whose one pairing opens the scripted session; null when it did not
  // attach.
  std::unique_ptr<VurnViewerController> attachedWindow() {
    auto c = directWindow();
    c->show();
    if (!waitFor([&] { return c->attached(); })) return nullptr;
    return c;
  }

  // A key frame of a 64 × 64 picture of one colour (black unless told) from the host.
  void pushKeyframe(QColor colour = Qt::black) {
    auto enc = H264Encoder::create(64, 64);
    ASSERT_TRUE(enc);
    // BT.709, limited range.
    const double r = colour.redF(), g = colour.greenF(), b = colour.blueF();
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const uint8_t yuv[3] = {uint8_t(std::lround(16 + 219 * luma)), uint8_t(std::lround(128 + 224 * (b - luma) / 1.8556)),
                            uint8_t(std::lround(128 + 224 * (r - luma) / 1.5748))};
    I420Buffer picture(64, 64);
    for (int p = 0; p < 3; ++p) std::fill_n(picture.planes[p], picture.strides[p] * (p ? 32 : 64), yuv[p]);
    auto out = (*enc)->encode(picture, 0, true);
    ASSERT_TRUE(out && *out);
    opener_.session->pushFrame(VurnViewer::Frame{VurnViewer::FrameBytes::copyOf((*out)->annexB), 0, true});
  }

  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
  ScriptedOpener opener_;
  std::function<void()> cancelOpens_;
};

// No route reaches the desktop: one sentence says so, and each route's failure is
// behind the details button, one per line.
TEST_F(ViewerWindow, EveryCandidateFailingIsSaidInOneSentenceWithTheRoutesBehindIt) {
  auto c = make(fourCandidates());
  c->show();
  EXPECT_EQ(c->window()->windowTitle(), QStringLiteral("studio — Brolvane"));
  EXPECT_EQ(c->statusLabel()->text(), L("正在连接…"));
  ASSERT_TRUE(waitFor([&] { return c->failurePanel() && c->failurePanel()->isVisible(); }));
  EXPECT_EQ(c->failureSummary()->text(), L("无法连接到对方电脑：它可能已关机、已离线，或已关闭远程连接。"));
  EXPECT_FALSE(c->statusLabel()->isVisible());
  EXPECT_FALSE(c->keyPrompt());
  EXPECT_FALSE(c->failureDetails()->isVisible());
  EXPECT_EQ(c->detailsButton()->text(), L("显示详细信息"));
  const auto e = fourCandidates();
  const QString details = L("短链接") + ": no route to " + QString::fromStdString(*e.unifiedPairing) + "\n" + L("直连") +
                          ": no route to " + QString::fromStdString(*e.directPairing) + "\n" + L("中继") +
                          ": no route to " + QString::fromStdString(*e.relayPairing) + "\n" + L("TCP 中继") +
                          ": no route to " + QString::fromStdString(*e.websocketPairing);
  EXPECT_EQ(c->failureDetails()->text(), details);
  c->detailsButton()->click();
  EXPECT_TRUE(c->failureDetails()->isVisible());
  EXPECT_EQ(c->detailsButton()->text(), L("隐藏详细信息"));
  // The panel stays inside the picture, whole.
  EXPECT_TRUE(c->view()->rect().contains(c->failurePanel()->geometry()));
  EXPECT_GE(c->failurePanel()->height(), c->failurePanel()->sizeHint().height() - 1);
  c->detailsButton()->click();
  EXPECT_FALSE(c->failureDetails()->isVisible());
  ASSERT_EQ(opener_.count(), 4u);
  EXPECT_EQ(opener_.requests[0].name, "test-mac");
  EXPECT_EQ(opener_.requests[0].width, c->view()->width());
  EXPECT_FALSE(c->attached());

  // One route: its message alone.
  CloudAPI::VurnHostEntry one;
  one.pairing = "vurnpair:1:d:x";
  auto d = make(one);
  d->show();
  ASSERT_TRUE(waitFor([&] { return d->failurePanel() && d->failurePanel()->isVisible(); }));
  EXPECT_EQ(d->failureDetails()->text(), QStringLiteral("no route to vurnpair:1:d:x"));
}

// What the routes' failures tell of the host decides what the window does: a refusal of
// the (empty) key asks for the key at once; a route that could not be tried without a key
// asks for it only when no other route was tried; a host that refused for another reason
// is named in the sentence; nothing reached asks for no key.
TEST_F(ViewerWindow, TheKeyIsAskedForOnlyOnceARouteHasReachedTheHost) {
  using Route = CloudAPI::VurnHostEntry::Route;
  struct Case {
    const char* name;
    std::map<Route, std::string> failures;  // the rest: "timeout"
    bool asksForKey;
    size_t attempts;
    const char* summary;  // when it does not ask
  };
  const char* unreached = "无法连接到对方电脑：它可能已关机、已离线，或已关闭远程连接。";
  const char* refused = "对方电脑拒绝了这次连接。";
  const Case cases[] = {
      {"gone: nothing answers", {}, false, 4, unreached},
      {"gone, and one route could not be tried without a key",
       {{Route::unified, "this pairing needs a connection key"}}, false, 4, unreached},
      {"the key is refused on the second route", {{Route::direct, "rejected (2): invalid token"}}, true, 2, nullptr},
      {"no route can be tried without a key",
       {{Route::unified, "this pairing needs a connection key"},
        {Route::direct, "runtime: this pairing needs a connection key"},
        {Route::relay, "this pairing needs a connection key"},
        {Route::websocket, "this pairing needs a connection key"}},
       true, 4, nullptr},
      {"a share link refused", {{Route::relay, "rejected (9): share link revoked"}}, false, 4, refused},
      {"locked out", {{Route::direct, "net: handshake: too many attempts; try again later"}}, false, 4, refused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedOpener opener;
    opener.script = [&k](const ViewerOpenRequest& r) -> ViewerOpenResult {
      auto it = k.failures.find(r.route);
      return std::unexpected(VurnViewer::OpenError{3, it != k.failures.end() ? it->second : "timeout"});
    };
    auto services = this->services();
    services.open = opener.opener();
    VurnViewerController c(fourCandidates(), "https://cloud", "tok", std::nullopt, services);
    c.show();
    ASSERT_TRUE(waitFor([&] {
      return (c.keyPrompt() && c.keyPrompt()->isVisible()) || (c.failurePanel() && c.failurePanel()->isVisible());
    }));
    EXPECT_EQ(c.keyPrompt() && c.keyPrompt()->isVisible(), k.asksForKey);
    EXPECT_EQ(opener.count(), k.attempts);
    for (size_t i = 0; i < opener.count(); ++i) EXPECT_EQ(opener.request(i).connectionKey, std::optional<std::string>(""));
    if (k.asksForKey) {
      EXPECT_FALSE(c.keyPromptDetail()->isVisible()) << "no key was given";
    } else {
      EXPECT_EQ(c.failureSummary()->text(), L(k.summary));
    }
    c.close();
    ViewerWorkers::shared().finishAll();
  }
}

TEST_F(ViewerWindow, ClosingDuringAnAttemptThatSucceedsDropsTheSession) {
  std::promise<void> release;
  opener_.gate = release.get_future().share();
  auto c = directWindow();
  int closedSignals = 0;
  QObject::connect(c.get(), &VurnViewerWindow::closed, [&] { ++closedSignals; });
  c->show();
  ASSERT_TRUE(waitFor([&] { return opener_.count() == 1; }));
  c->close();
  EXPECT_TRUE(c->isClosed());
  EXPECT_EQ(closedSignals, 1);
  release.set_value();
  ASSERT_TRUE(waitFor([&] {
    const auto calls = opener_.session->calls();
    return std::find(calls.begin(), calls.end(), "stop") != calls.end();
  }));
  QTest::qWait(100);
  EXPECT_FALSE(c->attached());
  EXPECT_EQ(opener_.session->framePolls(), 0);
  c->close();
  EXPECT_EQ(closedSignals, 1);
}

// The remote desktops list opens viewer windows through the maker: the account's cloud
// values reach the attempts, and the list hears of the close exactly once.
TEST_F(ViewerWindow, MadeForTheRemotesListWithTheAccountsCloudValues) {
  CloudAPI::VurnHostEntry host;
  host.id = "desk-1";
  host.name = "studio";
  host.relayPairing = "vurnpair:1:c:room:tok";
  opener_.succeeds = *host.relayPairing;
  ViewerCloudAccess access;
  access.cloudBase = QStringLiteral("https://cloud.example");
  access.cloudToken = QStringLiteral("account-token");
  auto window = viewerWindowMaker(services())(host, access);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->host().id, "desk-1");
  int closedSignals = 0;
  QObject::connect(window.get(), &RemoteViewerWindow::windowClosed, [&] { ++closedSignals; });
  window->show();
  ASSERT_TRUE(waitFor([&] { return opener_.count() == 1; }));
  EXPECT_EQ(opener_.requests[0].pairing, *host.relayPairing);
  EXPECT_EQ(opener_.requests[0].cloudApiBase, std::optional<std::string>("https://cloud.example"));
  EXPECT_EQ(opener_.requests[0].authToken, std::optional<std::string>("account-token"));
  EXPECT_FALSE(window->closed());
  window->close();
  EXPECT_TRUE(window->closed());
  window->close();
  EXPECT_EQ(closedSignals, 1);
}

TEST_F(ViewerWindow, QualitySettingsAreReadSentAtAttachAndStored) {
  struct Case {
    QVariant stored;
    int segment;
  };
  const Case cases[] = {{QVariant(), 0}, {1, 0}, {2, 0}, {3, 1}, {QStringLiteral("3"), 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stored.toString().toStdString());
    if (k.stored.isValid()) defaults_->set(QStringLiteral("viewerQualityLevel"), k.stored);
    else defaults_->remove(QStringLiteral("viewerQualityLevel"));
    auto c = make(fourCandidates());
    EXPECT_EQ(c->qualityLevel(), k.segment == 1 ? 3 : 0);
    EXPECT_TRUE(c->autoDowngrade());  // never stored
  }

  defaults_->remove(QStringLiteral("viewerQualityLevel"));
  std::promise<void> release;
  opener_.gate = release.get_future().share();
  auto c = directWindow();
  c->show();
  EXPECT_EQ(c->qualityControl()->currentIndex(), 0);
  EXPECT_TRUE(c->autoDowngradeBox()->isChecked());
  // Changed before the session is attached: nothing to send yet, stored at once.
  emit c->qualityControl()->currentChanged(1);
  c->autoDowngradeBox()->setChecked(false);
  EXPECT_EQ(defaults_->object(QStringLiteral("viewerQualityLevel")).toInt(), 3);
  EXPECT_EQ(defaults_->boolObject(QStringLiteral("viewerAutoDowngrade")), std::optional<bool>(false));
  release.set_value();
  ASSERT_TRUE(waitFor([&] { return c->attached(); }));
  auto calls = opener_.session->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "quality 3 false"), calls.end());
  EXPECT_TRUE(c->statusLabel()->isHidden());
  emit c->qualityControl()->currentChanged(0);
  calls = opener_.session->calls();
  std::vector<std::string> quality;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(quality),
               [](const std::string& s) { return s.starts_with("quality"); });
  EXPECT_EQ(quality, (std::vector<std::string>{"quality 3 false", "quality 0 false"}));
  EXPECT_EQ(defaults_->object(QStringLiteral("viewerQualityLevel")).toInt(), 0);
  c->close();
}

TEST_F(ViewerWindow, KickShowsTheHostsEndAndNoSecondOverlay) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  opener_.session->pushEvent(VurnViewer::Kicked{"bye"});
  ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
  EXPECT_EQ(c->endedLabel()->text(), L("对方已结束了远程共享"));
  EXPECT_TRUE(c->endedOverlay()->isVisible());
  EXPECT_EQ(c->endedOverlay()->geometry(), c->view()->rect());
  const auto calls = opener_.session->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop"), calls.end());
  opener_.session->setClosed();
  QTest::qWait(400);
  EXPECT_EQ(c->endedLabel()->text(), L("对方已结束了远程共享"));
  c->close();
}

// The host waits for a kicked viewer to close its session: the window lets it go at the
// kick (no reference of the window or its loops is left), and stays open with the end.
TEST_F(ViewerWindow, AKickedSessionIsLetGoWhileTheWindowStays) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  std::shared_ptr<FakeViewerConnection> session = std::exchange(opener_.session, nullptr);
  std::weak_ptr<FakeViewerConnection> watched = session;
  session->pushEvent(VurnViewer::Kicked{"bye"});
  ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
  session.reset();
  EXPECT_TRUE(waitFor([&] { return watched.expired(); })) << "the kicked session is held on to";
  EXPECT_FALSE(c->attached());
  EXPECT_FALSE(c->isClosed());
  EXPECT_TRUE(c->window()->isVisible());
  EXPECT_EQ(c->endedLabel()->text(), L("对方已结束了远程共享"));
  c->close();
}

// The row of controls says that the window controls the host only while it does: not
// while it connects, nor while it asks for the key, nor once the session has ended (by
// the host, or lost); while a session is live it does.
TEST_F(ViewerWindow, TheRowSaysControllingOnlyWhileASessionIsLive) {
  const QString controlling = L("控制中 · Ctrl+Super+Esc 释放");
  auto saysControl = [](VurnViewerController& c) {
    return c.captureLabel()->isVisible() && !c.captureLabel()->text().isEmpty();
  };
  {
    // Connecting: the attempt is held.
    std::promise<void> release;
    opener_.gate = release.get_future().share();
    auto c = directWindow();
    c->show();
    ASSERT_TRUE(waitFor([&] { return opener_.count() == 1; }));
    EXPECT_FALSE(saysControl(*c)) << c->captureLabel()->text().toStdString();
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return c->attached(); }));
    EXPECT_TRUE(c->captureLabel()->isVisible());
    EXPECT_EQ(c->captureLabel()->text(), controlling);
    EXPECT_EQ(c->captureLabel()->accessibleName(), controlling);
    // Kicked.
    opener_.session->pushEvent(VurnViewer::Kicked{"bye"});
    ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
    EXPECT_FALSE(saysControl(*c)) << c->captureLabel()->text().toStdString();
    c->close();
    opener_.gate = {};
  }
  {
    // Lost.
    opener_.session = std::make_shared<FakeViewerConnection>();
    auto c = attachedWindow();
    ASSERT_TRUE(c);
    EXPECT_TRUE(saysControl(*c));
    opener_.session->setClosed();
    ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
    EXPECT_EQ(c->endedLabel()->text(), L("远程已断开连接"));
    EXPECT_FALSE(saysControl(*c)) << c->captureLabel()->text().toStdString();
    // A change of the language does not bring it back.
    setCurrentAgentLang(AgentLang::en);
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(c->window(), &change);
    EXPECT_FALSE(saysControl(*c)) << c->captureLabel()->text().toStdString();
    setCurrentAgentLang(std::nullopt);
    c->close();
  }
  {
    // The key asked for.
    opener_.script = [](const ViewerOpenRequest&) -> ViewerOpenResult {
      return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
    };
    auto c = make(fourCandidates());
    c->show();
    ASSERT_TRUE(waitFor([&] { return c->keyPrompt() && c->keyPrompt()->isVisible(); }));
    EXPECT_FALSE(saysControl(*c)) << c->captureLabel()->text().toStdString();
    c->close();
  }
}

// A frame loop that sees the stop only some polls after the kick (as one in flight does)
// and meanwhile finds no key frame: its notice does not come up under the host's end.
TEST_F(ViewerWindow, ANoticeOnItsWayStaysAwayFromAnEndedSession) {
  opener_.session->lateFramePolls = 30;
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  opener_.session->pushEvent(VurnViewer::Kicked{"bye"});
  ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
  // The silent stream's notice is due at the 15th frame poll and every 5th after it.
  ASSERT_TRUE(waitFor([&] { return opener_.session->framePolls() > 25; }));
  QTest::qWait(50);
  EXPECT_TRUE(c->statusLabel()->isHidden()) << c->statusLabel()->text().toStdString();
  EXPECT_EQ(c->endedLabel()->text(), L("对方已结束了远程共享"));
  c->close();
}

TEST_F(ViewerWindow, SilentStreamNoticeThenDisconnectOverlay) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  // The fake answers a frame poll within 20 ms: the 15th comes quickly.
  ASSERT_TRUE(waitFor([&] { return c->statusLabel()->isVisible(); }));
  EXPECT_EQ(c->statusLabel()->text(), L("已连接，但未收到任何视频帧（对方电脑没在发帧 / 中继视频不通）。"));
  opener_.session->setClosed();
  ASSERT_TRUE(waitFor([&] { return c->endedLabel() != nullptr; }));
  EXPECT_EQ(c->endedLabel()->text(), L("远程已断开连接"));
  EXPECT_TRUE(c->statusLabel()->isHidden());
  c->close();
}

// A host that says why its picture does not come: the notice names its reason rather
// than the network; once the host says that the picture comes again, the notice is the
// silent stream's again.
TEST_F(ViewerWindow, TheSilentStreamNoticeNamesTheHostsReason) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  const QString why = QStringLiteral("no picture came from the compositor");
  opener_.session->pushEvent(VurnViewer::HostTrouble{why.toStdString()});
  const QString named = Lf("已连接，但对方电脑无法提供画面：%@", why);
  ASSERT_TRUE(waitFor([&] { return c->statusLabel()->isVisible() && c->statusLabel()->text() == named; }))
      << c->statusLabel()->text().toStdString();
  EXPECT_TRUE(c->statusLabel()->text().endsWith(why));
  opener_.session->pushEvent(VurnViewer::HostTrouble{""});
  EXPECT_TRUE(waitFor([&] {
    return c->statusLabel()->text() == L("已连接，但未收到任何视频帧（对方电脑没在发帧 / 中继视频不通）。");
  })) << c->statusLabel()->text().toStdString();
  c->close();
}

// The host asks its user to allow the session: the window says so, and not that no
// frames arrive, until the picture comes.
TEST_F(ViewerWindow, TheHostsQuestionToItsUserIsSaidUntilThePictureComes) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  opener_.session->pushEvent(VurnViewer::PendingApproval{});
  const QString asking = L("已请求对方电脑允许这次连接，正在等待确认…");
  ASSERT_TRUE(waitFor([&] { return c->statusLabel()->isVisible() && c->statusLabel()->text() == asking; }));
  // The fake answers a frame poll within 20 ms: the silent-stream notice would come at
  // the 15th poll.
  ASSERT_TRUE(waitFor([&] { return opener_.session->framePolls() > 25; }));
  QTest::qWait(50);
  EXPECT_EQ(c->statusLabel()->text(), asking);
  EXPECT_TRUE(c->statusLabel()->isVisible());
  pushKeyframe();
  EXPECT_TRUE(waitFor([&] { return c->statusLabel()->isHidden(); }));
  c->close();
}

// Text the host's desktop could not type is said over the picture, and the notice goes
// by itself after a few seconds; a key frame that comes meanwhile (the one the window
// asked for, late on a busy machine, or the host's next) leaves it there.
TEST_F(ViewerWindow, TextTheHostCouldNotTypeIsSaidForAWhile) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  pushKeyframe();
  ASSERT_TRUE(waitFor([&] { return !c->view()->shownPicture().isNull() && c->statusLabel()->isHidden(); }));
  opener_.session->pushEvent(VurnViewer::TextNotTyped{"é"});
  const QString said = Lf("%@ 无法在此桌面上输入", QStringLiteral("é"));
  ASSERT_TRUE(waitFor([&] { return c->statusLabel()->isVisible() && c->statusLabel()->text() == said; }))
      << c->statusLabel()->text().toStdString();
  // The frame poll that takes the key frame returns before the next two begin; the key
  // frame's word to the window is on its way by then.
  const int polls = opener_.session->framePolls();
  pushKeyframe();
  ASSERT_TRUE(waitFor([&] { return opener_.session->framePolls() >= polls + 2; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(c->statusLabel()->isVisible()) << "a key frame took the notice away";
  QTest::qWait(1000);
  EXPECT_TRUE(c->statusLabel()->isVisible()) << "the notice went at once";
  EXPECT_TRUE(QTest::qWaitFor([&] { return c->statusLabel()->isHidden(); }, 10000));
  EXPECT_TRUE(c->statusNotice()->isHidden());
  c->close();
}

// WCAG's contrast ratio of two colours: 1 (alike) to 21 (black on white).
double contrast(QColor a, QColor b) {
  auto luminance = [](QColor c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A notice over the picture reads whatever the picture is: on a white and on an orange
// desktop its text stands out from what lies around it (the card it sits on) as body
// text must (a contrast of 4.5 at least), and the card is there on the picture.
TEST_F(ViewerWindow, ANoticeReadsOnALightOrOrangePicture) {
  const QColor pictures[] = {QColor(255, 255, 255), QColor(255, 149, 0)};
  for (const QColor& picture : pictures) {
    SCOPED_TRACE(picture.name().toStdString());
    opener_.session = std::make_shared<FakeViewerConnection>();
    auto c = attachedWindow();
    ASSERT_TRUE(c);
    pushKeyframe(picture);
    ASSERT_TRUE(waitFor([&] { return !c->view()->shownPicture().isNull() && c->statusLabel()->isHidden(); }));
    opener_.session->pushEvent(VurnViewer::TextNotTyped{"é"});
    ASSERT_TRUE(waitFor([&] { return c->statusLabel()->isVisible(); }));
    const QImage shot = c->view()->grab().toImage();
    // The picture is what the test says, above the notice.
    const QRect text(c->statusLabel()->mapTo(c->view(), QPoint(0, 0)), c->statusLabel()->size());
    const QColor above = shot.pixelColor(text.center().x(), text.top() - 40);
    EXPECT_LT(contrast(above, picture), 1.1) << above.name().toStdString();
    // What lies around the text: a ring 6 px wide outside the label's rectangle.
    std::map<QRgb, int> ring;
    const QRect outer = text.adjusted(-6, -6, 6, 6);
    for (int y = outer.top(); y <= outer.bottom(); ++y)
      for (int x = outer.left(); x <= outer.right(); ++x)
        if (!text.contains(x, y)) ++ring[shot.pixel(x, y)];
    const QColor around = QColor::fromRgb(std::max_element(ring.begin(), ring.end(), [](auto& a, auto& b) {
                                            return a.second < b.second;
                                          })->first);
    double best = 1;
    for (int y = text.top(); y <= text.bottom(); ++y)
      for (int x = text.left(); x <= text.right(); ++x) best = std::max(best, contrast(shot.pixelColor(x, y), around));
    EXPECT_GE(best, 4.5) << "text against " << around.name().toStdString();
    // Around the text is no longer the picture itself.
    EXPECT_GT(contrast(around, picture), 1.05) << around.name().toStdString();
    c->close();
    ViewerWorkers::shared().finishAll();
  }
}

// A host whose desktop takes no input: the row of controls says that it can be watched
// and not controlled, and nothing of controlling it, whether the keys are captured or
// released; a host that takes input is said to be controlled.
TEST_F(ViewerWindow, AViewOnlyHostIsSaidInTheRowOfControls) {
  const QString viewOnly = L("对方桌面只允许查看，不允许控制");
  for (bool hostViewOnly : {true, false}) {
    opener_.session = std::make_shared<FakeViewerConnection>();
    opener_.session->viewOnly = hostViewOnly;
    auto c = attachedWindow();
    ASSERT_TRUE(c);
    const QString controlling = L("控制中 · Ctrl+Super+Esc 释放");
    for (bool captured : {true, false}) {
      if (c->view()->captured() != captured) {
        // The release shortcut, Ctrl+Super+Escape (X key code 9).
        QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_Escape, Qt::ControlModifier | Qt::MetaModifier, 9, 0, 0);
        QApplication::sendEvent(c->view(), &shortcut);
        ASSERT_EQ(c->view()->captured(), captured);
      }
      const QString shown = c->captureLabel()->text();
      if (hostViewOnly) EXPECT_EQ(shown, viewOnly) << shown.toStdString();
      else EXPECT_EQ(shown, captured ? controlling : L("已释放 · 点画面/Ctrl+Super+Esc 控制")) << shown.toStdString();
      EXPECT_EQ(c->captureLabel()->accessibleName(), shown);
    }
    c->close();
  }
}

// A change of the UI language reaches an open viewer window: its row of controls and the
// notices on screen are in the new language at once.
TEST_F(ViewerWindow, ALanguageChangeShowsAtOnce) {
  setCurrentAgentLang(AgentLang::en);
  auto c = make(fourCandidates());
  c->show();
  ASSERT_TRUE(waitFor([&] { return c->failurePanel() && c->failurePanel()->isVisible(); }));
  EXPECT_EQ(c->failureSummary()->text(),
            QStringLiteral("Couldn't reach the remote computer — it may be turned off, offline, or no longer accepting "
                           "remote connections."));
  EXPECT_EQ(c->autoDowngradeBox()->text(), QStringLiteral("Auto-downgrade"));
  for (std::optional<AgentLang> lang : {std::optional<AgentLang>(AgentLang::fr), std::optional<AgentLang>()}) {
    SCOPED_TRACE(lang ? "French" : "Chinese");
    setCurrentAgentLang(lang);
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(c->window(), &change);
    // The sentence, the button and each route's name in the new language too.
    EXPECT_EQ(c->failureSummary()->text(), L("无法连接到对方电脑：它可能已关机、已离线，或已关闭远程连接。"));
    EXPECT_EQ(c->detailsButton()->text(), L("显示详细信息"));
    EXPECT_EQ(c->failureDetails()->text(), L("短链接") + ": no route to tessiklink://link42x1001#n=studio\n" + L("直连") +
                                               ": no route to vurnpair:1:10.0.0.5:4859:FP:tok\n" + L("中继") +
                                               ": no route to vurnpair:1:c:FP:tok\n" + L("TCP 中继") +
                                               ": no route to vurnpair:1:w:FP:tok");
    EXPECT_EQ(c->autoDowngradeBox()->text(), L("自动降级"));
    EXPECT_EQ(c->qualityControl()->accessibleName(), L("高清"));
    EXPECT_TRUE(c->autoDowngradeBox()->isVisible());
  }
  EXPECT_EQ(c->autoDowngradeBox()->text(), QStringLiteral("自动降级"));
  setCurrentAgentLang(std::nullopt);
}

// The host wants its connection key on every route: the first route that reaches it
// (with the empty key) is refused, and the window asks for the key there, in a masked
// field, and tries the routes again with it; a refused key is asked for again with
// "密钥未被接受。". The key is never stored.
TEST_F(ViewerWindow, AHostThatWantsAKeyIsAskedForItAndAWrongOneAgain) {
  using Route = CloudAPI::VurnHostEntry::Route;
  opener_.script = [this](const ViewerOpenRequest& r) -> ViewerOpenResult {
    if (*r.connectionKey != "open sesame") return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
    if (r.route == Route::direct) return opener_.session;
    return std::unexpected(VurnViewer::OpenError{3, "no route"});
  };
  auto c = make(fourCandidates());
  c->show();
  ASSERT_TRUE(waitFor([&] { return c->keyPrompt() && c->keyPrompt()->isVisible(); }));
  EXPECT_EQ(opener_.count(), 1u);  // the other routes wait for the key
  EXPECT_EQ(opener_.request(0).connectionKey, std::optional<std::string>(""));
  EXPECT_FALSE(c->statusLabel()->isVisible());
  EXPECT_FALSE(c->keyPromptDetail()->isVisible());
  EXPECT_EQ(c->keyField()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(c->keyField()->hasFocus());
  EXPECT_FALSE(c->keyButton()->isEnabled());

  c->keyField()->setText(QStringLiteral("wrong"));
  EXPECT_TRUE(c->keyButton()->isEnabled());
  c->keyButton()->click();
  EXPECT_FALSE(c->keyPrompt()->isVisible());
  EXPECT_EQ(c->statusLabel()->text(), L("正在连接…"));
  ASSERT_TRUE(waitFor([&] { return c->keyPrompt()->isVisible(); }));
  ASSERT_EQ(opener_.count(), 2u);
  EXPECT_EQ(opener_.request(1).route, Route::unified);
  EXPECT_EQ(opener_.request(1).connectionKey, std::optional<std::string>("wrong"));
  EXPECT_TRUE(c->keyPromptDetail()->isVisible());
  EXPECT_EQ(c->keyPromptDetail()->text(), L("密钥未被接受。"));
  EXPECT_TRUE(c->keyField()->text().isEmpty());

  c->keyField()->setText(QStringLiteral("open sesame"));
  QTest::keyClick(c->keyField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return c->attached(); }));
  EXPECT_FALSE(c->keyPrompt()->isVisible());
  ASSERT_EQ(opener_.count(), 4u);
  EXPECT_EQ(opener_.request(3).route, Route::direct);
  EXPECT_EQ(opener_.request(3).connectionKey, std::optional<std::string>("open sesame"));
  c->close();
  EXPECT_EQ(fileBytes(dir_.filePath(QStringLiteral("defaults.json"))).indexOf("open sesame"), -1);
  EXPECT_EQ(fileBytes(dir_.filePath(QStringLiteral("defaults.json"))).indexOf("wrong"), -1);
}

// The host answered the empty key and wanted one; with the key typed no route gets an
// answer (over a sealed stream relay a wrong key goes unanswered): the key is asked for
// again, saying that nothing answered it, rather than that the computer is unreachable.
TEST_F(ViewerWindow, AKeyThatGetsNoAnswerIsAskedForAgainSayingSo) {
  opener_.script = [](const ViewerOpenRequest& r) -> ViewerOpenResult {
    if (r.connectionKey->empty()) return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
    return std::unexpected(VurnViewer::OpenError{4, "timeout"});
  };
  auto c = make(fourCandidates());
  c->show();
  ASSERT_TRUE(waitFor([&] { return c->keyPrompt() && c->keyPrompt()->isVisible(); }));
  EXPECT_FALSE(c->keyPromptDetail()->isVisible());
  c->keyField()->setText(QStringLiteral("maybe"));
  c->keyButton()->click();
  ASSERT_TRUE(waitFor([&] { return c->keyPrompt()->isVisible(); }));
  EXPECT_EQ(opener_.count(), 5u);  // the probe, then every route with the key
  EXPECT_TRUE(c->keyPromptDetail()->isVisible());
  EXPECT_EQ(c->keyPromptDetail()->text(), L("用这个密钥没有收到对方电脑的回应，密钥可能不正确。"));
  EXPECT_TRUE(!c->failurePanel() || c->failurePanel()->isHidden());
  c->close();
}

// A key handed in by the window's creator that the host refuses: the first question
// already says that it was not accepted, in the UI language.
TEST_F(ViewerWindow, ARefusedKeyOfTheCreatorIsAskedForWithTheRefusal) {
  opener_.script = [](const ViewerOpenRequest&) -> ViewerOpenResult {
    return std::unexpected(VurnViewer::OpenError{3, "rejected (2): invalid token"});
  };
  CloudAPI::VurnHostEntry host;
  host.pairing = "vurnpair:1:10.0.0.5:4859:FP:";
  setCurrentAgentLang(AgentLang::en);
  auto c = std::make_unique<VurnViewerController>(host, std::nullopt, std::nullopt, "old key", services());
  c->show();
  ASSERT_TRUE(waitFor([&] { return c->keyPrompt() && c->keyPrompt()->isVisible(); }));
  EXPECT_TRUE(c->keyPromptDetail()->isVisible());
  EXPECT_EQ(c->keyPromptDetail()->text(), QStringLiteral("The key was not accepted."));
  setCurrentAgentLang(AgentLang::fr);
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(c->window(), &change);
  EXPECT_EQ(c->keyPromptDetail()->text(), QStringLiteral("La clé n'a pas été acceptée."));
  setCurrentAgentLang(std::nullopt);
  c->close();
}

// A session whose close takes long: closing the window and letting it go never waits for
// it on the GUI thread.
TEST_F(ViewerWindow, ClosingNeverWaitsOnTheGuiThreadForTheSessionToClose) {
  struct Probe {
    std::shared_future<void> gate;
    std::mutex m;
    std::optional<std::thread::id> closedOn;
    bool gateOpened = false;
  };
  std::promise<void> release;
  auto probe = std::make_shared<Probe>();
  probe->gate = release.get_future().share();
  opener_.script = [&](const ViewerOpenRequest&) -> ViewerOpenResult {
    auto session = std::make_shared<FakeViewerConnection>();
    session->onDestroy = [probe] {
      const bool opened = probe->gate.wait_for(10s) == std::future_status::ready;
      std::lock_guard l(probe->m);
      probe->closedOn = std::this_thread::get_id();
      probe->gateOpened = opened;
    };
    return session;
  };
  CloudAPI::VurnHostEntry host;
  host.pairing = "vurnpair:1:d:x";
  auto c = make(host);
  c->show();
  ASSERT_TRUE(waitFor([&] { return c->attached(); }));
  // Closed and let go, as the list of remote desktops does.
  c->close();
  c.reset();
  // The GUI thread goes on while the session is still closing.
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran; }));
  {
    std::lock_guard l(probe->m);
    EXPECT_FALSE(probe->closedOn) << "closed before its gate opened";
  }
  release.set_value();
  ViewerWorkers::shared().finishAll();
  std::lock_guard l(probe->m);
  ASSERT_TRUE(probe->closedOn);
  EXPECT_NE(*probe->closedOn, std::this_thread::get_id());
  EXPECT_TRUE(probe->gateOpened);
}

// The application quits while a window still connects: the attempt in progress is
// cancelled, no further route is tried, and the threads end before the windows' objects.
TEST_F(ViewerWindow, QuittingWhileConnectingEndsTheAttempt) {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  std::atomic<bool> endedByCancel{false};
  cancelOpens_ = [&] {
    std::lock_guard l(m);
    cancelled = true;
    cv.notify_all();
  };
  opener_.script = [&](const ViewerOpenRequest&) -> ViewerOpenResult {
    std::unique_lock l(m);
    endedByCancel = cv.wait_for(l, 20s, [&] { return cancelled; });
    return std::unexpected(VurnViewer::OpenError{3, "runtime: open cancelled"});
  };
  auto c = make(fourCandidates());
  c->show();
  ASSERT_TRUE(waitFor([&] { return opener_.count() == 1; }));
  c.reset();
  ViewerWorkers::shared().finishAll();
  EXPECT_EQ(ViewerWorkers::shared().running(), 0u);
  EXPECT_TRUE(endedByCancel);
  EXPECT_EQ(opener_.count(), 1u);
}

// A decoder that cannot be opened says why over the picture.
TEST_F(ViewerWindow, ADecoderThatCannotOpenShowsItsReason) {
  auto c = attachedWindow();
  ASSERT_TRUE(c);
  static constexpr uint8_t kUnusable[] = {0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x01, 0, 0, 1, 0x65, 0x88};
  opener_.session->pushFrame(VurnViewer::Frame{VurnViewer::FrameBytes::copyOf(kUnusable), 0, true});
  const QString want = L("视频解码器无法打开") + QStringLiteral(": the stream's parameter sets are unusable");
  ASSERT_TRUE(waitFor([&] { return c->statusLabel()->text() == want && c->statusLabel()->isVisible(); }))
      << qPrintable(c->statusLabel()->text());
  c->close();
}

// ---- the view's input ----

class ViewerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    renderer_ = std::make_shared<VurnRenderer>(VurnRenderer::Options{.allowHardware = false, .threads = 1, .attachHardware = {}});
    KeyLookups keys;
    keys.place = [](uint32_t code) -> std::optional<uint16_t> {
      switch (code) {
        case 38: return 0x00;  // A
        case 9: return 0x35;   // Escape
        case 21: return 0x18;  // the key left of Backspace (´ and ` on a German keyboard)
        case 23: return 0x30;  // Tab
        case 24: return 0x0C;  // Q
        case 26: return 0x0E;  // E
        case 50: return 0x38;  // left Shift
        case 66: return 0x39;  // Caps Lock
        default: return std::nullopt;  // 200: a key code mapped for one character
      }
    };
    // The first group of a German keymap: letters, and ´ and ` left of Backspace.
    keys.firstGroupKeysym = [](uint32_t code, bool shift) -> std::optional<uint32_t> {
      const char letter = code == 38 ? 'a' : code == 24 ? 'q' : code == 26 ? 'e' : 0;
      if (letter) return static_cast<uint32_t>(shift ? letter - 'a' + 'A' : letter);
      if (code == 21) return shift ? 0xFE50u : 0xFE51u;  // dead_grave, dead_acute
      return 0u;
    };
    keys.lastPress = [this](uint32_t code) { return code == 21 ? lastPress_ : std::nullopt; };
    view_ = std::make_unique<VurnViewerView>(renderer_, std::move(keys));
    view_->resize(1280, 800);
    view_->onCaptureChanged = [this](bool c) { captureChanges_.push_back(c); };
    view_->setViewer(session_);
  }
  // Gives the renderer a 640 × 360 picture: the picture fills (0, 40)–(1280, 760).
  void givePicture() {
    auto enc = H264Encoder::create(640, 360);
    ASSERT_TRUE(enc);
    I420Buffer black(640, 360);
    for (int p = 0; p < 3; ++p)
      std::fill_n(black.planes[p], black.strides[p] * (p ? 180 : 360), p ? 128 : 16);
    auto out = (*enc)->encode(black, 0, true);
    ASSERT_TRUE(out && *out);
    renderer_->render((*out)->annexB, 0);
    ASSERT_EQ(renderer_->videoSize(), (VurnRenderer::Size{640, 360}));
  }
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button) {
    QMouseEvent e(type, at, view_->mapToGlobal(at), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                  Qt::NoModifier);
    QApplication::sendEvent(view_.get(), &e);
  }
  // `native`: the window system's modifier state; `text`: what the key typed.
  void key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, uint32_t scanCode, bool repeat = false,
           uint32_t native = 0, const QString& text = {}) {
    QKeyEvent e(type, qtKey, mods, scanCode, 0, native, text, repeat);
    QApplication::sendEvent(view_.get(), &e);
  }
  std::vector<std::string> takeCalls() {
    auto c = session_->calls();
    session_->clearCalls();
    return c;
  }

  std::shared_ptr<VurnRenderer> renderer_;
  std::shared_ptr<FakeViewerConnection> session_ = std::make_shared<FakeViewerConnection>();
  std::unique_ptr<VurnViewerView> view_;
  // The last press of the key left of Backspace, as the window system saw it.
  std::optional<PressedKey> lastPress_;
  std::vector<bool> captureChanges_;
};

TEST_F(ViewerInput, PositionsAreNormalisedOverThePictureOnly) {
  // Before the picture size is known: over the whole view.
  EXPECT_EQ(view_->normalized({640, 400}), (std::pair{0.5, 0.5}));
  givePicture();
  struct Case {
    QPointF at;
    std::optional<std::pair<double, double>> want;
  };
  const Case cases[] = {
      {{0, 40}, std::pair{0.0, 0.0}},       {{1280, 760}, std::pair{1.0, 1.0}},
      {{640, 400}, std::pair{0.5, 0.5}},    {{320, 220}, std::pair{0.25, 0.25}},
      {{640, 20}, std::nullopt},            {{640, 780}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.at.y());
    EXPECT_EQ(view_->normalized(k.at), k.want);
  }
  mouse(QEvent::MouseMove, {320, 220}, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {640, 20}, Qt::LeftButton);  // over the bar: no move
  mouse(QEvent::MouseButtonRelease, {640, 20}, Qt::LeftButton);
  mouse(QEvent::MouseButtonPress, {1280, 760}, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {1280, 760}, Qt::RightButton);
  mouse(QEvent::MouseButtonPress, {1280, 760}, Qt::MiddleButton);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"move 0.250 0.250", "button 0 down", "button 0 up",
                                                   "move 1.000 1.000", "button 1 down", "move 1.000 1.000",
                                                   "button 1 up", "move 1.000 1.000", "button 2 down"}));
}

TEST_F(ViewerInput, WheelSendsPixelsWithTheDevicesSign) {
  QWheelEvent notch({640, 400}, view_->mapToGlobal(QPointF(640, 400)), QPoint(), QPoint(-120, 240), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view_.get(), &notch);
  QWheelEvent precise({640, 400}, view_->mapToGlobal(QPointF(640, 400)), QPoint(3, -4), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view_.get(), &precise);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"scroll -20 40", "scroll 3 -4"}));
}

TEST_F(ViewerInput, KeysBecomeHostCodesWithTheModifierMask) {
  const auto ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, alt = Qt::AltModifier, meta = Qt::MetaModifier;
  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38);
  key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38);
  key(QEvent::KeyPress, Qt::Key_A, shift | ctrl | alt | meta | Qt::KeypadModifier, 38);
  key(QEvent::KeyPress, Qt::Key_A, shift, 38, true);       // auto-repeat press: sent
  key(QEvent::KeyRelease, Qt::Key_A, shift, 38, true);     // its synthetic release: not
  key(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, 23);  // to the host, not to the focus chain
  key(QEvent::KeyPress, Qt::Key_Shift, shift, 50);         // modifier keys alone: nothing
  key(QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier, 66);
  key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, 200);  // no place and no text: nothing
  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 999);        // unknown key code: nothing
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"key 0 0 down", "key 0 0 up", "key 0 15 down", "key 0 1 down",
                                                   "key 48 0 down"}));
}

// Keys go by place unless the place and the four flags cannot carry what they typed:
// then the text goes, and the key's release sends nothing.
TEST_F(ViewerInput, WhatAPlaceCannotCarryGoesAsText) {
  constexpr uint32_t kAltGr = 0x80;
  key(QEvent::KeyPress, Qt::Key_At, Qt::NoModifier, 24, false, kAltGr, QStringLiteral("@"));  // AltGr+Q, German
  key(QEvent::KeyRelease, Qt::Key_At, Qt::NoModifier, 24, false, kAltGr, QStringLiteral("@"));
  key(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, 200, false, 0, QStringLiteral("é"));  // xdotool's key code
  key(QEvent::KeyRelease, Qt::Key_Eacute, Qt::NoModifier, 200, false, 0, QStringLiteral("é"));
  key(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, 24, false, 0, QStringLiteral("q"));
  key(QEvent::KeyRelease, Qt::Key_Q, Qt::NoModifier, 24, false, 0, QStringLiteral("q"));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"text @", "text é", "key 12 0 down", "key 12 0 up"}));
}

TEST(ViewerKeySend, PlacesAndText) {
  using K = KeySend::Kind;
  struct Case {
    const char* name;
    KeyEventFacts facts;
    KeySend want;
  };
  const QString none = QStringLiteral("");
  const Case cases[] = {
      {"letter", {0x00, 0, QStringLiteral("a"), QStringLiteral("a")}, {K::key, 0x00, {}}},
      {"shifted digit (French 2)", {0x13, 1, QStringLiteral("2"), QStringLiteral("2")}, {K::key, 0x13, {}}},
      {"Return", {0x24, 0, QStringLiteral("\r"), QStringLiteral("\n")}, {K::key, 0x24, {}}},
      {"dead key: the desktop composes", {0x18, 0, {}, std::nullopt}, {K::key, 0x18, {}}},
      {"Control+A", {0x00, 2, QStringLiteral("\x01"), QStringLiteral("a")}, {K::key, 0x00, {}}},
      {"AltGr+Q", {0x0C, 0, QStringLiteral("@"), QStringLiteral("q")}, {K::text, 0, QStringLiteral("@")}},
      {"AltGr+E", {0x0E, 0, QStringLiteral("€"), QStringLiteral("e")}, {K::text, 0, QStringLiteral("€")}},
      {"Control with AltGr is a shortcut", {0x0C, 2, QStringLiteral("\x11"), QStringLiteral("q")}, {K::key, 0x0C, {}}},
      {"Caps Lock", {0x00, 0, QStringLiteral("A"), QStringLiteral("a")}, {K::text, 0, QStringLiteral("A")}},
      {"second layout group (us,ru)",
       {0x05, 0, QStringLiteral("п"), QStringLiteral("g")},
       {K::text, 0, QStringLiteral("п")}},
      {"first group of ru,us", {0x05, 0, QStringLiteral("g"), QStringLiteral("п")}, {K::text, 0, QStringLiteral("g")}},
      {"first group of us,ru", {0x05, 1, QStringLiteral("G"), QStringLiteral("G")}, {K::key, 0x05, {}}},
      {"keypad with Num Lock", {0x53, 0, QStringLiteral("1"), none}, {K::text, 0, QStringLiteral("1")}},
      {"keypad without Num Lock", {0x53, 0, {}, std::nullopt}, {K::key, 0x53, {}}},
      {"no place", {std::nullopt, 0, QStringLiteral("é"), std::nullopt}, {K::text, 0, QStringLiteral("é")}},
      {"keymap not known", {0x00, 0, QStringLiteral("a"), std::nullopt}, {K::text, 0, QStringLiteral("a")}},
      {"no place, no text", {std::nullopt, 0, {}, std::nullopt}, {}},
      {"Shift alone", {0x38, 1, {}, std::nullopt}, {}},
      {"Caps Lock alone", {0x39, 0, {}, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keySendFor(c.facts), c.want) << c.name;
}

// A dead key whose press an input method took (to compose it with the next key) goes by
// its place when it is let go, with the modifiers of its press, and the next key goes on
// its own: the desktop composes them as it does what its own keyboard types. A dead key
// held while the next key was typed has been composed with it by the input method: its
// release sends nothing more. Without an input method the dead key's press comes, and
// goes by place as any key. A dead key of AltGr's level, which no place with the flags
// carries, is left to the input method, whose text goes.
TEST_F(ViewerInput, ADeadKeyGoesByItsPlaceAndTheDesktopComposes) {
  constexpr uint32_t kDeadGrave = 0xFE50, kDeadAcute = 0xFE51, kDeadCircumflex = 0xFE52;
  auto deadKey = [&](QEvent::Type type, Qt::KeyboardModifiers mods, uint32_t keysym) {
    QKeyEvent e(type, Qt::Key_Dead_Grave + int(keysym - kDeadGrave), mods, 21, keysym, 0, {});
    QApplication::sendEvent(view_.get(), &e);
  };
  // ´ then e.
  lastPress_ = PressedKey{kDeadAcute, 0};
  deadKey(QEvent::KeyRelease, Qt::NoModifier, kDeadAcute);
  key(QEvent::KeyPress, Qt::Key_E, Qt::NoModifier, 26, false, 0, QStringLiteral("e"));
  key(QEvent::KeyRelease, Qt::Key_E, Qt::NoModifier, 26, false, 0, QStringLiteral("e"));
  // ` (Shift and the same key), Shift let go before the key: its release is ´'s.
  lastPress_ = PressedKey{kDeadGrave, 1};
  deadKey(QEvent::KeyRelease, Qt::NoModifier, kDeadAcute);
  // ´ held while e was typed: composed already.
  lastPress_ = PressedKey{kDeadAcute, 0};
  QInputMethodEvent composed;
  composed.setCommitString(QStringLiteral("é"));
  QApplication::sendEvent(view_.get(), &composed);
  deadKey(QEvent::KeyRelease, Qt::NoModifier, kDeadAcute);
  // No input method: ` pressed and let go.
  lastPress_ = PressedKey{kDeadGrave, 1};
  deadKey(QEvent::KeyPress, Qt::ShiftModifier, kDeadGrave);
  deadKey(QEvent::KeyRelease, Qt::ShiftModifier, kDeadGrave);
  // ^ at AltGr's level of the key (the flags do not carry it): the input method's text.
  lastPress_ = PressedKey{kDeadCircumflex, 0};
  deadKey(QEvent::KeyRelease, Qt::NoModifier, kDeadCircumflex);
  QInputMethodEvent circumflexed;
  circumflexed.setCommitString(QStringLiteral("ê"));
  QApplication::sendEvent(view_.get(), &circumflexed);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"key 24 0 down", "key 24 0 up", "key 14 0 down", "key 14 0 up",
                                                   "key 24 1 down", "key 24 1 up", "text é", "key 24 1 down",
                                                   "key 24 1 up", "text ê"}));
}

// An input method's (or a compose sequence's) text goes while the view is captured.
TEST_F(ViewerInput, InputMethodTextGoesAsText) {
  EXPECT_TRUE(view_->inputMethodQuery(Qt::ImEnabled).toBool());
  QInputMethodEvent composing(QStringLiteral("´"), {});
  QApplication::sendEvent(view_.get(), &composing);
  QInputMethodEvent committed;
  committed.setCommitString(QStringLiteral("é"));
  QApplication::sendEvent(view_.get(), &committed);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"text é"}));
  key(QEvent::KeyPress, Qt::Key_Escape, Qt::ControlModifier | Qt::MetaModifier, 9);  // released
  EXPECT_FALSE(view_->inputMethodQuery(Qt::ImEnabled).toBool());
  QApplication::sendEvent(view_.get(), &committed);
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ViewerInput, ControlSuperEscapeTogglesCaptureAndNothingIsSentWhileReleased) {
  const auto ctrlSuper = Qt::ControlModifier | Qt::MetaModifier;
  key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper, 9);
  EXPECT_FALSE(view_->captured());
  key(QEvent::KeyRelease, Qt::Key_Escape, ctrlSuper, 9);
  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38);
  mouse(QEvent::MouseMove, {100, 100}, Qt::NoButton);
  mouse(QEvent::MouseButtonPress, {100, 100}, Qt::RightButton);
  QWheelEvent wheel({640, 400}, view_->mapToGlobal(QPointF(640, 400)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view_.get(), &wheel);
  EXPECT_TRUE(takeCalls().empty());
  // A left click captures without being sent, and so is its release (the host never
  // had the button down).
  mouse(QEvent::MouseButtonPress, {640, 400}, Qt::LeftButton);
  EXPECT_TRUE(view_->captured());
  mouse(QEvent::MouseButtonRelease, {640, 400}, Qt::LeftButton);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"move 0.500 0.500"}));
  // Released by the shortcut, captured again by it: Escape never went down at the host.
  key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper, 9);
  key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper, 9);
  EXPECT_TRUE(view_->captured());
  key(QEvent::KeyRelease, Qt::Key_Escape, ctrlSuper, 9);
  // With Shift too it is no shortcut: sent as a key while captured.
  key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper | Qt::ShiftModifier, 9);
  EXPECT_TRUE(view_->captured());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"key 53 11 down"}));
  EXPECT_EQ(captureChanges_, (std::vector<bool>{false, true, false, true}));
}

// Every way the view lets the keyboard and the pointer go (the focus goes, the window is
// hidden or closed, the capture shortcut, another session) sends the releases of what it
// holds at the host: its keys, the left keys of the flags its last key held, its buttons.
// Their own releases later send nothing, and a key whose press went as text before is
// sent whole when it is pressed again as a key.
TEST_F(ViewerInput, WhatTheViewHoldsIsLetGoWhenItLetsTheKeyboardGo) {
  constexpr uint32_t kAltGr = 0x80;
  struct Row {
    const char* name;
    std::function<void()> go;
  };
  const auto ctrlSuper = Qt::ControlModifier | Qt::MetaModifier;
  const Row rows[] = {
      {"focus lost",
       [this] {
         QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
         QApplication::sendEvent(view_.get(), &out);
       }},
      {"hidden",
       [this] {
         QHideEvent hidden;
         QApplication::sendEvent(view_.get(), &hidden);
       }},
      {"capture released",
       [&] {
         key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper, 9);
         key(QEvent::KeyRelease, Qt::Key_Escape, ctrlSuper, 9);
         key(QEvent::KeyPress, Qt::Key_Escape, ctrlSuper, 9);
       }},
      {"another session", [this] { view_->setViewer(session_); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mouse(QEvent::MouseButtonPress, {640, 400}, Qt::LeftButton);
    key(QEvent::KeyPress, Qt::Key_At, Qt::NoModifier, 24, false, kAltGr, QStringLiteral("@"));  // as text
    key(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, 38);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"move 0.500 0.500", "button 0 down", "text @", "key 0 1 down"}));
    row.go();
    // Shift went with A's flags only: the host holds nothing of it to let go.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"key 0 0 up", "button 0 up"}));
    key(QEvent::KeyRelease, Qt::Key_A, Qt::ShiftModifier, 38);
    mouse(QEvent::MouseButtonRelease, {640, 400}, Qt::LeftButton);
    key(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, 24, false, 0, QStringLiteral("q"));
    key(QEvent::KeyRelease, Qt::Key_Q, Qt::NoModifier, 24, false, 0, QStringLiteral("q"));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"move 0.500 0.500", "key 12 0 down", "key 12 0 up"}));
  }
}

TEST_F(ViewerInput, NothingIsSentWithoutASession) {
  view_->setViewer({});
  key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38);
  mouse(QEvent::MouseButtonPress, {640, 400}, Qt::LeftButton);
  EXPECT_TRUE(takeCalls().empty());
}
}  // namespace
