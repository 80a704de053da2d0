// The host state end to end: the real runtime on loopback, the session controller on a
// private Xvfb screen (capture, encoder, XTest input), the X11 permission checks, and
// our QUIC viewer; only the owner's questions and the notices are faked.
#include <gtest/gtest.h>

#include "StateTestSupport.hpp"
#include "StateViewer.hpp"
// X11 after the rest: its macros clash with names above.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; AgentState::Status is meant below

#include <QFile>
#include <nlohmann/json.hpp>

#include "XvfbServer.hpp"
#include "media/RuntimePublisher.hpp"
#include "platform/x11/X11MediaPlatform.hpp"
#include "platform/x11/XTestInputBackend.hpp"
#include "platform/permissions/X11AccessPermissions.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;
using vurn_proto::AgentMsg;
using vurn_proto::ClientMsg;
using vurn_proto::InputEvent;

constexpr int kScreenW = 1280, kScreenH = 720;

class HostStateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = XvfbServer::start({kScreenW, kScreenH, 24, {}});
    ASSERT_TRUE(s) << s.error();
    xvfb_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    setCurrentAgentLang(std::nullopt);
    initX11();
    x_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x_, nullptr);
    // Loopback only: direct connections off (the relay offer keeps one way on).
    rig_.defaults->set("offerDirect", false);
    rig_.defaults->set("offerRelay", true);
  }
  void TearDown() override {
    state_.reset();
    if (x_) XCloseDisplay(x_);
  }
  void makeState() {
    auto services = rig_.services();
    const std::string display = xvfb_->display();
    services.permissions = std::make_shared<X11AccessPermissions>(display);
    services.clock = std::make_shared<SystemClock>();
    services.mediaServices = [display](const std::shared_ptr<AgentCore>& core) {
      SessionController::Services m;
      m.publisher = std::make_shared<RuntimePublisher>(core);
      auto platform = X11MediaPlatform::open(display);
      if (platform) m.platform = *platform;
      m.input = std::make_shared<XTestInputBackend>(display);
      return m;
    };
    state_ = std::make_unique<AgentState>(services);
    state_->saveServiceConfig(0, "127.0.0.1");
  }
  // Switched on, and served: its media are made on a worker and taken up by the state.
  void startService() {
    state_->setServiceEnabled(true);
    ASSERT_TRUE(std::holds_alternative<AgentStatus::Listening>(state_->status()));
    ASSERT_TRUE(state_->pairing());
    ASSERT_TRUE(settle([&] { return state_->controller() != nullptr; })) << "the service's media are never made";
  }
  StateViewer connect(const std::string& name, uint64_t key) {
    auto v = StateViewer::connect(io_, state_->pairing()->toStdString(), name, key,
                                  state_->connectionKey().value_or(QString()).toStdString());
    EXPECT_TRUE(v) << v.error();
    if (!v) std::_Exit(1);
    return std::move(*v);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int x = -1, y = -1, wx, wy;
    unsigned mask;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // Pumps the state's events until `done`.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return waitUntil(done, limit);
  }

  static XvfbServer* xvfb_;
  TempHome home_;
  StateRig rig_;
  agent_test::ViewerIo io_;
  Display* x_ = nullptr;
  std::unique_ptr<AgentState> state_;
};
XvfbServer* HostStateE2E::xvfb_ = nullptr;

TEST_F(HostStateE2E, StartServesAViewerAndStopEndsItsSessionWithinASecond) {
  makeState();
  EXPECT_TRUE(state_->screenGranted());  // the X display opens and can be read
  EXPECT_TRUE(state_->inputGranted());   // XTEST is there
  startService();
  const auto listening = std::get<AgentStatus::Listening>(state_->status());
  EXPECT_EQ(listening.host, "127.0.0.1");
  EXPECT_EQ(listening.port, state_->core()->port());
  auto pairing = vurn_proto::Pairing::parse(state_->pairing()->toStdString());
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->host, "127.0.0.1");
  EXPECT_EQ(pairing->port, listening.port);
  EXPECT_TRUE(state_->isListening());

  StateViewer v = connect("Anna's iPad", 41);
  ASSERT_TRUE(settle([&] { return state_->status() == AgentState::Status(AgentStatus::Connected{"Anna's iPad"}); }));
  EXPECT_EQ(state_->viewers(), (AgentState::ViewerMap{{41, "Anna's iPad"}}));
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 1);
  // Frames flow (approval is off) from a key frame.
  auto first = v.nextFrame(10s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);

  const auto before = std::chrono::steady_clock::now();
  state_->stop();
  auto info = v.closed(2s);
  ASSERT_TRUE(info);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
  EXPECT_EQ(state_->pairing(), std::nullopt);
  EXPECT_EQ(state_->relayPairing(), std::nullopt);
  EXPECT_EQ(state_->connectionKey(), std::nullopt);
  EXPECT_TRUE(state_->viewers().empty());
  EXPECT_EQ(state_->core(), nullptr);
  ASSERT_EQ(state_->connectionLog().records().size(), 1u);
  EXPECT_FALSE(state_->connectionLog().records()[0].isLive());
  state_->stop();  // twice is harmless
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
}

// The service switched off while a viewer watches: the viewer is told at once that the
// sharing ends, as at a quit, rather than finding its connection gone; the host page says
// off at once and nothing is served from then on. A viewer that stays (this one reads on
// and never closes) is cut off by the runtime, after which the runtime is let go. The
// switch turned on again while the last viewer is still being told serves anew.
TEST_F(HostStateE2E, SwitchedOffTheViewerIsToldThatTheSharingEnds) {
  makeState();
  startService();
  StateViewer v = connect("watcher", 51);
  ASSERT_TRUE(v.nextFrame(10s));
  ASSERT_TRUE(settle([&] { return state_->viewers().size() == 1; }));

  state_->setServiceEnabled(false);
  EXPECT_FALSE(state_->serviceEnabled());
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
  EXPECT_EQ(state_->core(), nullptr);
  EXPECT_TRUE(state_->viewers().empty());
  auto kicked = v.waitMessage<AgentMsg::Kicked>(2s);
  ASSERT_TRUE(kicked) << "the viewer was not told that the sharing ends";
  EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
  auto info = v.closed(10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->reason, "kicked");

  // Again, switched on while the viewer is still being told.
  startService();
  StateViewer w = connect("second watcher", 52);
  ASSERT_TRUE(w.nextFrame(10s));
  state_->setServiceEnabled(false);
  ASSERT_TRUE(w.waitMessage<AgentMsg::Kicked>(2s));
  startService();
  EXPECT_TRUE(w.closed(5s)) << "the session of the last switch-off goes on";
  StateViewer x = connect("third watcher", 53);
  EXPECT_TRUE(x.nextFrame(10s)) << "no picture after the switch was turned on again";
}

// The sharing stopped on this computer: the host page says that the viewer's session
// ended only when a viewer was there, who is told why; the service is off either way.
TEST_F(HostStateE2E, TheSharingStoppedHereSaysTheViewersSessionEndedOnlyWhenOneWatched) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    makeState();
    startService();
    std::optional<StateViewer> v;
    if (watched) {
      v.emplace(connect("watcher", 61));
      ASSERT_TRUE(v->nextFrame(10s));
    }
    state_->sharingStoppedHere();
    EXPECT_FALSE(state_->serviceEnabled());
    EXPECT_EQ(state_->activeStatus(),
              AgentState::Status(AgentStatus::Failed{AgentState::sharingStoppedHereText(watched),
                                                     AgentStatus::Failed::Cause::stoppedHere}));
    EXPECT_NE(AgentState::sharingStoppedHereText(true), AgentState::sharingStoppedHereText(false));
    if (watched) {
      auto kicked = v->waitMessage<AgentMsg::Kicked>(2s);
      ASSERT_TRUE(kicked);
      EXPECT_EQ(kicked->reason, vurn_proto::agent_msg::kKickedSharingStopped);
    }
    state_.reset();
  }
}

TEST_F(HostStateE2E, ApprovalHoldsPictureAndInputUntilAllowedAndADeniedViewerIsKicked) {
  rig_.defaults->set("requireApproval", true);
  makeState();
  startService();
  XWarpPointer(x_, None, DefaultRootWindow(x_), 0, 0, 0, 0, 10, 10);
  XSync(x_, False);

  StateViewer a = connect("first <viewer>", 100);
  ASSERT_TRUE(a.waitMessage<AgentMsg::PendingApproval>());
  ASSERT_TRUE(settle([&] { return rig_.alerts->pending.size() == 1; }));
  EXPECT_EQ(rig_.alerts->asked[0].message, QStringLiteral("允许这台设备连接？"));
  EXPECT_EQ(rig_.alerts->asked[0].informativeText, QStringLiteral("first <viewer> 正在请求连接并控制这台电脑。"));
  // While the question is up: no picture, and input goes nowhere.
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.5, 0.5}}}));
  EXPECT_FALSE(a.nextFrame(1500ms));
  state_test::pump(200ms);
  EXPECT_EQ(pointer(), std::make_pair(10, 10));

  rig_.alerts->answer(0);
  auto frame = a.nextFrame(10s);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);  // the picture starts with a key frame
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.5, 0.5}}}));
  ASSERT_TRUE(settle([&] { return pointer() == std::make_pair(kScreenW / 2, kScreenH / 2); }));

  // Two more arrive: one question at a time.
  StateViewer b = connect("second", 200);
  StateViewer c = connect("third", 300);
  ASSERT_TRUE(settle([&] { return rig_.alerts->pending.size() == 1 && state_->approvalQueue().size() == 1; }));
  state_test::pump(300ms);
  EXPECT_EQ(rig_.alerts->pending.size(), 1u);
  EXPECT_EQ(rig_.alerts->pending.front().question.informativeText, QStringLiteral("second 正在请求连接并控制这台电脑。"));
  // While they wait, nobody's input is injected.
  ASSERT_TRUE(a.send(ClientMsg::Input{InputEvent{InputEvent::MouseMove{0.1, 0.1}}}));
  state_test::pump(500ms);
  EXPECT_EQ(pointer(), std::make_pair(kScreenW / 2, kScreenH / 2));

  rig_.alerts->answer(1);  // deny the second
  auto kicked = b.waitMessage<AgentMsg::Kicked>();
  ASSERT_TRUE(kicked);
  auto info = b.closed(10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(info->reason, "kicked");
  ASSERT_TRUE(settle([&] { return rig_.alerts->pending.size() == 1; }));
  EXPECT_EQ(rig_.alerts->pending.front().question.informativeText, QStringLiteral("third 正在请求连接并控制这台电脑。"));
  rig_.alerts->answer(0);
  ASSERT_TRUE(c.nextFrame(10s));
  ASSERT_TRUE(settle([&] { return state_->viewers().size() == 2; }));
  EXPECT_EQ(state_->approvedKeys(), (std::set<uint64_t>{100, 300}));

  // The history on disk: three records, the denied one ended.
  QFile file(home_.q("data/BrolVurnAgent/connections.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  auto json = nlohmann::json::parse(file.readAll().toStdString());
  ASSERT_EQ(json.size(), 3u);
  const double nowRef = VurnConnectionLog::referenceSeconds(std::chrono::system_clock::now());
  for (const auto& r : json) {
    const std::string id = r["id"];
    EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());
    EXPECT_NEAR(r["connectedAt"].get<double>(), nowRef, 120.0);
    EXPECT_EQ(r.contains("endedAt"), r["sessionKey"] == 200u) << r.dump();
  }
  // A new state reads them back (the live ones closed at their start).
  state_.reset();
  auto again = rig_.make();
  ASSERT_EQ(again->connectionLog().records().size(), 3u);
  for (const auto& r : again->connectionLog().records()) EXPECT_FALSE(r.isLive());
}

TEST_F(HostStateE2E, TheEventThreadNeverWaitsForTheMainThread) {
  rig_.defaults->set("requireApproval", true);
  makeState();
  startService();
  StateViewer a = connect("patient", 7);
  bool reached = false;
  // The question runs modally: the main thread is held inside it, yet the viewer's
  // quality request reaches the controller at once.
  rig_.alerts->onAsk = [&](const Alerts::Question&) {
    auto controller = state_->controller();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->quality().qualityCeiling, 2);
    ASSERT_TRUE(a.send(ClientMsg::SetQuality{3, false}));  // level 3: ceiling 0
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (controller->quality().qualityCeiling == 0) {
        reached = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  ASSERT_TRUE(settle([&] { return !rig_.alerts->asked.empty(); }));
  EXPECT_TRUE(reached);
}

TEST_F(HostStateE2E, RegenerateGivesANewIdentityAndTheOldPairingFailsItsPin) {
  makeState();
  startService();
  const auto old = vurn_proto::Pairing::parse(state_->pairing()->toStdString());
  ASSERT_TRUE(old);
  state_->confirmAndRegenerate();
  rig_.alerts->answer(0);
  ASSERT_TRUE(state_->pairing());
  const auto fresh = vurn_proto::Pairing::parse(state_->pairing()->toStdString());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, old->fingerprint);
  // The old fingerprint and token against the new agent: refused at the pin.
  vurn_proto::Pairing stale = *old;
  stale.port = fresh->port;
  const std::string key = state_->connectionKey().value_or(QString()).toStdString();
  auto refused = StateViewer::connect(io_, stale.to_string(), "stale", 1, key);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("pinned fingerprint"), std::string::npos) << refused.error();
  auto accepted = StateViewer::connect(io_, fresh->to_string(), "fresh", 2, key);
  EXPECT_TRUE(accepted) << accepted.error();
}

TEST(X11AccessPermissions, NoDisplayMeansNeitherPermission) {
  X11AccessPermissions none(":31999");
  EXPECT_FALSE(none.screenCaptureGranted());
  EXPECT_FALSE(none.inputInjectionGranted());
}
}  // namespace
