// Terminal tabs with real children: title and liveness, automatic reconnect of SSH tabs
// (the system OpenSSH client against loopback ports), closing, and the open-tab list.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TerminalQtTestSupport.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/SplitContainer.hpp"
#include "terminal/TerminalCursorClick.hpp"
#include "terminal/TerminalPane.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

// Joins all lines the terminal still holds, from firstLine() up to but not including endLine(),
// each followed by a newline. A search for "hi\n" therefore matches only where "hi" ends its line.
std::string screenText(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

// A temporary folder with the settings file; the "login shell" ($SHELL) of a test's
// local tabs is a script of its own.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A QWidget needs a live QApplication, so this comes before anything else; later calls return
    // the same instance.
    terminalTestApp();
    // Settings go to a file in this test's own folder, so nothing set by one test reaches the
    // next.
    settings_ = std::make_shared<TerminalSettings>(UserDefaults::open(dir_.filePath(QStringLiteral("d.json"))));
  }
  // Makes `body` the login shell of the next local tabs.
  void useShell(const char* body) { shell_.use(body); }

  // Declared first and so destroyed last: $SHELL is restored and the settings pointer is released
  // before the folder with the file is removed.
  QTemporaryDir dir_;
  std::shared_ptr<TerminalSettings> settings_;
  LoginShellOverride shell_;
};

using TerminalSessionTest = SessionFixture;

TEST_F(TerminalSessionTest, LiveAtOnceThenTitleOutputAndEnd) {
  // The doubled backslashes leave \033 and \007 for the shell's own printf. The script sets the
  // title to "T", prints "hi", sends an empty title after 0.3 s and exits 0.2 s later.
  useShell("printf '\\033]0;T\\007'; echo hi; sleep 0.3; printf '\\033]0;\\007'; sleep 0.2\n");
  settings_->setAutoReconnect(true);  // never for a local tab
  TerminalSession session(TerminalSpec::local(), settings_);
  // Starts at 1 for the launch made while the session is constructed, which happens before the
  // slot below can be connected.
  int launches = 1;
  QObject::connect(&session, &TerminalSession::launched, [&] { ++launches; });
  EXPECT_TRUE(session.isLive());
  EXPECT_EQ(session.title(), QStringLiteral("本地终端"));
  EXPECT_FALSE(session.userClosed());
  ASSERT_TRUE(waitUntil([&] { return session.title() == QStringLiteral("T"); }));
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }));
  EXPECT_NE(screenText(*session.view()).find("hi\n"), std::string::npos);
  EXPECT_EQ(session.title(), QStringLiteral("T")) << "an empty title keeps the old one";
  // A condition that never holds turns waitUntil into a plain pause that keeps the event loop
  // running. 2.2 s is longer than the 1.5 s reconnect delay, so an unwanted restart would show in
  // the checks below.
  waitUntil([] { return false; }, 2200);
  EXPECT_FALSE(session.isLive());
  EXPECT_EQ(launches, 1);
}

TEST_F(TerminalSessionTest, SettingsAndAltClickComeWithTheView) {
  useShell("sleep 5\n");
  // Both settings are changed before the session exists, so the checks below show that a new view
  // starts with them and needs no refresh.
  settings_->setTheme(MacTerminalTheme::light);
  settings_->setOptionAsMeta(false);
  TerminalSession session(TerminalSpec::local(), settings_);
  ASSERT_NE(session.view(), nullptr);
  EXPECT_EQ(session.view()->rect().size(), QSize(800, 500));
  EXPECT_EQ(session.view()->options().background.rgb(), QColor(255, 255, 255).rgb());
  EXPECT_FALSE(session.view()->options().optionAsMeta);
  int recognizers = 0;
  // The cast gives null for children of other types, so each child adds 0 or 1 to the count.
  for (QObject* child : session.view()->children()) recognizers += dynamic_cast<OptionClickCursorRecognizer*>(child) != nullptr;
  EXPECT_EQ(recognizers, 1);
  session.close();
}

TEST_F(TerminalSessionTest, ClosingEndsTheChildAndNothingRestarts) {
  // The shell ignores SIGTERM, and so does the sleep it starts, because ignored signals stay
  // ignored across exec. Closing must therefore end the child by some other means.
  useShell("trap '' TERM; sleep 30\n");
  settings_->setAutoReconnect(true);
  TerminalSession session(TerminalSpec::local(), settings_);
  ASSERT_TRUE(waitUntil([&] { return session.view()->running(); }));
  const pid_t child = session.view()->processId();
  // The second call checks that closing a closed session does no harm.
  session.close();
  session.close();
  EXPECT_TRUE(session.userClosed());
  EXPECT_FALSE(session.isLive());
  ASSERT_TRUE(waitUntil([&] { return !session.view()->running(); }, 5000));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still count
  // as existing, so a failure here means the child was also reaped.
  EXPECT_NE(::kill(child, 0), 0);
  session.launch();
  EXPECT_FALSE(session.view()->running()) << "a closed tab never starts again";
  EXPECT_FALSE(session.isLive());
}

TEST_F(TerminalSessionTest, SshTabReconnectsAfterItsDelayAndAManualReconnectWins) {
  settings_->setAutoReconnect(true);
  LoopbackPort port;  // bound, not listening: ssh is refused
  const TerminalSpec spec = TerminalSpec::ssh({QStringLiteral("t"), QStringLiteral("127.0.0.1"), port.port(), QString()});
  TerminalSession session(spec, settings_);
  int launches = 1;
  // Restarted on every change reported while the tab is ended, so it measures from the latest such
  // change. A launch seen before any end is recorded as -1.
  QElapsedTimer sinceEnd;
  std::vector<qint64> launchDelays;
  QObject::connect(&session, &TerminalSession::launched, [&] {
    ++launches;
    launchDelays.push_back(sinceEnd.isValid() ? sinceEnd.elapsed() : -1);
  });
  QObject::connect(&session, &TerminalSession::changed, [&] {
    if (!session.isLive()) sinceEnd.restart();
  });
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); })) << screenText(*session.view());
  EXPECT_NE(screenText(*session.view()).find("refused"), std::string::npos) << screenText(*session.view());

  // A manual reconnect within the delay: ssh now reaches a peer that never answers and
  // stays; the delayed restart finds the tab live and does nothing.
  port.listen();
  // This launch makes launches 2 and adds the first entry to launchDelays.
  session.launch();
  ASSERT_TRUE(waitUntil([&] { return session.view()->running(); }));
  const pid_t child = session.view()->processId();
  // 2.5 s covers the 1.5 s restart still due from the refused connection. The unchanged count and
  // process id then show that it neither started a second child nor replaced this one.
  waitUntil([] { return false; }, 2500);
  EXPECT_EQ(launches, 2);
  EXPECT_TRUE(session.isLive());
  EXPECT_EQ(session.view()->processId(), child);

  // The connection drops: one relaunch, after 1.5 s, into the same screen.
  port.stop();
  // The port is closed again, so the relaunched ssh is refused too and another restart follows.
  // The loop checks the count far more often than every 1.5 s, so it sees 3 before it can become
  // 4.
  ASSERT_TRUE(waitUntil([&] { return launches == 3; }, 8000)) << screenText(*session.view());
  ASSERT_EQ(launchDelays.size(), 2u);
  // Entry 0 is the manual launch and entry 1 the automatic one; the limit leaves 100 ms of slack
  // below the 1.5 s delay.
  EXPECT_GE(launchDelays[1], 1400);
  session.close();
  const int launchesAtClose = launches;
  // The last ssh may already have ended with a restart pending; waiting beyond the delay shows
  // that close() keeps it from starting.
  waitUntil([] { return false; }, 2000);
  EXPECT_EQ(launches, launchesAtClose);
}

// The setting is left untouched, so this test also relies on automatic reconnect being off by
// default.
TEST_F(TerminalSessionTest, SshTabWithoutAutomaticReconnectStaysEnded) {
  LoopbackPort port;
  TerminalSession session(TerminalSpec::ssh({QString(), QStringLiteral("127.0.0.1"), port.port(), QString()}), settings_);
  int launches = 1;
  QObject::connect(&session, &TerminalSession::launched, [&] { ++launches; });
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }));
  waitUntil([] { return false; }, 2000);
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(session.isLive());
}

TEST_F(TerminalSessionTest, SavedHostsBecomeSshSpecsWithTheirScriptAndRules) {
  auto factory = std::make_shared<TerminalClientFactory>(settings_);
  SyncHost host = SyncHost::blank();
  host.name = "db";
  host.hostname = "-oProxyCommand=x";
  host.port = 2222;
  host.user = "ops";
  const Script script(SyncUuid::random(), "tmux", "tmux new -A -s m\n", 0);
  // Until setStores() is called the factory answers null instead of building a spec from the host
  // alone.
  EXPECT_EQ(factory->sshSpec(host, &script), nullptr) << "no stores yet";
  EXPECT_EQ(factory->openMoshWindow(host), nullptr) << "no stores yet";

  auto defaults = UserDefaults::open(dir_.filePath(QStringLiteral("stores.json")));
  auto hosts = std::make_shared<SSHHostStore>(defaults);
  auto scripts = std::make_shared<ScriptStore>(defaults);
  TunnelStore tunnels(defaults);
  auto credentials = std::make_shared<CredentialStore>(defaults, std::make_shared<MemorySecretStore>());
  factory->setStores({hosts, scripts, &tunnels, credentials});
  // Kind, bind address and target host keep their defaults. The expected result is -L with
  // "8080:localhost:80": no address in front, and localhost as the target.
  TunnelRule local;
  local.bindPort = 8080;
  local.hostPort = 80;
  TunnelRule remote;
  remote.kind = TunnelRule::Kind::remote;
  remote.bindAddress = QStringLiteral("127.0.0.1");
  remote.bindPort = 9000;
  remote.host = QStringLiteral("db.internal");
  remote.hostPort = 5432;
  tunnels.setRules({local, remote}, host);

  struct Case {
    const char* what;
    const Script* script;
    bool withRules;
  };
  // "no rules" has to stay last, because it clears the host's rules in the shared store and
  // nothing puts them back.
  for (const Case& c : {Case{"script and rules", &script, true}, Case{"no script", nullptr, true},
                        Case{"no rules", &script, false}}) {
    SCOPED_TRACE(c.what);
    if (!c.withRules) tunnels.setRules({}, host);
    const auto spec = factory->sshSpec(host, c.script);
    ASSERT_NE(spec, nullptr);
    const TerminalSpec::Ssh* ssh = spec->sshCase();
    ASSERT_NE(ssh, nullptr);
    const TerminalSshHost expectedHost{QStringLiteral("db"), QStringLiteral("-oProxyCommand=x"), 2222, QStringLiteral("ops")};
    EXPECT_EQ(ssh->host, expectedHost);
    EXPECT_EQ(ssh->script, c.script ? std::optional<QString>(QStringLiteral("tmux new -A -s m\n")) : std::nullopt);
    const std::vector<std::pair<QString, QString>> rules{{QStringLiteral("-L"), QStringLiteral("8080:localhost:80")},
                                                         {QStringLiteral("-R"), QStringLiteral("127.0.0.1:9000:db.internal:5432")}};
    const std::vector<std::pair<QString, QString>> none;
    EXPECT_EQ(ssh->tunnels, c.withRules ? rules : none);
    // The target comes after "--": a host name beginning with "-" is no option.
    const QStringList args = spec->command().args;
    // indexOf gives -1 when "--" is absent, and the next check would then accept the target at
    // index 0, so its presence is checked first.
    ASSERT_GE(args.indexOf(QStringLiteral("--")), 0);
    EXPECT_EQ(args.indexOf(QStringLiteral("ops@-oProxyCommand=x")), args.indexOf(QStringLiteral("--")) + 1) << args.join(' ').toStdString();
  }
}

TEST_F(TerminalSessionTest, TabListKeepsOrderRemovesOnceAndDuplicatesSpecs) {
  useShell("sleep 20\n");
  TerminalRegistry registry([](const QString&) {});
  auto factory = std::make_shared<TerminalClientFactory>(settings_);
  registry.setFactory(factory);
  int changes = 0;
  QObject::connect(&registry, &TerminalRegistry::terminalsChanged, [&] { ++changes; });
  // Looks a tab up by id in the current list; gives null when the id is absent or the tab is not a
  // TerminalSession.
  auto session = [&](const QUuid& id) -> TerminalSession* {
    for (const auto& t : registry.terminals())
      if (t->id() == id) return dynamic_cast<TerminalSession*>(t.get());
    return nullptr;
  };
  const QUuid a = *registry.open(TerminalSpec::local());
  // Only the spec of this tab matters here, with its script and rule; no check depends on the
  // connection succeeding.
  const QUuid b = *registry.open(TerminalSpec::ssh({QStringLiteral("x"), QStringLiteral("127.0.0.1"), 1, QString()},
                                                   QStringLiteral("ls"), {{QStringLiteral("-L"), QStringLiteral("1:h:2")}}));
  const QUuid c = *registry.open(TerminalSpec::local());
  ASSERT_EQ(registry.terminals().size(), 3u);
  EXPECT_EQ(session(b)->settings(), settings_);

  TerminalSession* second = session(b);
  ASSERT_NE(second, nullptr);
  // The copy gets an id of its own and goes to the end of the list, after c, not beside its
  // source.
  const QUuid d = *registry.duplicateTerminal(*second);
  EXPECT_NE(d, b);
  EXPECT_EQ(session(d)->spec(), second->spec());
  EXPECT_EQ(session(d)->title(), QStringLiteral("x"));

  // A weak pointer, so that the test itself does not keep the removed tab alive.
  std::weak_ptr<TerminalTab> first = registry.terminals()[0];
  // Read before the removal, since the session and its view are destroyed with the tab.
  const pid_t child = session(a)->view()->processId();
  registry.removeTerminal(a);
  // Removing the same id again, or an unknown one, must change nothing and send no signal.
  registry.removeTerminal(a);
  registry.removeTerminal(QUuid::createUuid());
  ASSERT_EQ(registry.terminals().size(), 3u);
  EXPECT_EQ(registry.terminals()[0]->id(), b);
  EXPECT_EQ(registry.terminals()[1]->id(), c);
  EXPECT_EQ(registry.terminals()[2]->id(), d);
  // Three opens, one duplicate and one effective removal: 3 + 1 + 1 = 5.
  EXPECT_EQ(changes, 5);
  EXPECT_TRUE(first.expired()) << "the removed tab and its view go";
  EXPECT_TRUE(waitUntil([&] { return ::kill(child, 0) != 0; }, 5000)) << "the removed tab's child ends";
}

// Uses no fixture, so it creates the application itself. The factories store the widgets they
// make, which lets the checks tell the original panes from newly built ones.
TEST(SplitContainer, OrientationPlacesTheFirstPaneAndKeepsBothPanes) {
  terminalTestApp();
  QWidget* left = nullptr;
  QWidget* right = nullptr;
  SplitContainer split(
      false, [&] { return left = new QWidget; }, [&] { return right = new QWidget; });
  split.resize(600, 400);
  split.show();
  // Lets the pending show and layout events run before any geometry is read.
  QApplication::processEvents();
  EXPECT_EQ(split.first(), left);
  EXPECT_EQ(split.second(), right);
  EXPECT_LT(left->geometry().right(), right->geometry().left());
  EXPECT_EQ(left->geometry().top(), right->geometry().top());

  split.setVertical(false);  // the same flag changes nothing
  EXPECT_EQ(split.first(), left);
  // Turning the split must move the same two widgets from side by side to one above the other,
  // with the first on top.
  split.setVertical(true);
  QApplication::processEvents();
  EXPECT_TRUE(split.vertical());
  EXPECT_EQ(split.first(), left);
  EXPECT_EQ(split.second(), right);
  EXPECT_LT(left->geometry().bottom(), right->geometry().top());
  EXPECT_EQ(left->geometry().left(), right->geometry().left());
}

}  // namespace

namespace {

TEST_F(TerminalSessionTest, PanesShowTheSessionsViewAndGiveItBack) {
  useShell("printf 'kept\\n'; sleep 20\n");
  TerminalSession session(TerminalSpec::local(), settings_);
  ASSERT_TRUE(waitUntil([&] { return screenText(*session.view()).find("kept") != std::string::npos; }));
  LocalProcessTerminalView* view = session.view();
  {
    // The inner scope destroys the window and, as its child, the pane. The pane has to release the
    // view before that, or the view would be deleted along with its parent.
    QWidget window;
    window.resize(500, 300);
    auto* pane = new TerminalPane(&session, &window);
    pane->resize(500, 300);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return view->hasFocus(); }));
    EXPECT_EQ(view->parentWidget(), pane);
    EXPECT_EQ(view->geometry(), pane->rect());
    // A settings change reaches the view with the pane's refresh.
    settings_->setTheme(MacTerminalTheme::highContrast);
    pane->refresh();
    EXPECT_EQ(view->options().caret.rgb(), QColor(255, 214, 10).rgb());
  }
  // The pane went; the view, its screen and its child stay with the session.
  ASSERT_EQ(session.view(), view);
  // Without a parent the view is no longer owned by any widget, so the session can hand it to
  // another pane.
  EXPECT_EQ(view->parentWidget(), nullptr);
  EXPECT_TRUE(view->running());
  // Declared after the session and so destroyed before it, which means the view is given back
  // while its session still exists.
  TerminalPane again(&session);
  EXPECT_EQ(view->parentWidget(), &again);
  EXPECT_NE(screenText(*view).find("kept"), std::string::npos);
  session.close();
}

}  // namespace
