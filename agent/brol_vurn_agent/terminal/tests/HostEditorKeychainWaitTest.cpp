// The host editor and the host cards against a keychain that never answers (a Secret
// Service whose unlock prompt nobody answers, stood in for on a private bus): the GUI
// thread never waits for it. A timer on the GUI thread keeps ticking while the editor
// reads the password, while it saves one, and while a card's deletion removes its item.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "KeyringFixture.hpp"
#include "QtTestEnvironment.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/hosts/HostCardList.hpp"
#include "terminal/hosts/SSHHostEditor.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Counts the ticks of a 20 ms timer on the GUI thread.
struct Ticker {
  QTimer timer;
  int ticks = 0;
  Ticker() {
    QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
    timer.start(20);
  }
  // Whether at least `n` more ticks come within a generous time.
  bool keepsTicking(int n = 5) {
    const int from = ticks;
    return pumpUntil([&] { return ticks >= from + n; }, 10s);
  }
};

TEST(HostEditorKeychainWait, TheGuiThreadKeepsTickingWhileTheKeychainNeverAnswers) {
  auto keyring = TestKeyring::startUnanswering();
  ASSERT_TRUE(keyring) << keyring.error();
  qtTestApp();
  QTemporaryDir dir;
  auto defaults = UserDefaults::open(dir.filePath(QStringLiteral("d.json")));
  // The editor's store gives up after a few seconds (so that a read ends and a save can
  // be tried); the cards' store waits a minute.
  auto credentials =
      std::make_shared<CredentialStore>(defaults, std::make_shared<QtKeychainSecretStore>(std::chrono::seconds(4)));
  auto patient = std::make_shared<QtKeychainSecretStore>(std::chrono::seconds(60));
  Ticker ticker;

  SyncHost host = SyncHost::blank();
  host.hostname = "192.0.2.7";
  std::vector<SyncHost> saved;
  SSHHostEditor editor(host, credentials, [&](const SyncHost& h) { saved.push_back(h); });
  // Opening: the read is under way, the editor says so, the GUI thread runs on.
  editor.show();
  ASSERT_TRUE(editor.busy()) << "the editor waited for the keychain before showing";
  auto* field = editor.findChild<QLineEdit*>(QStringLiteral("password"));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(editor.spinner()->isVisible());
  EXPECT_FALSE(field->isEnabled());
  EXPECT_TRUE(ticker.keepsTicking());
  // The read gives up: an empty field to type into.
  ASSERT_TRUE(pumpUntil([&] { return !editor.busy(); }, 60s));
  EXPECT_TRUE(field->isEnabled());
  EXPECT_FALSE(editor.spinner()->isVisible());
  EXPECT_TRUE(field->text().isEmpty());

  // Saving: the host is handed on at once; the write is under way with the form held.
  field->setText(QStringLiteral("typed"));
  emit field->textEdited(field->text());
  editor.save();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(editor.busy()) << "the editor waited for the keychain while saving";
  EXPECT_TRUE(editor.isVisible());
  EXPECT_TRUE(editor.spinner()->isVisible());
  EXPECT_TRUE(ticker.keepsTicking());
  // The write gives up; the sheet still closes, and the host stays saved.
  ASSERT_TRUE(pumpUntil([&] { return !editor.isVisible(); }, 60s));

  // Deleting a card: the card goes at once, the item's removal waits elsewhere.
  auto hosts = std::make_shared<SSHHostStore>(defaults);
  hosts->upsert(host);
  TunnelStore tunnels(defaults);
  HostCardList cards(hosts, {}, &tunnels, patient);
  cards.show();
  std::unique_ptr<QMenu> menu(cards.contextMenu(host, &cards));
  QElapsedTimer deleting;
  deleting.start();
  menu->actions().back()->trigger();
  EXPECT_LT(deleting.elapsed(), 30'000) << "the deletion waited for the keychain";
  EXPECT_TRUE(hosts->hosts().empty());
  EXPECT_TRUE(ticker.keepsTicking());
}

}  // namespace
