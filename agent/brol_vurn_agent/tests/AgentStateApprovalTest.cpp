// Approval of new viewers, the input and streaming gates and the connection
// reconciliation, observed through the headless agent's request files (lock-screen
// mode) and through the state's own values; no runtime runs here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "StateTestSupport.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;

// home_ is declared before rig_, so the temporary home exists before the rig is built and is
// removed after the rig is gone.
class AgentStateApproval : public ::testing::Test {
 protected:
  // The expected texts below are fixed Chinese strings, so a language choice left by another test
  // must not survive into this one.
  void SetUp() override { setCurrentAgentLang(std::nullopt); }
  // An empty unit file is enough to select the mode: its presence counts, not its content. The
  // tests that need the mode call this before rig_.make().
  void lockScreenMode() { state_test::writeFile(home_.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), ""); }
  // A file that does not exist reads as "<missing>", which keeps it apart from an empty one. The
  // regeneration test relies on that difference.
  std::string request(const char* name) const {
    return state_test::readFile(home_.q(std::string("state/brol-vurn/") + name)).toStdString();
  }
  // The input gate comes first and the streaming gate second, so "01" means no input but streaming
  // on.
  std::string gates() const { return request("inject.req") + request("stream.req"); }

  TempHome home_;
  StateRig rig_;
};

// Input needs each present viewer to be approved, while streaming needs just one approved viewer.
// Walking from nobody to one waiting, one approved and one approved plus one waiting gives 11, 00,
// 11 and 01.
TEST_F(AgentStateApproval, GatesFollowApprovalAndControl) {
  lockScreenMode();
  rig_.defaults->set("requireApproval", true);
  auto s = rig_.make();
  s->setHelperViewers({});
  EXPECT_EQ(gates(), "11");  // nobody there: control allowed, streaming on
  s->setHelperViewers({{1, "a"}});
  EXPECT_EQ(gates(), "00");  // only a waiting viewer
  // The question arrives through the event loop, so the answer can be given only after waiting for
  // it.
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->pending.size() == 1; }));
  // Answers are button indexes: 0 is the first button, allow, and 1 is deny.
  rig_.alerts->answer(0);
  EXPECT_EQ(gates(), "11");
  EXPECT_EQ(request("approve.req"), "1");
  s->setHelperViewers({{1, "a"}, {2, "b"}});
  EXPECT_EQ(gates(), "01");  // one approved, one waiting: no input, streaming on
  s->setAllowControl(false);
  s->setRequireApproval(false);
  EXPECT_EQ(gates(), "01");  // control off
  s->setHelperViewers({{1, "a"}, {2, "b"}});  // approval off: everybody present is approved
  EXPECT_EQ(s->approvedKeys(), (std::set<uint64_t>{1, 2}));
  auto* access = &AgentStateTestAccess::seenViewerKeys;
  EXPECT_EQ(access(*s), (std::set<uint64_t>{1, 2}));
  // The file modes of the support folder.
  struct stat st {};
  ASSERT_EQ(::stat(home_.q("state/brol-vurn").toUtf8().constData(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home_.q("state/brol-vurn/approve.req").toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The viewers are handed over as 12, 3, 9 but held by key, so they are listed and asked about as
// 3, 9, 12. A viewer without a name is called "viewer" in the texts.
TEST_F(AgentStateApproval, OneQuestionAtATimeWithItsTextsAndNotices) {
  lockScreenMode();
  rig_.defaults->set("requireApproval", true);
  auto s = rig_.make();
  s->setHelperViewers({{12, "<b>Anna</b>"}, {3, ""}, {9, "Ben"}});
  // The last field of a Viewer is true while that viewer still waits for an answer.
  EXPECT_EQ(s->connectedViewers(),
            (std::vector<AgentState::Viewer>{{3, "", true}, {9, "Ben", true}, {12, "<b>Anna</b>", true}}));
  // Each arrival is noticed; permission is asked once here (and once by the history).
  std::vector<UserNotifications::Notice> approvalNotices;
  for (const auto& n : rig_.notifications->posted)
    if (n.title == QStringLiteral("有设备请求连接这台电脑")) approvalNotices.push_back(n);
  ASSERT_EQ(approvalNotices.size(), 3u);
  EXPECT_EQ(rig_.notifications->requests, 2);
  EXPECT_EQ(approvalNotices[0].body, QStringLiteral("viewer 请求远程连接，请在弹出的提示中允许或拒绝。"));
  // The question is not shown from inside the reconciliation.
  EXPECT_TRUE(rig_.alerts->asked.empty());
  ASSERT_TRUE(waitUntil([&] { return !rig_.alerts->pending.empty(); }));
  // Leaves time for a second question to show up; without this pause the count of one below would
  // prove little.
  state_test::pump(100ms);
  ASSERT_EQ(rig_.alerts->asked.size(), 1u);
  const auto& q = rig_.alerts->asked[0];
  EXPECT_EQ(q.message, QStringLiteral("允许这台设备连接？"));
  EXPECT_EQ(q.informativeText, QStringLiteral("viewer 正在请求连接并控制这台电脑。"));
  EXPECT_EQ(q.buttons, (QStringList{QStringLiteral("允许"), QStringLiteral("拒绝")}));

  rig_.alerts->answer(0);  // viewer 3 allowed
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->asked.size() == 2; }));
  EXPECT_EQ(rig_.alerts->asked[1].informativeText, QStringLiteral("Ben 正在请求连接并控制这台电脑。"));
  rig_.alerts->answer(1);  // Ben denied: the headless agent is asked to end that session
  // The denied session runs in the headless agent, so the state cannot close it itself and passes
  // the request on with the viewer's key.
  EXPECT_EQ(rig_.integration->only({"requestDisconnect"}), std::vector<std::string>{"requestDisconnect(9)"});
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->asked.size() == 3; }));
  EXPECT_EQ(rig_.alerts->asked[2].informativeText, QStringLiteral("<b>Anna</b> 正在请求连接并控制这台电脑。"));
  rig_.alerts->answer(0);
  // The approved keys are written in ascending order, separated by commas. The denied key 9 is
  // absent.
  EXPECT_EQ(request("approve.req"), "3,12");
  EXPECT_EQ(s->promptingApproval(), std::nullopt);
  // Answered: the two allowed are connected, no longer asking.
  EXPECT_EQ(s->connectedViewers(), (std::vector<AgentState::Viewer>{{3, "", false}, {12, "<b>Anna</b>", false}}));
  EXPECT_EQ(rig_.notifications->requests, 2);
}

// Covers leaving at two points: viewer 2 goes while still queued, viewer 1 while its question is
// open. Both times the queue must go on to viewer 3 without asking about somebody who is gone.
TEST_F(AgentStateApproval, AViewerThatLeavesBeforeItsQuestionIsNotAsked) {
  lockScreenMode();
  rig_.defaults->set("requireApproval", true);
  auto s = rig_.make();
  s->setHelperViewers({{1, "first"}, {2, "second"}, {3, "third"}});
  // From here viewer 1 is being asked and 2 and 3 are queued; the viewer being asked is not part
  // of approvalQueue().
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->pending.size() == 1; }));
  s->setHelperViewers({{1, "first"}, {3, "third"}});  // queued viewer 2 leaves
  EXPECT_EQ(s->approvalQueue(), (std::vector<AgentState::Viewer>{{3, "third"}}));
  s->setHelperViewers({{3, "third"}});  // the asked one leaves while asked
  // The open question is not withdrawn when its viewer leaves, so the next one appears only after
  // this answer.
  rig_.alerts->answer(0);  // the answer comes anyway
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->asked.size() == 2; }));
  EXPECT_EQ(rig_.alerts->asked[1].informativeText, QStringLiteral("third 正在请求连接并控制这台电脑。"));
  s->setHelperViewers({{3, "third"}});
  EXPECT_FALSE(s->approvedKeys().count(1));  // forgotten at the next reconciliation
}

// Viewers 4 and 5 arrive while approval is off and so count as approved. Turning it on affects
// later arrivals and must not cut off those already connected.
TEST_F(AgentStateApproval, SwitchingApprovalOnKeepsPresentViewersApproved) {
  lockScreenMode();
  auto s = rig_.make();
  s->setHelperViewers({{4, "a"}, {5, "b"}});
  s->setRequireApproval(true);
  s->setHelperViewers({{4, "a"}, {5, "b"}});
  // Questions are shown later from the event loop, so an empty list checked at once would not show
  // that none is coming.
  state_test::pump(100ms);
  EXPECT_TRUE(rig_.alerts->asked.empty());
  EXPECT_FALSE(s->hasUnapprovedViewer());
  EXPECT_EQ(gates(), "11");
}

// The approval itself is kept in memory, so a failed write leaves just the file behind. The same
// viewer list passed again must write it, although nothing changed in between.
TEST_F(AgentStateApproval, AFailedRequestWriteIsRetriedAtTheNextReconciliation) {
  lockScreenMode();
  // A file where the support folder belongs: nothing can be written inside it.
  std::filesystem::create_directories(home_.path() / "state");
  QFile blocker(home_.q("state/brol-vurn"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  rig_.defaults->set("requireApproval", true);
  auto s = rig_.make();
  s->setHelperViewers({{8, "a"}});
  ASSERT_TRUE(waitUntil([&] { return rig_.alerts->pending.size() == 1; }));
  rig_.alerts->answer(0);
  // The write is tried while the answer is handled, so its failure is already logged here without
  // waiting.
  EXPECT_TRUE(rig_.logged("request file not written, will retry"));
  ASSERT_TRUE(QFile::remove(home_.q("state/brol-vurn")));
  s->setHelperViewers({{8, "a"}});
  EXPECT_EQ(request("approve.req"), "8");
  EXPECT_EQ(gates(), "11");
}

// Follows the lock-screen mode through single and full disconnects, then through switching the
// service on and off. The calls recorded by the integration stand for the work passed to the
// helper.
TEST_F(AgentStateApproval, LockScreenDisconnectAndServiceSwitch) {
  lockScreenMode();
  auto s = rig_.make();
  s->setHelperViewers({{1, "a"}, {2, "b"}});
  s->setHelperViewer(QStringLiteral("b"));
  // The viewer leaves the local list at once, before the helper reports anything back.
  s->disconnectViewer(1);
  EXPECT_EQ(s->helperViewers(), (AgentState::ViewerMap{{2, "b"}}));
  // Key 0 stands for all viewers, not for one of them.
  s->disconnectViewer(0);
  EXPECT_TRUE(s->helperViewers().empty());
  EXPECT_EQ(s->helperViewer(), std::nullopt);
  // The status refresh is delayed: none has run yet, and one for each of the two disconnects
  // follows within the wait.
  EXPECT_EQ(rig_.integration->count("refreshHelperStatus"), 0);
  ASSERT_TRUE(waitUntil([&] { return rig_.integration->count("refreshHelperStatus") == 2; }, 3s));
  EXPECT_EQ(rig_.integration->only({"requestDisconnect"}),
            (std::vector<std::string>{"requestDisconnect(1)", "requestDisconnect(0)"}));

  // The connection history saw both, ended.
  ASSERT_EQ(s->connectionLog().records().size(), 2u);
  EXPECT_FALSE(s->connectionLog().records()[0].isLive());

  rig_.integration->calls.clear();
  s->setServiceEnabled(true);
  // The first five calls are compared with their order; the later ones are filtered by name below,
  // so other calls between them do not matter.
  const std::vector<std::string> head(rig_.integration->calls.begin(), rig_.integration->calls.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"refreshHelperPoller", "refreshRevokePoller", "applyKeepAwake(true)",
                                            "reconcileLid", "scheduleGraceReconcile"}));
  EXPECT_EQ(rig_.integration->only({"setServe", "startHelper", "awaitHelperReady"}),
            (std::vector<std::string>{"setServe(true)", "startHelper", "awaitHelperReady"}));
  EXPECT_EQ(rig_.defaults->boolObject("serviceEnabled"), true);
  rig_.integration->calls.clear();
  s->setServiceEnabled(false);
  EXPECT_EQ(rig_.integration->only({"setServe", "stopHelper", "refreshHelperStatus"}),
            (std::vector<std::string>{"setServe(false)", "stopHelper", "refreshHelperStatus"}));
  EXPECT_EQ(s->core(), nullptr);

  // Listening follows the helper's report only.
  EXPECT_FALSE(s->isListening());
  s->setHelperState(QStringLiteral("listening"));
  EXPECT_TRUE(s->isListening());
}

// Cancelling must leave no request file. Confirming creates an empty one, so its existence is the
// signal to the helper, and publishing follows later to give the helper time to act.
TEST_F(AgentStateApproval, LockScreenRegenerationAsksTheHelper) {
  lockScreenMode();
  auto s = rig_.make();
  s->confirmAndRegenerate();
  ASSERT_EQ(rig_.alerts->asked.size(), 1u);
  EXPECT_EQ(rig_.alerts->asked[0].buttons, (QStringList{QStringLiteral("重新生成"), QStringLiteral("取消")}));
  rig_.alerts->answer(1);  // cancelled
  EXPECT_EQ(request("regen.req"), "<missing>");
  s->confirmAndRegenerate();
  rig_.alerts->answer(0);
  EXPECT_EQ(request("regen.req"), "");
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 0);
  ASSERT_TRUE(waitUntil([&] { return rig_.integration->count("publishToCloud") == 1; }, 4s));
  EXPECT_EQ(rig_.integration->only({"refreshHelperStatus", "publishToCloud"}),
            (std::vector<std::string>{"refreshHelperStatus", "publishToCloud"}));
}

// Events are applied directly to the state, without an agent, so names, sizes and guest reports
// can be checked one at a time.
TEST_F(AgentStateApproval, InProcessEventsKeepViewersStatusAndGuests) {
  auto s = rig_.make();
  AgentStateTestAccess::apply(*s, AgentEvent::Connected{"", 0, 720, 1.0, 5, std::nullopt});
  EXPECT_EQ(s->viewers(), (AgentState::ViewerMap{{5, "viewer"}}));
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::Connected{"viewer"}));
  // The size is taken as a whole or not at all: height 720 and scale 1.0 were valid but are
  // dropped together with width 0.
  EXPECT_EQ(s->lastViewerPx(), (AgentState::ViewerSize{1920, 1080, 2.0}));  // width 0: unchanged
  const auto guestStart = rig_.clock->t;
  // The link id 42 makes this session a guest whose use is reported when it ends.
  AgentStateTestAccess::apply(*s, AgentEvent::Connected{"guest", 1280, 800, 1.0, 6, 42});
  EXPECT_EQ(s->lastViewerPx(), (AgentState::ViewerSize{1280, 800, 1.0}));
  rig_.clock->t += 30s;
  AgentStateTestAccess::apply(*s, AgentEvent::Disconnected{6});
  // The second end of the same session must not report the guest's use again.
  AgentStateTestAccess::apply(*s, AgentEvent::Disconnected{6});
  // The reported number is the session's start in seconds since the epoch, not its length, so the
  // 30 seconds added to the clock do not show up in it.
  EXPECT_EQ(rig_.integration->only({"reportShareUsage"}),
            std::vector<std::string>{
                "reportShareUsage(42," +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(guestStart.time_since_epoch()).count()) +
                ")"});
  // Without a running agent the status stays with the last viewer's name.
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::Connected{"guest"}));
  // Every reconciliation re-applies the power effects; they need the service on.
  EXPECT_GE(rig_.integration->count("applyKeepAwake"), 4);
  EXPECT_FALSE(s->powerEffectsActive());  // the service is off
}

// Ending one session arms no recovery; ending all with key 0 does, and a repeat leaves it pending.
TEST_F(AgentStateApproval, KickAllArmsOneRecovery) {
  auto s = rig_.make();
  s->disconnectViewer(5);
  EXPECT_FALSE(AgentStateTestAccess::kickRecoveryPending(*s));
  s->disconnectViewer(0);
  EXPECT_TRUE(AgentStateTestAccess::kickRecoveryPending(*s));
  s->disconnectViewer(0);
  EXPECT_TRUE(AgentStateTestAccess::kickRecoveryPending(*s));
  s->stop();  // cancels it
  EXPECT_FALSE(AgentStateTestAccess::kickRecoveryPending(*s));
}
}  // namespace
