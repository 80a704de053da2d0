// The terminal client as the application registers it, against the sshd fixture: a saved
// host opens as an SSH tab with its script and forwarding rule, a mosh host as a mosh
// window whose login comes from the keychain and whose first-contact key goes to the
// host store, and a host's SFTP browser through the same services.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <unistd.h>

#include <string>

#include "TerminalQtTestSupport.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "app_terminal_rig.hpp"
#include "loopback_greeting.hpp"
#include "private_ssh_home.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "DemoServices.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/MoshConnection.hpp"
#include "terminal/MoshTerminalController.hpp"
#include "terminal/MoshWindowList.hpp"
#include "app/TerminalApplication.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalDetail.hpp"
#include "terminal/hosts/NewConnectionView.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/sftp/SftpWindowController.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/TunnelStore.hpp"
#include "ui/Alerts.hpp"
#include "ui/Localization.hpp"

namespace {

// How long a real peer may take under load.
constexpr int kAppPeerMs = 30000;


std::string appTabText(const TerminalView& v) { return terminalText(v); }

// Searches the scroll-back as well as the visible rows, so old output still matches, and so does a
// command echoed as it was typed. The tests therefore print shell arithmetic: the echo shows
// $((6*7)), and 42 appears only once the shell has run the line.
bool screenHas(const TerminalView& v, const std::string& text) { return appTabText(v).find(text) != std::string::npos; }

// The visible first-contact question, or null.
QDialog* hostKeyQuestion() {
  // The cast is unchecked, so the object name must belong to a QDialog. Testing for visibility
  // passes over a prompt that was answered but is not yet deleted.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QStringLiteral("hostKeyPrompt") && w->isVisible()) return static_cast<QDialog*>(w);
  return nullptr;
}

// Gives each test its own rig and keeps shortcuts into it. The raw pointers are borrowed: state_
// is valid only while rig_ lives, and tab() needs the rig too.
class AppTerminalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    // The mosh test compares a status text literally, so a language set earlier in the process
    // must not carry over.
    setCurrentAgentLang(std::nullopt);
    if (!mountPrivateSshHome(home_.path())) SKIP_FOR_MISSING_PEER("no private mount namespace here");
    env_ = &sshd_fixture::Environment::get();
    rig_ = std::make_unique<AppTerminalRig>();
    defaults_ = rig_->defaults;
    secrets_ = rig_->secrets;
    state_ = rig_->state.get();
    factory_ = rig_->factory;
  }
  void TearDown() override {
    // The fixture's share goes first. The rig's destructor releases its factory before the
    // application state, and a share still held here would let the factory outlive that state.
    // Both resets also work on null, which matters when SetUp ends before the rig exists.
    factory_.reset();
    rig_.reset();
  }
  // Carries no password: a test either types it at the prompt or saves it in secrets_ under the
  // host's id. Keep using the one returned value, since store and keychain entries are found by
  // that id.
  SyncHost fixtureHost(const char* name) const {
    SyncHost h = SyncHost::blank();
    h.name = name;
    h.hostname = "127.0.0.1";
    h.port = env_->target->port();
    h.user = env_->user->name;
    return h;
  }
  TerminalSession* tab(const QUuid& id) const { return rig_->tab(id); }

  // Declared first and so destroyed last, after the members that may still use the folder.
  QTemporaryDir home_;
  sshd_fixture::Environment* env_ = nullptr;
  std::unique_ptr<AppTerminalRig> rig_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<MemorySecretStore> secrets_;
  AgentState* state_ = nullptr;
  std::shared_ptr<TerminalClientFactory> factory_;
};

TEST_F(AppTerminalClient, ASavedHostOpensAsAnSshTabWithItsScriptAndForwardingRule) {
  ASSERT_TRUE(state_->terminalRegistry().available());
  GreetingServer server;
  // The forwarding rule binds this port itself, so it has to be free when the tab connects.
  const uint16_t forwarded = sshd_fixture::closed_port();
  const SyncHost host = fixtureHost("fixture");
  state_->sshHosts()->upsert(host);
  TunnelRule rule;
  rule.kind = TunnelRule::Kind::local;
  rule.bindPort = forwarded;
  rule.host = QStringLiteral("127.0.0.1");
  rule.hostPort = server.port();
  state_->tunnels().setRules({rule}, host);
  const Script script(SyncUuid::random(), "check", "echo SCRIPT-RAN-$((6*7))", 0);

  const std::optional<QUuid> id = state_->terminalRegistry().openSSH(host, &script);
  ASSERT_TRUE(id.has_value());
  TerminalSession* session = tab(*id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->title(), QStringLiteral("fixture"));
  TerminalView& view = *session->view();
  const std::string password = env_->user->password + "\r";
  // Nothing is saved for this host, so both questions appear in the terminal. Each answer waits
  // for its own prompt, the key question before the password.
  ASSERT_TRUE(waitUntil([&] { return screenHas(view, "(yes/no"); }, kAppPeerMs)) << appTabText(view);
  view.send("yes\r");
  ASSERT_TRUE(waitUntil([&] { return screenHas(view, "password:"); }, kAppPeerMs)) << appTabText(view);
  view.send(password);
  ASSERT_TRUE(waitUntil([&] { return screenHas(view, "SCRIPT-RAN-42"); }, kAppPeerMs)) << appTabText(view);
  std::string through;
  // The forward may not be listening yet, so an empty read means another try. The last result is
  // kept outside the lambda for the exact comparison that follows.
  ASSERT_TRUE(waitUntil([&] {
    through = readForwarded(forwarded);
    return !through.empty();
  }, kAppPeerMs));
  EXPECT_EQ(through, "forwarded-ok\n");

  // The split partner runs the same host, script and rule.
  const std::optional<QUuid> partner = state_->terminalRegistry().duplicateTerminal(*session);
  ASSERT_TRUE(partner.has_value());
  EXPECT_EQ(tab(*partner)->spec(), session->spec());
  // Only the first tab is logged out. The partner is removed as it stands, whatever stage its
  // login has reached.
  view.send("exit\r");
  ASSERT_TRUE(waitUntil([&] { return !session->isLive(); }, kAppPeerMs)) << appTabText(view);
  state_->terminalRegistry().removeTerminal(*id);
  state_->terminalRegistry().removeTerminal(*partner);
  EXPECT_TRUE(state_->terminalRegistry().terminals().empty());
}

TEST_F(AppTerminalClient, AMoshHostOpensAWindowWithTheKeychainLoginAndKeepsTheKey) {
  SyncHost host = fixtureHost("mosh fixture");
  host.hostname = "localhost";
  host.setConnectionMethod(SyncHost::ConnectionMethod::mosh);
  // Without prediction, the text on screen comes from the server and not from local guesses at the
  // echo.
  host.setPredictionMode(SyncHost::PredictionMode::never);
  state_->sshHosts()->upsert(host);
  // Must be saved before openMosh, because this test never types a password. The account is the
  // host's id as text.
  ASSERT_TRUE(secrets_->set(QString::fromStdString(env_->user->password), QString::fromLatin1(keychain_service::kHostPassword),
                            uuidText(host.id())));

  ASSERT_TRUE(state_->terminalRegistry().openMosh(host));
  ASSERT_EQ(factory_->moshWindows().moshWindows().size(), 1u);
  MoshTerminalController* window = factory_->moshWindows().moshWindows()[0];
  // Closing the window ends in the controller's deletion, which would leave the plain pointer
  // dangling. This one turns null instead and so shows the release.
  QPointer<MoshTerminalController> watch(window);
  ASSERT_EQ(state_->terminalRegistry().moshWindows().size(), 1u);
  EXPECT_EQ(state_->terminalRegistry().moshWindows()[0].get(), window);
  EXPECT_TRUE(state_->terminalRegistry().terminals().empty()) << "no tab for a mosh host";
  QDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = hostKeyQuestion()) != nullptr; }, kAppPeerMs))
      << window->statusLabel()->text().toStdString();
  question->findChild<QPushButton*>(QStringLiteral("connect"))->click();
  // Also ends on the "connection failed" status, so a failed login is reported at once with its
  // text instead of using up the whole time limit.
  ASSERT_TRUE(waitUntil([&] { return window->connection() != nullptr || window->statusLabel()->text().startsWith("连接失败"); },
                        kAppPeerMs));
  ASSERT_NE(window->connection(), nullptr) << window->statusLabel()->text().toStdString();
  // Read back from the store, because the accepted key is written there and the local host value
  // stays unchanged.
  const std::optional<SyncHost> stored = state_->sshHosts()->host(host.id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->hostKeyFingerprint, std::optional<std::string>(env_->target->keygen_fingerprint()));

  TerminalView& view = *window->terminal();
  ASSERT_TRUE(waitUntil([&] { return screenHas(view, "$"); }, kAppPeerMs)) << appTabText(view);
  view.send("echo hi-$((40+2))\r");
  ASSERT_TRUE(waitUntil([&] { return screenHas(view, "hi-42"); }, kAppPeerMs)) << appTabText(view);
  view.send("exit\r");
  // The condition is never true, so this simply waits 300 ms, giving the shell's exit time to
  // arrive before the window closes.
  waitUntil([] { return false; }, 300);
  window->window()->close();
  // The release is not immediate, hence the wait. After it, neither window nor view may be used.
  ASSERT_TRUE(waitUntil([&] { return watch.isNull(); }, kAppPeerMs)) << "released once its work ended";
  EXPECT_TRUE(factory_->moshWindows().moshWindows().empty());
  EXPECT_TRUE(state_->terminalRegistry().moshWindows().empty());
}

TEST_F(AppTerminalClient, AnSftpBrowserUsesTheKeychainLoginAndTheHostStore) {
  const SyncHost host = fixtureHost("files");
  state_->sshHosts()->upsert(host);
  ASSERT_TRUE(secrets_->set(QString::fromStdString(env_->user->password), QString::fromLatin1(keychain_service::kHostPassword),
                            uuidText(host.id())));
  state_->terminalRegistry().openSFTP(host);
  ASSERT_EQ(state_->terminalRegistry().sftpWindows().size(), 1u);
  QDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = hostKeyQuestion()) != nullptr; }, kAppPeerMs));
  question->findChild<QPushButton*>(QStringLiteral("connect"))->click();
  // The fingerprint reaches the store some time after the click. Dereferencing the lookup relies
  // on the host having been upserted above.
  ASSERT_TRUE(waitUntil([&] { return state_->sshHosts()->host(host.id())->hostKeyFingerprint.has_value(); }, kAppPeerMs));
  EXPECT_EQ(*state_->sshHosts()->host(host.id())->hostKeyFingerprint, env_->target->keygen_fingerprint());
  for (const auto& w : state_->terminalRegistry().sftpWindows())
    if (auto* controller = qobject_cast<SftpWindowController*>(w.get()); controller && controller->window())
      controller->window()->close();
  waitUntil([] { return false; }, 300);
}

TEST_F(AppTerminalClient, TheRegisteredClientGivesTabViewsAndTheSheet) {
  TerminalRegistry& tabs = state_->terminalRegistry();
  // Not removed by this test; the rig's destructor closes the tabs that remain.
  const std::optional<QUuid> local = tabs.openLocal();
  ASSERT_TRUE(local.has_value());
  QWidget window;
  int closes = 0;
  auto* single = qobject_cast<TerminalDetail*>(tabs.createDetail(*local, [&] { ++closes; }, [](bool) {}, &window));
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(single->parentWidget(), &window);
  EXPECT_EQ(single->session(), tab(*local));
  EXPECT_NE(single->findChild<QWidget*>(QStringLiteral("splitSideBySide")), nullptr);
  // An empty split callback is what leaves the button out; the first detail passed a callback that
  // does nothing and still got one.
  auto* second = qobject_cast<TerminalDetail*>(tabs.createDetail(*local, [] {}, {}, &window));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->findChild<QWidget*>(QStringLiteral("splitSideBySide")), nullptr) << "no split without onSplit";
  single->requestClose();
  // Lets a close request that was queued reach its callback before the count is checked.
  QApplication::processEvents();
  EXPECT_EQ(closes, 1);

  // The sheet over the application's stores; its SFTP action opens a window the
  // registry keeps.
  SyncHost host = fixtureHost("nowhere");
  // With no server on this port the browser cannot connect, which is enough here: only the windows
  // and the sheet are checked.
  host.port = sshd_fixture::closed_port();
  state_->sshHosts()->upsert(host);
  std::vector<std::string> connected;
  QPointer<QDialog> sheet = tabs.createNewConnectionSheet(&window, [&](const SyncHost& h, const Script* s) {
    connected.push_back(h.name + (s ? "+script" : ""));
  });
  auto* view = qobject_cast<NewConnectionView*>(sheet.data());
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->testAttribute(Qt::WA_DeleteOnClose));
  window.show();
  view->open();
  view->openSftp(host);
  EXPECT_EQ(tabs.sftpWindows().size(), 1u);
  EXPECT_TRUE(view->isVisible());
  // Opening SFTP left the sheet up, while connecting dismisses it. The callback gets a null
  // script, so the entry is "nowhere" without "+script".
  view->connectTo(host);
  EXPECT_EQ(connected, std::vector<std::string>{"nowhere"});
  // Delete-on-close takes effect through the event loop, so the sheet can still be queried here,
  // but not after events have run.
  EXPECT_FALSE(view->isVisible());
  for (const auto& w : tabs.sftpWindows())
    if (auto* controller = qobject_cast<SftpWindowController*>(w.get()); controller && controller->window())
      controller->window()->close();
  waitUntil([] { return false; }, 300);
}

}  // namespace
