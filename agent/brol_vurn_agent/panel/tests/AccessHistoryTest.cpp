// The access allow-list page and the connection history page.
#include <QDateTime>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QSignalSpy>

#include "PanelTestRig.hpp"
#include "host/VurnConnectionLog.hpp"
#include "panel/AccessControlPage.hpp"
#include "panel/HistoryPage.hpp"
#include "ui/kit/KitLabels.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// Drives both pages through their widgets, as an owner would, then checks the page, AgentState and
// the stores behind it. An allow-list test makes the state from a PanelRig, builds a page on it
// and calls panelAppeared(); edits go into draft(), a copy that reaches the state only through
// Save. A history test makes its records with record() and passes them straight to
// historyDetail(), or writes them to the log's file, which has to exist before make(). addEntry()
// takes the path every typed entry takes: the text goes into the field, then the add button
// decides whether it becomes a row.
void addEntry(AccessControlPage& page, const QString& text) {
  type(page.inputField(), text);
  click(child<QAbstractButton>(page, "add"));
}

TEST(AccessControlPage, EditsAWorkingCopyAddingTrimmedDistinctEntries) {
  PanelRig r;
  AgentState& s = r.make();
  // The saved list holds the same range twice. Loading keeps such a pair as it is; only adding
  // turns away an entry that is already there.
  s.saveAllowlist({"10.0.0.0/8", "10.0.0.0/8"});
  AccessControlPage page(s, r.services());
  page.panelAppeared();
  EXPECT_EQ(page.draft(), QStringList({"10.0.0.0/8", "10.0.0.0/8"}));
  addEntry(page, "192.168.1.0/24");
  addEntry(page, "192.168.1.0/24");  // already there: only empties the field
  addEntry(page, "  172.16.0.1 \t");
  // Blanks alone trim to nothing and add no row. Of the five additions three are accepted, so the
  // draft grows from two entries to five.
  addEntry(page, "   ");
  addEntry(page, "not an address");  // no syntax check
  EXPECT_EQ(page.draft(), QStringList({"10.0.0.0/8", "10.0.0.0/8", "192.168.1.0/24", "172.16.0.1", "not an address"}));
  EXPECT_TRUE(page.inputField()->text().isEmpty());
  // Each remove button removes its own position, also among equal rows.
  click(child<QAbstractButton>(page, "remove1"));
  EXPECT_EQ(page.draft(), QStringList({"10.0.0.0/8", "192.168.1.0/24", "172.16.0.1", "not an address"}));
  EXPECT_EQ(s.allowlist(), QStringList({"10.0.0.0/8", "10.0.0.0/8"}));  // nothing saved yet
  // The panel hidden and shown again keeps the working copy and the typed entry.
  type(page.inputField(), "10.1.2.3");
  // A second panelAppeared() must not load the list from the state again: that would bring the
  // removed duplicate back and lose the typed 10.1.2.3.
  page.panelAppeared();
  EXPECT_EQ(page.draft(), QStringList({"10.0.0.0/8", "192.168.1.0/24", "172.16.0.1", "not an address"}));
  EXPECT_EQ(page.inputField()->text(), QStringLiteral("10.1.2.3"));
  // Cancel drops the edits; the page opened again shows the saved list.
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "cancel"));
  EXPECT_EQ(close.size(), 1);
  // panelAppeared() is not called on this page, so its draft must come from the saved list at
  // construction.
  AccessControlPage again(s, r.services());
  EXPECT_EQ(again.draft(), s.allowlist());
  EXPECT_TRUE(again.inputField()->text().isEmpty());
}

TEST(AccessControlPage, SaveNeedsTheOwner) {
  using O = OwnerCheck::Outcome;
  // Only an explicit yes or a system that requires no check lets the save through; an owner check
  // that cannot be made counts as a no.
  const std::pair<O, bool> rows[] = {{O::allowed, true},   {O::refused, false},    {O::cancelled, false},
                                     {O::unavailable, false}, {O::notRequired, true}};
  for (auto [outcome, saved] : rows) {
    SCOPED_TRACE(static_cast<int>(outcome));
    PanelRig r;
    AgentState& s = r.make();
    r.owner->setOutcome(outcome);
    AccessControlPage page(s, r.services());
    page.panelAppeared();
    addEntry(page, "192.168.1.0/24");
    QSignalSpy close(&page, &PanelPart::closeRequested);
    click(child<QAbstractButton>(page, "save"));
    // notRequired still counts one question, so the page asks in that case too and leaves the
    // decision to the check. Only unavailable is settled without asking.
    EXPECT_EQ(r.owner->questions(), outcome == O::unavailable ? 0 : 1);
    EXPECT_EQ(close.size(), saved ? 1 : 0);
    EXPECT_EQ(s.allowlist(), saved ? QStringList({"192.168.1.0/24"}) : QStringList());
    // The stored value is read besides the state's list, so a refused save may change neither. A
    // key that was never written counts as an empty list.
    EXPECT_EQ(r.rig->defaults->stringList("allowlist").value_or(QStringList()),
              saved ? QStringList({"192.168.1.0/24"}) : QStringList());
  }
}

// The host agent drops entries it cannot read (and admits nobody when none is left), so
// Save refuses them by name: the saved list always means what the page shows.
TEST(AccessControlPage, SaveRefusesEntriesTheHostCannotReadAndNamesThem) {
  // Without a language the page shows its Chinese source texts. That is why a set lang selects the
  // English sentence further down.
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    AgentState& s = r.make();
    s.saveAllowlist({"10.0.0.0/8"});
    AccessControlPage page(s, r.services());
    page.panelAppeared();
    auto* message = child<QLabel>(page, "allowlistUnreadable");
    // isVisibleTo(&page) tells whether the label would show if the page did, so it works here
    // although the page itself is never shown.
    EXPECT_FALSE(message->isVisibleTo(&page));
    // The draft becomes six rows, the saved range at 0 and these at 1 to 5. A prefix of 33 exceeds
    // the 32 bits of an IPv4 address, office-router is a name and fe80::/64 is an IPv6 range,
    // while a single IPv6 address is accepted.
    for (const char* entry : {"192.168.1.5/33", "office-router", "fe80::/64", "2001:db8::7", "192.168.1.0/24"})
      addEntry(page, QString::fromUtf8(entry));
    QSignalSpy close(&page, &PanelPart::closeRequested);
    click(child<QAbstractButton>(page, "save"));
    EXPECT_EQ(close.size(), 0);
    EXPECT_EQ(r.owner->questions(), 0);  // nothing to confirm: nothing is saved
    EXPECT_EQ(s.allowlist(), QStringList({"10.0.0.0/8"}));
    EXPECT_TRUE(message->isVisibleTo(&page));
    const QString named = QStringLiteral("192.168.1.5/33, office-router, fe80::/64");
    EXPECT_EQ(message->text(),
              lang ? QStringLiteral("Not saved — these entries can't be read: %1. Enter IP addresses or IPv4 ranges "
                                    "(e.g. 192.168.1.0/24).").arg(named)
                   : QStringLiteral("以下条目无法识别，未保存：%1。请填写 IP 地址或 IPv4 网段（如 192.168.1.0/24）。").arg(named));
    // The message follows the edits: one fewer named, then gone.
    click(child<QAbstractButton>(page, "remove1"));
    EXPECT_TRUE(message->text().contains(QStringLiteral("office-router, fe80::/64")));
    EXPECT_FALSE(message->text().contains(QStringLiteral("/33")));
    // Rows move up after each removal, so the same button name now hits office-router and then
    // fe80::/64. Three readable rows are left.
    click(child<QAbstractButton>(page, "remove1"));
    click(child<QAbstractButton>(page, "remove1"));
    EXPECT_FALSE(message->isVisibleTo(&page));
    click(child<QAbstractButton>(page, "save"));
    EXPECT_EQ(close.size(), 1);
    EXPECT_EQ(s.allowlist(), QStringList({"10.0.0.0/8", "2001:db8::7", "192.168.1.0/24"}));
  }
}

TEST(AccessControlPage, EmptyListSaysThereIsNoRestrictionInBothLanguages) {
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    AgentState& s = r.make();
    s.saveAllowlist({"1.2.3.4"});
    AccessControlPage page(s, r.services());
    page.panelAppeared();
    EXPECT_FALSE(child<QWidget>(page, "noRestriction")->isVisibleTo(&page));
    click(child<QAbstractButton>(page, "remove0"));
    EXPECT_TRUE(child<QWidget>(page, "noRestriction")->isVisibleTo(&page));
    EXPECT_TRUE(shows(page, lang ? QStringLiteral("(No restriction — any device with the pairing string/key can connect)")
                                 : QStringLiteral("（当前不限制，任何设备凭连接串/密钥都可连）")));
    click(child<QAbstractButton>(page, "save"));
    EXPECT_TRUE(s.allowlist().isEmpty());
  }
}

// The record starts startSeconds after a fixed second of the epoch, or before it when negative.
// Without a length endedAt stays unset, which marks a connection in progress; a negative length
// puts the end before the start.
VurnConnectionRecord record(const char* name, double startSeconds, std::optional<double> lengthSeconds) {
  VurnConnectionRecord r;
  r.id = QUuid::createUuid();
  r.name = QString::fromUtf8(name);
  r.sessionKey = 7;
  r.connectedAt = Clock::TimePoint(std::chrono::seconds(1'780'000'000)) +
                  std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(startSeconds));
  if (lengthSeconds)
    r.endedAt = r.connectedAt + std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::duration<double>(*lengthSeconds));
  return r;
}

TEST(HistoryPage, DetailLineGivesWholeMinutesAndSignedSeconds) {
  PanelRig r(AgentLang::en);
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  // Fractions are cut, not rounded: 59.9 s gives 59 s. Minutes do not roll over into hours: 3725
  // is 62 * 60 + 5. Below zero both parts keep the sign: -65 is -1 * 60 - 5.
  const struct {
    std::optional<double> length;
    const char* tail;
  } rows[] = {
      {59.9, " · 0m 59s"}, {60, " · 1m 0s"}, {3725, " · 62m 5s"}, {7507, " · 125m 7s"}, {-65, " · -1m -5s"},
      {std::nullopt, " · In progress"},
  };
  for (const auto& row : rows) {
    const VurnConnectionRecord rec = record("iPad", 0, row.length);
    // The expected start is formatted from the same second in local time, so the test does not
    // depend on the machine's time zone.
    const QString start = us.toString(QDateTime::fromSecsSinceEpoch(1'780'000'000), QLocale::ShortFormat);
    EXPECT_EQ(HistoryPage::historyDetail(rec, us), start + QString::fromUtf8(row.tail));
  }
  setCurrentAgentLang(std::nullopt);
  EXPECT_TRUE(HistoryPage::historyDetail(record("iPad", 0, std::nullopt), us).endsWith(QStringLiteral(" · 进行中")));
}

TEST(HistoryPage, ShowsRecordsNewestFirstScrollsBeyond260AndClears) {
  PanelRig r;
  std::vector<VurnConnectionRecord> records;
  // The starts fall from 99 s after the base to 100 s before it, so the records are written newest
  // first.
  for (int i = 0; i < 200; ++i) records.push_back(record("Old viewer", 99 - i, 30));
  auto services = r.rig->services();
  services.connectionLogFolder = r.home.q("history");
  state_test::writeFile(services.connectionLogFolder + "/connections.json", VurnConnectionLog::encode(records));
  AgentState& s = r.make(services);
  ASSERT_EQ(s.connectionLog().records().size(), 200u);
  s.connectionLog().reconcile({{9, QStringLiteral("<b>Live viewer</b>")}});  // the newest, at the top
  // The log was already at 200 records; the size is unchanged after one was added, so an older one
  // gave way.
  ASSERT_EQ(s.connectionLog().records().size(), 200u);
  HistoryPage page(s, r.services());
  page.setFixedWidth(608);
  page.show();
  page.panelAppeared();
  auto names = page.findChildren<ElidedLabel*>("historyName");
  ASSERT_EQ(names.size(), 200);
  EXPECT_EQ(names[0]->text(), QStringLiteral("<b>Live viewer</b>"));
  EXPECT_EQ(page.findChildren<QWidget*>("liveIcon").size(), 1);
  EXPECT_EQ(page.findChildren<QWidget*>("endedIcon").size(), 199);
  // The heights and the scroll bar's isVisible() can be relied on only once the shown page has
  // been laid out at its fixed width.
  settle();
  const QImage image = grabWidget(page);
  EXPECT_LE(page.list()->height(), HistoryPage::kMaxListHeight);
  EXPECT_GE(page.list()->height(), 200);
  EXPECT_TRUE(page.list()->verticalScrollBar()->isVisible());
  EXPECT_FALSE(image.isNull());

  click(child<QAbstractButton>(page, "clearHistory"));
  settle();
  // Clearing takes the live record too, not just the ended ones.
  EXPECT_TRUE(s.connectionLog().records().empty());
  EXPECT_TRUE(child<QWidget>(page, "noHistory")->isVisibleTo(&page));
  EXPECT_FALSE(child<QWidget>(page, "clearHistory")->isVisibleTo(&page));
  EXPECT_TRUE(shows(page, QStringLiteral("暂无连接记录")));
  // A viewer that connects while the page is open appears at the top, live.
  s.connectionLog().reconcile({{42, QStringLiteral("Phone")}});
  settle();
  // The labels are looked up again because those found before the clearing may belong to rows that
  // no longer exist.
  names = page.findChildren<ElidedLabel*>("historyName");
  ASSERT_EQ(names.size(), 1);
  EXPECT_EQ(names[0]->text(), QStringLiteral("Phone"));
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "ok"));
  EXPECT_EQ(close.size(), 1);
}

}  // namespace
