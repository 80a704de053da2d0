// The new connection sheet offscreen: connecting with no, a deleted and an edited
// script; SFTP keeps the sheet open, Escape and "关闭" close it; the new-host defaults;
// the empty states and the layout numbers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <optional>
#include <string>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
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

// One call of the connect callback, kept so that a test can check it after the sheet has gone. An
// empty optional means the callback got a null script pointer, which differs from a script whose
// content is empty.
struct Connected {
  std::string host;
  std::optional<std::string> script;  // the script's content
};

// The stores and the window that each test works on. The stores are built on one settings object,
// and the sheet gets the same store objects as the test, so a host saved by a test shows up in the
// sheet and a deletion made in the sheet can be read back here. The callbacks only append to
// connected_ and sftp_; nothing really connects.
class NewConnectionSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application has to exist before the first widget is made, which is why the window is
    // built here and not in a member initialiser.
    qtTestApp();
    setCurrentAgentLang(std::nullopt);
    window_ = std::make_unique<QWidget>();
    window_->resize(900, 800);
    window_->show();
  }
  // A sheet over the window, shown.
  NewConnectionView* present() {
    // The window owns the sheet as its parent, and the sheet also deletes itself once closed, so a
    // caller that goes on after a close has to hold it in a QPointer.
    auto* sheet = new NewConnectionView(
        hosts_, scripts_, &tunnels_, credentials_, [this](const SyncHost& h) { sftp_.push_back(h.name); },
        [this](const SyncHost& h, const Script* s) {
          // The content is copied out during the call, so the record does not depend on how long
          // the pointer stays valid.
          connected_.push_back({h.name, s ? std::optional<std::string>(s->content) : std::nullopt});
        },
        window_.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, where exec() would wait in its own event loop, so the test can go on
    // and click in the sheet.
    sheet->open();
    return sheet;
  }
  SyncHost saveHost(const char* name) {
    SyncHost h = SyncHost::blank();
    h.name = name;
    h.hostname = "192.0.2.1";
    hosts_->upsert(h);
    return h;
  }
  // Returns the script as it was saved. Its id stays usable for lookups, but its content does not
  // follow later edits; read the store again for those.
  Script saveScript(const char* name, const char* content) {
    Script s(SyncUuid::random(), name, content, 0);
    scripts_->upsert(s);
    return s;
  }
  // The button `name` on the card of `title` in `list`.
  static QPushButton* cardButtonOf(QWidget* list, const QString& title, const char* name) {
    // The cards share one object name, and so do their buttons, so the card is picked by its
    // accessible name first. Null means no such card or no such button; callers assert on it
    // before clicking.
    for (QWidget* card : list->findChildren<QWidget*>(QStringLiteral("hostCard")))
      if (card->accessibleName() == title) return card->findChild<QPushButton*>(QString::fromLatin1(name));
    return nullptr;
  }

  QTemporaryDir dir_;
  // Members are initialised in the order they are declared: the directory has to come before this
  // path, and this object before the stores that take it.
  std::shared_ptr<UserDefaults> defaults_ = UserDefaults::open(dir_.filePath(QStringLiteral("d.json")));
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CredentialStore> credentials_ = std::make_shared<CredentialStore>(defaults_, secrets_);
  std::shared_ptr<SSHHostStore> hosts_ = std::make_shared<SSHHostStore>(defaults_);
  std::shared_ptr<ScriptStore> scripts_ = std::make_shared<ScriptStore>(defaults_);
  // The sheet gets this store by plain address, so it has to outlive the sheet. window_ is
  // declared later and so destroyed first, taking a sheet that is still open with it.
  TunnelStore tunnels_{defaults_};
  std::unique_ptr<QWidget> window_;  // made once the application exists
  std::vector<Connected> connected_;
  std::vector<std::string> sftp_;
};

TEST_F(NewConnectionSheet, LayoutTextsAndSize) {
  saveHost("web");
  saveScript("tmux", "tmux new -A -s m\n");
  QPointer<NewConnectionView> sheet = present();
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->size(), QSize(580, 640));
  EXPECT_EQ(sheet->minimumSize(), QSize(580, 640));
  // Equal minimum and maximum sizes mean the sheet cannot be resized.
  EXPECT_EQ(sheet->maximumSize(), QSize(580, 640));
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("新建连接"));
  QStringList labels;
  for (QLabel* l : sheet->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains(QStringLiteral("连接后运行脚本（可选）")));
  EXPECT_TRUE(labels.contains(QStringLiteral("选择主机以连接")));
  for (const char* add : {"addScript", "addHost"}) EXPECT_EQ(sheet->findChild<QToolButton*>(add)->text(), QStringLiteral("新建"));
  EXPECT_EQ(sheet->findChild<QPushButton*>(QStringLiteral("close"))->text(), L("关闭"));
  // The script list between 96 and 180 high; the host list takes the rest; 20 of padding.
  const int scriptHeight = sheet->scriptList()->height();
  EXPECT_GE(scriptHeight, 96);
  EXPECT_LE(scriptHeight, 180);
  EXPECT_GT(sheet->hostList()->height(), scriptHeight);
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("title"))->geometry().topLeft(), QPoint(20, 20));
  auto* close = sheet->findChild<QPushButton*>(QStringLiteral("close"));
  // QRect::right() is left + width - 1, so a button that ends 20 pixels before the edge of a 580
  // wide sheet reports 559, and likewise bottom() reports 619 of 640.
  EXPECT_EQ(close->geometry().right(), 580 - 20 - 1);
  EXPECT_EQ(close->geometry().bottom(), 640 - 20 - 1);
  close->click();
  QApplication::processEvents();
  // Deletion on close is deferred, so after the events have run the sheet may be gone or merely
  // hidden. Both count as closed.
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  EXPECT_TRUE(connected_.empty());
}

TEST_F(NewConnectionSheet, ConnectPassesTheSelectedScriptAsStoredNowAndCloses) {
  saveHost("web");
  const Script tmux = saveScript("tmux", "tmux new -A -s m\n");
  const Script other = saveScript("other", "uptime\n");
  // prepare acts on the freshly opened sheet before the click on connect; expected is the script
  // content the callback has to receive.
  struct Case {
    const char* what;
    std::function<void(NewConnectionView&)> prepare;
    std::optional<std::string> expected;
  };
  // The cases share the stores, so their order matters: "other" is deleted in the fifth case and
  // must be used before that, and the last case changes the content of tmux, which the second
  // still expects as first saved.
  const std::vector<Case> cases{
      {"no script", [](NewConnectionView&) {}, std::nullopt},
      {"selected", [&](NewConnectionView& s) { s.scriptList()->clickCard(tmux.id()); }, "tmux new -A -s m\n"},
      {"selected twice clears",
       [&](NewConnectionView& s) {
         s.scriptList()->clickCard(tmux.id());
         s.scriptList()->clickCard(tmux.id());
       },
       std::nullopt},
      {"another replaces",
       [&](NewConnectionView& s) {
         s.scriptList()->clickCard(tmux.id());
         s.scriptList()->clickCard(other.id());
       },
       "uptime\n"},
      {"deleted after selecting",
       [&](NewConnectionView& s) {
         s.scriptList()->clickCard(other.id());
         // The menu is never shown; its delete action is triggered directly, found by its
         // translated text.
         QMenu* menu = s.scriptList()->contextMenu(other, &s);
         for (QAction* a : menu->actions())
           if (a->text() == L("删除")) a->trigger();
         delete menu;
         // A failed ASSERT inside a lambda leaves only the lambda, so the loop below would still
         // go on to connect.
         ASSERT_FALSE(scripts_->script(other.id()).has_value());
       },
       std::nullopt},
      {"edited after selecting",
       [&](NewConnectionView& s) {
         s.scriptList()->clickCard(tmux.id());
         // The script is selected first and edited afterwards. The connect then has to deliver
         // "tmux attach\n", which shows that the content is looked up at that moment and not kept
         // from the click.
         s.editScript(*scripts_->script(tmux.id()));
         ASSERT_NE(s.scriptEditor(), nullptr);
         s.scriptEditor()->findChild<QPlainTextEdit*>(QStringLiteral("content"))->setPlainText(QStringLiteral("tmux attach\n"));
         s.scriptEditor()->findChild<QPushButton*>(QStringLiteral("save"))->click();
         QApplication::processEvents();
         EXPECT_EQ(s.scriptEditor(), nullptr);
         EXPECT_TRUE(s.isVisible()) << "saving an edit leaves the sheet open";
       },
       "tmux attach\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the size check below would count the connects of earlier cases.
    connected_.clear();
    QPointer<NewConnectionView> sheet = present();
    c.prepare(*sheet);
    QPushButton* connect = cardButtonOf(sheet->hostList(), QStringLiteral("web"), "connect");
    ASSERT_NE(connect, nullptr);
    connect->click();
    QApplication::processEvents();
    ASSERT_EQ(connected_.size(), 1u);
    EXPECT_EQ(connected_[0].host, "web");
    EXPECT_EQ(connected_[0].script, c.expected);
    EXPECT_TRUE(sheet.isNull() || !sheet->isVisible()) << "a connect closes the sheet";
    if (sheet) { EXPECT_EQ(sheet->result(), QDialog::Accepted); }
  }
}

TEST_F(NewConnectionSheet, SftpKeepsTheSheetOpenAndEscapeClosesIt) {
  saveHost("files");
  QPointer<NewConnectionView> sheet = present();
  QPushButton* sftp = cardButtonOf(sheet->hostList(), QStringLiteral("files"), "sftp");
  ASSERT_NE(sftp, nullptr);
  sftp->click();
  QApplication::processEvents();
  EXPECT_EQ(sftp_, std::vector<std::string>{"files"});
  ASSERT_FALSE(sheet.isNull());
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(connected_.empty());

  // Escape in an editor over the sheet closes the editor only.
  sheet->addScript();
  ASSERT_NE(sheet->scriptEditor(), nullptr);
  // The key is sent straight to the editor, and further down to the sheet, so each Escape is
  // checked against one layer.
  QTest::keyClick(sheet->scriptEditor(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(sheet->scriptEditor(), nullptr);
  EXPECT_TRUE(sheet->isVisible());

  QTest::keyClick(sheet, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  if (sheet) { EXPECT_EQ(sheet->result(), QDialog::Rejected); }
  EXPECT_TRUE(connected_.empty());
}

TEST_F(NewConnectionSheet, NewHostsStartWithTheDefaultsAndOnlySavingAddsThem) {
  const SyncHost fresh = NewConnectionView::newHost();
  EXPECT_EQ(fresh.name, "");
  EXPECT_EQ(fresh.hostname, "");
  EXPECT_EQ(fresh.port, 22);
  EXPECT_EQ(fresh.user, "");
  EXPECT_EQ(fresh.connectionMethodRaw(), "ssh");
  EXPECT_FALSE(fresh.moshServerPath.has_value());
  EXPECT_EQ(fresh.predictionModeRaw(), "adaptive");
  EXPECT_EQ(fresh.authMethodRaw(), "password");
  EXPECT_EQ(fresh.passwordStorageRaw(), "save");
  EXPECT_TRUE(fresh.syncPassword);
  // Each of these counts as true once it is set, so a single one with a value fails the check.
  EXPECT_FALSE(fresh.keyFileID || fresh.hostKeyFingerprint || fresh.scriptID || fresh.proxyJumpID);
  EXPECT_EQ(fresh.platformRaw(), "generic");
  // Two calls must give different ids, since the stores and lists tell entries apart by id.
  EXPECT_NE(NewConnectionView::newHost().id(), fresh.id());
  const Script script = NewConnectionView::newScript();
  EXPECT_EQ(script.name, "");
  EXPECT_EQ(script.content, "");
  EXPECT_GT(script.createdAt, 0);

  QPointer<NewConnectionView> sheet = present();
  // Cancelled: no trace.
  sheet->findChild<QToolButton*>(QStringLiteral("addHost"))->click();
  ASSERT_NE(sheet->hostEditor(), nullptr);
  EXPECT_EQ(sheet->hostEditor()->parentWidget(), sheet.data()) << "over the sheet";
  EXPECT_EQ(sheet->hostEditor()->windowModality(), Qt::WindowModal);
  sheet->hostEditor()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
  QApplication::processEvents();
  EXPECT_EQ(sheet->hostEditor(), nullptr);
  EXPECT_TRUE(hosts_->hosts().empty());

  // Saved: appended with the defaults, the sheet stays, nothing connects.
  sheet->findChild<QToolButton*>(QStringLiteral("addHost"))->click();
  ASSERT_NE(sheet->hostEditor(), nullptr);
  auto* hostname = sheet->hostEditor()->findChild<QLineEdit*>(QStringLiteral("hostname"));
  hostname->setText(QStringLiteral("198.51.100.7"));
  // QLineEdit sends textEdited only for changes by the user, not for setText(), so the signal is
  // emitted by hand to make the form see the text as typed.
  emit hostname->textEdited(hostname->text());
  sheet->hostEditor()->findChild<QPushButton*>(QStringLiteral("save"))->click();
  QApplication::processEvents();
  ASSERT_EQ(hosts_->hosts().size(), 1u);
  const SyncHost saved = hosts_->hosts()[0];
  EXPECT_EQ(saved.hostname, "198.51.100.7");
  EXPECT_EQ(saved.port, 22);
  EXPECT_EQ(saved.connectionMethodRaw(), "ssh");
  EXPECT_EQ(saved.authMethodRaw(), "password");
  EXPECT_TRUE(saved.syncPassword);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(connected_.empty());
  EXPECT_TRUE(sheet->selectedScript() == std::nullopt);

  // The forwarding sheet opens over it for that host.
  sheet->editTunnels(saved);
  ASSERT_NE(sheet->tunnelsSheet(), nullptr);
  EXPECT_EQ(sheet->tunnelsSheet()->parentWidget(), sheet.data());
  // Only the address was typed in and the default name is empty, so the title shows the address.
  EXPECT_EQ(sheet->tunnelsSheet()->title(), QStringLiteral("端口转发 · 198.51.100.7"));
  sheet->tunnelsSheet()->reject();
}

TEST_F(NewConnectionSheet, EmptyStatesOpenTheEditorsWithNewEntries) {
  QPointer<NewConnectionView> sheet = present();
  // Both lists call their placeholder "emptyState", so each is searched for within its own list; a
  // search from the sheet could return either one.
  auto* scriptEmpty = sheet->scriptList()->findChild<QWidget*>(QStringLiteral("emptyState"));
  auto* hostEmpty = sheet->hostList()->findChild<QWidget*>(QStringLiteral("emptyState"));
  ASSERT_NE(scriptEmpty, nullptr);
  ASSERT_NE(hostEmpty, nullptr);
  scriptEmpty->findChild<QPushButton*>(QStringLiteral("emptyAction"))->click();
  ASSERT_NE(sheet->scriptEditor(), nullptr);
  EXPECT_EQ(sheet->scriptEditor()->script().content, "");
  EXPECT_FALSE(sheet->scriptEditor()->canSave());
  // The editor is dismissed and the events are run before the next one opens, so the two are never
  // stacked.
  sheet->scriptEditor()->reject();
  QApplication::processEvents();
  hostEmpty->findChild<QPushButton*>(QStringLiteral("emptyAction"))->click();
  ASSERT_NE(sheet->hostEditor(), nullptr);
  EXPECT_EQ(sheet->hostEditor()->host().hostname, "");
  EXPECT_EQ(sheet->hostEditor()->title(), QStringLiteral("添加 SSH 主机"));
  sheet->hostEditor()->reject();
  QApplication::processEvents();
  // Opening an editor on a new entry must not store it: both editors were rejected, so both stores
  // are still empty.
  EXPECT_TRUE(hosts_->hosts().empty());
  EXPECT_TRUE(scripts_->scripts().empty());
  EXPECT_TRUE(sheet->isVisible());
  sheet->reject();
}

}  // namespace
