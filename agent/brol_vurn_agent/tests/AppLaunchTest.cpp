// The interactive application offscreen: the delegate's launch and termination
// sequences against a recording integration, the first-run question, the main window,
// the tray symbol and the message-box questions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QVariantMap>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentStateTestAccess.hpp"
#include "QtTestEnvironment.hpp"
#include "StateTestSupport.hpp"
#include "app/AppDelegate.hpp"
#include "app/MenuBarIcon.hpp"
#include "ui/kit/AppIcon.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "ui/Localization.hpp"
#include "mainwindow/MainWindowController.hpp"
#include "ui/MessageBoxAlerts.hpp"
#include "ui/kit/SymbolIcon.hpp"

namespace {

// A UDP port nobody uses now (the agent listens with QUIC).
int unusedUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Centred on the screen (the offscreen platform adds a frame of a few pixels).
bool centred(const QWidget& window) {
  const QPoint d = window.frameGeometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
  return std::abs(d.x()) <= 3 && std::abs(d.y()) <= 3;
}

// A size as the main window takes it on this screen: no larger than its room, with the
// window's frame (the offscreen screen is narrower than the window's own size).
QSize onThisScreen(QSize size, const QWidget& window) {
  const QSize frame = window.frameGeometry().size() - window.size();
  return size.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size() - frame);
}

using state_test::StateRig;
using state_test::TempHome;

const std::vector<std::string> kLaunchSteps = {"setServe",        "startWakeService",       "reconcileHelperConfig",
                                               "applyKeepAwake",  "reconcileLid",           "scheduleGraceReconcile",
                                               "startConfigSync", "reclaimStuckLidBlocker", "refreshHelperPoller",
                                               "refreshRevokePoller"};
const std::vector<std::string> kQuitSteps = {"releasePowerEffectsForQuit", "stopHelperForQuit"};

class AppLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    qtTestApp();
    setCurrentAgentLang(AgentLang::en);
  }
  void TearDown() override { setCurrentAgentLang(std::nullopt); }
  TempHome home;  // before the rig: the rig's defaults live in it
  StateRig rig;
};

TEST_F(AppLaunch, StoredServiceOnStartsTheAgentAndRunsTheStepsInOrder) {
  rig.defaults->set(QStringLiteral("serviceEnabled"), true);
  rig.defaults->set(QStringLiteral("listenPort"), unusedUdpPort());
  {
    AppDelegate delegate(rig.services());
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(rig.alerts->asked.empty());
    // The agent starts (and applies the power settings itself) before the helper is
    // reconciled; then the rest, in order.
    auto steps = rig.integration->only(kLaunchSteps);
    const auto helper = std::find(steps.begin(), steps.end(), "reconcileHelperConfig");
    ASSERT_NE(helper, steps.end());
    EXPECT_TRUE(std::any_of(steps.begin(), helper, [](const std::string& c) { return c.rfind("startWakeService", 0) == 0; }));
    EXPECT_EQ(std::vector<std::string>(helper, steps.end()),
              (std::vector<std::string>{"reconcileHelperConfig", "applyKeepAwake(false)", "reconcileLid",
                                        "scheduleGraceReconcile", "reclaimStuckLidBlocker", "refreshHelperPoller",
                                        "refreshRevokePoller"}));
    EXPECT_FALSE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()))
        << "the launch started the agent";
    ASSERT_NE(delegate.mainWindow().window(), nullptr);
    EXPECT_TRUE(delegate.mainWindow().window()->isVisible());

    rig.integration->calls.clear();
    delegate.applicationWillTerminate();
    EXPECT_EQ(rig.integration->only(kQuitSteps),
              (std::vector<std::string>{"releasePowerEffectsForQuit", "stopHelperForQuit"}));
    EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()));
  }
}

TEST_F(AppLaunch, StoredServiceOffTellsTheHelperAndStartsNothing) {
  rig.defaults->set(QStringLiteral("serviceEnabled"), false);
  rig.defaults->set(QStringLiteral("cloudToken"), QStringLiteral("token"));
  AppDelegate delegate(rig.services());
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(rig.alerts->asked.empty());
  const auto steps = rig.integration->only(kLaunchSteps);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "setServe(false)");
  EXPECT_EQ(rig.integration->count("startConfigSync"), delegate.state().cloudLoggedIn() ? 1 : 0);
  EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()));
}

TEST_F(AppLaunch, StoredServiceOnInLockScreenModeLeavesServingToTheHelper) {
  // An installed helper service is lock-screen mode: the helper serves, not this process.
  state_test::writeFile(home.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "");
  rig.defaults->set(QStringLiteral("serviceEnabled"), true);
  rig.defaults->set(QStringLiteral("listenPort"), unusedUdpPort());
  AppDelegate delegate(rig.services());
  ASSERT_TRUE(delegate.state().lockScreenEnabled());
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(rig.alerts->asked.empty());
  EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()));
  EXPECT_EQ(rig.integration->count("setServe(false)"), 0);
  EXPECT_EQ(rig.integration->count("reconcileHelperConfig"), 1);
  EXPECT_TRUE(delegate.mainWindow().window()->isVisible());
}

TEST_F(AppLaunch, FirstRunAsksOnceAndWaitsForTheAnswer) {
  {
    AppDelegate delegate(rig.services());
    delegate.applicationDidFinishLaunching();
    ASSERT_EQ(rig.alerts->asked.size(), 1u);
    const auto& q = rig.alerts->asked[0];
    EXPECT_EQ(q.message, QStringLiteral("Turn on the remote desktop service?"));
    EXPECT_TRUE(q.informativeText.startsWith(QStringLiteral("When on, iPhone/iPad signed in to the same account")));
    EXPECT_EQ(q.buttons, (QStringList{QStringLiteral("Turn on"), QStringLiteral("Not now")}));
    // Nothing after the question runs before the answer.
    EXPECT_EQ(rig.integration->count("reconcileHelperConfig"), 0);
    EXPECT_EQ(delegate.mainWindow().window(), nullptr);

    rig.alerts->answer(1);  // "Not now"
    EXPECT_EQ(rig.defaults->boolObject(QStringLiteral("serviceEnabled")), std::optional<bool>(false));
    EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()));
    EXPECT_EQ(rig.integration->count("reconcileHelperConfig"), 1);
    EXPECT_TRUE(delegate.mainWindow().window()->isVisible());
  }
  // The next launch asks nothing.
  AppDelegate again(rig.services());
  again.applicationDidFinishLaunching();
  EXPECT_EQ(rig.alerts->asked.size(), 1u);
}

TEST_F(AppLaunch, MainWindowIsBuiltOnceCentredAndKeepsItsSize) {
  AgentState state(rig.services());
  const QSize saved(1100, 700);
  {
    MainWindowController controller(state, rig.defaults);
    EXPECT_EQ(controller.window(), nullptr);
    controller.show();
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Brolvane Vurn"));
    EXPECT_EQ(window->size(), onThisScreen(QSize(960, 640), *window));
    EXPECT_TRUE(centred(*window));
    controller.show();
    EXPECT_EQ(controller.window(), window) << "a second show builds no second window";

    window->resize(saved);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(controller.window(), window) << "closing only hides";
    const QVariantMap frame = rig.defaults->object(QStringLiteral("BrolvaneVurnMain")).toMap();
    EXPECT_EQ(frame.value(QStringLiteral("width")).toInt(), 1100);
    EXPECT_EQ(frame.value(QStringLiteral("height")).toInt(), 700);
    controller.show();
    EXPECT_TRUE(window->isVisible());
  }
  // The next process restores the size, then centres.
  MainWindowController next(state, rig.defaults);
  next.show();
  EXPECT_EQ(next.window()->size(), onThisScreen(saved, *next.window()));
  EXPECT_TRUE(centred(*next.window()));
  // A saved size that makes no sense is ignored.
  rig.defaults->set(QStringLiteral("BrolvaneVurnMain"), QVariantMap{{QStringLiteral("width"), -5}});
  MainWindowController broken(state, rig.defaults);
  broken.show();
  EXPECT_EQ(broken.window()->size(), onThisScreen(QSize(960, 640), *broken.window()));
}

// The virtual display keeps the size it was made with: a relaunch makes it again at that
// size, in lock-screen mode too (where the headless agent serves and this application
// makes no agent of its own), as soon as the service is on.
TEST_F(AppLaunch, TheVirtualDisplayIsMadeAgainAtItsSizeAfterARelaunch) {
  rig.integration->displaySupported = true;
  rig.defaults->set(QStringLiteral("listenPort"), unusedUdpPort());
  {
    // Made while a viewer of 1280×720 at scale 1 was the last one: the size is kept.
    rig.defaults->set(QStringLiteral("serviceEnabled"), false);
    AgentState state(rig.services());
    AgentStateTestAccess::apply(state, AgentEvent::Connected{"phone", 1280, 720, 1.0, 7, std::nullopt});
    state.setVirtualDisplay(true);
    EXPECT_EQ(rig.integration->only({"createVirtualDisplay"}),
              std::vector<std::string>{"createVirtualDisplay(1280x720)"});
    const QVariantMap size = rig.defaults->object(QStringLiteral("virtualDisplaySize")).toMap();
    EXPECT_EQ(size.value(QStringLiteral("width")).toInt(), 1280);
    EXPECT_EQ(size.value(QStringLiteral("height")).toInt(), 720);
  }
  const QString unit = home.q("config/systemd/user/com.brolvane.vurn.agent.helper.service");
  struct Row {
    const char* name;
    bool lockScreen;
    bool serviceOn;
  };
  for (const Row& row : {Row{"in-process, service on", false, true}, Row{"lock-screen, service on", true, true},
                         Row{"lock-screen, service off", true, false}}) {
    SCOPED_TRACE(row.name);
    if (row.lockScreen) state_test::writeFile(unit, "");
    else QFile::remove(unit);
    rig.defaults->set(QStringLiteral("serviceEnabled"), row.serviceOn);
    rig.integration->calls.clear();
    AppDelegate delegate(rig.services());
    ASSERT_EQ(delegate.state().lockScreenEnabled(), row.lockScreen);
    delegate.applicationDidFinishLaunching();
    const std::vector<std::string> made{"createVirtualDisplay(1280x720)"};
    if (row.serviceOn) {
      EXPECT_EQ(rig.integration->only({"createVirtualDisplay"}), made);
      ASSERT_TRUE(delegate.state().virtualDisplay());
      EXPECT_EQ(delegate.state().virtualDisplayStatus(), QStringLiteral("Created 1280×720"));
    } else {
      EXPECT_EQ(rig.integration->count("createVirtualDisplay"), 0);
      delegate.state().setServiceEnabled(true);  // the switch turned on: made then
      EXPECT_EQ(rig.integration->only({"createVirtualDisplay"}), made);
    }
    EXPECT_EQ(delegate.state().core() != nullptr, !row.lockScreen);
    delegate.applicationWillTerminate();
  }
}

TEST(MenuBarSymbol, FollowsTheServiceSwitchAndTheStatus) {
  auto all = [](const QString&) { return true; };
  auto only = [](QStringList names) { return [names](const QString& n) { return names.contains(n); }; };
  const AgentState::Status listening = AgentStatus::Listening{QStringLiteral("192.168.1.20"), 4859};
  const AgentState::Status connected = AgentStatus::Connected{QStringLiteral("iPhone")};
  const AgentState::Status failed = AgentStatus::Failed{QStringLiteral("port in use")};
  struct Row {
    bool service;
    AgentState::Status status;
    std::function<bool(const QString&)> exists;
    const char* want;
  };
  const Row rows[] = {
      {false, connected, all, "display.slash"},  // service off: crossed out whatever the status
      {false, failed, all, "display.slash"},
      {true, listening, all, "display.and.arrow.down"},
      {true, AgentStatus::Stopped{}, all, "display.and.arrow.down"},
      {true, connected, all, "display.fill"},
      {true, connected, only({"display.2", "display"}), "display.2"},
      {true, failed, all, "display.trianglebadge.exclamationmark"},
      {true, AgentStatus::NeedsScreenPermission{}, all, "display.trianglebadge.exclamationmark"},
      {true, failed, only({"display"}), "display"},
      {true, connected, only({}), "display"},  // nothing drawn at all: still "display"
  };
  for (const Row& r : rows) EXPECT_EQ(MenuBarIcon::symbol(r.service, r.status, r.exists), QString::fromLatin1(r.want));
  // Every symbol the icon can show is drawn.
  for (const char* name : {"display.slash", "display.and.arrow.down", "display.fill",
                           "display.trianglebadge.exclamationmark", "display"})
    EXPECT_TRUE(SymbolIcon::exists(QString::fromLatin1(name))) << name;
}

TEST_F(AppLaunch, TheStateHoldsTheTerminalRegistryWithoutATerminalClient) {
  AgentState state(rig.services());
  EXPECT_FALSE(state.terminalRegistry().available()) << "no terminal client registered";
  EXPECT_TRUE(state.terminalRegistry().terminals().empty());
  state.terminalRegistry().openSettings(QStringLiteral("Privacy_Accessibility"));
  EXPECT_TRUE(rig.logged("brol-vurn: no settings pane to open for Privacy_Accessibility"));
}

TEST_F(AppLaunch, TrayMenuOpensTheMainWindowAndQuits) {
  AgentState state(rig.services());
  int shown = 0, quits = 0;
  state.openMainWindow = [&] { ++shown; };
  MenuBarIcon icon(state, [&] { ++quits; });
  const auto actions = icon.menu()->actions();
  QStringList texts;
  for (QAction* a : actions)
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{QStringLiteral("打开桌面 App"), QStringLiteral("Quit")}));
  actions.front()->trigger();
  icon.activate();  // no panel registered: a click shows the main window too
  actions.back()->trigger();
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(icon.currentSymbol(), QStringLiteral("display.slash"));
  // The tray shows the application's icon, with the state on a badge in its corner.
  const QImage tray = icon.trayIcon()->icon().pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
  const QImage app = AppIcon::pixmap(32).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(tray.size(), QSize(32, 32));
  EXPECT_EQ(tray.pixel(16, 4), app.pixel(16, 4)) << "the icon's upper half is the application's";
  EXPECT_EQ(tray.pixel(22, 14), qRgb(255, 255, 255)) << "the badge";
  EXPECT_NE(tray, app);
}

// In lock-screen mode the tray shows what the headless agent reports, as the host page's
// pill does: not the in-process agent's status, which is stopped there.
TEST_F(AppLaunch, InLockScreenModeTheTrayFollowsTheHeadlessAgent) {
  AgentState state(rig.services());
  state.setLockScreenEnabled(true);
  AgentStateTestAccess::setServiceSwitch(state, true);
  MenuBarIcon icon(state, [] {});
  auto shown = [&] {
    QCoreApplication::processEvents();
    return icon.currentSymbol();
  };
  EXPECT_EQ(shown(), QStringLiteral("display.and.arrow.down"));  // starting
  AgentState::HelperReport report;
  report.state = QStringLiteral("listening");
  state.setHelperReport(report);
  EXPECT_EQ(shown(), QStringLiteral("display.and.arrow.down"));
  state.setHelperViewers({{7, QStringLiteral("iPhone")}});
  EXPECT_EQ(shown(), QStringLiteral("display.fill"));
  EXPECT_EQ(state.activeStatus(), AgentState::Status(AgentStatus::Connected{QStringLiteral("iPhone")}));
  state.setHelperViewers({});
  report.state = QStringLiteral("error");
  report.error = QStringLiteral("no X display");
  state.setHelperReport(report);
  EXPECT_EQ(shown(), QStringLiteral("display.trianglebadge.exclamationmark"));
  EXPECT_EQ(state.activeStatus(), AgentState::Status(AgentStatus::Failed{QStringLiteral("no X display")}));
  EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(state.status()));
}

// The message box on screen, once one is (null after the deadline).
QMessageBox* openAlert() {
  QMessageBox* box = nullptr;
  state_test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) box = m;
    return box != nullptr;
  });
  return box;
}

// Waits until no message box is on screen any more.
bool alertsGone() {
  return state_test::waitUntil([] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return false;
    return true;
  });
}

TEST_F(AppLaunch, MessageBoxAsksWithTheButtonsInOrderAndAnswersOnce) {
  MessageBoxAlerts alerts;
  std::vector<int> answers;
  alerts.ask({QStringLiteral("Regenerate the pairing?"), QStringLiteral("<b>not markup</b>"),
              {QStringLiteral("Regenerate"), QStringLiteral("Cancel")}},
             [&](int b) { answers.push_back(b); });
  QMessageBox* box = openAlert();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Regenerate the pairing?"));
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Regenerate"));
  EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
  auto* cancel = box->findChild<QPushButton*>(QStringLiteral("alertButton1"));
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(answers, std::vector<int>{1});
  ASSERT_TRUE(alertsGone());
}

// However the box ends, exactly one answer comes: the clicked button, or the last button
// for Escape and for a window closed from its title bar (a close event, as Alt+F4 sends).
TEST_F(AppLaunch, EveryWayOfEndingAMessageBoxAnswersExactlyOnce) {
  struct Row {
    const char* how;
    std::function<void(QMessageBox*)> end;
    int want;
  };
  auto click = [](int i) {
    return [i](QMessageBox* box) {
      QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("alertButton%1").arg(i)), Qt::LeftButton);
    };
  };
  const Row rows[] = {
      {"first button", click(0), 0},
      {"middle button", click(1), 1},
      {"last button", click(2), 2},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, 2},
      {"Return", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, 0},
      {"close()", [](QMessageBox* box) { box->close(); }, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    MessageBoxAlerts alerts;
    std::vector<int> answers;
    alerts.ask({QStringLiteral("Which one?"), {}, {QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")}},
               [&](int b) { answers.push_back(b); });
    QMessageBox* box = openAlert();
    ASSERT_NE(box, nullptr);
    r.end(box);
    ASSERT_TRUE(alertsGone());
    state_test::pump(std::chrono::milliseconds(100));  // the deletion and anything it might still send
    EXPECT_EQ(answers, std::vector<int>{r.want});
  }
}

// A question stands over the main window while it shows (its dialog transient for it,
// which a Wayland compositor needs to centre it), else over the window the user works
// in, else alone; an unprompted one (a viewer asking to connect) alone, the main window
// showing or not. A box whose window goes before it ends answers once, as Escape.
TEST_F(AppLaunch, AQuestionStandsOverTheMainWindowOrTheActiveWindow) {
  AgentState state(rig.services());
  MainWindowController main(state, rig.defaults);
  QWidget other;
  other.setWindowTitle(QStringLiteral("other"));
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<QWidget*()> parent;
    bool unprompted = false;
  };
  const Row rows[] = {
      {"no window", [] {}, [] { return nullptr; }},
      {"another window active",
       [&] {
         other.show();
         QApplication::setActiveWindow(&other);
       },
       [&] { return &other; }},
      {"the main window shown too", [&] { main.show(); }, [&] { return main.window(); }},
      {"unprompted, the main window shown", [] {}, [] { return nullptr; }, true},
  };
  MessageBoxAlerts alerts;
  std::vector<int> answers;
  // Asks a question of two buttons: its box on screen.
  auto ask = [&](bool unprompted = false) {
    answers.clear();
    alerts.ask({QStringLiteral("Which one?"), {}, {QStringLiteral("One"), QStringLiteral("Two")}, unprompted},
               [&](int b) { answers.push_back(b); });
    return openAlert();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    QWidget* want = row.parent();
    QMessageBox* box = ask(row.unprompted);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), want);
    if (want) {
      ASSERT_TRUE(box->windowHandle() && want->windowHandle());
      EXPECT_EQ(box->windowHandle()->transientParent(), want->windowHandle());
    }
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(alertsGone());
    state_test::pump(std::chrono::milliseconds(50));
    EXPECT_EQ(answers, std::vector<int>{1});
  }

  // The window goes with the question open: one answer, the last button's.
  auto* doomed = new QWidget;
  doomed->show();
  main.window()->hide();
  QApplication::setActiveWindow(doomed);
  QMessageBox* box = ask();
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->parentWidget(), doomed);
  delete doomed;
  state_test::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(answers, std::vector<int>{1});
}

// The first-run question sends the user where the switch is later: the tray icon's panel
// where the desktop has a tray, else the main window's host page ("主页" in every
// language, as its sidebar row shows it).
TEST_F(AppLaunch, TheFirstRunQuestionNamesTheTrayOrTheHostPage) {
  struct Row {
    bool tray;
    std::optional<AgentLang> lang;
    const char* says;
    const char* never;
  };
  const Row rows[] = {
      {true, AgentLang::en, "from the tray icon's panel", "主页"},
      {false, AgentLang::en, "on the main window's \"主页\" page", "tray"},
      {true, std::nullopt, "托盘图标的面板", "主页"},
      {false, std::nullopt, "主窗口的「主页」", "托盘"},
      {false, AgentLang::fr, "la page « 主页 » de la fenêtre principale", "notification"},
      {false, AgentLang::es, "la página «主页» de la ventana principal", "bandeja"},
      {false, AgentLang::ja, "メインウインドウの「主页」ページ", "トレイ"},
      {false, AgentLang::de, "der Seite „主页“ des Hauptfensters", "Infobereich"},
  };
  for (const Row& row : rows) {
    setCurrentAgentLang(row.lang);
    const QString text = AppDelegate::firstRunQuestion(row.tray).informativeText;
    SCOPED_TRACE(text.toStdString());
    EXPECT_TRUE(text.contains(QString::fromUtf8(row.says)));
    EXPECT_FALSE(text.contains(QString::fromUtf8(row.never)));
  }
}

// A viewer's question closed from the title bar declines that viewer, and the next
// waiting viewer is asked.
TEST_F(AppLaunch, AClosedApprovalQuestionDeclinesAndTheNextViewerIsAsked) {
  state_test::writeFile(home.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "");
  rig.defaults->set(QStringLiteral("requireApproval"), true);
  auto services = rig.services();
  services.alerts = std::make_shared<MessageBoxAlerts>();
  AgentState state(std::move(services));
  ASSERT_TRUE(state.lockScreenEnabled());
  state.setHelperViewers({{1, QStringLiteral("Anna")}, {2, QStringLiteral("Ben")}});
  QMessageBox* first = openAlert();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->informativeText().startsWith(QStringLiteral("Anna")));
  first->close();
  ASSERT_TRUE(state_test::waitUntil([&] { return rig.integration->count("requestDisconnect(1)") == 1; }));
  QMessageBox* second = nullptr;
  ASSERT_TRUE(state_test::waitUntil([&] {
    second = openAlert();
    return second && second != first && second->informativeText().startsWith(QStringLiteral("Ben"));
  }));
  QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("alertButton0")), Qt::LeftButton);
  ASSERT_TRUE(alertsGone());
  EXPECT_EQ(state.approvedKeys(), (std::set<uint64_t>{2}));
  EXPECT_EQ(rig.integration->count("requestDisconnect"), 1);
}

// The first-run question closed from the title bar is "Not now", and the launch goes on.
TEST_F(AppLaunch, AClosedFirstRunQuestionStillRunsTheLaunchSteps) {
  auto services = rig.services();
  services.alerts = std::make_shared<MessageBoxAlerts>();
  AppDelegate delegate(std::move(services));
  delegate.applicationDidFinishLaunching();
  QMessageBox* box = openAlert();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Turn on the remote desktop service?"));
  EXPECT_EQ(rig.integration->count("reconcileHelperConfig"), 0);
  box->close();
  ASSERT_TRUE(state_test::waitUntil([&] { return delegate.mainWindow().window() && delegate.mainWindow().window()->isVisible(); }));
  EXPECT_EQ(rig.defaults->boolObject(QStringLiteral("serviceEnabled")), std::optional<bool>(false));
  // The steps after the question, in order.
  auto steps = rig.integration->only(kLaunchSteps);
  const auto helper = std::find(steps.begin(), steps.end(), "reconcileHelperConfig");
  ASSERT_NE(helper, steps.end());
  EXPECT_EQ(std::vector<std::string>(helper, steps.end()),
            (std::vector<std::string>{"reconcileHelperConfig", "applyKeepAwake(false)", "reconcileLid",
                                      "scheduleGraceReconcile", "reclaimStuckLidBlocker", "refreshHelperPoller",
                                      "refreshRevokePoller"}));
  EXPECT_TRUE(std::holds_alternative<AgentStatus::Stopped>(delegate.state().status()));
}

}  // namespace
