// The hosts and scripts pages offscreen: the host editor with the keychain, the card
// lists, the forwarding sheet and the first-contact question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "QtTestEnvironment.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/HostKeyPrompt.hpp"
#include "terminal/PassphrasePrompt.hpp"
#include "terminal/SavedHostMoshServices.hpp"
#include "terminal/hosts/HostCardList.hpp"
#include "terminal/hosts/NewConnectionView.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/hosts/ScriptViews.hpp"
#include "terminal/hosts/TunnelsSheet.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"
#include "ui/Localization.hpp"

namespace {

const QString kPasswordService = QStringLiteral("brolvane.ssh.password");

struct DialogRig {
  DialogRig() { qtTestApp(); }
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::open(dir.filePath(QStringLiteral("d.json")));
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CredentialStore> credentials = std::make_shared<CredentialStore>(defaults, secrets);
  std::shared_ptr<SSHHostStore> hosts = std::make_shared<SSHHostStore>(defaults);
  std::shared_ptr<ScriptStore> scripts = std::make_shared<ScriptStore>(defaults);
  TunnelStore tunnels{defaults};
};

template <class T>
T* child(QObject* parent, const char* name) {
  auto* w = parent->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

void typeInto(QLineEdit* field, const QString& text) {
  field->setText(text);
  emit field->textEdited(text);
}

void choose(QComboBox* box, int index) {
  box->setCurrentIndex(index);
  emit box->activated(index);
}

QString labelText(QObject* parent, const char* name) {
  auto* l = child<QLabel>(parent, name);
  return l ? l->text() : QString();
}

SyncHost dialogHost(const char* name, const char* hostname) {
  auto h = SyncHost::blank();
  h.name = name;
  h.hostname = hostname;
  return h;
}

// Shows the editor and lets the keychain's answer in.
void showEditor(SSHHostEditor& editor) {
  editor.show();
  for (int i = 0; i < 50 && editor.busy(); ++i) QApplication::processEvents();
  EXPECT_FALSE(editor.busy());
}

// Saves, and lets the keychain's answer close the sheet.
void saveEditor(SSHHostEditor& editor) {
  editor.save();
  for (int i = 0; i < 50 && editor.busy(); ++i) QApplication::processEvents();
  EXPECT_FALSE(editor.busy());
  EXPECT_FALSE(editor.isVisible());
}

QStringList menuTexts(QMenu* menu) {
  QStringList out;
  for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("--") : a->text());
  return out;
}

}  // namespace

TEST(HostKeyPromptTest, ShowsTheHostAndFingerprintAndAnswersOnce) {
  qtTestApp();
  for (const char* button : {"connect", "cancel", "escape", "closed"}) {
    SCOPED_TRACE(button);
    auto* window = new QWidget;
    window->show();
    std::vector<bool> answers;
    QDialog* d = HostKeyPrompt::ask(window, QStringLiteral("admin@192.0.2.10:2222"), QStringLiteral("SHA256:abc"),
                                    [&](bool trusted) { answers.push_back(trusted); });
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    EXPECT_EQ(labelText(d, "subtitle"), QStringLiteral("admin@192.0.2.10:2222"));
    EXPECT_EQ(labelText(d, "fingerprint"), QStringLiteral("SHA256:abc"));
    EXPECT_EQ(labelText(d, "note"), QStringLiteral("首次连接此主机，请核对主机密钥指纹。"));
    EXPECT_EQ(child<QPushButton>(d, "cancel")->text(), L("取消"));
    EXPECT_EQ(child<QPushButton>(d, "connect")->text(), L("连接"));
    const std::string b = button;
    if (b == "connect") child<QPushButton>(d, "connect")->click();
    else if (b == "cancel") child<QPushButton>(d, "cancel")->click();
    else if (b == "escape") QTest::keyClick(d, Qt::Key_Escape);
    else delete window;
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], b == "connect");
    if (b != "closed") delete window;
    EXPECT_EQ(answers.size(), 1u);
  }
}

TEST(PassphrasePromptTest, NamesTheKeyAndHandsThePassphraseOnOnce) {
  qtTestApp();
  for (const char* button : {"connect", "return", "cancel", "closed"}) {
    SCOPED_TRACE(button);
    auto* window = new QWidget;
    window->show();
    std::vector<std::optional<QString>> answers;
    QDialog* d = PassphrasePrompt::ask(window, QStringLiteral("/home/ann/.ssh/id_ed25519"),
                                       [&](std::optional<QString> p) { answers.push_back(std::move(p)); });
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    EXPECT_EQ(labelText(d, "keyName"), QStringLiteral("/home/ann/.ssh/id_ed25519"));
    QPointer<QLineEdit> field = child<QLineEdit>(d, "passphrase");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    typeInto(field, QStringLiteral("open sesame"));
    const std::string b = button;
    if (b == "connect") child<QPushButton>(d, "connect")->click();
    else if (b == "return") QTest::keyClick(field, Qt::Key_Return);
    else if (b == "cancel") child<QPushButton>(d, "cancel")->click();
    else delete window;
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u);
    if (b == "connect" || b == "return") {
      EXPECT_EQ(answers[0], QStringLiteral("open sesame"));
      EXPECT_TRUE(!field || field->text().isEmpty()) << "not kept in the dialog";
    } else {
      EXPECT_EQ(answers[0], std::nullopt);
    }
    if (b != "closed") delete window;
    EXPECT_EQ(answers.size(), 1u);
  }
}

TEST(SSHHostEditorTest, TitleAndSaveFollowTheHostName) {
  DialogRig rig;
  std::vector<SyncHost> saved;
  SSHHostEditor editor(SyncHost::blank(), rig.credentials, [&](const SyncHost& h) { saved.push_back(h); });
  editor.show();
  EXPECT_EQ(labelText(&editor, "title"), QStringLiteral("添加 SSH 主机"));
  auto* save = child<QPushButton>(&editor, "save");
  EXPECT_FALSE(save->isEnabled());
  auto* hostname = child<QLineEdit>(&editor, "hostname");
  typeInto(hostname, QStringLiteral(" \t\u3000\u00a0"));
  EXPECT_FALSE(save->isEnabled());
  EXPECT_EQ(labelText(&editor, "title"), QStringLiteral("编辑 SSH 主机"));
  typeInto(hostname, QStringLiteral(" 192.0.2.1"));
  EXPECT_TRUE(save->isEnabled());
  typeInto(child<QLineEdit>(&editor, "port"), QStringLiteral("2222"));
  typeInto(child<QLineEdit>(&editor, "port"), QStringLiteral("22x"));  // not a number: port stays
  save->click();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hostname, " 192.0.2.1");
  EXPECT_EQ(saved[0].port, 2222);
  EXPECT_FALSE(editor.isVisible());
}

TEST(SSHHostEditorTest, PasswordIsReadOnceWrittenOrDeletedByMethod) {
  DialogRig rig;
  auto host = dialogHost("n", "h");
  const QString account = QString::fromStdString(host.id().text());
  rig.secrets->set(QStringLiteral("old"), kPasswordService, account);

  {  // password cleared: the item goes
    SSHHostEditor editor(host, rig.credentials, [](const SyncHost&) {});
    showEditor(editor);
    auto* field = child<QLineEdit>(&editor, "password");
    EXPECT_TRUE(field->isVisibleTo(&editor));
    EXPECT_EQ(field->text(), QStringLiteral("old"));
    typeInto(field, QString());
    saveEditor(editor);
    EXPECT_FALSE(rig.secrets->contains(kPasswordService, account));
  }
  rig.secrets->set(QStringLiteral("old"), kPasswordService, account);
  {  // switched to a key: no field, the item stays
    SSHHostEditor editor(host, rig.credentials, [](const SyncHost&) {});
    showEditor(editor);
    choose(child<QComboBox>(&editor, "authMethod"), 1);
    EXPECT_FALSE(child<QLineEdit>(&editor, "password")->isVisibleTo(&editor));
    EXPECT_TRUE(child<QLabel>(&editor, "keyNote")->isVisibleTo(&editor));
    typeInto(child<QLineEdit>(&editor, "password"), QStringLiteral("ignored"));
    saveEditor(editor);
    EXPECT_EQ(rig.secrets->get(kPasswordService, account), QStringLiteral("old"));
  }
  {  // keyboard-interactive saves like a password, and the lookup reads it
    SSHHostEditor editor(host, rig.credentials, [&](const SyncHost& h) { host = h; });
    showEditor(editor);
    choose(child<QComboBox>(&editor, "authMethod"), 2);
    EXPECT_TRUE(child<QLineEdit>(&editor, "password")->isVisibleTo(&editor));
    typeInto(child<QLineEdit>(&editor, "password"), QStringLiteral("新密码"));
    saveEditor(editor);
    EXPECT_EQ(rig.credentials->authentication(host),
              brolvane_bootstrap::SshAuthentication(brolvane_bootstrap::ssh_authentication::password{"新密码"}));
  }
  {  // cancel touches nothing
    SSHHostEditor editor(host, rig.credentials, [](const SyncHost&) { ADD_FAILURE() << "saved on cancel"; });
    showEditor(editor);
    typeInto(child<QLineEdit>(&editor, "password"), QStringLiteral("x"));
    child<QPushButton>(&editor, "cancel")->click();
    EXPECT_EQ(rig.secrets->get(kPasswordService, account), QStringLiteral("新密码"));
  }
}

TEST(SSHHostEditorTest, WithoutCredentialsTheKeychainIsNeverTouched) {
  DialogRig rig;
  bool savedOnce = false;
  SSHHostEditor editor(dialogHost("", "h"), nullptr, [&](const SyncHost&) { savedOnce = true; });
  editor.show();
  EXPECT_FALSE(child<QLineEdit>(&editor, "password")->isVisibleTo(&editor));
  editor.save();
  EXPECT_TRUE(savedOnce);
  EXPECT_EQ(rig.secrets->calls(), 0);
}

TEST(SSHHostEditorTest, AChosenKeyFileGoesIntoTheKeychainUnderTheHostsKeyId) {
  DialogRig rig;
  QTemporaryDir files;
  const QString keyPath = files.filePath(QStringLiteral("id_work"));
  const QString notKey = files.filePath(QStringLiteral("notes.txt"));
  const QByteArray keyText = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  for (const auto& [path, bytes] : {std::pair{keyPath, keyText}, std::pair{notKey, QByteArray("hello\n")}}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  auto host = dialogHost("k", "192.0.2.8");
  host.setAuthMethod(SyncHost::AuthMethod::key);
  std::optional<SyncHost> saved;
  {
    SSHHostEditor editor(host, rig.credentials, [&](const SyncHost& h) { saved = h; });
    std::vector<QString> offered = {notKey, keyPath};
    editor.setKeyFilePicker([&](QWidget*) -> std::optional<QString> {
      if (offered.empty()) return std::nullopt;
      QString p = offered.front();
      offered.erase(offered.begin());
      return p;
    });
    editor.show();
    EXPECT_TRUE(child<QLabel>(&editor, "keyNote")->isVisibleTo(&editor));
    EXPECT_EQ(labelText(&editor, "keyFile"), L("未选择私钥文件：将依次尝试 ssh-agent 和 ~/.ssh 中的默认私钥。"));
    child<QPushButton>(&editor, "chooseKeyFile")->click();
    EXPECT_TRUE(child<QLabel>(&editor, "keyError")->isVisibleTo(&editor));
    EXPECT_EQ(labelText(&editor, "keyError"), L("所选文件不是私钥。"));
    child<QPushButton>(&editor, "chooseKeyFile")->click();
    EXPECT_FALSE(child<QLabel>(&editor, "keyError")->isVisibleTo(&editor));
    EXPECT_EQ(labelText(&editor, "keyFile"), QStringLiteral("id_work"));
    EXPECT_EQ(rig.secrets->calls(), 1) << "only the password was read; nothing written before Save";

    // A keychain that refuses the write keeps the sheet open and the host unsaved.
    rig.secrets->setFailWrites(true);
    editor.save();
    for (int i = 0; i < 50 && editor.busy(); ++i) QApplication::processEvents();
    EXPECT_FALSE(saved);
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(labelText(&editor, "keyError"), L("无法把私钥保存到钥匙串。"));
    EXPECT_TRUE(child<QLabel>(&editor, "keyError")->isVisibleTo(&editor));
    rig.secrets->setFailWrites(false);
    saveEditor(editor);
  }
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->keyFileID);
  EXPECT_NE(saved->keyFileID, host.keyFileID);
  const QString account = QString::fromStdString(saved->keyFileID->text());
  EXPECT_EQ(rig.secrets->get(QStringLiteral("brolvane.ssh.keyfile"), account), QString::fromUtf8(keyText));
  EXPECT_EQ(rig.credentials->keys().name(*saved->keyFileID), QStringLiteral("id_work"));
  EXPECT_EQ(rig.credentials->authentication(*saved),
            brolvane_bootstrap::SshAuthentication(
                brolvane_bootstrap::ssh_authentication::privateKey{keyText.toStdString(), std::nullopt}));
  EXPECT_FALSE(rig.defaults->object(QStringLiteral("sshHosts.v2")).toByteArray().contains("PRIVATE KEY"));

  // Opened again it names the key; a chosen key is dropped on cancel, and with another
  // method nothing is stored.
  {
    SSHHostEditor editor(*saved, rig.credentials, [](const SyncHost&) { ADD_FAILURE() << "saved on cancel"; });
    editor.setKeyFilePicker([&](QWidget*) { return std::optional<QString>(keyPath); });
    editor.show();
    EXPECT_EQ(labelText(&editor, "keyFile"), QStringLiteral("id_work"));
    child<QPushButton>(&editor, "chooseKeyFile")->click();
    child<QPushButton>(&editor, "cancel")->click();
  }
  const int calls = rig.secrets->calls();
  {
    SSHHostEditor editor(*saved, rig.credentials, [&](const SyncHost& h) { saved = h; });
    editor.setKeyFilePicker([&](QWidget*) { return std::optional<QString>(keyPath); });
    editor.show();
    child<QPushButton>(&editor, "chooseKeyFile")->click();
    choose(child<QComboBox>(&editor, "authMethod"), 3);
    EXPECT_FALSE(child<QWidget>(&editor, "chooseKeyFile")->isVisibleTo(&editor));
    editor.save();
  }
  EXPECT_EQ(rig.secrets->calls(), calls + 1) << "the password read only";

  // Another key chosen for a host that names one goes under the same id: the host's
  // record (synced to the account's other computers) stays as it is, and this computer's
  // keychain and key list hold the new key.
  const QString otherPath = files.filePath(QStringLiteral("id_other"));
  const QByteArray otherText = "-----BEGIN OPENSSH PRIVATE KEY-----\nBBBB\n-----END OPENSSH PRIVATE KEY-----\n";
  {
    QFile f(otherPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(otherText);
  }
  saved->setAuthMethod(SyncHost::AuthMethod::key);
  const SyncHost before = *saved;
  {
    SSHHostEditor editor(before, rig.credentials, [&](const SyncHost& h) { saved = h; });
    editor.setKeyFilePicker([&](QWidget*) { return std::optional<QString>(otherPath); });
    editor.show();
    child<QPushButton>(&editor, "chooseKeyFile")->click();
    saveEditor(editor);
  }
  EXPECT_EQ(*saved, before);
  EXPECT_EQ(rig.secrets->get(QStringLiteral("brolvane.ssh.keyfile"), account), QString::fromUtf8(otherText));
  EXPECT_EQ(rig.credentials->keys().keys(), (std::vector<MacKeyFile>{{*before.keyFileID, QStringLiteral("id_other")}}));
}

TEST(SSHHostEditorTest, MoshPathAndUnknownMethodPassThrough) {
  DialogRig rig;
  auto raw = dialogHost("n", "h").encode();
  (*raw.asObject())["authMethod"] = JSONValue("fido");
  (*raw.asObject())["zFuture"] = JSONValue(7);
  auto host = *SyncHost::decode(raw);
  SyncHost saved = host;
  SSHHostEditor editor(host, rig.credentials, [&](const SyncHost& h) { saved = h; });
  editor.show();
  EXPECT_EQ(child<QComboBox>(&editor, "authMethod")->currentText(), L("密码"));
  EXPECT_TRUE(child<QLineEdit>(&editor, "password")->isVisibleTo(&editor));
  EXPECT_FALSE(child<QLineEdit>(&editor, "moshServerPath")->isVisibleTo(&editor));
  choose(child<QComboBox>(&editor, "connectionMethod"), 1);
  auto* path = child<QLineEdit>(&editor, "moshServerPath");
  EXPECT_TRUE(path->isVisibleTo(&editor));
  typeInto(path, QStringLiteral("/opt/mosh-server"));
  typeInto(path, QString());
  editor.save();
  EXPECT_EQ(saved.authMethodRaw(), "fido");
  EXPECT_EQ(saved.connectionMethodRaw(), "mosh");
  EXPECT_EQ(saved.moshServerPath, std::nullopt);
  EXPECT_EQ(saved.unknownFields().count("zFuture"), 1u);
}

TEST(HostCardListTest, EmptyStateAndThePaneOpensTheEditorForABlankHost) {
  DialogRig rig;
  SSHHostsPane pane(rig.hosts, &rig.tunnels, rig.credentials, [](const SyncHost&) {}, [](const SyncHost&) {});
  pane.show();
  EXPECT_EQ(labelText(&pane, "emptyLabel"), QStringLiteral("SSH 主机"));
  EXPECT_EQ(labelText(&pane, "emptyDescription"),
            QStringLiteral("保存常用的 SSH 主机，一键在终端里连接；与 iOS 上的主机同步。"));
  child<QPushButton>(&pane, "emptyAction")->click();
  ASSERT_NE(pane.editor(), nullptr);
  EXPECT_EQ(labelText(pane.editor(), "title"), QStringLiteral("添加 SSH 主机"));
  child<QPushButton>(pane.editor(), "cancel")->click();
  QApplication::processEvents();
  EXPECT_TRUE(rig.hosts->hosts().empty());

  // Without an add handler the empty state has no button.
  HostCardList bare(rig.hosts, {}, nullptr, nullptr);
  EXPECT_EQ(bare.findChild<QPushButton*>(QStringLiteral("emptyAction")), nullptr);

  // The opener's request opens the editor and reads false again.
  QApplication::processEvents();
  pane.setShowingAdd(true);
  EXPECT_FALSE(pane.showingAdd());
  ASSERT_NE(pane.editor(), nullptr);
  typeInto(child<QLineEdit>(pane.editor(), "hostname"), QStringLiteral("new.example"));
  child<QPushButton>(pane.editor(), "save")->click();
  ASSERT_EQ(rig.hosts->hosts().size(), 1u);
  EXPECT_EQ(rig.hosts->hosts()[0].hostname, "new.example");
}

TEST(HostCardListTest, CardsShowTitleTwiceWithoutNameAndOptionalActions) {
  DialogRig rig;
  auto unnamed = dialogHost("", "192.0.2.10");
  unnamed.user = "admin";
  rig.hosts->upsert(unnamed);
  std::vector<std::string> connected;
  HostCardList::Handlers handlers;
  handlers.onConnect = [&](const SyncHost& h) { connected.push_back(h.hostname); };
  handlers.onEdit = [](const SyncHost&) {};
  HostCardList list(rig.hosts, handlers, &rig.tunnels, rig.secrets);
  list.show();
  EXPECT_EQ(labelText(&list, "cardTitle"), QStringLiteral("admin@192.0.2.10"));
  EXPECT_EQ(labelText(&list, "cardSubtitle"), QStringLiteral("admin@192.0.2.10"));
  EXPECT_EQ(list.findChild<QPushButton*>(QStringLiteral("sftp")), nullptr);
  child<QPushButton>(&list, "connect")->click();
  EXPECT_EQ(connected, (std::vector<std::string>{"192.0.2.10"}));
  std::unique_ptr<QMenu> menu(list.contextMenu(unnamed, &list));
  EXPECT_EQ(menuTexts(menu.get()), (QStringList{L("连接"), "编辑…", "--", "删除"}));

  handlers.onSftp = [](const SyncHost&) {};
  handlers.onTunnels = [](const SyncHost&) {};
  HostCardList full(rig.hosts, handlers, &rig.tunnels, rig.secrets);
  EXPECT_NE(full.findChild<QPushButton*>(QStringLiteral("sftp")), nullptr);
  std::unique_ptr<QMenu> fullMenu(full.contextMenu(unnamed, &full));
  EXPECT_EQ(menuTexts(fullMenu.get()), (QStringList{L("连接"), "文件（SFTP）…", "编辑…", "端口转发…", "--", "删除"}));
}

TEST(HostCardListTest, DeleteRemovesEveryEntryAndTheHostsPasswordAndRules) {
  DialogRig rig;
  auto a = dialogHost("a", "h1");
  auto b = dialogHost("b", "h2");
  std::string list = "[" + SyncCoding::encode(a.encode()) + "," + SyncCoding::encode(b.encode()) + "," +
                     SyncCoding::encode(a.encode()) + "]";
  ASSERT_TRUE(rig.hosts->importForSync(list));
  const QString accountA = QString::fromStdString(a.id().text());
  const QString accountB = QString::fromStdString(b.id().text());
  rig.secrets->set(QStringLiteral("pa"), kPasswordService, accountA);
  rig.secrets->set(QStringLiteral("pb"), kPasswordService, accountB);
  TunnelRule rule;
  rule.bindPort = 8080;
  rule.hostPort = 80;
  rig.tunnels.setRules({rule}, a);
  rig.tunnels.setRules({rule}, b);

  HostCardList::Handlers handlers;
  HostCardList cards(rig.hosts, handlers, &rig.tunnels, rig.secrets);
  cards.show();
  EXPECT_EQ(cards.findChildren<QWidget*>(QStringLiteral("hostCard")).size(), 3);
  std::unique_ptr<QMenu> menu(cards.contextMenu(a, &cards));
  menu->actions().back()->trigger();
  QApplication::processEvents();
  EXPECT_EQ(rig.hosts->hosts().size(), 1u);
  EXPECT_EQ(cards.findChildren<QWidget*>(QStringLiteral("hostCard")).size(), 1);
  EXPECT_FALSE(rig.secrets->contains(kPasswordService, accountA));
  EXPECT_TRUE(rig.tunnels.rules(a).empty());
  EXPECT_TRUE(rig.secrets->contains(kPasswordService, accountB));
  EXPECT_EQ(rig.tunnels.rules(b).size(), 1u);
  SSHHostStore reread(rig.defaults);
  EXPECT_EQ(reread.hosts().size(), 1u);
}

TEST(HostCardListTest, SavingReplacesInPlaceOrAppendsWhenTheHostVanished) {
  DialogRig rig;
  auto a = dialogHost("a", "h1");
  auto b = dialogHost("b", "h2");
  rig.hosts->upsert(a);
  rig.hosts->upsert(b);
  SSHHostsPane pane(rig.hosts, &rig.tunnels, rig.credentials, {}, {});
  pane.edit(a);
  typeInto(child<QLineEdit>(pane.editor(), "name"), QStringLiteral("a2"));
  child<QPushButton>(pane.editor(), "save")->click();
  QApplication::processEvents();
  EXPECT_EQ(rig.hosts->hosts()[0].name, "a2");

  pane.edit(b);
  ASSERT_TRUE(rig.hosts->importForSync("[" + SyncCoding::encode(a.encode()) + "]"));
  child<QPushButton>(pane.editor(), "save")->click();
  ASSERT_EQ(rig.hosts->hosts().size(), 2u);
  EXPECT_EQ(rig.hosts->hosts()[1].name, "b");
}

TEST(TunnelsSheetTest, SaveKeepsCompleteRulesWithinThePortRange) {
  DialogRig rig;
  auto host = dialogHost("", "db.example");
  host.user = "ops";
  auto rule = [](qint64 bind, const char* target, qint64 port) {
    TunnelRule r;
    r.bindPort = bind;
    r.host = QString::fromUtf8(target);
    r.hostPort = port;
    return r;
  };
  const struct {
    const char* name;
    TunnelRule rule;
    bool kept;
  } cases[] = {
      {"complete", rule(8080, "localhost", 80), true},
      {"ports 0", rule(0, "localhost", 0), false},
      {"host of spaces", rule(1, "  \u3000", 2), false},
      {"host with spaces around", rule(1, " db ", 2), true},
      {"highest port", rule(65535, "h", 65535), true},
      {"bind port above 65535", rule(70000, "h", 22), false},
      {"host port above 65535", rule(22, "h", 65536), false},
      {"negative", rule(-1, "h", 22), false},
  };
  std::vector<TunnelRule> all;
  for (const auto& c : cases) all.push_back(c.rule);
  auto kept = TunnelsSheet::keptRules(all);
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool found = i < kept.size() && kept[i].id == c.rule.id;
    EXPECT_EQ(found, c.kept);
    if (found) {
      EXPECT_EQ(kept[i], c.rule);
      ++i;
    }
  }

  TunnelsSheet sheet(host, &rig.tunnels);
  sheet.show();
  EXPECT_EQ(labelText(&sheet, "title"), QStringLiteral("端口转发 · ops@db.example"));
  EXPECT_EQ(labelText(&sheet, "empty"), QStringLiteral("还没有转发规则。"));
  child<QPushButton>(&sheet, "addRule")->click();
  child<QPushButton>(&sheet, "save")->click();
  EXPECT_TRUE(rig.tunnels.rules(host).empty());
}

TEST(TunnelsSheetTest, RowsEditTheWorkingCopyAndCancelDropsIt) {
  DialogRig rig;
  auto host = dialogHost("db", "h");
  TunnelRule loaded;
  loaded.kind = TunnelRule::Kind::remote;
  loaded.bindAddress = QStringLiteral("0.0.0.0");
  loaded.bindPort = 9000;
  loaded.host = QStringLiteral("127.0.0.1");
  loaded.hostPort = 3000;
  rig.tunnels.setRules({loaded}, host);

  {
    TunnelsSheet sheet(host, &rig.tunnels);
    sheet.show();
    child<QToolButton>(&sheet, "delete")->click();
    QApplication::processEvents();
    EXPECT_TRUE(sheet.rules().empty());
    child<QPushButton>(&sheet, "cancel")->click();
    EXPECT_EQ(rig.tunnels.rules(host).size(), 1u);
  }
  TunnelsSheet sheet(host, &rig.tunnels);
  sheet.show();
  ASSERT_EQ(sheet.rules().size(), 1u);
  typeInto(child<QLineEdit>(&sheet, "bindPort"), QStringLiteral("9100"));
  child<QPushButton>(&sheet, "addRule")->click();
  QApplication::processEvents();
  auto rows = sheet.findChildren<TunnelRow*>();
  ASSERT_EQ(rows.size(), 2);
  auto* second = rows[1];
  typeInto(child<QLineEdit>(second, "bindPort"), QStringLiteral("8080"));
  typeInto(child<QLineEdit>(second, "host"), QStringLiteral("localhost"));
  typeInto(child<QLineEdit>(second, "hostPort"), QStringLiteral("80"));
  child<QPushButton>(&sheet, "save")->click();
  auto stored = rig.tunnels.rules(host);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].bindAddress, QStringLiteral("0.0.0.0"));
  EXPECT_EQ(stored[0].sshArgs(), (QStringList{"-R", "0.0.0.0:9100:127.0.0.1:3000"}));
  EXPECT_EQ(stored[1].sshArgs(), (QStringList{"-L", "8080:localhost:80"}));
}

TEST(ScriptViewsTest, CardsSelectionAndDelete) {
  DialogRig rig;
  ScriptCardList bare(rig.scripts, std::nullopt, {}, {});
  EXPECT_EQ(labelText(&bare, "emptyLabel"), QStringLiteral("脚本"));
  EXPECT_EQ(bare.findChild<QPushButton*>(QStringLiteral("emptyAction")), nullptr);

  Script unnamed(SyncUuid::random(), "", "1\n2\n3\n4\n5", 0);
  Script blank(SyncUuid::random(), " ", "ls", 0);
  rig.scripts->upsert(unnamed);
  rig.scripts->upsert(blank);
  std::optional<SyncUuid> chosen;
  ScriptCardList list(rig.scripts, Binding<std::optional<SyncUuid>>{[&] { return chosen; }, [&](auto v) { chosen = v; }},
                      {}, {});
  list.show();
  auto titles = list.findChildren<QLabel*>(QStringLiteral("cardTitle"));
  ASSERT_EQ(titles.size(), 2);
  EXPECT_EQ(titles[0]->text(), QStringLiteral("未命名脚本"));
  EXPECT_EQ(titles[1]->text(), QStringLiteral(" "));
  EXPECT_EQ(list.findChildren<QLabel*>(QStringLiteral("cardSubtitle"))[0]->text(), QStringLiteral("1\n2"));
  list.clickCard(unnamed.id());
  EXPECT_EQ(chosen, unnamed.id());
  list.clickCard(blank.id());
  EXPECT_EQ(chosen, blank.id());
  list.clickCard(blank.id());
  EXPECT_EQ(chosen, std::nullopt);

  std::unique_ptr<QMenu> menu(list.contextMenu(unnamed, &list));
  ASSERT_EQ(menu->actions().size(), 3);
  menu->actions().back()->trigger();
  QApplication::processEvents();
  ASSERT_EQ(rig.scripts->scripts().size(), 1u);
  std::unique_ptr<QMenu> menu2(list.contextMenu(blank, &list));
  menu2->actions().back()->trigger();
  QApplication::processEvents();
  EXPECT_NE(list.findChild<QLabel*>(QStringLiteral("emptyLabel")), nullptr);
}

TEST(ScriptViewsTest, EditorTitleSaveAndPaneAddAndEdit) {
  DialogRig rig;
  ScriptsPane pane(rig.scripts);
  pane.show();
  child<QPushButton>(&pane, "emptyAction")->click();
  ASSERT_NE(pane.editor(), nullptr);
  auto* editor = pane.editor();
  EXPECT_EQ(labelText(editor, "title"), QStringLiteral("新建脚本"));
  auto* content = child<QPlainTextEdit>(editor, "content");
  auto* save = child<QPushButton>(editor, "save");
  content->setPlainText(QStringLiteral("  \n "));
  EXPECT_EQ(labelText(editor, "title"), QStringLiteral("编辑脚本"));
  EXPECT_FALSE(save->isEnabled());
  content->setPlainText(QStringLiteral(" uptime\n"));
  EXPECT_TRUE(save->isEnabled());
  save->click();
  QApplication::processEvents();
  ASSERT_EQ(rig.scripts->scripts().size(), 1u);
  EXPECT_EQ(rig.scripts->scripts()[0].content, " uptime\n");
  EXPECT_GT(rig.scripts->scripts()[0].createdAt, 8e8);

  Script other(SyncUuid::random(), "b", "ls", 1);
  rig.scripts->upsert(other);
  pane.edit(rig.scripts->scripts()[0]);
  typeInto(child<QLineEdit>(pane.editor(), "name"), QStringLiteral("first"));
  child<QPushButton>(pane.editor(), "save")->click();
  QApplication::processEvents();
  EXPECT_EQ(rig.scripts->scripts()[0].name, "first");
  EXPECT_EQ(rig.scripts->scripts()[1].name, "b");
  pane.edit(other);
  QTest::keyClick(pane.editor(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(pane.editor(), nullptr);
}

TEST(SavedHostMoshServicesTest, LoginFromTheKeychainQuestionAndStoredKey) {
  DialogRig rig;
  auto host = dialogHost("m", "192.0.2.5");
  host.user = "u";
  host.port = 2200;
  host.moshServerPath = "/opt/mosh-server";
  rig.hosts->upsert(host);
  rig.secrets->set(QStringLiteral("pw"), kPasswordService, QString::fromStdString(host.id().text()));
  SavedHostMoshServices services(host, rig.hosts, rig.credentials);
  const MoshHost mosh = SavedHostMoshServices::moshHost(host);
  EXPECT_EQ(mosh.subtitle(), QStringLiteral("u@192.0.2.5:2200"));
  EXPECT_EQ(mosh.moshServerPath, QStringLiteral("/opt/mosh-server"));
  EXPECT_EQ(mosh.hostKeyFingerprint, std::nullopt);
  const SshLogins expected{{{brolvane_bootstrap::ssh_authentication::password{"pw"}, std::nullopt}}};
  EXPECT_EQ(services.logins(mosh), expected);

  QWidget window;
  window.show();
  std::optional<bool> answer;
  services.confirmHostKey(&window, mosh, QStringLiteral("SHA256:xyz"), [&](bool t) { answer = t; });
  auto* prompt = window.findChild<QDialog*>(QStringLiteral("hostKeyPrompt"));
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(labelText(prompt, "subtitle"), QStringLiteral("u@192.0.2.5:2200"));
  child<QPushButton>(prompt, "connect")->click();
  EXPECT_EQ(answer, true);

  // Edited meanwhile: the key lands on the host as it is now; a deleted host stays deleted.
  auto edited = host;
  edited.name = "renamed";
  rig.hosts->upsert(edited);
  services.storeHostKey(mosh.id, QStringLiteral("SHA256:xyz"));
  ASSERT_EQ(rig.hosts->hosts().size(), 1u);
  EXPECT_EQ(rig.hosts->hosts()[0].name, "renamed");
  EXPECT_EQ(rig.hosts->hosts()[0].hostKeyFingerprint, std::optional<std::string>("SHA256:xyz"));
  rig.hosts->remove(host.id());
  services.storeHostKey(mosh.id, QStringLiteral("SHA256:other"));
  EXPECT_TRUE(rig.hosts->hosts().empty());
}

// Sheets that are open when the UI language changes follow at once, back and forth: each
// shows its texts in the new language, and what the user typed stays.
TEST(OpenSheetsTest, FollowALanguageChangeAtOnce) {
  DialogRig rig;
  setCurrentAgentLang(std::nullopt);
  auto* window = new QWidget;
  window->show();
  rig.hosts->upsert(dialogHost("lab", "192.0.2.7"));
  auto* editor = new SSHHostEditor(dialogHost("", ""), rig.credentials, {}, window);
  showEditor(*editor);
  typeInto(child<QLineEdit>(editor, "hostname"), QStringLiteral("db.example"));
  auto* tunnels = new TunnelsSheet(dialogHost("lab", "192.0.2.7"), &rig.tunnels, window);
  tunnels->show();
  auto* script = new ScriptEditor(blankScript(), {}, window);
  script->show();
  auto* connection = new NewConnectionView(rig.hosts, rig.scripts, &rig.tunnels, rig.credentials, {}, {}, window);
  connection->show();
  QDialog* hostKey = HostKeyPrompt::ask(window, QStringLiteral("admin@192.0.2.10:2222"), QStringLiteral("SHA256:abc"),
                                        [](bool) {});
  QDialog* passphrase = PassphrasePrompt::ask(window, QStringLiteral("id_ed25519"), [](std::optional<QString>) {});

  struct Shown {
    const char* name;
    std::function<QString()> text;
    const char* key;
  };
  auto button = [](QWidget* in, const char* name) {
    return [in, name] {
      auto* b = in->findChild<QPushButton*>(QString::fromLatin1(name));
      return b ? b->text() : QStringLiteral("<none>");
    };
  };
  const std::vector<Shown> shown = {
      {"editor: cancel", button(editor, "cancel"), "取消"},
      {"editor: save", button(editor, "save"), "保存"},
      {"editor: method", [editor] { return child<QComboBox>(editor, "authMethod")->itemText(0); }, "密码"},
      {"editor: password field", [editor] { return child<QLineEdit>(editor, "password")->placeholderText(); }, "密码"},
      {"forwarding: save", button(tunnels, "save"), "保存"},
      {"script editor: cancel", button(script, "cancel"), "取消"},
      {"new connection: close", button(connection, "close"), "关闭"},
      {"new connection: a host card", button(connection, "connect"), "连接"},
      {"host key question: connect", button(hostKey, "connect"), "连接"},
      {"passphrase question: cancel", button(passphrase, "cancel"), "取消"},
  };
  for (std::optional<AgentLang> lang : {std::optional(AgentLang::fr), std::optional(AgentLang::en),
                                        std::optional<AgentLang>()}) {
    SCOPED_TRACE(lang ? int(*lang) : -1);
    // As the application announces a new language: one event, handed to every window.
    setCurrentAgentLang(lang);
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::LanguageChange));
    QApplication::processEvents();
    QApplication::processEvents();
    for (const Shown& s : shown) {
      SCOPED_TRACE(s.name);
      if (lang) {
        EXPECT_NE(L(s.key), QString::fromUtf8(s.key)) << "a text the table translates";
      }
      EXPECT_EQ(s.text(), L(s.key));
    }
    EXPECT_EQ(child<QLineEdit>(editor, "hostname")->text(), QStringLiteral("db.example"));
  }
  delete window;
}
