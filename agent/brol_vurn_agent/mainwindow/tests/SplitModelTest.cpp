// The main window's selection and split panes over the terminal registry, with a terminal
// client of the test's own (tabs with a title and liveness, nothing runs).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <string>

#include "BrolvaneSync/SyncRecords.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "mainwindow/SplitModel.hpp"

// What a tab runs, as this test's terminal client knows it.
class TerminalSpec {
 public:
  QString name;
  QString script;
};

namespace {

// Each tab draws a random id, so two tabs made from equal specs still differ. Liveness is the
// inverse of the closed flag, so a tab ends only through markClosedByUser().
class ModelTab final : public TerminalTab {
 public:
  explicit ModelTab(TerminalSpec spec) : spec_(std::move(spec)) {}
  QUuid id() const override { return id_; }
  const TerminalSpec& spec() const override { return spec_; }
  QString title() const override { return spec_.name; }
  bool isLive() const override { return !closed_; }
  bool userClosed() const override { return closed_; }
  void markClosedByUser() override { closed_ = true; }

 private:
  QUuid id_ = QUuid::createUuid();
  TerminalSpec spec_;
  bool closed_ = false;
};

// Builds no widgets: the detail and the connection sheet are null here, because the tests read the
// model's state and layouts instead of a window.
class ModelClient final : public TerminalFactory {
 public:
  std::shared_ptr<const TerminalSpec> localSpec() override {
    return std::make_shared<TerminalSpec>(TerminalSpec{QStringLiteral("local"), {}});
  }
  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override { return std::make_shared<ModelTab>(spec); }
  // The script's text goes into the spec and a null script leaves it empty, so a test can read
  // from a tab's spec what was to be run.
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) override {
    return std::make_shared<TerminalSpec>(
        TerminalSpec{QString::fromStdString(host.name), script ? QString::fromStdString(script->content) : QString()});
  }
  std::shared_ptr<QObject> openSftpWindow(const SyncHost&) override { return std::make_shared<QObject>(); }
  // The host's name is noted before the window object is returned, which lets a test tell a mosh
  // window from an SSH tab by host.
  std::shared_ptr<QObject> openMoshWindow(const SyncHost& host) override {
    moshHosts << QString::fromStdString(host.name);
    return std::make_shared<QObject>();
  }
  QWidget* createDetail(TerminalTab&, CloseAction, SplitAction, QWidget*) override { return nullptr; }
  QDialog* createNewConnectionSheet(QWidget*, ConnectAction) override { return nullptr; }
  QStringList moshHosts;
};

// A saved host whose stored method text is `method` as synchronised.
SyncHost hostWithMethod(const std::string& name, const std::string& method) {
  SyncHost blank = SyncHost::blank();
  blank.name = name;
  // The method is swapped in the encoded text and read back through decode(), so unusual texts
  // take the same way in as stored data. The search needs the blank host to encode its method
  // exactly as below, without spaces; if the text were absent, replace() would throw
  // std::out_of_range.
  std::string text = blank.encode().dump();
  const std::string ssh = "\"connectionMethod\":\"ssh\"";
  text.replace(text.find(ssh), ssh.size(), "\"connectionMethod\":\"" + method + "\"");
  auto decoded = SyncHost::decode(*JSONValue::parse(text));
  EXPECT_TRUE(decoded.has_value());
  return *decoded;
}

// The registry is declared before the model, which is built on it and is destroyed first. The rig
// is separate from the gtest fixture so that a table test can make a new one for each row.
struct ModelRig {
  std::shared_ptr<ModelClient> client = std::make_shared<ModelClient>();
  TerminalRegistry tabs{[](const QString&) {}};
  SplitModel model{tabs};
  ModelRig() { tabs.setFactory(client); }

  // Dereferences the result of open(), so a terminal client must be registered; the constructor
  // above sees to that.
  QUuid openNamed(const QString& name) { return *tabs.open(TerminalSpec{name, {}}); }
  bool isOpen(const QUuid& id) const { return tabs.find(id) != nullptr; }
  // The tabs in list order by title.
  QStringList titles() const {
    QStringList out;
    for (const auto& t : tabs.terminals()) out << t->title();
    return out;
  }
};

// Inheriting the rig lets the test bodies name tabs, model and client directly. gtest makes a new
// fixture for each test, so no tab or pairing carries over.
struct SplitModelTest : ::testing::Test, ModelRig {};

// P selected and split with a new partner Q (side by side).
struct SplitPQ {
  QUuid p, q;
};

// The pairing is keyed by the primary, so Q's id is read back under P; at() throws if the split
// recorded nothing.
SplitPQ selectedSplit(ModelRig& t) {
  const QUuid p = t.openNamed(QStringLiteral("P"));
  t.model.select(SidebarItem::session(p));
  t.model.beginSplit(p, false);
  return {p, t.model.splitPartner().at(p).partner};
}

TEST_F(SplitModelTest, ASplitDuplicatesThePrimaryAndKeepsItSelected) {
  const QUuid p = openNamed(QStringLiteral("P"));
  model.select(SidebarItem::session(p));
  int splitNotices = 0;
  // Connected after the selection and before the split, so the single notice expected below
  // belongs to beginSplit() alone.
  QObject::connect(&model, &SplitModel::splitsChanged, [&] { ++splitNotices; });
  model.beginSplit(p, true);
  ASSERT_EQ(model.splitPartner().size(), 1u);
  const SplitPair pair = model.splitPartner().at(p);
  EXPECT_TRUE(pair.vertical);
  EXPECT_EQ(titles(), (QStringList{"P", "P"})) << "the partner runs the same program, with a row of its own";
  // The partner comes after P in the list, and the pairing names it by the id of that very row.
  EXPECT_EQ(tabs.terminals()[1]->id(), pair.partner);
  EXPECT_EQ(model.selection(), SidebarItem::session(p));
  EXPECT_EQ(model.terminalDetail(p), (DetailLayout{DetailLayout::Kind::split, p, pair.partner, true}));
  EXPECT_EQ(model.terminalDetail(pair.partner), (DetailLayout{DetailLayout::Kind::single, pair.partner, {}, false}))
      << "pairings do not nest: the partner alone is a single pane";
  EXPECT_EQ(splitNotices, 1);
}

TEST_F(SplitModelTest, SplittingAgainReplacesThePartnerWhichStaysOpen) {
  const auto [p, q] = selectedSplit(*this);
  // The first split passed false and this one passes true, so the layout check below covers the
  // new orientation as well as the new partner. P, Q and R make the three open tabs.
  model.beginSplit(p, true);
  const QUuid r = model.splitPartner().at(p).partner;
  EXPECT_NE(r, q);
  EXPECT_TRUE(isOpen(q)) << "the former partner stays as an ordinary tab";
  EXPECT_EQ(tabs.terminals().size(), 3u);
  EXPECT_EQ(model.terminalDetail(p), (DetailLayout{DetailLayout::Kind::split, p, r, true}));
  EXPECT_EQ(model.terminalDetail(q).kind, DetailLayout::Kind::single);
}

// Every way of closing a pane of the split P | Q: which tabs remain, whether the pairing
// is still recorded, where the selection ends and how P is shown.
TEST_F(SplitModelTest, ClosingEitherPaneFollowsTheTransitionTable) {
  enum class Who { p, q };
  // One row of the table: the action, then the state expected after it. Only selectedBefore is an
  // input, applied once the split exists.
  struct Case {
    const char* name;
    std::function<void(SplitModel&, const SplitPQ&)> act;
    bool pOpen, qOpen, entryKept;
    Who selectedBefore;
    std::optional<Who> selectedAfter;  // none: home
    DetailLayout::Kind pShown;
  };
  // Closing through a pane removes the pairing, while closing from the sidebar leaves the entry in
  // the map with one closed tab. The detail must therefore depend on which tabs are open and not
  // on the entry alone: the fourth row keeps the entry, yet P is shown as a single pane.
  const std::vector<Case> cases = {
      {"second pane's close", [](SplitModel& m, const SplitPQ& s) { m.closePartner(s.p); }, true, false, false, Who::p,
       Who::p, DetailLayout::Kind::single},
      {"first pane's close", [](SplitModel& m, const SplitPQ& s) { m.closeTerminal(s.p); }, false, true, false, Who::p,
       std::nullopt, DetailLayout::Kind::ended},
      {"partner closed in its own detail", [](SplitModel& m, const SplitPQ& s) { m.closeTerminal(s.q); }, true, false,
       false, Who::q, std::nullopt, DetailLayout::Kind::single},
      {"partner closed from the sidebar", [](SplitModel& m, const SplitPQ& s) { m.closeFromSidebar(s.q); }, true, false,
       true, Who::p, Who::p, DetailLayout::Kind::single},
      {"primary closed from the sidebar", [](SplitModel& m, const SplitPQ& s) { m.closeFromSidebar(s.p); }, false, true,
       true, Who::p, std::nullopt, DetailLayout::Kind::ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, since the actions close tabs and change pairings that the next row
    // expects to be intact.
    ModelRig t;
    const SplitPQ s = selectedSplit(t);
    // P is already selected by the helper, so this changes something only in the row that starts
    // from Q.
    t.model.select(SidebarItem::session(c.selectedBefore == Who::p ? s.p : s.q));
    c.act(t.model, s);
    EXPECT_EQ(t.isOpen(s.p), c.pOpen);
    EXPECT_EQ(t.isOpen(s.q), c.qOpen);
    EXPECT_EQ(t.model.splitPartner().count(s.p), c.entryKept ? 1u : 0u);
    const SidebarItem expected =
        c.selectedAfter ? SidebarItem::session(*c.selectedAfter == Who::p ? s.p : s.q) : SidebarItem::home();
    EXPECT_EQ(t.model.selection(), expected);
    // Asked even when P has been closed, in which case the layout is "ended" and not a split with
    // an empty half.
    EXPECT_EQ(t.model.terminalDetail(s.p).kind, c.pShown);
    if (c.qOpen) { EXPECT_EQ(t.model.terminalDetail(s.q).kind, DetailLayout::Kind::single) << "Q is alone"; }
  }
}

TEST_F(SplitModelTest, AStaleEntryIsReplacedByTheNextSplitOfItsKey) {
  const auto [p, q] = selectedSplit(*this);
  // Leaves the entry for P in place although Q is closed, as the table test shows. The next split
  // must overwrite it and not take it for a working pair.
  model.closeFromSidebar(q);
  model.beginSplit(p, true);
  const SplitPair pair = model.splitPartner().at(p);
  EXPECT_NE(pair.partner, q);
  EXPECT_EQ(model.terminalDetail(p), (DetailLayout{DetailLayout::Kind::split, p, pair.partner, true}));
}

TEST_F(SplitModelTest, SplitAndCloseOfUnknownTabsDoNothing) {
  const QUuid p = openNamed(QStringLiteral("P"));
  model.beginSplit(QUuid::createUuid(), false);
  // P is open but has no partner, unlike the other calls, which pass ids that the registry has
  // never held.
  model.closePartner(p);
  model.closeTerminal(QUuid::createUuid());
  model.closeFromSidebar(QUuid::createUuid());
  EXPECT_EQ(titles(), QStringList{"P"});
  EXPECT_TRUE(model.splitPartner().empty());
  EXPECT_EQ(model.terminalDetail(QUuid::createUuid()).kind, DetailLayout::Kind::ended);
}

TEST_F(SplitModelTest, ClosingAnotherTabFromTheSidebarKeepsTheSelection) {
  const QUuid a = openNamed(QStringLiteral("A")), b = openNamed(QStringLiteral("B"));
  model.select(SidebarItem::session(a));
  model.closeFromSidebar(b);
  EXPECT_EQ(model.selection(), SidebarItem::session(a));
  // A was selected before, but About is selected at the moment A closes, so the selection must not
  // fall back to home.
  model.select(SidebarItem::about());
  model.closeFromSidebar(a);
  EXPECT_EQ(model.selection(), SidebarItem::about());
}

TEST_F(SplitModelTest, LocalTerminalTwiceOpensTwoTabsAndSelectsTheSecond) {
  model.openLocal();
  // A copy taken before the second call, so it still names the first tab after the selection has
  // moved on.
  const SidebarItem first = model.selection();
  model.openLocal();
  ASSERT_EQ(tabs.terminals().size(), 2u);
  EXPECT_EQ(titles(), (QStringList{"local", "local"}));
  EXPECT_EQ(first, SidebarItem::session(tabs.terminals()[0]->id()));
  EXPECT_EQ(model.selection(), SidebarItem::session(tabs.terminals()[1]->id()));
}

TEST_F(SplitModelTest, OnlyAMoshHostOpensAWindowEveryOtherMethodTextAnSshTab) {
  // Starts from a selection other than home, the initial one, so that an unwanted reset would show
  // as well as an unwanted move to a tab.
  model.select(SidebarItem::account());
  const Script script(SyncUuid::random(), "tmux", "tmux new -A -s m", 0);
  model.openTerminal(hostWithMethod("pi", "mosh"), &script);
  EXPECT_EQ(client->moshHosts, QStringList{"pi"});
  EXPECT_TRUE(tabs.terminals().empty()) << "a mosh host gets no tab";
  EXPECT_EQ(tabs.moshWindows().size(), 1u);
  EXPECT_EQ(model.selection(), SidebarItem::account());

  // The method is matched exactly: the empty text, an unknown one and "Mosh" with a capital all
  // lead to a tab, as "ssh" does.
  for (const std::string method : {"ssh", "", "telnet", "Mosh"}) {
    SCOPED_TRACE(method);
    model.openTerminal(hostWithMethod("nas-" + method, method), &script);
    // Stops the test here if no tab was opened, since back() on an empty list is undefined.
    ASSERT_FALSE(tabs.terminals().empty());
    const TerminalTab& tab = *tabs.terminals().back();
    EXPECT_EQ(tab.spec().name, QString::fromStdString("nas-" + method));
    EXPECT_EQ(tab.spec().script, QStringLiteral("tmux new -A -s m"));
    EXPECT_EQ(model.selection(), SidebarItem::session(tab.id()));
  }
  // Still the one window from "pi": none of the four hosts in the loop reached the mosh path.
  EXPECT_EQ(client->moshHosts.size(), 1);
}

TEST_F(SplitModelTest, WithoutATerminalClientNothingOpensAndTheSelectionStays) {
  // A registry of its own that never gets setFactory(), because the fixture's registry has a
  // client from the start.
  TerminalRegistry bare{[](const QString&) {}};
  SplitModel alone{bare};
  alone.openLocal();
  alone.openTerminal(hostWithMethod("nas", "ssh"), nullptr);
  alone.openTerminal(hostWithMethod("pi", "mosh"), nullptr);
  EXPECT_TRUE(bare.terminals().empty());
  EXPECT_TRUE(bare.moshWindows().empty());
  EXPECT_EQ(alone.selection(), SidebarItem::home());
}

TEST_F(SplitModelTest, TheSheetFlagIsAnnouncedOnlyWhenItChanges) {
  int notices = 0;
  QObject::connect(&model, &SplitModel::showingNewSSHChanged, [&] { ++notices; });
  model.setShowingNewSSH(true);
  model.setShowingNewSSH(true);
  model.setShowingNewSSH(false);
  // The flag starts as false, so the first call and the last are changes and the repeated true is
  // not: two notices from three calls.
  EXPECT_EQ(notices, 2);
  EXPECT_FALSE(model.showingNewSSH());
}

}  // namespace
