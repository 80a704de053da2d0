// The remote desktops view offscreen against the fake cloud: its five states, this
// machine left out, late results, row clicks, and rows opening viewer windows (of the
// test's own) through the state's controller and registry.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "host/AgentState.hpp"
#include "ui/Localization.hpp"
#include "viewer/remotes/VurnRemotesController.hpp"
#include "viewer/remotes/VurnRemotesWindow.hpp"

namespace {

using Json = nlohmann::json;
using Content = VurnRemotesView::Content;
// The view's listing, the request counter and the scripted replies all meet on this path, so a
// different spelling here would leave the scripted replies unused and the counts at zero.
const std::string kHostsPath = "/v1/config/vurn_hosts";

// Builds one entry of the account's document: the desktop's fields sit under "host" with the
// pairing string beside them. The endpoint comes from the name, so "tower" gives "tower.lan:4859".
Json hostDoc(const std::string& id, const std::string& name, const std::string& pairing) {
  return Json{{"host", {{"id", id}, {"name", name}, {"endpoint", name + ".lan:4859"}}}, {"pairing", pairing}};
}

// A viewer window that closes as soon as it is asked: windowClosed goes out while close() is still
// running, so whoever listens must cope with being called back inside its own close request.
class ViewTestWindow final : public RemoteViewerWindow {
 public:
  explicit ViewTestWindow(CloudAPI::VurnHostEntry host) : host_(std::move(host)) {}
  const CloudAPI::VurnHostEntry& host() const override { return host_; }
  bool closed() const override { return closed_; }
  void show() override { ++shows; }
  void focus() override { ++focuses; }
  void close() override {
    // Set before the signal, so a slot that asks closed() already gets true.
    closed_ = true;
    emit windowClosed();
  }
  int shows = 0;
  int focuses = 0;

 private:
  CloudAPI::VurnHostEntry host_;
  bool closed_ = false;
};

struct RemotesViewTest : ::testing::Test {
  state_test::TempHome home;  // before any thread
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  // Held by pointer so that the constructor body can make it after qtTestApp(); a plain member
  // would be built before that call.
  std::unique_ptr<state_test::StateRig> rig;
  std::unique_ptr<AgentState> state;
  std::vector<CloudAPI::VurnHostEntry> opened;
  std::unique_ptr<VurnRemotesView> view;
  QString self;  // this machine's id in the account

  RemotesViewTest() {
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
    rig = std::make_unique<state_test::StateRig>();
    model.addAccount("ada", "correct horse");
    rig->defaults->set("cfBase", QString::fromStdString(cloud.base_url()));
  }
  // The view keeps a reference to the state, so it goes first, and both go while the rig and the
  // fake cloud still exist.
  ~RemotesViewTest() override {
    view.reset();
    state.reset();
  }
  // Replaces state and view, and may be called again within a test. The token has to be in the
  // defaults before the state is made for it to start signed in. It stays there afterwards, so
  // make(false) gives a signed-out state only as long as no earlier make(true) has run.
  void make(bool signedIn) {
    view.reset();  // before the state it shows
    if (signedIn) rig->defaults->set("cloudToken", QString::fromStdString(model.issueToken("ada")));
    state = rig->make();
    self = state->cloudHostID().toString(QUuid::WithoutBraces);
    view = std::make_unique<VurnRemotesView>(*state, [this](const CloudAPI::VurnHostEntry& e) { opened.push_back(e); });
    view->resize(360, 420);
  }
  // Each document gets a higher version than the last: the counter is raised before use, so the
  // first one carries 1.
  void setHosts(const Json& entries) { model.setDocument("vurn_hosts", entries, ++version); }
  // Counts from the start of the test, not from the last click; a test that wants to see a new
  // request compares with a count taken before.
  size_t listings() const { return cloud.requests_to(kHostsPath).size(); }
  // Called straight after show() or click(), this waits for the new listing because loading() is
  // already true when those return. Once nothing is loading it returns at once.
  bool settled() {
    return state_test::waitUntil([&] { return !view->loading(); }, std::chrono::seconds(20));
  }
  // Reads the view's data and not its rows, so it still gives the kept list while the error page
  // is showing.
  std::vector<std::string> listedIDs() const {
    std::vector<std::string> out;
    for (const auto& h : view->hosts()) out.push_back(h.id);
    return out;
  }
  // Finds a row by its hostID property, letter case included, so "A-1" and "a-1" are two rows.
  // Rows on a page that is not showing are passed over, which makes the result null outside the
  // list state.
  QAbstractButton* row(const std::string& id) {
    for (auto* b : view->findChildren<QAbstractButton*>(QStringLiteral("hostRow")))
      if (b->isVisibleTo(view.get()) && b->property("hostID").toString().toStdString() == id) return b;
    return nullptr;
  }
  QPushButton* button(const char* name) { return view->findChild<QPushButton*>(QString::fromLatin1(name)); }
  int version = 0;
};

TEST_F(RemotesViewTest, ListsTheOtherDesktopsInOrderAndNeverThisMachine) {
  make(true);
  EXPECT_EQ(view->content(), Content::loading) << "a new view starts loading";
  // This machine is put in twice, in lower and in upper case, so at least one spelling differs
  // from the account id and an exact comparison would let it through.
  setHosts(Json::array({hostDoc("B-2", "tower", "P-B"), hostDoc(self.toLower().toStdString(), "me", "P-me"),
                        hostDoc("A-1", "studio", "P-A"), hostDoc(self.toUpper().toStdString(), "me again", "P-me2")}));
  view->show();
  // No events have run since show(), so the result cannot have reached the main thread yet and the
  // loading state is certain here.
  EXPECT_FALSE(button("refreshButton")->isEnabled()) << "no refresh while loading";
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->content(), Content::list);
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"B-2", "A-1"}));
  ASSERT_NE(row("B-2"), nullptr);
  ASSERT_NE(row("A-1"), nullptr);
  EXPECT_LT(row("B-2")->y(), row("A-1")->y());
  EXPECT_EQ(row("A-1")->accessibleName(), "studio");
  EXPECT_TRUE(button("refreshButton")->isEnabled());
  EXPECT_FALSE(button("bookingsButton")->isEnabled()) << "no bookings sheet registered";
  // The request carried the account's token.
  ASSERT_EQ(listings(), 1u);
  EXPECT_EQ(cloud.requests_to(kHostsPath)[0].header("Authorization").value_or(""),
            "Bearer " + rig->defaults->string("cloudToken")->toStdString());

  // Without an open action the rows cannot be clicked.
  view = std::make_unique<VurnRemotesView>(*state, VurnRemotesView::OnOpen{});
  view->show();
  ASSERT_TRUE(settled());
  ASSERT_NE(row("A-1"), nullptr);
  EXPECT_FALSE(row("A-1")->isEnabled());

  // A listing that holds only this machine is empty.
  setHosts(Json::array({hostDoc(self.toUpper().toStdString(), "me", "P-me")}));
  button("refreshButton")->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->content(), Content::empty);
  EXPECT_TRUE(view->findChild<QLabel*>("emptyText")->isVisibleTo(view.get()));
}

TEST_F(RemotesViewTest, AFailedListingShowsTheErrorUntilARetrySucceeds) {
  make(true);
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A")}));
  view->show();
  ASSERT_TRUE(settled());
  ASSERT_EQ(view->content(), Content::list);

  // Applies to one request: the refresh below fails, and the retry after it is answered from the
  // document again.
  model.scriptNext("GET", kHostsPath, fake_cloud::Reply::json(500, {{"error", "document store down"}}));
  button("refreshButton")->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->content(), Content::error);
  EXPECT_EQ(view->error().value_or(""), QStringLiteral("加载失败: document store down"));
  EXPECT_EQ(view->findChild<QLabel*>("errorText")->text(), view->error().value_or(""));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"A-1"})) << "the previous list is kept, not shown";
  EXPECT_TRUE(button("refreshButton")->isEnabled());

  setHosts(Json::array({hostDoc("A-1", "studio", "P-A"), hostDoc("C-3", "laptop", "P-C")}));
  view->findChild<QPushButton*>("retryButton")->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->content(), Content::list);
  EXPECT_FALSE(view->error());
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"A-1", "C-3"}));
}

TEST_F(RemotesViewTest, SignedOutAsksNothingAndSigningInShowsEmptyUntilRefresh) {
  make(false);
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A")}));
  view->show();
  // Gives an unwanted request time to reach the cloud; without the wait, the zero count below
  // would prove little.
  state_test::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(view->content(), Content::signedOut);
  // The flag starts out true, so coming on screen signed out has to clear it although nothing was
  // read.
  EXPECT_FALSE(view->loading());
  EXPECT_TRUE(view->findChild<QLabel*>("signedOutText")->isVisibleTo(view.get()));
  EXPECT_FALSE(button("refreshButton")->isEnabled());
  EXPECT_FALSE(button("bookingsButton")->isEnabled());
  EXPECT_EQ(listings(), 0u);

  state->cloudLogin(QStringLiteral("ada"), QStringLiteral("correct horse"));
  ASSERT_TRUE(state_test::waitUntil([&] { return state->cloudLoggedIn() && !state->cloudBusy(); }));
  state_test::pump(std::chrono::milliseconds(50));
  EXPECT_EQ(view->content(), Content::empty) << "signing in does not reload by itself";
  EXPECT_EQ(listings(), 0u);
  ASSERT_TRUE(button("refreshButton")->isEnabled());
  button("refreshButton")->click();
  ASSERT_TRUE(settled());
  EXPECT_EQ(view->content(), Content::list);
}

TEST_F(RemotesViewTest, AResultArrivingAfterTheViewLeftTheScreenIsDropped) {
  make(true);
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A")}));
  std::atomic<bool> answering{false};
  // Holds the reply back for 300 ms, so the view has left the screen well before the result
  // exists. The flag is atomic because the hook need not run on the test's thread.
  model.beforeNext("GET", kHostsPath, [&answering] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answering = true;
  });
  view->show();
  // Showing raises the appearance counter from 0 to 1 and hiding raises it to 2, so the result
  // asked for under 1 no longer matches and is dropped.
  view->hide();
  ASSERT_TRUE(state_test::waitUntil([&] { return answering.load(); }));
  state_test::pump(std::chrono::milliseconds(300));  // the reply arrives and is dropped
  // Hiding does not end the loading state, and neither does the dropped result; the next
  // appearance does.
  EXPECT_EQ(view->content(), Content::loading);
  EXPECT_TRUE(view->hosts().empty());

  // Coming on screen again reads the list anew.
  view->show();
  ASSERT_TRUE(settled());
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(view->content(), Content::list);
}

TEST_F(RemotesViewTest, ARowOpensTheRefreshedEntryOrTheClickedOneWhenItVanished) {
  make(true);
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A1"), hostDoc("B-2", "tower", "P-B")}));
  view->show();
  ASSERT_TRUE(settled());
  QAbstractButton* tower = row("B-2");
  ASSERT_NE(tower, nullptr);

  // B has left the account: the clicked entry still opens.
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A2")}));
  // A click reads the list again first and then looks for the clicked id in it. B-2 is missing
  // there, so the entry the row was built from opens, with its old pairing "P-B".
  tower->click();
  ASSERT_TRUE(state_test::waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0].id, "B-2");
  EXPECT_EQ(opened[0].pairing, "P-B");
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"A-1"}));

  // A is still listed with newer pairing strings: the viewer gets those.
  QAbstractButton* studio = row("A-1");
  ASSERT_NE(studio, nullptr);
  // The view holds "P-A2" from the previous reload, so getting "P-A3" shows that the entry comes
  // from the reload this click started.
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A3")}));
  studio->click();
  ASSERT_TRUE(state_test::waitUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(opened[1].pairing, "P-A3");

  // A failing reload still opens the clicked desktop.
  model.scriptNext("GET", kHostsPath, fake_cloud::Reply::json(503, {{"error", "busy"}}));
  row("A-1")->click();
  ASSERT_TRUE(state_test::waitUntil([&] { return opened.size() == 3; }));
  EXPECT_EQ(opened[2].id, "A-1");
  // The two outcomes are separate: the clicked desktop opens, and the view still reports the
  // failed listing.
  EXPECT_EQ(view->content(), Content::error);
}

TEST_F(RemotesViewTest, RowsOpenOneViewerPerDesktopListedInTheRegistry) {
  make(true);
  std::vector<QPointer<ViewTestWindow>> windows;
  VurnRemotesController::of(*state).setWindowMaker([&](const CloudAPI::VurnHostEntry& host, const ViewerCloudAccess&) {
    auto w = std::make_unique<ViewTestWindow>(host);
    windows.emplace_back(w.get());
    return std::unique_ptr<RemoteViewerWindow>(std::move(w));
  });
  // Takes the place of the view from make(), whose open action merely records entries, with one
  // that goes through the state's controller.
  view = std::make_unique<VurnRemotesView>(
      *state, [this](const CloudAPI::VurnHostEntry& e) { VurnRemotesController::of(*state).open(e); });
  setHosts(Json::array({hostDoc("A-1", "studio", "P-A"), hostDoc("a-1", "studio twin", "P-a"),
                        hostDoc("B-2", "tower", "P-B")}));
  view->show();
  ASSERT_TRUE(settled());

  // Four clicks give three windows: tower, studio, tower again (focused, not made), then the twin.
  // "A-1" and "a-1" count as two desktops here, although this machine's own id is matched without
  // regard to case.
  for (const char* id : {"B-2", "A-1", "B-2", "a-1"}) {
    const size_t before = listings();
    row(id)->click();
    // Both conditions are needed: the request count grows before the reply has been handled, and
    // loading alone does not show that this click asked anything.
    ASSERT_TRUE(state_test::waitUntil([&] { return listings() > before && !view->loading(); }));
    state_test::pump(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(windows.size(), 3u) << "the second click on tower brought its window forward";
  EXPECT_EQ(windows[0]->focuses, 1);
  QStringList titles;
  for (const auto& e : state->sessions().remotes()) titles << e.title;
  EXPECT_EQ(titles, (QStringList{"tower", "studio", "studio twin"}));

  // The sidebar closes the first one: it leaves once its window has closed.
  auto close = state->sessions().remotes()[0].close;
  // Called through a copy, so the action outlives its registry entry. The window closes inside
  // this call, but the entry may leave later, hence the wait.
  close();
  ASSERT_TRUE(state_test::waitUntil([&] { return state->sessions().remotes().size() == 2; }));
  EXPECT_EQ(state->sessions().remotes()[0].title, "studio");
}

TEST_F(RemotesViewTest, TheBookingsSheetIsOfferedOnceRegisteredAndOpensWhatItConnects) {
  // The provider is static and its lambda refers to this test's locals. Clearing it in a
  // destructor also covers an ASSERT that leaves the test early.
  struct ProviderReset {
    ~ProviderReset() { VurnRemotesView::setBookingSheetProvider({}); }
  } reset;
  QPointer<QDialog> sheet;
  VurnRemotesView::OnOpen connect;
  VurnRemotesView::setBookingSheetProvider(
      [&](QWidget* parent, AgentState& s, VurnRemotesView::OnOpen onConnect) -> QDialog* {
        EXPECT_EQ(&s, state.get());
        // Kept so that the test can play the part of the sheet and connect a share itself.
        connect = std::move(onConnect);
        sheet = new QDialog(parent);
        return sheet;
      });
  make(false);
  view->show();
  state_test::pump(std::chrono::milliseconds(50));
  EXPECT_FALSE(button("bookingsButton")->isEnabled()) << "signed out";

  make(true);
  // With no desktops at all the bookings button must still be enabled: it depends on the sign-in
  // and the provider, not on the list.
  setHosts(Json::array());
  view->show();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(button("bookingsButton")->isEnabled());
  button("bookingsButton")->click();
  // Checked right after the click, so the sheet must be made and shown without blocking until it
  // is closed.
  ASSERT_FALSE(sheet.isNull());
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(view->showingBookings());
  EXPECT_FALSE(button("bookingsButton")->isEnabled()) << "one sheet at a time";

  // The booked share opens like a row of the list.
  CloudAPI::VurnHostEntry share;
  share.id = "share-ABCDEFGHIJKLMNOP";
  share.name = "booked desktop";
  share.pairing = "tessikshare://ABCDEFGHIJKLMNOP";
  connect(share);
  // Open at once, with no waiting: a booked share is handed straight to the open action, without
  // the reload that a row click makes first.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].pairing, share.pairing);

  sheet->accept();
  // The pointer turns null when the dialog is deleted, so this waits for the closed sheet to be
  // disposed of and not merely hidden.
  state_test::waitUntil([&] { return sheet.isNull(); }, std::chrono::seconds(2));
  EXPECT_FALSE(view->showingBookings());
  EXPECT_TRUE(button("bookingsButton")->isEnabled());
}

}  // namespace
