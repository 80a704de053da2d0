// The host editor's password through the Secret Service (gnome-keyring-daemon on a
// private bus) to the credential lookup.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include "KeyringFixture.hpp"
#include "QtTestEnvironment.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/stores/CredentialStore.hpp"

namespace {

// Runs the event loop while the editor waits for the keychain (at most 30 s).
void awaitKeychain(const SSHHostEditor& editor) {
  QElapsedTimer t;
  t.start();
  while (editor.busy() && t.elapsed() < 30'000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  // The loop also ends when the 30 s are up, so a keychain that never answers shows as a failed
  // check here instead of a hang. The check is not fatal, and the calling test goes on.
  EXPECT_FALSE(editor.busy());
}

}  // namespace

// One host goes through two rounds with different passwords, so the second save meets an item that
// already exists. Both rounds share the host's id, which is also the account under which the items
// are counted at the end.
TEST(HostEditorKeyring, EditorPasswordReachesTheCredentialLookup) {
  if (!TestKeyring::available()) SKIP_FOR_MISSING_PEER("gnome-keyring-daemon or dbus-daemon missing");
  auto keyring = TestKeyring::start(true);
  ASSERT_TRUE(keyring) << keyring.error();
  qtTestApp();
  QTemporaryDir dir;
  auto credentials = std::make_shared<CredentialStore>(UserDefaults::open(dir.filePath(QStringLiteral("d.json"))),
                                                       std::make_shared<QtKeychainSecretStore>(std::chrono::seconds(30)));
  SyncHost host = SyncHost::blank();
  host.hostname = "192.0.2.9";
  for (const QString& password : {QStringLiteral("первый 密码 ✓"), QStringLiteral("second")}) {
    SSHHostEditor editor(host, credentials, [](const SyncHost&) {});
    editor.show();
    // Opening starts a read of the keychain. It has to end before the field is filled, because the
    // field is disabled while the read runs.
    awaitKeychain(editor);
    auto* field = editor.findChild<QLineEdit*>(QStringLiteral("password"));
    ASSERT_NE(field, nullptr);
    field->setText(password);
    // QLineEdit::setText does not emit textEdited, so the signal is sent by hand to make the text
    // count as typed.
    emit field->textEdited(password);
    editor.save();
    awaitKeychain(editor);
    EXPECT_FALSE(editor.isVisible());
    EXPECT_EQ(credentials->authentication(host),
              brolvane_bootstrap::SshAuthentication(
                  brolvane_bootstrap::ssh_authentication::password{password.toStdString()}));
  }
  // A second editor reads the saved password into its field.
  SSHHostEditor again(host, credentials, [](const SyncHost&) {});
  again.show();
  awaitKeychain(again);
  EXPECT_EQ(again.findChild<QLineEdit*>(QStringLiteral("password"))->text(), QStringLiteral("second"));
  // Two saves for the same host must leave one item: the second replaced the first.
  EXPECT_EQ((*keyring)->itemCount("brolvane.ssh.password", host.id().text()), 1);
}
