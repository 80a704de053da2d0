// The session registry on its own, and the remote desktops controller over a state with
// faked services and viewer windows of the test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <memory>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "host/AgentState.hpp"
#include "host/SessionRegistry.hpp"
#include "viewer/remotes/VurnRemotesController.hpp"

namespace {

SessionRegistry::Entry registryEntry(const QString& title) {
  SessionRegistry::Entry e;
  e.id = QUuid::createUuid();
  e.title = title;
  e.subtitle = title + QStringLiteral(".example:4859");
  return e;
}

QStringList registryTitles(const SessionRegistry& r) {
  QStringList out;
  for (const auto& e : r.remotes()) out << e.title;
  return out;
}

TEST(SessionRegistryTest, KeepsOpeningOrderAndRemovesByIdOnly) {
  qtTestApp();
  SessionRegistry registry;
  QSignalSpy changes(&registry, &SessionRegistry::remotesChanged);
  EXPECT_TRUE(registry.remotes().empty());

  const auto a = registryEntry("studio");
  const auto b = registryEntry("studio");  // same texts, another viewer
  const auto c = registryEntry("laptop");
  registry.add(a);
  registry.add(b);
  registry.add(c);
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(registryTitles(registry), (QStringList{"studio", "studio", "laptop"}));

  registry.remove(b.id);
  EXPECT_EQ(changes.count(), 4);
  ASSERT_EQ(registry.remotes().size(), 2u);
  EXPECT_EQ(registry.remotes()[0].id, a.id);
  EXPECT_EQ(registry.remotes()[1].id, c.id);

  registry.remove(QUuid::createUuid());  // unknown: no change announced
  EXPECT_EQ(changes.count(), 4);

  registry.setRemotes({});
  EXPECT_EQ(changes.count(), 5);
  EXPECT_TRUE(registry.remotes().empty());
}

// A viewer window that records what it is asked; it closes when the test says so (or at
// once when asked to close, if `closesOnRequest`).
class FakeViewerWindow final : public RemoteViewerWindow {
 public:
  FakeViewerWindow(CloudAPI::VurnHostEntry host, ViewerCloudAccess access)
      : access(std::move(access)), host_(std::move(host)) {}
  const CloudAPI::VurnHostEntry& host() const override { return host_; }
  bool closed() const override { return closed_; }
  void show() override { ++shows; }
  void focus() override { ++focuses; }
  void close() override {
    ++closeRequests;
    if (closesOnRequest) finishClosing();
  }
  void finishClosing() {
    if (closed_) return;
    closed_ = true;
    emit windowClosed();
  }

  ViewerCloudAccess access;
  int shows = 0;
  int focuses = 0;
  int closeRequests = 0;
  bool closesOnRequest = false;

 private:
  CloudAPI::VurnHostEntry host_;
  bool closed_ = false;
};

CloudAPI::VurnHostEntry desktop(const std::string& id, const std::string& name) {
  CloudAPI::VurnHostEntry e;
  e.id = id;
  e.name = name;
  e.endpoint = name + ".lan:4859";
  e.pairing = "vurnpair:1:c:room-" + id + ":token";
  return e;
}

struct RemotesControllerTest : ::testing::Test {
  state_test::TempHome home;
  // The application of the view tests in this program, before the state's.
  bool app = (qtTestApp(), true);
  state_test::StateRig rig;
  std::unique_ptr<AgentState> state;
  std::vector<QPointer<FakeViewerWindow>> made;
  bool closeAtOnce = false;

  RemotesControllerTest() {
    rig.defaults->set("cfBase", QStringLiteral("https://cloud.example"));
    rig.defaults->set("cloudToken", QStringLiteral("bearer-1"));
    state = rig.make();
    auto& remotes = VurnRemotesController::of(*state);
    remotes.setWindowMaker([this](const CloudAPI::VurnHostEntry& host, const ViewerCloudAccess& access) {
      auto w = std::make_unique<FakeViewerWindow>(host, access);
      w->closesOnRequest = closeAtOnce;
      made.emplace_back(w.get());
      return std::unique_ptr<RemoteViewerWindow>(std::move(w));
    });
  }
  SessionRegistry& sessions() { return state->sessions(); }
  // Lets queued closings and deferred deletions run.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
};

TEST_F(RemotesControllerTest, RemotesIsMadeOnceAndOpensNothingWithoutAMaker) {
  EXPECT_EQ(&VurnRemotesController::of(*state), &VurnRemotesController::of(*state));
  EXPECT_TRUE(VurnRemotesController::of(*state).canOpen());
  VurnRemotesController::of(*state).setWindowMaker({});
  EXPECT_FALSE(VurnRemotesController::of(*state).canOpen());
  VurnRemotesController::of(*state).open(desktop("A", "studio"));
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(sessions().remotes().empty());
}

TEST_F(RemotesControllerTest, OpensOneWindowPerDesktopAndListsThemInOrder) {
  QSignalSpy changes(&sessions(), &SessionRegistry::remotesChanged);
  auto& remotes = VurnRemotesController::of(*state);
  remotes.open(desktop("A", "studio"));
  remotes.open(desktop("B", "laptop"));
  remotes.open(desktop("a", "studio (other case)"));  // ids differ in case: another desktop
  ASSERT_EQ(made.size(), 3u);
  ASSERT_EQ(sessions().remotes().size(), 3u);
  EXPECT_EQ(registryTitles(sessions()), (QStringList{"studio", "laptop", "studio (other case)"}));
  EXPECT_EQ(sessions().remotes()[1].subtitle, "laptop.lan:4859");
  for (const auto& w : made) {
    EXPECT_EQ(w->shows, 1);
    EXPECT_EQ(w->access.cloudBase, QStringLiteral("https://cloud.example"));
    EXPECT_EQ(w->access.cloudToken, QStringLiteral("bearer-1"));
    EXPECT_FALSE(w->access.connectionKey);
  }
  // Session ids are fresh for each viewer, never the desktop's id.
  EXPECT_NE(sessions().remotes()[0].id, sessions().remotes()[2].id);
  EXPECT_EQ(changes.count(), 3);

  // Opening an open desktop again brings its window forward and adds nothing.
  remotes.open(desktop("B", "laptop renamed"));
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1]->focuses, 1);
  EXPECT_EQ(sessions().remotes().size(), 3u);
  EXPECT_EQ(remotes.viewers().size(), 3u);
  EXPECT_EQ(changes.count(), 3);

  // The entry's focus action reaches the same window.
  auto focus = sessions().remotes()[1].focus;
  focus();
  EXPECT_EQ(made[1]->focuses, 2);
}

TEST_F(RemotesControllerTest, AnEntryLeavesOnlyAfterItsWindowHasClosed) {
  auto& remotes = VurnRemotesController::of(*state);
  remotes.open(desktop("A", "studio"));
  remotes.open(desktop("B", "laptop"));
  remotes.open(desktop("C", "tower"));
  const QUuid middle = sessions().remotes()[1].id;

  auto close = sessions().remotes()[1].close;
  close();
  settle();
  EXPECT_EQ(made[1]->closeRequests, 1);
  EXPECT_EQ(sessions().remotes().size(), 3u) << "asked to close, not yet closed";

  made[1]->finishClosing();
  settle();
  EXPECT_EQ(registryTitles(sessions()), (QStringList{"studio", "tower"}));
  EXPECT_TRUE(made[1].isNull()) << "the closed viewer is released";
  EXPECT_EQ(remotes.viewers().size(), 2u);

  // The actions of an entry whose viewer is gone do nothing.
  close();
  sessions().remotes()[0].focus();  // still there: reaches its own window only
  EXPECT_EQ(made[0]->focuses, 1);
  EXPECT_EQ(sessions().remotes().size(), 2u);

  // The same desktop again: a new viewer with a new session id.
  remotes.open(desktop("B", "laptop"));
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[3]->shows, 1);
  EXPECT_EQ(sessions().remotes().size(), 3u);
  EXPECT_NE(sessions().remotes().back().id, middle);
  EXPECT_EQ(sessions().remotes().back().title, "laptop");
}

TEST_F(RemotesControllerTest, AWindowThatClosesInsideTheCloseActionLeavesSafely) {
  closeAtOnce = true;
  VurnRemotesController::of(*state).open(desktop("A", "studio"));
  VurnRemotesController::of(*state).open(desktop("B", "laptop"));
  // Called through the list itself, as a sidebar row might.
  sessions().remotes()[0].close();
  EXPECT_TRUE(made[0]->closed());
  settle();
  EXPECT_EQ(registryTitles(sessions()), (QStringList{"laptop"}));
  // Re-opening the closed desktop makes a new window rather than focusing the closed one.
  VurnRemotesController::of(*state).open(desktop("A", "studio"));
  EXPECT_EQ(made.size(), 3u);
}

TEST_F(RemotesControllerTest, OpenWindowsGoWithTheState) {
  VurnRemotesController::of(*state).open(desktop("A", "studio"));
  QPointer<FakeViewerWindow> w = made[0];
  state.reset();  // the windows go with the state
  EXPECT_TRUE(w.isNull());
}

}  // namespace
