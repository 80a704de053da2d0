// The keychain backends: the in-memory store and the Secret Service through QtKeychain,
// against gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <QCoreApplication>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeyringFixture.hpp"
#include "brolvane/common/log.hpp"
#include "platform/keychain/KeychainToken.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"

namespace {

// Qt allows one application object per process and keeps references to argc and argv, so all three
// are static. The object is created on the first call, shared by later tests and not deleted.
QCoreApplication& keychainTestApp() {
  static int argc = 1;
  static char name[] = "keychain-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Keeps log lines as "target: message". The log calls the static sink with a pointer to this
// object, so the sink must be unset before the object goes away.
struct CapturedLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void sink(brolvane::common::log::Level, std::string_view target, std::string_view message, void* ctx) {
    auto* self = static_cast<CapturedLog*>(ctx);
    std::lock_guard lock(self->mutex);
    self->lines.push_back(std::string(target) + ": " + std::string(message));
  }
};

// The log test spells this service name out in its expected line and checks that the account is
// absent from it, so a change here has to be made there too.
const QString kService = QStringLiteral("brolvane.ssh.password");
const QString kAccount = QStringLiteral("0F8A3C52-1D4B-4E6F-9A7B-C3D2E1F00A11");

}  // namespace

TEST(MemorySecretStore, ItemsRoundTripReplaceAndVanish) {
  MemorySecretStore store;
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
  EXPECT_TRUE(store.set(QStringLiteral("pässwörd ✓"), kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QStringLiteral("pässwörd ✓"));
  EXPECT_TRUE(store.set(QStringLiteral("second"), kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QStringLiteral("second"));
  EXPECT_EQ(store.get(QStringLiteral("brolvane.ssh.keyfile"), kAccount), std::nullopt);
  store.setFailWrites(true);
  // A refused write must report false and leave the earlier value in place: "second" is still
  // read, neither "third" nor nothing.
  EXPECT_FALSE(store.set(QStringLiteral("third"), kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QStringLiteral("second"));
  store.remove(kService, kAccount);
  // The second remove finds no item and has to pass without effect.
  store.remove(kService, kAccount);
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
}

TEST(MemorySecretStore, EmptyItemIsEmptyTextAndInvalidUtf8IsNone) {
  MemorySecretStore store;
  // An item holding zero bytes exists, so it reads as an empty string. Only a missing or
  // undecodable item gives nullopt.
  store.setRaw(kService, kAccount, QByteArray());
  EXPECT_EQ(store.get(kService, kAccount), QString());
  EXPECT_TRUE(store.get(kService, kAccount).has_value());
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The length 6 counts these two, the space
  // and "abc"; the space also ends the hex escape, which would otherwise swallow the letters.
  store.setRaw(kService, kAccount, QByteArray("\xff\xfe abc", 6));
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
}

// A token in the keychain under its own account: what one run saves the next one reads,
// and another account's token is another item.
TEST(KeychainToken, SavedTokenIsReadByTheNextRunUnderItsAccountOnly) {
  // The shared store plays the part of the keychain that outlives a run: a new KeychainToken on
  // the same store stands for the next run.
  auto store = std::make_shared<MemorySecretStore>();
  const QString service = QString::fromLatin1(portal_keychain::kService);
  const QString desktop = QString::fromLatin1(portal_keychain::kDesktopAccount);
  KeychainToken first(store, service, desktop);
  EXPECT_EQ(first.load(), "");
  EXPECT_TRUE(first.save("token-1"));
  EXPECT_EQ(first.load(), "token-1");
  EXPECT_EQ(store->get(service, desktop), QStringLiteral("token-1"));
  // This temporary object has not seen the save, so "token-1" can only come from the store. The
  // repeat at the end shows that saving the lock screen's token left it alone.
  EXPECT_EQ(KeychainToken(store, service, desktop).load(), "token-1");
  KeychainToken lockScreen(store, service, QString::fromLatin1(portal_keychain::kLockScreenAccount));
  EXPECT_EQ(lockScreen.load(), "");
  EXPECT_TRUE(lockScreen.save("token-2"));
  EXPECT_EQ(KeychainToken(store, service, desktop).load(), "token-1");
}

// A keychain that takes nothing and reads nothing: the token saved is known to this run
// only; a read that found nothing is tried again once the keychain answers.
TEST(KeychainToken, WithoutAUsableKeychainATokenLivesForTheRunOnly) {
  auto store = std::make_shared<MemorySecretStore>();
  const QString service = QString::fromLatin1(portal_keychain::kService);
  const QString account = QString::fromLatin1(portal_keychain::kDesktopAccount);
  // The item goes in before the store is locked and made to refuse writes, so there is something
  // to find after unlocking.
  store->set(QStringLiteral("stored"), service, account);
  store->setLocked(true);
  store->setFailWrites(true);
  KeychainToken locked(store, service, account);
  EXPECT_EQ(locked.load(), "");
  store->setLocked(false);
  // The empty result of the first load must not be remembered as "no token", or this second load
  // would miss the stored one.
  EXPECT_EQ(locked.load(), "stored");
  // The failed save still changes what this object answers ("new"), while a fresh object reads
  // "stored", which shows that the keychain was not touched.
  EXPECT_FALSE(locked.save("new"));
  EXPECT_EQ(locked.load(), "new");
  EXPECT_EQ(KeychainToken(store, service, account).load(), "stored");
}

// A token found outside the keychain is known at once; it is reported moved only once the
// keychain holds it.
TEST(KeychainToken, AnAdoptedTokenIsReportedMovedOnlyOnceTheKeychainHoldsIt) {
  keychainTestApp();
  // With refused false the write succeeds, so both the callback and the stored item are expected.
  // With refused true neither is, though load gives "old" in both rounds.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "keychain refuses" : "keychain takes it");
    auto store = std::make_shared<MemorySecretStore>();
    store->setFailWrites(refused);
    const QString service = QString::fromLatin1(portal_keychain::kService);
    const QString account = QString::fromLatin1(portal_keychain::kDesktopAccount);
    KeychainToken token(store, service, account);
    bool moved = false;
    token.adopt("old", [&] { moved = true; });
    EXPECT_EQ(token.load(), "old");
    // The report may come through the event loop, so a few rounds are run before checking. In the
    // refused case they also give a wrong report the chance to show up.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(moved, !refused);
    EXPECT_EQ(store->contains(service, account), !refused);
  }
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestKeyring::available()) SKIP_FOR_MISSING_PEER("gnome-keyring-daemon or dbus-daemon missing");
    keychainTestApp();
  }
};

TEST_F(SecretServiceTest, NonAsciiPasswordRoundTripsAndASecondSetReplaces) {
  auto keyring = TestKeyring::start(true);
  ASSERT_TRUE(keyring) << keyring.error();
  // Declared after the keyring, so it is destroyed first, while the bus and its daemon are still
  // running. The other tests here keep the same order.
  QtKeychainSecretStore store(std::chrono::seconds(30));

  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
  const QString password = QStringLiteral("密码 Grüße ✓ «x»");
  ASSERT_TRUE(store.set(password, kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), password);

  ASSERT_TRUE(store.set(QStringLiteral("second"), kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QStringLiteral("second"));
  // A get alone would not reveal a duplicate left behind by the second set, so the items are
  // counted through a separate tool.
  EXPECT_EQ((*keyring)->itemCount(kService.toStdString(), kAccount.toStdString()), 1);

  // Items are told apart by service and account.
  ASSERT_TRUE(store.set(QStringLiteral("key text"), QStringLiteral("brolvane.ssh.keyfile"), kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QStringLiteral("second"));
  EXPECT_EQ(store.get(QStringLiteral("brolvane.ssh.keyfile"), kAccount), QStringLiteral("key text"));

  // Setting a null string must store an item with empty text; it is not a removal.
  ASSERT_TRUE(store.set(QString(), kService, kAccount));
  EXPECT_EQ(store.get(kService, kAccount), QString());
  EXPECT_TRUE(store.get(kService, kAccount).has_value());

  store.remove(kService, kAccount);
  store.remove(kService, kAccount);
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
  EXPECT_EQ((*keyring)->itemCount(kService.toStdString(), kAccount.toStdString()), 0);
  // Removing one service's item must spare the other service's item under the same account.
  EXPECT_EQ(store.get(QStringLiteral("brolvane.ssh.keyfile"), kAccount), QStringLiteral("key text"));
}

// Each thread writes and reads its own account (ACC-0 with v0, up to ACC-3 with v3), so an answer
// delivered to the wrong thread shows as a wrong value. The main thread sits in join meanwhile and
// runs no event loop, so the calls must finish without its help.
TEST_F(SecretServiceTest, CallsFromSeveralThreadsEachGetTheirAnswer) {
  auto keyring = TestKeyring::start(true);
  ASSERT_TRUE(keyring) << keyring.error();
  QtKeychainSecretStore store(std::chrono::seconds(30));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because every thread is joined before these locals end.
    threads.emplace_back([&, i] {
      QString account = QStringLiteral("ACC-%1").arg(i);
      if (store.set(QStringLiteral("v%1").arg(i), kService, account) &&
          store.get(kService, account) == QStringLiteral("v%1").arg(i))
        ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

// Stores made one after another, and side by side, in one process all get answers.
TEST_F(SecretServiceTest, EveryStoreOfTheProcessGetsAnswers) {
  auto keyring = TestKeyring::start(true);
  ASSERT_TRUE(keyring) << keyring.error();
  {
    // This store is destroyed at the end of the block; the next one must still get answers, so
    // tearing down a store may not disable those made later.
    QtKeychainSecretStore first(std::chrono::seconds(10));
    ASSERT_TRUE(first.set(QStringLiteral("one"), kService, kAccount));
  }
  QtKeychainSecretStore second(std::chrono::seconds(10));
  EXPECT_EQ(second.get(kService, kAccount), QStringLiteral("one"));
  QtKeychainSecretStore third(std::chrono::seconds(10));
  ASSERT_TRUE(third.set(QStringLiteral("two"), kService, kAccount));
  // The second store has already read "one". Seeing "two" now shows that it asks the keyring again
  // and does not answer from an old copy.
  EXPECT_EQ(second.get(kService, kAccount), QStringLiteral("two"));
}

// Waits for the answer of readLater.
SecretRead readNow(SecretStore& store, const QString& service, const QString& account) {
  std::optional<SecretRead> answer;
  store.readLater(service, account, nullptr, [&](SecretRead read) { answer = std::move(read); });
  // The answer arrives through this thread's event loop, so the loop is pumped while waiting. 6000
  // rounds of 10 ms are at least 60 s, twice the 30 s the callers give their store, so an answer
  // at its time-out is still caught.
  for (int i = 0; i < 6000 && !answer; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answer.has_value());
  // Without an answer the test has already failed above; the default value lets the caller's
  // checks go on without reading an empty optional.
  return answer.value_or(SecretRead{});
}

// A read tells an item that is not there from one the keychain would not give: a keyring
// whose unlock the user cancelled. (One bus per process: the Secret Service client keeps
// the first one it met.)
TEST_F(SecretServiceTest, ReadLaterGivesAStoredItemAndTellsAMissingOneApart) {
  auto keyring = TestKeyring::start(true);
  ASSERT_TRUE(keyring) << keyring.error();
  QtKeychainSecretStore store(std::chrono::seconds(30));
  SecretRead read = readNow(store, kService, kAccount);
  EXPECT_EQ(read.value, std::nullopt);
  EXPECT_FALSE(read.unreadable) << "a missing item is no failure";
  // The blocking read must draw the same distinction as readLater, so both are checked before and
  // after the item is stored.
  EXPECT_FALSE(store.read(kService, kAccount).unreadable);
  ASSERT_TRUE(store.set(QStringLiteral("key text"), kService, kAccount));
  read = readNow(store, kService, kAccount);
  EXPECT_EQ(read.value, QStringLiteral("key text"));
  EXPECT_FALSE(read.unreadable);
  EXPECT_EQ(store.read(kService, kAccount).value, QStringLiteral("key text"));
}

// The value is empty just as for a missing item; only the unreadable flag tells the caller that an
// item may exist and should not be taken as absent.
TEST_F(SecretServiceTest, ReadLaterReportsAKeyringWhoseUnlockWasCancelledAsUnreadable) {
  auto keyring = TestKeyring::startDismissingUnlock();
  ASSERT_TRUE(keyring) << keyring.error();
  QtKeychainSecretStore store(std::chrono::seconds(30));
  const SecretRead read = readNow(store, kService, kAccount);
  EXPECT_EQ(read.value, std::nullopt);
  EXPECT_TRUE(read.unreadable);
  // The plain read of a connection worker tells it too; get still gives nothing.
  EXPECT_TRUE(store.read(kService, kAccount).unreadable);
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
}

TEST_F(SecretServiceTest, WithoutSecretServiceReadsNothingAndLogsFailedWritesByServiceOnly) {
  auto bus = TestKeyring::start(false);
  ASSERT_TRUE(bus) << bus.error();
  CapturedLog log;
  // Installed only after the last ASSERT that could leave the test early, and unset before the
  // lines are checked, so the log does not keep a pointer to the dead local.
  brolvane::common::log::set_test_sink(&CapturedLog::sink, &log);
  QtKeychainSecretStore store(std::chrono::seconds(30));
  EXPECT_EQ(store.get(kService, kAccount), std::nullopt);
  EXPECT_FALSE(store.set(QStringLiteral("secret-value"), kService, kAccount));
  store.remove(kService, kAccount);
  brolvane::common::log::set_test_sink(nullptr, nullptr);

  std::lock_guard lock(log.mutex);
  // Of the three calls only the failed write may log. This is an ASSERT because the checks below
  // index the first line.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "keychain: Keychain write failed for brolvane.ssh.password: QtKeychain error 7");
  EXPECT_EQ(log.lines[0].find(kAccount.toStdString()), std::string::npos);
  EXPECT_EQ(log.lines[0].find("secret-value"), std::string::npos);
}
