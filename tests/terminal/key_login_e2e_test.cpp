// Key logins of the terminal client as the application registers it, against an sshd
// that takes keys only: a host with a key file chosen in the editor, one with only
// ~/.ssh/id_ed25519, one whose ~/.ssh key has a passphrase (asked once per connection)
// and one whose key is in the user's ssh-agent each open an SSH tab, a mosh window and
// an SFTP listing. Terminals reach the desktop session: the agent from a local tab, and
// an X server that wants its cookie.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TerminalQtTestSupport.hpp"
#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "XvfbServer.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "app_terminal_rig.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "MissingPeer.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "private_ssh_home.hpp"
#include "sshd_fixture.hpp"
#include "terminal/MoshConnection.hpp"
#include "terminal/MoshTerminalController.hpp"
#include "terminal/MoshWindowList.hpp"
#include "terminal/SshErrorText.hpp"
#include "app/TerminalApplication.hpp"
#include "terminal/TerminalClientFactory.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/sftp/SftpBrowserModel.hpp"
#include "terminal/sftp/SftpBrowserView.hpp"
#include "terminal/sftp/SftpWindowController.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "ui/Localization.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// How long a real peer may take under load.
constexpr int kPeerMs = 30000;

std::string tabText(const TerminalView& v) { return terminalText(v); }

bool tabHas(const TerminalView& v, const std::string& text) { return tabText(v).find(text) != std::string::npos; }

// The visible dialog of that name, or null.
QDialog* dialogNamed(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return static_cast<QDialog*>(w);
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == QLatin1String(name) && w->isVisible()) return qobject_cast<QDialog*>(w);
  return nullptr;
}

void writePrivate(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

// ssh-agent in the foreground on a socket of its own, ended by its pid.
class SshAgent {
 public:
  explicit SshAgent(const fs::path& socket) : socket_(socket) {
    const std::string sock = socket.string();
    const char* argv[] = {"/usr/bin/ssh-agent", "-D", "-a", sock.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(socket); ++i) ::usleep(20000);
  }
  ~SshAgent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Chooses the key file at `path` for `host` in the host editor over `state`, and saves.
void chooseKeyInEditor(AgentState& state, const SyncHost& host, const QString& path) {
  SSHHostEditor editor(host, state.credentials(), [&](const SyncHost& h) { state.sshHosts()->upsert(h); });
  editor.setKeyFilePicker([&](QWidget*) { return std::optional<QString>(path); });
  editor.show();
  editor.findChild<QPushButton*>(QStringLiteral("chooseKeyFile"))->click();
  editor.save();
  // The key goes into the keychain off the GUI thread; the sheet closes once it is there.
  ASSERT_TRUE(waitUntil([&] { return !editor.isVisible(); }));
}

enum class KeyPlace { chosenInEditor, chosenInEditorWithPassphrase, defaultIdentity, defaultIdentityWithPassphrase, agent };

struct LoginCase {
  const char* name;
  KeyPlace place;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class KeyLogin : public ::testing::TestWithParam<LoginCase> {
 protected:
  void SetUp() override {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);
    if (!mountPrivateSshHome(home_.path())) SKIP_FOR_MISSING_PEER("no private mount namespace here");
    // OpenSSH looks in the passwd home, the application in $HOME: both are the folder now.
    ::setenv("HOME", ::getpwuid(::getuid())->pw_dir, 1);
    ::unsetenv("SSH_AUTH_SOCK");
    env_ = &sshd_fixture::Environment::get();
    server_ = &env_->key_only();
    std::ofstream(env_->user->home / "listing-marker") << "x";
    rig_ = std::make_unique<AppTerminalRig>();
    state_ = rig_->state.get();
    factory_ = rig_->factory;
  }
  void TearDown() override {
    factory_.reset();
    rig_.reset();
    ::unsetenv("SSH_AUTH_SOCK");
  }

  SyncHost keyHost(const char* name) const {
    SyncHost h = SyncHost::blank();
    h.name = name;
    h.hostname = "127.0.0.1";
    h.port = server_->port();
    h.user = env_->user->name;
    h.setAuthMethod(SyncHost::AuthMethod::key);
    return h;
  }
  TerminalSession* tab(const QUuid& id) const { return rig_->tab(id); }
  SyncHost stored(const SyncHost& host) const { return *state_->sshHosts()->host(host.id()); }

  // Answers the passphrase question that is open now; false when there is none.
  bool answerPassphrase() {
    QDialog* d = nullptr;
    if (!waitUntil([&] { return (d = dialogNamed("passphrasePrompt")) != nullptr; }, kPeerMs)) return false;
    ++passphraseQuestions_;
    d->findChild<QLineEdit*>(QStringLiteral("passphrase"))->setText(QString::fromStdString(env_->user->keys.passphrase));
    d->findChild<QPushButton*>(QStringLiteral("connect"))->click();
    return true;
  }

  QTemporaryDir home_;
  QTemporaryDir dir_;
  sshd_fixture::Environment* env_ = nullptr;
  sshd_fixture::Sshd* server_ = nullptr;
  std::unique_ptr<AppTerminalRig> rig_;
  AgentState* state_ = nullptr;
  std::shared_ptr<TerminalClientFactory> factory_;
  int passphraseQuestions_ = 0;
};

TEST_P(KeyLogin, AnSshTabAMoshWindowAndAnSftpListing) {
  const KeyPlace place = GetParam().place;
  const fs::path sshFolder = fs::path(home_.path().toStdString()) / ".ssh";
  std::unique_ptr<SshAgent> agent;
  SyncHost host = keyHost(GetParam().name);
  const bool chosen = place == KeyPlace::chosenInEditor || place == KeyPlace::chosenInEditorWithPassphrase;
  switch (place) {
    case KeyPlace::chosenInEditor:
    case KeyPlace::chosenInEditorWithPassphrase: {
      // Chosen from a folder OpenSSH never looks in; the editor keeps it in the keychain.
      QTemporaryDir keys;
      const QString path = keys.filePath(QStringLiteral("work_key"));
      writePrivate(path.toStdString(), place == KeyPlace::chosenInEditor ? env_->user->keys.ed25519
                                                                            : env_->user->keys.encrypted_ed25519);
      ASSERT_NO_FATAL_FAILURE(chooseKeyInEditor(*state_, host, path));
      host = stored(host);
      ASSERT_TRUE(host.keyFileID);
      break;
    }
    case KeyPlace::defaultIdentity:
      writePrivate(sshFolder / "id_ed25519", env_->user->keys.ed25519);
      state_->sshHosts()->upsert(host);
      break;
    case KeyPlace::defaultIdentityWithPassphrase:
      writePrivate(sshFolder / "id_ed25519", env_->user->keys.encrypted_ed25519);
      state_->sshHosts()->upsert(host);
      break;
    case KeyPlace::agent: {
      agent = std::make_unique<SshAgent>(dir_.filePath(QStringLiteral("agent.sock")).toStdString());
      ASSERT_TRUE(agent->running());
      ::setenv("SSH_AUTH_SOCK", dir_.filePath(QStringLiteral("agent.sock")).toLocal8Bit().constData(), 1);
      const fs::path key = fs::path(dir_.path().toStdString()) / "agent-key";
      writePrivate(key, env_->user->keys.ed25519);
      const auto added = sshd_fixture::run("ssh-add " + key.string());
      ASSERT_EQ(added.status, 0) << added.output;
      fs::remove(key);
      state_->sshHosts()->upsert(host);
      break;
    }
  }
  const bool asks = place == KeyPlace::defaultIdentityWithPassphrase || place == KeyPlace::chosenInEditorWithPassphrase;

  // The mosh window: first contact, then (for the encrypted key) one question.
  ASSERT_TRUE(state_->terminalRegistry().openMosh(host));
  MoshTerminalController* window = factory_->moshWindows().moshWindows().at(0);
  QDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = dialogNamed("hostKeyPrompt")) != nullptr; }, kPeerMs))
      << window->statusLabel()->text().toStdString();
  question->findChild<QPushButton*>(QStringLiteral("connect"))->click();
  if (asks) {
    ASSERT_TRUE(answerPassphrase()) << window->statusLabel()->text().toStdString();
  }
  ASSERT_TRUE(waitUntil([&] { return window->connection() != nullptr || !window->statusLabel()->isHidden(); }, kPeerMs));
  ASSERT_TRUE(waitUntil([&] { return window->connection() != nullptr; }, kPeerMs))
      << window->statusLabel()->text().toStdString();
  TerminalView& moshView = *window->terminal();
  ASSERT_TRUE(waitUntil([&] { return tabHas(moshView, "$"); }, kPeerMs)) << tabText(moshView);
  moshView.send("echo MOSH-$((40+2))\r");
  ASSERT_TRUE(waitUntil([&] { return tabHas(moshView, "MOSH-42"); }, kPeerMs)) << tabText(moshView);
  EXPECT_EQ(passphraseQuestions_, asks ? 1 : 0);
  window->window()->close();

  // The SFTP browser, with the key the window kept.
  host = stored(host);
  ASSERT_TRUE(host.hostKeyFingerprint);
  state_->terminalRegistry().openSFTP(host);
  auto* sftp = qobject_cast<SftpWindowController*>(state_->terminalRegistry().sftpWindows().back().get());
  ASSERT_NE(sftp, nullptr);
  if (asks) {
    ASSERT_TRUE(answerPassphrase());
  }
  auto listed = [&] {
    if (sftp->view() == nullptr) return false;
    for (const auto& item : sftp->view()->model()->items())
      if (item.name() == "listing-marker") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(listed, kPeerMs)) << (sftp->view() && sftp->view()->model()->error()
                                                  ? sftp->view()->model()->error()->toStdString()
                                                  : std::string("no listing"));
  EXPECT_EQ(passphraseQuestions_, asks ? 2 : 0) << "once per connection";
  sftp->window()->close();

  // The SSH tab: OpenSSH with the same key (the chosen one through -i, the agent through
  // the tab's environment).
  const std::optional<QUuid> id = state_->terminalRegistry().openSSH(host, nullptr);
  ASSERT_TRUE(id);
  TerminalView& view = *tab(*id)->view();
  ASSERT_TRUE(waitUntil([&] { return tabHas(view, "(yes/no"); }, kPeerMs)) << tabText(view);
  view.send("yes\r");
  if (asks) {
    ASSERT_TRUE(waitUntil([&] { return tabHas(view, "passphrase"); }, kPeerMs)) << tabText(view);
    // OpenSSH names the key file it was given: the chosen one goes by its name in the
    // editor, not by the path of its copy.
    if (chosen) {
      EXPECT_TRUE(tabHas(view, "Enter passphrase for key 'work_key':")) << tabText(view);
      std::string unwrapped = tabText(view);
      std::erase(unwrapped, '\n');
      EXPECT_EQ(unwrapped.find(host.keyFileID->text()), std::string::npos) << tabText(view);
      EXPECT_EQ(unwrapped.find("brol-vurn/keys"), std::string::npos) << tabText(view);
    }
    view.send(env_->user->keys.passphrase + "\r");
  }
  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("\n$") != std::string::npos; }, kPeerMs)) << tabText(view);
  view.send("echo TAB-$((40+2))\r");
  ASSERT_TRUE(waitUntil([&] { return tabHas(view, "TAB-42"); }, kPeerMs)) << tabText(view);
  if (!asks) {
    EXPECT_FALSE(tabHas(view, "passphrase")) << tabText(view);
  }
  EXPECT_FALSE(tabHas(view, "password:")) << tabText(view);
  // The key's copy is there while the tab runs and goes when it has ended.
  ASSERT_EQ(tab(*id)->keyCopy() != nullptr, chosen);
  if (chosen) {
    const QString copy = *tab(*id)->keyCopy();
    EXPECT_TRUE(copy.endsWith(QStringLiteral("/work_key"))) << copy.toStdString();
    EXPECT_TRUE(QFile::exists(copy));
    state_->terminalRegistry().removeTerminal(*id);
    EXPECT_FALSE(QFile::exists(copy)) << "left after its tab was closed";
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(copy).path()));
  }

  if (place == KeyPlace::agent) {
    // A local tab reaches the same agent.
    const std::optional<QUuid> local = state_->terminalRegistry().openLocal();
    ASSERT_TRUE(local);
    TerminalView& shell = *tab(*local)->view();
    shell.send("ssh-add -l; echo AGENT-DONE-$((1+1))\r");
    ASSERT_TRUE(waitUntil([&] { return tabHas(shell, "AGENT-DONE-2"); }, kPeerMs)) << tabText(shell);
    EXPECT_TRUE(tabHas(shell, "(ED25519)")) << tabText(shell);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyLogin,
                         ::testing::Values(LoginCase{"chosen_in_the_editor", KeyPlace::chosenInEditor},
                                           LoginCase{"chosen_in_the_editor_with_passphrase",
                                                     KeyPlace::chosenInEditorWithPassphrase},
                                           LoginCase{"default_identity", KeyPlace::defaultIdentity},
                                           LoginCase{"default_identity_with_passphrase",
                                                     KeyPlace::defaultIdentityWithPassphrase},
                                           LoginCase{"ssh_agent", KeyPlace::agent}),
                         [](const auto& info) { return std::string(info.param.name); });

// A synced host whose key file was chosen on another computer: the tab says so (OpenSSH
// still tries its own keys, which this server turns away), and the editor says it too and
// offers to choose a key here, with which the next tab logs in.
class KeyChosenElsewhere : public KeyLogin {};

TEST_F(KeyChosenElsewhere, TheTabAndTheEditorSaySoAndAKeyChosenHereLogsIn) {
  SyncHost host = keyHost("synced");
  host.keyFileID = SyncUuid::random();  // known to the other computer's key list only
  state_->sshHosts()->upsert(host);
  std::optional<QUuid> id = state_->terminalRegistry().openSSH(host, nullptr);
  ASSERT_TRUE(id);
  {
    TerminalView& view = *tab(*id)->view();
    ASSERT_TRUE(waitUntil([&] { return tabHas(view, "(yes/no"); }, kPeerMs)) << tabText(view);
    // The whole sentence, however the screen's width wraps it.
    std::string unwrapped = tabText(view);
    std::erase(unwrapped, '\n');
    EXPECT_NE(unwrapped.find(keyChosenElsewhereText().toStdString()), std::string::npos) << tabText(view);
    view.send("yes\r");
    ASSERT_TRUE(waitUntil([&] { return tabHas(view, "Permission denied"); }, kPeerMs)) << tabText(view);
    EXPECT_EQ(tab(*id)->keyCopy(), nullptr);
  }
  state_->terminalRegistry().removeTerminal(*id);
  // The SFTP browser's refused login says it too.
  state_->terminalRegistry().openSFTP(host);
  auto* sftp = qobject_cast<SftpWindowController*>(state_->terminalRegistry().sftpWindows().back().get());
  ASSERT_NE(sftp, nullptr);
  QDialog* question = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (question = dialogNamed("hostKeyPrompt")) != nullptr; }, kPeerMs));
  question->findChild<QPushButton*>(QStringLiteral("connect"))->click();
  auto failed = [&] { return sftp->view() && sftp->view()->model()->error(); };
  ASSERT_TRUE(waitUntil(failed, kPeerMs));
  EXPECT_TRUE(sftp->view()->model()->error()->contains(QStringLiteral("另一台电脑")))
      << sftp->view()->model()->error()->toStdString();
  sftp->window()->close();
  // And the mosh window's.
  ASSERT_TRUE(state_->terminalRegistry().openMosh(host));
  MoshTerminalController* window = factory_->moshWindows().moshWindows().at(0);
  ASSERT_TRUE(waitUntil([&] { return (question = dialogNamed("hostKeyPrompt")) != nullptr; }, kPeerMs))
      << window->statusLabel()->text().toStdString();
  question->findChild<QPushButton*>(QStringLiteral("connect"))->click();
  ASSERT_TRUE(waitUntil([&] { return window->statusLabel()->text().contains(QStringLiteral("另一台电脑")); }, kPeerMs))
      << window->statusLabel()->text().toStdString();
  window->window()->close();

  QTemporaryDir keys;
  const QString path = keys.filePath(QStringLiteral("work_key"));
  writePrivate(path.toStdString(), env_->user->keys.ed25519);
  SSHHostEditor editor(host, state_->credentials(), [&](const SyncHost& h) { state_->sshHosts()->upsert(h); });
  editor.setKeyFilePicker([&](QWidget*) { return std::optional<QString>(path); });
  editor.show();
  auto* keyFile = editor.findChild<QLabel*>(QStringLiteral("keyFile"));
  ASSERT_NE(keyFile, nullptr);
  EXPECT_EQ(keyFile->text(), L("此主机的私钥文件是在另一台电脑上选择的，本机没有这个私钥：请选择本机的私钥文件。"));
  auto* choose = editor.findChild<QPushButton*>(QStringLiteral("chooseKeyFile"));
  ASSERT_NE(choose, nullptr);
  EXPECT_TRUE(choose->isVisible());
  choose->click();
  EXPECT_EQ(keyFile->text(), QStringLiteral("work_key"));
  editor.save();
  ASSERT_TRUE(waitUntil([&] { return !editor.isVisible(); }));
  // The synced record keeps its key reference; this computer keeps its key under it.
  const SyncHost chosenHere = stored(host);
  EXPECT_EQ(chosenHere, host);
  EXPECT_EQ(state_->credentials()->keys().name(*host.keyFileID), QStringLiteral("work_key"));

  id = state_->terminalRegistry().openSSH(chosenHere, nullptr);
  ASSERT_TRUE(id);
  TerminalView& view = *tab(*id)->view();
  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("\n$") != std::string::npos; }, kPeerMs)) << tabText(view);
  view.send("echo HERE-$((40+2))\r");
  ASSERT_TRUE(waitUntil([&] { return tabHas(view, "HERE-42"); }, kPeerMs)) << tabText(view);
  EXPECT_FALSE(tabHas(view, "另一台电脑")) << tabText(view);
}

// A key chosen on this computer whose keychain stays locked (the user cancelled the unlock):
// the tab says that the key could not be read from the keychain, then OpenSSH goes on
// with its own ways of logging in, which this server turns away.
TEST_F(KeyChosenElsewhere, ATabWhoseKeyTheLockedKeychainKeepsSaysSo) {
  QTemporaryDir keys;
  const QString path = keys.filePath(QStringLiteral("work_key"));
  writePrivate(path.toStdString(), env_->user->keys.ed25519);
  SyncHost host = keyHost("locked");
  ASSERT_NO_FATAL_FAILURE(chooseKeyInEditor(*state_, host, path));
  host = stored(host);
  ASSERT_TRUE(host.keyFileID);

  rig_->secrets->setLocked(true);
  const std::optional<QUuid> id = state_->terminalRegistry().openSSH(host, nullptr);
  ASSERT_TRUE(id);
  TerminalView& view = *tab(*id)->view();
  ASSERT_TRUE(waitUntil([&] { return tabHas(view, "(yes/no"); }, kPeerMs)) << tabText(view);
  std::string unwrapped = tabText(view);
  std::erase(unwrapped, '\n');
  const QString said = keyCopyProblemText(KeyFileCopies::Problem::keychainUnreadable, QString());
  EXPECT_EQ(said, L("无法从钥匙串读取此主机的私钥（钥匙串没有解锁或拒绝了访问），本次连接不使用这个私钥。"));
  EXPECT_NE(unwrapped.find(said.toStdString()), std::string::npos) << tabText(view);
  EXPECT_EQ(unwrapped.find(keyChosenElsewhereText().toStdString()), std::string::npos) << tabText(view);
  EXPECT_EQ(tab(*id)->keyCopy(), nullptr);
  view.send("yes\r");
  ASSERT_TRUE(waitUntil([&] { return tabHas(view, "Permission denied"); }, kPeerMs)) << tabText(view);
  state_->terminalRegistry().removeTerminal(*id);

  // Unlocked again, the next tab logs in with the key.
  rig_->secrets->setLocked(false);
  const std::optional<QUuid> again = state_->terminalRegistry().openSSH(host, nullptr);
  ASSERT_TRUE(again);
  TerminalView& next = *tab(*again)->view();
  ASSERT_TRUE(waitUntil([&] { return tabText(next).find("\n$") != std::string::npos; }, kPeerMs)) << tabText(next);
  EXPECT_FALSE(tabHas(next, said.toStdString())) << tabText(next);
}

// Three computers signed in to one account, with one synced key host. The first two each
// choose a key file of their own for it (different keys, both accepted by the server):
// the host's record keeps its one key reference through syncs both ways, each computer
// keeps its own key under that reference in its own keychain, and both log in. The third,
// which chose no key, still says the key was chosen on another computer.
class OneAccountOnThreeComputers : public KeyLogin {};

TEST_F(OneAccountOnThreeComputers, EachComputerLogsInWithItsOwnKeyAfterSyncsBothWays) {
  // The cloud outlives the computers that talk to it.
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model(cloud);
  model.addAccount("ada", "correct horse");
  const QString base = QString::fromStdString(cloud.base_url());
  const QString token = QString::fromStdString(model.issueToken("ada"));
  std::vector<std::unique_ptr<AppTerminalRig>> pcs;
  for (int i = 0; i < 3; ++i)
    pcs.push_back(std::make_unique<AppTerminalRig>([&](UserDefaults& d) {
      d.set(QStringLiteral("cfBase"), base);
      d.set(QStringLiteral("cloudToken"), token);
      d.set(QStringLiteral("cloudUsername"), QStringLiteral("ada"));
    }));
  auto sync = [&](int pc) {
    CloudConfigSyncCoordinator& s = pcs[pc]->state->configSync();
    s.syncNow();
    const bool ended = waitUntil([&] { return !s.isSyncing(); }, kPeerMs);
    EXPECT_TRUE(ended) << "computer " << pc + 1;
    EXPECT_EQ(s.lastError(), std::nullopt) << "computer " << pc + 1;
  };
  auto hostOn = [&](int pc) -> std::optional<SyncHost> {
    const auto hosts = pcs[pc]->state->sshHosts()->hosts();
    if (hosts.size() != 1) return std::nullopt;
    return hosts.front();
  };
  // Chooses the key file `name` holding `text` for the host in computer `pc`'s editor.
  QTemporaryDir keyFiles;
  auto choose = [&](int pc, const SyncHost& host, const char* name, const std::string& text) {
    const QString path = keyFiles.filePath(QString::fromLatin1(name));
    writePrivate(path.toStdString(), text);
    chooseKeyInEditor(*pcs[pc]->state, host, path);
  };

  ASSERT_NO_FATAL_FAILURE(choose(0, keyHost("shared"), "laptop_key", env_->user->keys.ed25519));
  ASSERT_TRUE(hostOn(0) && hostOn(0)->keyFileID);
  const SyncUuid reference = *hostOn(0)->keyFileID;
  sync(0);
  sync(1);
  ASSERT_TRUE(hostOn(1));
  EXPECT_TRUE(pcs[1]->state->credentials()->keyChosenElsewhere(*hostOn(1)));
  ASSERT_NO_FATAL_FAILURE(choose(1, *hostOn(1), "desk_key", env_->user->keys.rsa));
  EXPECT_EQ(*hostOn(1), *hostOn(0)) << "choosing a key here changed the synced record";

  // Syncs both ways, each side changing the record once in between.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int changer = round % 2;
    SyncHost h = *hostOn(changer);
    h.name = "shared " + std::to_string(round);
    pcs[changer]->state->sshHosts()->upsert(h);
    sync(changer);
    sync(1 - changer);
    sync(changer);
    for (int pc : {0, 1}) {
      ASSERT_TRUE(hostOn(pc));
      EXPECT_EQ(hostOn(pc)->name, h.name) << "computer " << pc + 1;
      EXPECT_EQ(hostOn(pc)->keyFileID, reference) << "computer " << pc + 1;
      EXPECT_FALSE(pcs[pc]->state->credentials()->keyChosenElsewhere(*hostOn(pc))) << "computer " << pc + 1;
    }
  }
  // Each keychain holds its own key under the one reference.
  const QString service = QString::fromLatin1(keychain_service::kKeyFile);
  const QString account = QString::fromStdString(reference.text());
  EXPECT_EQ(pcs[0]->secrets->get(service, account), QString::fromStdString(env_->user->keys.ed25519));
  EXPECT_EQ(pcs[1]->secrets->get(service, account), QString::fromStdString(env_->user->keys.rsa));

  // Both log in with their own key, one after the other (the computers share this
  // process's runtime folder, where a tab's key copy lives while it runs).
  for (int pc : {0, 1}) {
    SCOPED_TRACE(pc + 1);
    const std::optional<QUuid> id = pcs[pc]->state->terminalRegistry().openSSH(*hostOn(pc), nullptr);
    ASSERT_TRUE(id);
    TerminalView& view = *pcs[pc]->tab(*id)->view();
    ASSERT_TRUE(waitUntil([&] { return tabHas(view, "(yes/no") || tabText(view).find("\n$") != std::string::npos; },
                          kPeerMs))
        << tabText(view);
    if (tabHas(view, "(yes/no")) view.send("yes\r");
    ASSERT_TRUE(waitUntil([&] { return tabText(view).find("\n$") != std::string::npos; }, kPeerMs)) << tabText(view);
    ASSERT_NE(pcs[pc]->tab(*id)->keyCopy(), nullptr);
    const QString keyName = pc == 0 ? QStringLiteral("/laptop_key") : QStringLiteral("/desk_key");
    EXPECT_TRUE(pcs[pc]->tab(*id)->keyCopy()->endsWith(keyName));
    view.send("echo ACCOUNT-$((40+2))\r");
    ASSERT_TRUE(waitUntil([&] { return tabHas(view, "ACCOUNT-42"); }, kPeerMs)) << tabText(view);
    EXPECT_FALSE(tabHas(view, "另一台电脑")) << tabText(view);
    pcs[pc]->state->terminalRegistry().removeTerminal(*id);
  }

  // The third computer has the host with the same reference, and no key for it.
  sync(2);
  ASSERT_TRUE(hostOn(2));
  EXPECT_EQ(hostOn(2)->keyFileID, reference);
  EXPECT_TRUE(pcs[2]->state->credentials()->keyChosenElsewhere(*hostOn(2)));
  const std::optional<QUuid> id = pcs[2]->state->terminalRegistry().openSSH(*hostOn(2), nullptr);
  ASSERT_TRUE(id);
  TerminalView& view = *pcs[2]->tab(*id)->view();
  ASSERT_TRUE(waitUntil(
      [&] { return tabHas(view, "Permission denied") || tabText(view).find("\n$") != std::string::npos; }, kPeerMs))
      << tabText(view);
  std::string unwrapped = tabText(view);
  std::erase(unwrapped, '\n');
  EXPECT_NE(unwrapped.find(keyChosenElsewhereText().toStdString()), std::string::npos) << tabText(view);
  EXPECT_TRUE(tabHas(view, "Permission denied")) << tabText(view);
}

TEST(DesktopSession, ALocalTabOpensAWindowOnAnXServerThatWantsItsCookie) {
  terminalTestApp();
  QTemporaryDir dir;
  const std::string cookie = "0123456789abcdef0123456789abcdef";
  const std::string serverAuth = dir.filePath(QStringLiteral("server.auth")).toStdString();
  const std::string clientAuth = dir.filePath(QStringLiteral("client.auth")).toStdString();
  ASSERT_EQ(sshd_fixture::run("xauth -f " + serverAuth + " add :0 . " + cookie).status, 0);
  auto xvfb = XvfbServer::start({640, 480, 24, {"-auth", serverAuth}});
  if (!xvfb) SKIP_FOR_MISSING_PEER("Xvfb: " + xvfb.error());
  const std::string display = (*xvfb)->display();
  ASSERT_EQ(sshd_fixture::run("xauth -f " + clientAuth + " add " + display + " . " + cookie).status, 0);
  // Without the cookie the server turns clients away.
  EXPECT_NE(sshd_fixture::run("DISPLAY=" + display + " XAUTHORITY=/nonexistent xdpyinfo").status, 0);

  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("XAUTHORITY", clientAuth.c_str(), 1);
  const QTemporaryDir settingsDir;
  auto settings = std::make_shared<TerminalSettings>(UserDefaults::open(settingsDir.filePath(QStringLiteral("d.json"))));
  TerminalSession session(TerminalSpec::local(), settings);
  TerminalView& view = *session.view();
  view.send("xdpyinfo >/dev/null 2>&1 && echo XDPY-$((40+2)) || echo XDPY-REFUSED-$((1+1))\r");
  EXPECT_TRUE(waitUntil([&] { return tabHas(view, "XDPY-42") || tabHas(view, "XDPY-REFUSED-2"); }, kPeerMs))
      << tabText(view);
  EXPECT_TRUE(tabHas(view, "XDPY-42")) << tabText(view);
  session.close();
  ::unsetenv("XAUTHORITY");
  ::unsetenv("DISPLAY");
}

}  // namespace
