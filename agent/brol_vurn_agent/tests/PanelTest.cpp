// The host control panel offscreen, over a host state whose services are faked.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QTest>
#include <QToolButton>
#include <qpa/qwindowsysteminterface.h>

#include "AgentStateTestAccess.hpp"
#include "PanelTestSupport.hpp"
#include "host/AgentState.hpp"
#include "panel/ConnectionKeyBox.hpp"
#include "panel/ContentView.hpp"
#include "panel/KeyControls.hpp"
#include "panel/MenuBarView.hpp"
#include "panel/PairingBlock.hpp"
#include "panel/QrCode.hpp"
#include "panel/SecretField.hpp"
#include "panel/ServiceStatus.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/Spinner.hpp"
#include "ui/kit/SwitchToggle.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {
using panel_test::PanelRig;
using state_test::StateRig;
using state_test::TempHome;
using Outcome = OwnerCheck::Outcome;
using Cause = AgentStatus::Failed::Cause;

// The tests hand this string to the state as a report's pairing and expect it back character for
// character from the clipboard and from the decoded QR images. None of them takes it apart, so its
// fields matter only as text.
const QString kPairing = QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=0f1e2d3c4b5a69788796a5b4c3d2e1f0");
const QString kRelayPairing = QStringLiteral("brolvurn://relay?v=1&r=relay.example:443&id=abcdef0123456789");

// Gives each test its own temporary home, faked services and AgentState. The views are locals of
// the tests, so they go before the state they refer to.
class PanelFixture : public ::testing::Test {
 protected:
  // The language is set by a free function and outlives a test, so it is cleared both before and
  // after. With no language set the tests expect the Chinese texts; a test that wants English sets
  // it itself.
  PanelFixture() {
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
  }
  ~PanelFixture() override { setCurrentAgentLang(std::nullopt); }

  // Lock-screen mode: the headless agent's report is what the panel shows, set directly.
  void serveWith(std::optional<QString> pairing, std::optional<QString> key,
                 AgentState::ViewerMap viewers = {}) {
    // Mode and switch are set before the report arrives, so the report lands in a state that
    // already serves through the helper.
    state_->setLockScreenEnabled(true);
    state_->setServiceEnabled(true);
    AgentState::HelperReport report;
    // Leaving out the key is how a test gets a panel without a key section: with nullopt the
    // menu-bar panel has no keySection, with "abc" it has a key box.
    report.pairing = std::move(pairing);
    report.connectionKey = std::move(key);
    // The report says "listening" even when viewers are passed. That somebody is connected comes
    // from the viewer map, not from this field.
    report.state = QStringLiteral("listening");
    state_->setHelperReport(report);
    state_->setHelperViewers(std::move(viewers));
    // Lets queued work in the state and in views that are already open run, so a caller can check
    // widgets as soon as this returns.
    QCoreApplication::processEvents();
  }

  TempHome home_;
  StateRig rig_;
  PanelRig panel_;
  // Declared after rig_ because it is made by it. Members are destroyed in reverse order, so the
  // state goes while the fakes it was built on still exist.
  std::unique_ptr<AgentState> state_ = rig_.make();
};

// ---- status ----

TEST_F(PanelFixture, StatusColourAndTextByStatus) {
  struct Row {
    AgentState::Status status;
    QColor color;
    const char* zh;
    const char* en;
  };
  // The pill's wording for a failure is chosen by the cause alone: the failure text "x" appears in
  // no expected value, and a Failed without a cause gets the general "连接出错".
  const Row rows[] = {
      {AgentStatus::Listening{"h", 1}, SystemColor::blue(), "等待连接", "Waiting for a connection"},
      {AgentStatus::Connected{"v"}, SystemColor::green(), "已连接", "Connected"},
      {AgentStatus::Failed{"x"}, SystemColor::orange(), "连接出错", "Connection error"},
      {AgentStatus::Failed{"x", Cause::desktopUnshareable}, SystemColor::orange(), "此桌面无法共享",
       "This desktop can't be shared"},
      {AgentStatus::Failed{"x", Cause::desktopGone}, SystemColor::orange(), "桌面合成器已退出",
       "Desktop compositor quit"},
      {AgentStatus::Failed{"x", Cause::stoppedHere}, SystemColor::orange(), "已在本机停止共享",
       "Sharing stopped here"},
      {AgentStatus::Stopped{}, SystemColor::gray(), "未开启", "Off"},
      {AgentStatus::NeedsScreenPermission{}, SystemColor::orange(), "需要屏幕录制权限",
       "Screen Recording permission needed"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(PanelStatus::statusColor(row.status), row.color);
    // The previous row left the language on English, so it has to be cleared again before the
    // Chinese text is compared.
    setCurrentAgentLang(std::nullopt);
    EXPECT_EQ(PanelStatus::statusText(row.status), QString::fromUtf8(row.zh));
    setCurrentAgentLang(AgentLang::en);
    EXPECT_EQ(PanelStatus::statusText(row.status), QString::fromUtf8(row.en));
  }
  EXPECT_EQ(PanelStatus::listeningHostPort(AgentStatus::Listening{"10.0.0.2", 4859}), QStringLiteral("10.0.0.2:4859"));
  EXPECT_FALSE(PanelStatus::listeningHostPort(AgentStatus::Connected{"v"}));
}

// Every view tells the service's state from one source, the status of the host that
// serves: the pill, the hero card (its line, its detail, its spinner, its switch) and the
// menu-bar panel's dot, note and switch agree, in either host mode. A start that
// failed says why and stops spinning. Serving that ended on its own (the desktop cannot
// be shared, its compositor went away, the sharing was stopped on it) leaves the service
// switched off, and says why.
TEST_F(PanelFixture, EveryViewShowsTheServiceFromOneSource) {
  // Both port-taken rows expect this one text, the in-process host's and the helper's. It is
  // worked out once, from the port of the fixture's first state, although each row then gets a new
  // state.
  const QString portText = AgentState::portInUseText(state_->listenPort());
  const char* kUnshareable = "此桌面无法共享";
  const char* kUnshareableCard = "屏幕共享与远程控制在此桌面上不可用";
  const char* kGone = "桌面合成器已退出";
  const char* kGoneCard = "桌面合成器已退出，屏幕共享已停止";
  const char* kStopped = "已在本机停止共享";
  const char* kStoppedCard = "屏幕共享已在这台电脑上停止";
  // One situation and what every view must show for it. The setter runs later, on a state made
  // fresh for the row. A red menuDot also marks the row as a failure, which decides whether the
  // menu-bar note is expected.
  struct Row {
    const char* name;
    std::function<void()> set;
    const char* pill;
    const char* subtitle;
    QString detail;  // the hero card's status line under the switch ("" when it shows none)
    bool spinning;
    QColor menuDot;
    bool switchedOn = true;
  };
  // Builds a setter for serving that ends by itself. The switch is turned on first, so the false
  // that these rows expect for it can only come from endServing(). Text and cause are captured by
  // value because the setter outlives this call; state_ is reached through this, so the setter
  // acts on the row's new state.
  auto ended = [this](QString text, Cause cause) {
    return [this, text, cause] {
      AgentStateTestAccess::setServiceSwitch(*state_, true);
      state_->endServing({text, cause});
    };
  };
  // Builds the helper's side of a row. An absent state stands for a helper that has not reported
  // yet, which the views must show as starting. Host and port are filled in even for error rows,
  // so the address must not appear there merely because it is known.
  auto lockScreen = [this](std::optional<QString> state, AgentState::ViewerMap viewers,
                           std::optional<QString> error = {}, std::optional<QString> errorKind = {}) {
    state_->setLockScreenEnabled(true);
    AgentStateTestAccess::setServiceSwitch(*state_, true);
    AgentState::HelperReport report;
    report.state = std::move(state);
    report.error = std::move(error);
    report.errorKind = std::move(errorKind);
    report.host = QStringLiteral("192.168.1.20");
    report.port = 4859;
    report.pairing = kPairing;
    state_->setHelperReport(report);
    state_->setHelperViewers(std::move(viewers));
  };
  const Row rows[] = {
      {"off", [] {}, "未开启", "打开后手机即可发现并连接这台电脑", "", false, SystemColor::gray(), false},
      {"in-process, starting", [&] { AgentStateTestAccess::setServiceSwitch(*state_, true); }, "正在启动…",
       "正在启动…", QStringLiteral("正在启动…"), true, SystemColor::yellow()},
      {"in-process, listening",
       [&] {
         // Switch and status are set separately, since the switch alone is the "starting" row
         // above: without a status to follow it, the views stay on "正在启动…".
         AgentStateTestAccess::setServiceSwitch(*state_, true);
         AgentStateTestAccess::setStatus(*state_, AgentStatus::Listening{QStringLiteral("10.0.0.2"), 4859});
       },
       "等待连接", "正在监听，等待连接", QStringLiteral("10.0.0.2:4859"), false, SystemColor::yellow()},
      {"in-process, port taken",
       [&] {
         AgentStateTestAccess::setServiceSwitch(*state_, true);
         AgentStateTestAccess::setStatus(*state_, AgentStatus::Failed{portText});
       },
       "连接出错", "服务未能启动", portText, false, SystemColor::red()},
      // A desktop that offers nothing to serve is not a failed service: the pill and the
      // card say that this desktop cannot be shared, the detail says why.
      {"in-process, desktop cannot be shared", ended(AgentState::desktopUnshareableText(), Cause::desktopUnshareable),
       kUnshareable, kUnshareableCard, AgentState::desktopUnshareableText(), false, SystemColor::red(), false},
      {"in-process, the desktop's compositor went away", ended(AgentState::desktopGoneText(), Cause::desktopGone),
       kGone, kGoneCard, AgentState::desktopGoneText(), false, SystemColor::red(), false},
      {"in-process, the sharing stopped on the watched desktop",
       ended(AgentState::sharingStoppedHereText(true), Cause::stoppedHere), kStopped, kStoppedCard,
       AgentState::sharingStoppedHereText(true), false, SystemColor::red(), false},
      {"in-process, the sharing stopped on the unwatched desktop",
       ended(AgentState::sharingStoppedHereText(false), Cause::stoppedHere), kStopped, kStoppedCard,
       AgentState::sharingStoppedHereText(false), false, SystemColor::red(), false},
      {"lock-screen, helper's desktop cannot be shared",
       [&] { lockScreen(QStringLiteral("error"), {}, QStringLiteral("no remote desktop"), QStringLiteral("desktop_unshareable")); },
       kUnshareable, kUnshareableCard, AgentState::desktopUnshareableText(), false, SystemColor::red(), false},
      {"lock-screen, helper's compositor went away",
       [&] { lockScreen(QStringLiteral("error"), {}, QStringLiteral("compositor gone"), QStringLiteral("desktop_gone")); },
       kGone, kGoneCard, AgentState::desktopGoneText(), false, SystemColor::red(), false},
      {"lock-screen, the sharing stopped on the helper's unwatched desktop",
       [&] { lockScreen(QStringLiteral("error"), {}, QStringLiteral("stopped"), QStringLiteral("sharing_stopped")); },
       kStopped, kStoppedCard, AgentState::sharingStoppedHereText(false), false, SystemColor::red(), false},
      {"lock-screen, the sharing stopped on the helper's watched desktop",
       [&] {
         // The error kind, not the raw error, picks what is shown. "sharing_stopped_watched" and
         // "sharing_stopped" share pill and card text and differ only in the detail, which depends
         // on whether somebody was watching.
         lockScreen(QStringLiteral("error"), {}, QStringLiteral("stopped"), QStringLiteral("sharing_stopped_watched"));
       },
       kStopped, kStoppedCard, AgentState::sharingStoppedHereText(true), false, SystemColor::red(), false},
      {"lock-screen, helper not up yet", [&] { lockScreen(std::nullopt, {}); }, "正在启动…", "正在启动…",
       QStringLiteral("正在启动…"), true, SystemColor::yellow()},
      {"lock-screen, helper listening", [&] { lockScreen(QStringLiteral("listening"), {}); }, "等待连接",
       "正在监听，等待连接", QStringLiteral("192.168.1.20:4859"), false, SystemColor::yellow()},
      {"lock-screen, helper with a viewer",
       [&] { lockScreen(QStringLiteral("listening"), {{7, QStringLiteral("iPhone")}}); },
       "已连接", "已连接", QString(), false, SystemColor::green()},
      {"lock-screen, a viewer asks to connect",
       [&] {
         // Approval has to be required before the viewer map arrives. The same map without it is
         // the row above, where the viewer counts as connected at once.
         state_->setRequireApproval(true);
         lockScreen(QStringLiteral("listening"), {{7, QStringLiteral("iPhone")}});
       },
       "有设备请求连接这台电脑", "有设备请求连接这台电脑", QStringLiteral("有设备请求连接这台电脑"), false,
       SystemColor::green()},
      {"lock-screen, helper's port taken",
       [&] {
         // This error has no kind, so the views must recognise the taken port from the message and
         // show the same text as the in-process row instead of the raw system error.
         lockScreen(QStringLiteral("error"), {}, QStringLiteral("bind 0.0.0.0:4859: Address already in use (os error 98)"));
       },
       "连接出错", "服务未能启动", portText, false, SystemColor::red()},
      {"lock-screen, service off", [&] {
         // The switch goes off after the helper has reported that it listens. The report still
         // says "listening", and the views must follow the switch.
         lockScreen(QStringLiteral("listening"), {});
         AgentStateTestAccess::setServiceSwitch(*state_, false);
       },
       "未开启", "打开后手机即可发现并连接这台电脑", "", false, SystemColor::gray(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new state per row keeps one row's switch, report or approval setting from leaking into the
    // next. The previous row's views are already destroyed at this point, as they are locals of
    // the loop body.
    state_ = rig_.make();
    row.set();
    QCoreApplication::processEvents();  // what the state does once a report is taken in
    ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
    view.resize(640, 1400);
    // The view has to be shown, because the spinner count below uses isVisible(), which is false
    // for every widget inside a window that is not shown.
    view.show();
    MenuBarView bar(*state_, panel_.services(rig_));
    bar.show();
    QCoreApplication::processEvents();
    // The state, the hero card's switch and the menu-bar switch are compared with the same
    // expected value, so a switch that kept its own idea of the service would fail here.
    EXPECT_EQ(state_->serviceEnabled(), row.switchedOn);
    EXPECT_EQ(view.heroCard()->serviceSwitch()->toggle()->isChecked(), row.switchedOn);
    EXPECT_EQ(bar.findChild<SwitchToggle*>(QStringLiteral("serviceToggle"))->isChecked(), row.switchedOn);
    auto* pill = view.findChild<StatusPill*>(QStringLiteral("statusPill"));
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->textLabel()->text(), QString::fromUtf8(row.pill));
    EXPECT_EQ(PanelStatus::shownText(*state_), QString::fromUtf8(row.pill));
    EXPECT_EQ(view.heroCard()->subtitleLabel()->text(), QString::fromUtf8(row.subtitle));
    // Gathers the labels of the detail area that are not hidden themselves and have text. The
    // expected line may be any of them, since the area can hold more than one label.
    QStringList detail;
    for (auto* label : view.heroCard()->detail()->findChildren<QLabel*>())
      if (!label->isHidden() && !label->text().isEmpty()) detail << label->text();
    // A row that expects no detail accepts a hidden area, or a visible one without the starting
    // line. Other labels may still be there, so the check does not ask for an empty list.
    if (row.detail.isEmpty())
      EXPECT_TRUE(view.heroCard()->detail()->isHidden() || !detail.contains(QStringLiteral("正在启动…")));
    else
      EXPECT_TRUE(detail.contains(row.detail)) << detail.join(u'|').toStdString();
    // Counts spinners that are really on screen. One that exists but is hidden adds 0, so a start
    // that has failed or finished must hide its spinner or remove it.
    int spinners = 0;
    for (auto* spinner : view.heroCard()->detail()->findChildren<Spinner*>()) spinners += spinner->isVisible();
    EXPECT_EQ(spinners > 0, row.spinning);
    EXPECT_EQ(MenuBarView::statusColor(*state_), row.menuDot);
    // The menu-bar panel says why a start failed, under its switch.
    auto* note = bar.findChild<QLabel*>(QStringLiteral("serviceFailure"));
    ASSERT_TRUE(note);
    // Red is the menu-bar colour of the failure rows alone, so it tells which rows must show the
    // note. The note then has to carry the same text as the hero card's detail.
    const bool failed = row.menuDot == SystemColor::red();
    EXPECT_EQ(!note->isHidden(), failed);
    if (failed) {
      EXPECT_EQ(note->text(), row.detail);
    }
  }
}

// Durations drop the hour part below one hour and treat negative values as zero: -5 gives "0:00",
// 247 is 4 * 60 + 7 and gives "4:07", 3599 is the last value without an hour, and 3723 gives
// "1:02:03".
TEST_F(PanelFixture, DurationsAndTheirLiveRecords) {
  const std::pair<int64_t, const char*> rows[] = {{-5, "0:00"},      {0, "0:00"},        {247, "4:07"},
                                                  {3599, "59:59"},   {3600, "1:00:00"},  {3723, "1:02:03"}};
  for (const auto& [secs, text] : rows) EXPECT_EQ(PanelStatus::formatDuration(secs), QString::fromLatin1(text)) << secs;

  // No record for the key: no duration; a live record: "已连接 m:ss" from its start.
  EXPECT_FALSE(PanelStatus::liveDuration(*state_, 7, rig_.clock->now()));
  // The viewer's record starts at the fake clock's current time, when the map is handed in. Moving
  // the clock on by 247 seconds then gives exactly 4:07 without any waiting.
  serveWith(kPairing, std::nullopt, {{7, QStringLiteral("iPhone")}});
  rig_.clock->t += std::chrono::seconds(247);
  EXPECT_EQ(PanelStatus::liveDuration(*state_, 7, rig_.clock->now()), QStringLiteral("已连接 4:07"));
}

// The subtitle goes from the invitation to switch on, to a plain "已连接" for one viewer, to a count
// from two viewers on. In English only the leading count is checked, not the wording.
TEST_F(PanelFixture, HeroSubtitleFollowsTheServiceAndViewers) {
  EXPECT_EQ(PanelStatus::heroSubtitle(*state_), QStringLiteral("打开后手机即可发现并连接这台电脑"));
  serveWith(kPairing, std::nullopt, {{7, QStringLiteral("a")}});
  EXPECT_EQ(PanelStatus::heroSubtitle(*state_), QStringLiteral("已连接"));
  state_->setHelperViewers({{7, QStringLiteral("a")}, {9, QStringLiteral("b")}});
  EXPECT_EQ(PanelStatus::heroSubtitle(*state_), QStringLiteral("2 台设备已连接"));
  setCurrentAgentLang(AgentLang::en);
  EXPECT_TRUE(PanelStatus::heroSubtitle(*state_).startsWith(QStringLiteral("2 ")));
}

// Follows two viewers through the card: a row each, a clock tick that updates the durations, and a
// disconnect that must reach one session and leave the other alone.
TEST_F(PanelFixture, HeroCardListsViewersTicksAndDisconnectsOnlyItsSession) {
  serveWith(kPairing, std::nullopt, {{7, QStringLiteral("<b>iPhone</b>")}, {9, QStringLiteral("iPad")}});
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.resize(640, 1400);
  view.show();
  QCoreApplication::processEvents();
  auto* hero = view.heroCard();
  ASSERT_TRUE(hero);
  const auto rows = hero->findChildren<QWidget*>(QStringLiteral("viewerRow"));
  ASSERT_EQ(rows.size(), 2);
  // The button to disconnect everybody belongs to a card with more than one viewer. It must be
  // gone again at the end of the test, when one row is left.
  EXPECT_TRUE(hero->findChild<QPushButton*>(QStringLiteral("disconnectAll")));
  EXPECT_TRUE(hero->tickTimer()->isActive());
  EXPECT_EQ(hero->tickTimer()->interval(), 1000);

  auto durationOf = [&](QWidget* row) { return row->findChild<QLabel*>(QStringLiteral("liveDuration"))->text(); };
  const QString before = durationOf(rows[0]);
  rig_.clock->t += std::chrono::seconds(65);
  // The tick is fired by hand, since the fake clock has moved 65 seconds while hardly any real
  // time has passed. The label must go from its earlier text to "1:05".
  QMetaObject::invokeMethod(hero->tickTimer(), "timeout", Qt::DirectConnection);
  EXPECT_NE(durationOf(rows[0]), before);
  EXPECT_EQ(durationOf(rows[0]), QStringLiteral("已连接 1:05"));

  // "断开" on the second row ends session 9 only.
  rows[1]->findChild<QPushButton*>(QStringLiteral("disconnectViewer"))->click();
  // The filter leaves just the disconnect requests among the calls recorded by the fake
  // integration. One entry with id 9 shows that the second row stands for session 9 and that
  // session 7 was not touched.
  EXPECT_EQ(rig_.integration->only({"requestDisconnect"}), (std::vector<std::string>{"requestDisconnect(9)"}));
  QCoreApplication::processEvents();
  // The test hands in no new viewer map after the click, so the row has to disappear as a result
  // of the disconnect itself.
  EXPECT_EQ(state_->connectedViewers().size(), 1u);
  EXPECT_EQ(hero->findChildren<QWidget*>(QStringLiteral("viewerRow")).size(), 1);
  EXPECT_FALSE(hero->findChild<QPushButton*>(QStringLiteral("disconnectAll")));
}

// While the host serves, the hero card says what it serves the desktop through, in the UI
// language; not while the service is off, nor while the host does not serve (it failed).
TEST_F(PanelFixture, HeroCardSaysWhatServesTheDesktopWhileTheHostServes) {
  // The sentences below are compared in English, so the language has to be set before the card
  // builds its texts.
  setCurrentAgentLang(AgentLang::en);
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.resize(640, 1400);
  view.show();
  QCoreApplication::processEvents();
  QLabel* line = view.heroCard()->backendLabel();
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->isVisible()) << "said with the service off";
  const std::pair<DesktopBackend, QString> rows[] = {
      {DesktopBackend::x11, QStringLiteral("This desktop is shared through X11: the X server's picture, XTest input and "
                                           "clipboard.")},
      {DesktopBackend::mutter, QStringLiteral("This desktop is shared through mutter's remote-desktop interfaces (GNOME).")},
      {DesktopBackend::wlroots, QStringLiteral("This desktop is shared through the wlroots compositor's own protocols: "
                                               "screen copy, virtual keyboard and pointer, data control.")},
      {DesktopBackend::portal, QStringLiteral("This desktop is shared through the desktop portal (xdg-desktop-portal).")},
  };
  for (const auto& [backend, said] : rows) {
    SCOPED_TRACE(said.toStdString());
    // The backend comes from the faked permissions, and the state is told to read them again
    // before it serves. Without the refresh the card could still name the backend of the previous
    // row.
    rig_.permissions->backend = backend;
    state_->refreshPermissions();
    serveWith(kPairing, std::nullopt);
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), said);
    // The accessible name must change together with the text; otherwise a screen reader would go
    // on announcing the previous backend.
    EXPECT_EQ(line->accessibleName(), said);
  }
  // A report with an error and no kind: the service stays switched on but the host does not serve,
  // so the switch alone must not keep the line visible.
  AgentState::HelperReport failed;
  failed.state = QStringLiteral("error");
  failed.error = QStringLiteral("bind failed");
  state_->setHelperReport(failed);
  QCoreApplication::processEvents();
  EXPECT_FALSE(line->isVisible()) << "said of a host that does not serve";
}

// While its approval question waits, a viewer asks to connect: no connected time and no
// "断开" on either layout; the owner's "允许" makes it connected, with both.
TEST_F(PanelFixture, AViewerAsksToConnectUntilTheOwnerAllowsIt) {
  // Approval must be required before the viewer arrives, or the viewer would be connected at once
  // and no question would be asked.
  state_->setRequireApproval(true);
  serveWith(kPairing, std::nullopt, {{7, QStringLiteral("iPhone")}});
  ContentView window(PanelVariant::window, *state_, panel_.services(rig_));
  window.resize(640, 1400);
  window.show();
  ContentView menu(PanelVariant::menu, *state_, panel_.services(rig_));
  menu.show();
  QCoreApplication::processEvents();
  // The question is raised from the event loop, not within the calls above, so the test waits up
  // to five seconds for it. Going on earlier would leave nothing for answer() to answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !rig_.alerts->pending.empty(); }, 5000));
  EXPECT_EQ(rig_.alerts->asked.back().message, QStringLiteral("允许这台设备连接？"));
  // Adds up the disconnect buttons of both layouts: 0 while the question waits, and 2 once the
  // viewer is let in, one per layout.
  auto disconnects = [&] {
    return window.findChildren<QPushButton*>(QStringLiteral("disconnectViewer")).size() +
           menu.findChildren<QPushButton*>(QStringLiteral("disconnectViewer")).size();
  };
  auto* hero = window.heroCard();
  auto rows = hero->findChildren<QWidget*>(QStringLiteral("viewerRow"));
  ASSERT_EQ(rows.size(), 1);
  auto duration = [&] { return hero->findChild<QLabel*>(QStringLiteral("liveDuration"))->text(); };
  EXPECT_EQ(duration(), QStringLiteral("有设备请求连接这台电脑"));
  // A tick while the question is open must not turn the request text into a running time, even
  // though 30 seconds have gone by on the clock.
  rig_.clock->t += std::chrono::seconds(30);
  QMetaObject::invokeMethod(hero->tickTimer(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(duration(), QStringLiteral("有设备请求连接这台电脑"));
  EXPECT_EQ(disconnects(), 0u);
  auto* asking = menu.findChild<QLabel*>(QStringLiteral("asksToConnect"));
  ASSERT_TRUE(asking);
  EXPECT_EQ(asking->text(), QStringLiteral("有设备请求连接这台电脑"));
  EXPECT_EQ(hero->subtitleLabel()->text(), QStringLiteral("有设备请求连接这台电脑"));

  rig_.alerts->answer(0);  // 允许
  // The answer can set off work that posts further events; the second pass handles what the first
  // may leave in the queue.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(hero->subtitleLabel()->text(), QStringLiteral("已连接"));
  EXPECT_EQ(disconnects(), 2u);
  EXPECT_FALSE(menu.findChild<QLabel*>(QStringLiteral("asksToConnect")));
  // Any time under a minute passes. The clock stood 30 seconds further when the owner answered, so
  // the check holds whether time counts from the arrival (0:30) or from the answer (0:00).
  EXPECT_TRUE(duration().startsWith(QStringLiteral("已连接 0:")));
}

// A saved allow-list of which no entry can be read admits no direct viewer: both layouts
// of the host page say so.
TEST_F(PanelFixture, HostPageSaysWhenTheAllowListAdmitsNobody) {
  ContentView window(PanelVariant::window, *state_, panel_.services(rig_));
  ContentView menu(PanelVariant::menu, *state_, panel_.services(rig_));
  // Looks the labels up again on every call, so the test holds no pointers to labels that a page
  // might have replaced after a change.
  auto warnings = [&] {
    auto list = window.findChildren<QLabel*>(QStringLiteral("allowlistAdmitsNobody"));
    list += menu.findChildren<QLabel*>(QStringLiteral("allowlistAdmitsNobody"));
    return list;
  };
  // Both labels exist before any list is saved: the warning is hidden and shown, not created on
  // demand. The views are never shown here, which is why the loop below asks isHidden() and not
  // isVisible().
  ASSERT_EQ(warnings().size(), 2);
  const std::pair<QStringList, bool> rows[] = {
      {{}, false},
      {{"10.0.0.0/8"}, false},
      {{"office-router", "10.0.0.1"}, false},
      {{"office-router"}, true},
      {{"fe80::/64", "192.168.1.5/33"}, true},
  };
  for (const auto& [list, shown] : rows) {
    state_->saveAllowlist(list);
    QCoreApplication::processEvents();
    for (QLabel* w : warnings()) EXPECT_EQ(!w->isHidden(), shown) << list.join(u' ').toStdString();
  }
  EXPECT_EQ(warnings()[0]->text(), QStringLiteral("允许列表中没有可识别的条目，所有直连都会被拒绝。"));
}

// The history page in the host page's scroll area, as the main window holds it, and in
// the drop-down's layout: each entry lies inside the list, above "好", drawn, with the
// length of its session.
TEST_F(PanelFixture, TheHistoryPageShowsEveryEntryWithItsLength) {
  // Makes one finished and one running session. The iPhone is there for 95 seconds and leaves with
  // the empty map, which gives "1m 35s"; the iPad arrives afterwards and stays, so its entry reads
  // as still in progress.
  serveWith(kPairing, std::nullopt, {{7, QStringLiteral("iPhone")}});
  rig_.clock->t += std::chrono::seconds(95);
  state_->setHelperViewers({});
  serveWith(kPairing, std::nullopt, {{8, QStringLiteral("iPad")}});
  for (const PanelVariant variant : {PanelVariant::window, PanelVariant::menu}) {
    SCOPED_TRACE(variant == PanelVariant::window ? "window" : "menu");
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    // Allocated with new because the scroll area takes ownership in setWidget() and deletes the
    // view at the end of each pass.
    auto* view = new ContentView(variant, *state_, panel_.services(rig_));
    scroll.setWidget(view);
    scroll.resize(variant == PanelVariant::window ? 640 : 340, 700);
    scroll.show();
    QCoreApplication::processEvents();
    view->setPage(PanelPage::history);
    // Gives the new page time to be laid out and drawn. The positions and visible regions read
    // below mean nothing before that.
    QTest::qWait(200);
    QWidget* page = view->currentPage();
    ASSERT_TRUE(page);
    auto* ok = page->findChild<QPushButton*>(QStringLiteral("ok"));
    ASSERT_TRUE(ok);
    // Button and entries are all mapped to the page's coordinates, as they have different parents
    // and their own positions could not be compared.
    const QRect okAt(ok->mapTo(page, QPoint(0, 0)), ok->size());
    const auto names = page->findChildren<ElidedLabel*>(QStringLiteral("historyName"));
    const auto details = page->findChildren<QLabel*>(QStringLiteral("historyDetail"));
    ASSERT_EQ(names.size(), 2);
    ASSERT_EQ(details.size(), 2);
    for (int i = 0; i < 2; ++i) {
      for (QWidget* w : {static_cast<QWidget*>(names[i]), static_cast<QWidget*>(details[i])}) {
        const QRect at(w->mapTo(page, QPoint(0, 0)), w->size());
        EXPECT_LE(at.bottom(), okAt.top()) << "under the OK button";
        // The visible region is what remains after clipping by the parents. It is empty for an
        // entry scrolled out of the list, and lower than the widget for one cut off at an edge,
        // which the next check catches.
        EXPECT_FALSE(w->visibleRegion().isEmpty()) << "not drawn";
        EXPECT_EQ(w->visibleRegion().boundingRect().height(), w->height()) << "drawn in part";
      }
    }
    auto* list = page->findChild<QScrollArea*>(QStringLiteral("historyList"));
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->verticalScrollBar()->isVisible())
        << "a scroll bar for two entries: " << list->height() << " " << list->widget()->height() << " "
        << list->widget()->minimumSizeHint().height() << " " << list->viewport()->height();
    // The newest session comes first: the iPad connected last and takes the top row.
    EXPECT_EQ(names[0]->text(), QStringLiteral("iPad"));
    EXPECT_TRUE(details[0]->text().endsWith(QStringLiteral(" · 进行中"))) << details[0]->text().toStdString();
    EXPECT_TRUE(details[1]->text().endsWith(QStringLiteral(" · 1m 35s"))) << details[1]->text().toStdString();
  }
}

// ---- frame ----

TEST_F(PanelFixture, WidthsOfTheLayouts) {
  // The drop-down layout and the menu-bar panel have fixed widths, 320 and 288. The window layout
  // has an upper limit instead: asked for 900 it must stay within 640.
  ContentView menu(PanelVariant::menu, *state_, panel_.services(rig_));
  menu.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(menu.width(), 320);
  ContentView window(PanelVariant::window, *state_, panel_.services(rig_));
  window.resize(900, 1200);
  window.show();
  QCoreApplication::processEvents();
  EXPECT_LE(window.width(), 640);
  MenuBarView bar(*state_, panel_.services(rig_));
  bar.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.width(), 288);
}

// The drop-down panel's footer keeps its caption buttons on one line in every language,
// each at its full width inside the panel.
TEST_F(PanelFixture, TheDropDownFooterFitsOneLineInEveryLanguage) {
  for (const std::optional<AgentLang> lang :
       {std::optional<AgentLang>(), std::optional(AgentLang::en), std::optional(AgentLang::fr),
        std::optional(AgentLang::es), std::optional(AgentLang::ja), std::optional(AgentLang::de)}) {
    setCurrentAgentLang(lang);
    // The trace shows the quit caption in the language under test, which tells which language
    // failed.
    SCOPED_TRACE(L("退出应用").toStdString());
    MenuBarView bar(*state_, panel_.services(rig_));
    bar.show();
    QCoreApplication::processEvents();
    auto* check = bar.findChild<QToolButton*>(QStringLiteral("checkUpdates"));
    auto* quit = bar.findChild<QToolButton*>(QStringLiteral("quit"));
    ASSERT_TRUE(check && quit);
    const QRect checkAt(check->mapTo(&bar, QPoint(0, 0)), check->size());
    const QRect quitAt(quit->mapTo(&bar, QPoint(0, 0)), quit->size());
    // Equal tops mean the two buttons share a line. The right edge is compared with width() - 1
    // because QRect::right() is the last pixel inside, and the size hints make sure a caption was
    // not squeezed to fit.
    EXPECT_EQ(quitAt.top(), checkAt.top()) << "\"" << quit->text().toStdString() << "\" on a line of its own";
    EXPECT_LE(quitAt.right(), bar.width() - 1);
    EXPECT_GE(quit->width(), quit->sizeHint().width());
    EXPECT_GE(check->width(), check->sizeHint().width());
  }
}

// Showing the view turns the cursor setting on and starts the timer, and hiding it stops the
// timer. A tick asks for the helper's status only while lock-screen mode is on.
TEST_F(PanelFixture, AppearSetsShowCursorAndTheTimerRefreshesTheHelperOnlyInLockScreenMode) {
  state_->setShowCursor(false);
  ContentView view(PanelVariant::menu, *state_, panel_.services(rig_));
  view.show();
  EXPECT_TRUE(state_->showCursor());
  EXPECT_TRUE(view.refreshTimer()->isActive());
  EXPECT_EQ(view.refreshTimer()->interval(), 1500);
  // The test runs no event loop of its own here, so the count changes through the direct timeout
  // calls and not through the real 1500 ms timer. That is what makes the exact "before" and
  // "before + 1" possible.
  const int before = rig_.integration->count("refreshHelperStatus");
  QMetaObject::invokeMethod(view.refreshTimer(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(rig_.integration->count("refreshHelperStatus"), before);
  state_->setLockScreenEnabled(true);
  QMetaObject::invokeMethod(view.refreshTimer(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(rig_.integration->count("refreshHelperStatus"), before + 1);
  view.hide();
  EXPECT_FALSE(view.refreshTimer()->isActive());
}

// Pages take the landing's place one at a time. A close request counts only if it comes from the
// page on screen; otherwise a late signal would close a page the user has just opened.
TEST_F(PanelFixture, PagesReplaceTheLandingAndOnlyTheShownPageCloses) {
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.show();
  view.setPage(PanelPage::history);
  auto* first = view.currentPage();
  ASSERT_TRUE(first);
  EXPECT_FALSE(view.landing()->isVisible());
  view.setPage(PanelPage::keyConfig);
  auto* key = view.currentPage();
  ASSERT_NE(key, first);
  // A late close of the page that was left does nothing to the one on screen.
  emit static_cast<PanelPart*>(first)->closeRequested();
  EXPECT_EQ(view.currentPage(), key);
  emit static_cast<PanelPart*>(key)->closeRequested();
  EXPECT_EQ(view.currentPage(), nullptr);
  EXPECT_FALSE(view.page());
  EXPECT_TRUE(view.landing()->isVisible());
}

// ---- key controls ----

TEST_F(PanelFixture, KeyBoxSizesAndTracking) {
  EXPECT_EQ(ConnectionKeyBox::kFull.minHeight, 92);
  EXPECT_EQ(ConnectionKeyBox::kCompact.minHeight, 64);
  // The spacing shrinks in steps as the key gets longer, with the edges tested on both sides: up
  // to 8 characters 6, up to 16 it is 3, up to 24 it is 1, and from 25 on 0. With false as the
  // first argument it stays 6 at every length.
  const std::pair<int, qreal> rows[] = {{8, 6}, {9, 3}, {16, 3}, {17, 1}, {24, 1}, {25, 0}};
  for (const auto& [n, tracking] : rows) {
    EXPECT_EQ(ConnectionKeyBox::trackingFor(true, QString(n, QLatin1Char('k'))), tracking) << n;
    EXPECT_EQ(ConnectionKeyBox::trackingFor(false, QString(n, QLatin1Char('k'))), 6) << n;
  }
  bool revealed = false;
  // The box reads and writes the flag through these two functions, which refer to the local
  // variable. The variable must therefore be declared before the boxes and outlive them.
  Binding<bool> binding{[&] { return revealed; }, [&](bool on) { revealed = on; }};
  ConnectionKeyBox full(QStringLiteral("12345678"), false, {}, binding, false, panel_.owner, panel_.clipboard);
  ConnectionKeyBox compact(QStringLiteral("12345678"), true, {}, binding, true, panel_.owner, panel_.clipboard);
  full.resize(400, full.sizeHint().height());
  // The height is the key area's minimum plus padding above and below: 92 + 2 * 22 = 136 here, and
  // 64 + 2 * 14 = 92 for the compact box.
  EXPECT_EQ(grabWidget(full).height(), 92 + 2 * 22);
  EXPECT_EQ(compact.sizeHint().height(), 64 + 2 * 14);
  // The mask is six bullets for an eight-character key. Its length is fixed, so it gives away
  // nothing about the length of the key.
  EXPECT_EQ(full.shownText(), QString(6, QChar(0x2022)));
  EXPECT_TRUE(full.rotateButton()->isHidden());
  EXPECT_FALSE(compact.rotateButton()->isHidden());
}

// Each guarded action against each answer of the owner check.
TEST_F(PanelFixture, GuardedActionsNeedTheOwner) {
  // An account without a password has nothing to prove: the actions run.
  const std::pair<Outcome, bool> answers[] = {{Outcome::allowed, true},
                                              {Outcome::refused, false},
                                              {Outcome::cancelled, false},
                                              {Outcome::unavailable, false},
                                              {Outcome::notRequired, true}};
  for (const auto& [outcome, passes] : answers) {
    SCOPED_TRACE(static_cast<int>(outcome));
    panel_.owner->setOutcome(outcome);
    // The state lives on across the loop, so a key revealed under one answer has to be masked
    // again before the next answer is tried.
    state_->setKeyRevealed(false);
    bool revealed = false;
    Binding<bool> binding{[&] { return revealed; }, [&](bool on) { revealed = on; }};
    ConnectionKeyBox box(QStringLiteral("secret-key"), false, {}, binding, false, panel_.owner, panel_.clipboard);
    // Reveal.
    box.revealButton()->click();
    EXPECT_EQ(revealed, passes);
    EXPECT_EQ(box.shownText(), passes ? QStringLiteral("secret-key") : QString(6, QChar(0x2022)));
    // Copy while masked.
    revealed = false;
    // A known text on the clipboard makes a refused copy visible: it must still be there
    // afterwards, neither replaced by the key nor cleared. The flag was reset just before, so the
    // copy starts from a masked key even when the reveal succeeded.
    panel_.clipboard->setText(QStringLiteral("before"));
    box.copyButton()->click();
    EXPECT_EQ(panel_.clipboard->text(), passes ? QStringLiteral("secret-key") : QStringLiteral("before"));
    // Hiding needs nobody.
    revealed = true;
    // Runs under every answer, refusals included: hiding the key must work without the owner check
    // passing.
    box.revealButton()->click();
    EXPECT_FALSE(revealed);

    // "需要密钥" off, and the custom-key page.
    state_->saveKeyConfig(true, QStringLiteral("stored"));
    serveWith(kPairing, QStringLiteral("stored"));
    ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
    view.show();
    auto* controls = view.findChild<KeyControls*>();
    ASSERT_TRUE(controls);
    // Turning the key requirement off removes a protection, so it needs the owner. When the check
    // fails, the state must still have its separate key.
    controls->requireKey()->click();
    EXPECT_EQ(state_->separateKey(), !passes);
    // Puts the key back, because a click that passed has just switched it off and the custom-key
    // button is needed next. The controls are looked up again afterwards, since the change may
    // have replaced them.
    state_->saveKeyConfig(true, QStringLiteral("stored"));
    QCoreApplication::processEvents();
    controls = view.findChild<KeyControls*>();
    ASSERT_TRUE(controls && controls->customButton());
    controls->customButton()->click();
    EXPECT_EQ(view.page() == PanelPage::keyConfig, passes);
  }
}

// Saving trims spaces and tabs at both ends but keeps the space inside, so "  new key \t" is
// stored as "new key". It also turns the separate key on and closes the page.
TEST_F(PanelFixture, KeyPageSavesAMaskedCustomKeyAndTheRevealedKeyIsForgottenOnHide) {
  serveWith(kPairing, QStringLiteral("1234"));
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.show();
  view.setPage(PanelPage::keyConfig);
  auto* page = qobject_cast<KeyConfigPage*>(view.currentPage());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->field()->lineEdit()->echoMode(), QLineEdit::Password);
  page->field()->lineEdit()->setText(QStringLiteral("  new key \t"));
  page->save();
  EXPECT_EQ(state_->customKey(), QStringLiteral("new key"));
  EXPECT_TRUE(state_->separateKey());
  EXPECT_FALSE(view.page());

  state_->setKeyRevealed(true);
  // Hiding the view resets the reveal flag in the state, so the key is masked again the next time
  // the panel opens.
  view.hide();
  EXPECT_FALSE(state_->keyRevealed());
}

// Whether the owner is asked depends on where the value came from. A stored one needs the check
// and stays masked on a refusal; a freshly generated one is shown without a question, so the count
// stays at 1.
TEST_F(PanelFixture, SecretFieldShowsAStoredValueOnlyToTheOwner) {
  panel_.owner->setOutcome(Outcome::refused);
  SecretField field(panel_.owner);
  field.setStoredText(QStringLiteral("stored-secret"));
  field.toggleReveal();
  EXPECT_FALSE(field.revealed());
  EXPECT_EQ(panel_.owner->questions(), 1);
  field.setGeneratedText(QStringLiteral("fresh"));
  field.toggleReveal();
  EXPECT_TRUE(field.revealed());
  EXPECT_EQ(panel_.owner->questions(), 1);
  // The field has not been shown so far, and hiding such a widget sends no hide event. Showing it
  // and hiding it again produces a real one, which must mask the value.
  field.hide();
  field.show();
  field.hide();
  EXPECT_FALSE(field.revealed());
}

// ---- pairing and QR ----

TEST_F(PanelFixture, QrImagesDecodeToTheirTextAtBothPixelRatios) {
  // Covers a short text, a medium one, one with Chinese characters and an emoji, which only comes
  // back right if encoding and decoding agree on the character set, and a long one of 1203 bytes
  // in UTF-8.
  const QString texts[] = {kPairing, QString(200, QLatin1Char('x')),
                           QStringLiteral("brolvurn://pair?name=客厅的电脑 🖥&x=1"),
                           QString(1200, QLatin1Char('z')) + QStringLiteral("末")};
  for (const auto& text : texts) {
    const QImage image = qrImage(text);
    ASSERT_FALSE(image.isNull()) << text.size();
    EXPECT_EQ(image.width() % 8, 0);
    // Grabs the view at normal and at double pixel density, because a code can decode at one and
    // be spoilt by scaling at the other.
    for (qreal dpr : {1.0, 2.0}) {
      QrView view(200, 14, 14);
      view.setImage(image);
      EXPECT_EQ(panel_test::decodeQr(panel_test::grabAt(view, dpr)), text) << dpr;
    }
  }
  EXPECT_TRUE(qrImage(QString()).isNull());
  // A QR code holds at most 2953 bytes, so 5000 characters cannot fit. The result is a null image,
  // the same as for an empty text, and callers have to expect it.
  EXPECT_TRUE(qrImage(QString(5000, QLatin1Char('a'))).isNull());
}

// A scanned code and a copied text must lead to the same pairing, so in each place the test
// decodes the code on screen and compares it with what the copy button puts on the clipboard.
TEST_F(PanelFixture, EachPlaceShowsTheQrOfTheStringItCopies) {
  struct Place {
    PanelVariant variant;
    int side;
    int margin;
  };
  for (const Place place : {Place{PanelVariant::window, 200, 14}, Place{PanelVariant::menu, 160, 10}}) {
    SCOPED_TRACE(static_cast<int>(place.variant));
    serveWith(kPairing, std::nullopt);
    ContentView view(place.variant, *state_, panel_.services(rig_));
    view.resize(640, 1400);
    view.show();
    view.scanConnectBlock()->panelAppeared();
    QCoreApplication::processEvents();
    auto codes = view.scanConnectBlock()->shownCodes();
    ASSERT_EQ(codes.size(), 1u);
    auto* qr = codes.front().first;
    // The margin lies outside the code on both sides: 200 + 2 * 14 = 228 for the window and 160 +
    // 2 * 10 = 180 for the menu.
    EXPECT_EQ(qr->sizeHint(), QSize(place.side + 2 * place.margin, place.side + 2 * place.margin));
    view.findChild<QToolButton*>(QStringLiteral("copyPairing"))->click();
    EXPECT_EQ(panel_.clipboard->text(), kPairing);
    for (qreal dpr : {1.0, 2.0}) EXPECT_EQ(panel_test::decodeQr(panel_test::grabAt(*qr, dpr)), kPairing);
  }
  // The menu-bar panel: 150 px, the pairing it copies.
  MenuBarView bar(*state_, panel_.services(rig_));
  bar.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(bar.qrView());
  EXPECT_EQ(bar.qrView()->sizeHint(), QSize(150, 150));
  bar.findChild<QToolButton*>(QStringLiteral("copyLink"))->click();
  EXPECT_EQ(panel_.clipboard->text(), kPairing);
  EXPECT_EQ(panel_test::decodeQr(panel_test::grabAt(*bar.qrView(), 2.0)), kPairing);

  // Over capacity: no image, the text and its copy button stay.
  const QString huge(4000, QLatin1Char('q'));
  serveWith(huge, std::nullopt);
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.show();
  EXPECT_TRUE(view.scanConnectBlock()->shownCodes().empty());
  view.findChild<QToolButton*>(QStringLiteral("copyPairing"))->click();
  EXPECT_EQ(panel_.clipboard->text(), huge);
}

// The pairing text comes from a report, so its label must use plain text: tags such as "<i>" then
// appear as typed instead of being rendered as markup. Offering a relay brings up the hint, whose
// button leads to the self-proxy page.
TEST_F(PanelFixture, PairingTextIsPlainAndTheRelayHintOpensPages) {
  serveWith(QStringLiteral("<i>pair</i>"), std::nullopt);
  ContentView view(PanelVariant::window, *state_, panel_.services(rig_));
  view.show();
  QCoreApplication::processEvents();
  auto* text = view.findChild<QLabel*>(QStringLiteral("pairingText"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  state_->setOfferRelay(true);
  QCoreApplication::processEvents();
  auto* hint = view.findChild<QWidget*>(QStringLiteral("relayHint"));
  ASSERT_TRUE(hint);
  hint->findChild<QPushButton*>(QStringLiteral("selfProxyButton"))->click();
  EXPECT_EQ(view.page(), PanelPage::selfProxy);
}

// ---- menu-bar panel ----

TEST_F(PanelFixture, MenuBarPanelStatusColourAndPairingChoice) {
  EXPECT_EQ(MenuBarView::statusColor(*state_), SystemColor::gray());
  serveWith(kPairing, std::nullopt);
  EXPECT_EQ(MenuBarView::statusColor(*state_), SystemColor::yellow());  // stopped in-app agent
  EXPECT_EQ(MenuBarView::menuPairing(*state_), kPairing);
  MenuBarView bar(*state_, panel_.services(rig_));
  bar.show();
  EXPECT_TRUE(bar.findChild<QWidget*>(QStringLiteral("qrSection")));
  EXPECT_FALSE(bar.findChild<QWidget*>(QStringLiteral("keySection")));
  // Switching the service off must take the code away, although the helper's report with its
  // pairing is still in the state.
  state_->setServiceEnabled(false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(bar.qrView());
}

// Opening the editor is itself guarded: when the owner cancels, no editor is created. Once open,
// it behaves like the key page, with a masked field, trimmed input and the separate key switched
// on by saving.
TEST_F(PanelFixture, MenuBarKeyEditorNeedsTheOwnerAndSavesTrimmed) {
  serveWith(kPairing, QStringLiteral("abc"));
  MenuBarView bar(*state_, panel_.services(rig_));
  bar.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(bar.keyBox());
  panel_.owner->setOutcome(Outcome::cancelled);
  bar.openKeyEditor();
  EXPECT_FALSE(bar.keyEditor());
  panel_.owner->setOutcome(Outcome::allowed);
  bar.openKeyEditor();
  ASSERT_TRUE(bar.keyEditor());
  EXPECT_EQ(bar.keyEditor()->width(), 360);
  EXPECT_EQ(bar.keyEditorField()->lineEdit()->echoMode(), QLineEdit::Password);
  bar.keyEditorField()->lineEdit()->setText(QStringLiteral(" typed "));
  bar.keyEditor()->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
  EXPECT_EQ(state_->customKey(), QStringLiteral("typed"));
  EXPECT_TRUE(state_->separateKey());
}

// The drop-down goes when the application loses the focus after the panel had it. A loss
// the window system reports only once the panel is up again (the focus of the panel put
// away a moment before, on a busy machine) leaves it up: the click that brought it back
// counts.
TEST_F(PanelFixture, TheDropDownGoesWhenTheApplicationLosesTheFocusItHad) {
  using Sync = QWindowSystemInterface::SynchronousDelivery;
  serveWith(kPairing, QStringLiteral("abc"));
  MenuBarDropDown panel(*state_, panel_.services(rig_));
  panel.toggleAt(QRect(400, 0, 24, 24));
  // Delivered synchronously, so the panel has had the focus before the next line runs. This first
  // activation gives it a focus that it could be told later it has lost.
  QWindowSystemInterface::handleWindowActivated<Sync>(panel.windowHandle());
  ASSERT_TRUE(panel.isVisible());
  QTest::keyClick(&panel, Qt::Key_Escape);
  ASSERT_FALSE(panel.isVisible());
  panel.toggleAt(QRect(400, 0, 24, 24));
  QWindowSystemInterface::handleWindowActivated<Sync>(nullptr);  // late: from before the click
  EXPECT_TRUE(panel.isVisible()) << "the panel went with a focus it never had";
  // Now the reopened panel gets the focus for real, and the loss that follows is its own. The same
  // null activation that was ignored two steps earlier must close it this time.
  QWindowSystemInterface::handleWindowActivated<Sync>(panel.windowHandle());
  QWindowSystemInterface::handleWindowActivated<Sync>(nullptr);  // elsewhere now
  EXPECT_FALSE(panel.isVisible());
}

// Escape puts the drop-down panel away, from wherever the keyboard focus is in it, as it
// closes a sheet; the next click on the icon brings it back.
TEST_F(PanelFixture, EscapeClosesTheDropDownPanel) {
  serveWith(kPairing, QStringLiteral("abc"));
  MenuBarDropDown panel(*state_, panel_.services(rig_));
  // The empty name sends the key to the panel itself; the other two give the focus to a child
  // first, to prove that Escape reaches the panel from there.
  for (const char* focus : {"", "openMainWindow", "copyLink"}) {
    SCOPED_TRACE(focus);
    // toggleAt() opens the panel here because the Escape of the previous pass has closed it. If
    // that had failed, this call would close it and the next assertion would stop the test.
    panel.toggleAt(QRect(400, 0, 24, 24));
    ASSERT_TRUE(panel.isVisible());
    QWidget* target = &panel;
    if (*focus) {
      target = panel.findChild<QWidget*>(QString::fromLatin1(focus));
      ASSERT_NE(target, nullptr);
      target->setFocus();
    }
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_FALSE(panel.isVisible());
  }
  // Other keys leave it open.
  panel.toggleAt(QRect(400, 0, 24, 24));
  QTest::keyClick(&panel, Qt::Key_A);
  // Escape with Shift counts as another key: just the plain one closes the panel.
  QTest::keyClick(&panel, Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_TRUE(panel.isVisible());
}

}  // namespace
