// The sync coordinator against the fake cloud's documents over https: pull, push, every
// conflict branch, failed imports, sign-out during a request and crashes.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <future>

#include "sync_client_support.hpp"

namespace {

namespace http = brolvane::common::http;
using fake_cloud::ConfigCloud;
using fake_cloud::ConfigHookAction;
using fake_cloud::ConfigRequest;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    syncTestApp();
    http::set_trusted_ca_file(ConfigCloud::ca_file());
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override { http::set_trusted_ca_file({}); }

  std::unique_ptr<SyncClient> client(const QString& name) {
    return std::make_unique<SyncClient>([this] { return cloud.base_url(); }, dir.filePath(name + ".json"));
  }
  // Two clients that both hold `h` after one sync each (none when a sync fails).
  std::pair<std::unique_ptr<SyncClient>, std::unique_ptr<SyncClient>> twoClientsHolding(const SyncHost& h) {
    auto a = client("a");
    auto b = client("b");
    a->hosts->upsert(h);
    if (!a->syncAndWait() || !b->syncAndWait()) return {};
    return {std::move(a), std::move(b)};
  }
  static bool hostsChanged(const SyncClient& c) { return c.sync->syncStatus()[0].hasLocalChanges; }
  int puts() const {
    int n = 0;
    for (const auto& r : cloud.requests()) n += r.method == "PUT";
    return n;
  }
  int gets(const std::string& path) const {
    int n = 0;
    for (const auto& r : cloud.requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
  // Another client writes the host list: `edit` changes the server's current list.
  void thirdClientEdits(const std::function<void(std::vector<SyncHost>&)>& edit) {
    auto list = serverHosts(cloud);
    edit(list);
    cloud.write("hosts", SyncCoding::encodeRecords(list));
  }

  // Holds requests of METHOD (and path, when given) as `action` says; `held` tells when one came.
  void hold(const std::string& method, const std::string& path, ConfigHookAction action) {
    held = false;
    cloud.set_hook([this, method, path, action](const ConfigRequest& r) {
      if (r.method == method && (path.empty() || r.path == path)) {
        held = true;
        return action;
      }
      return ConfigHookAction{};
    });
  }

  QTemporaryDir dir;
  ConfigCloud cloud;
  std::atomic<bool> held{false};
};

TEST_F(CoordinatorTest, PushPullAndStoredState) {
  auto a = client("a");
  auto b = client("b");
  a->hosts->upsert(syncTestHost("one"));
  a->scripts->upsert(Script(SyncUuid::random(), "s", "echo /x", 30.5));
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_FALSE(a->sync->lastError()) << *a->sync->lastError();
  EXPECT_TRUE(a->sync->lastSyncedAt());
  ASSERT_TRUE(cloud.document("hosts"));
  EXPECT_EQ(cloud.document("hosts")->version, 1);
  EXPECT_NE(cloud.document("scripts")->data.find("30.5"), std::string::npos);

  // The stored state: namespaces in order, "hash" before "version", the hash of the data sent.
  QByteArray state = a->defaults->object(CloudConfigSyncCoordinator::kStateKey).toByteArray();
  std::string hostsHash = CloudConfigSyncCoordinator::hash(a->hosts->exportForSync());
  std::string scriptsHash = CloudConfigSyncCoordinator::hash(a->scripts->exportForSync());
  EXPECT_EQ(state.toStdString(), R"({"hosts":{"hash":")" + hostsHash + R"(","version":1},"scripts":{"hash":")" +
                                     scriptsHash + R"(","version":1}})");

  ASSERT_TRUE(b->syncAndWait());
  EXPECT_EQ(b->hosts->exportForSync(), a->hosts->exportForSync());
  EXPECT_EQ(b->scripts->exportForSync(), a->scripts->exportForSync());
  EXPECT_FALSE(hostsChanged(*b));
  // Nothing new: a second sync sends nothing and fetches nothing.
  cloud.clear_requests();
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_TRUE(b->sync->lastSyncedAt());
}

// A first sync with local data and a server document keeps both (the union), instead of
// replacing the local hosts by the server's.
TEST_F(CoordinatorTest, FirstSyncKeepsLocalRecords) {
  auto a = client("a");
  a->hosts->upsert(syncTestHost("server-side"));
  ASSERT_TRUE(a->syncAndWait());
  auto b = client("b");
  b->hosts->upsert(syncTestHost("local-only"));
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_EQ(namesOf(b->hosts->records()), (std::vector<std::string>{"server-side", "local-only"}));
  EXPECT_EQ(namesOf(serverHosts(cloud)), (std::vector<std::string>{"server-side", "local-only"}));
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(a->hosts->exportForSync(), b->hosts->exportForSync());
}

// Local change and a newer server version: the first write conflicts, both edits are
// merged and the merge is written on the server's version.
TEST_F(CoordinatorTest, ConflictMergesBothSides) {
  SyncHost h = syncTestHost("shared");
  auto [a, b] = twoClientsHolding(h);
  ASSERT_TRUE(a && b);

  SyncHost ha = *a->hosts->find(h.id());
  ha.port = 2222;
  a->hosts->upsert(ha);
  SyncHost hb = *b->hosts->find(h.id());
  hb.user = "bob";
  b->hosts->upsert(hb);
  b->hosts->upsert(syncTestHost("b-added"));
  ASSERT_TRUE(a->syncAndWait());
  cloud.clear_requests();
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_FALSE(b->sync->lastError());
  EXPECT_EQ(puts(), 2);  // conflict, then the merge
  EXPECT_EQ(gets("/v1/config/hosts"), 0);
  EXPECT_FALSE(b->sync->lastConflictNamespace());
  auto server = serverHosts(cloud);
  ASSERT_EQ(server.size(), 2u);
  EXPECT_EQ(server[0].port, 2222);
  EXPECT_EQ(server[0].user, "bob");
  EXPECT_EQ(b->hosts->exportForSync(), cloud.document("hosts")->data);
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
  EXPECT_FALSE(hostsChanged(*a));
  EXPECT_FALSE(hostsChanged(*b));
}

// An edit made while the pull's request for the document is in flight is merged with
// the document, not replaced by it.
TEST_F(CoordinatorTest, ImportRacingAnEditKeepsTheEdit) {
  SyncHost h = syncTestHost("shared");
  auto [a, b] = twoClientsHolding(h);
  ASSERT_TRUE(a && b);
  a->hosts->upsert(syncTestHost("from-a"));
  ASSERT_TRUE(a->syncAndWait());
  hold("GET", "/v1/config/hosts", ConfigHookAction{{}, std::chrono::milliseconds(800)});
  int before = b->finished;
  b->sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  SyncHost edited = *b->hosts->find(h.id());
  edited.port = 4242;
  b->hosts->upsert(edited);
  ASSERT_TRUE(syncTestWait([&] { return b->finished > before; }));
  cloud.set_hook({});
  EXPECT_EQ(b->hosts->find(h.id())->port, 4242);
  EXPECT_EQ(b->hosts->records().size(), 2u);
  ASSERT_TRUE(b->syncAndWait());
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(a->hosts->find(h.id())->port, 4242);
  EXPECT_EQ(a->hosts->exportForSync(), b->hosts->exportForSync());
}

// Tie-break rows with the same member changed on both sides: the local value wins and
// the namespace is named as conflicted.
TEST_F(CoordinatorTest, SameMemberOnBothSidesKeepsLocalAndIsReported) {
  SyncHost h = syncTestHost("x");
  auto [a, b] = twoClientsHolding(h);
  ASSERT_TRUE(a && b);
  SyncHost ha = h;
  ha.port = 1;
  a->hosts->upsert(ha);
  SyncHost hb = h;
  hb.port = 2;
  b->hosts->upsert(hb);
  ASSERT_TRUE(a->syncAndWait());
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_EQ(b->sync->lastConflictNamespace(), "hosts");
  EXPECT_EQ(serverHosts(cloud)[0].port, 2);
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(a->hosts->find(h.id())->port, 2);
}

// A third client writes between each of our writes: every answer is merged, at most
// three rounds, and the next sync settles what is left.
TEST_F(CoordinatorTest, RepeatedConflictsMergeUpToThreeRounds) {
  for (int thirdWrites : {1, 2, 3}) {
    SCOPED_TRACE(thirdWrites);
    cloud.erase("hosts");
    auto a = client(QString("a%1").arg(thirdWrites));
    SyncHost h = syncTestHost("x");
    a->hosts->upsert(h);
    ASSERT_TRUE(a->syncAndWait());
    SyncHost local = h;
    local.user = "local-user";
    a->hosts->upsert(local);
    std::atomic<int> writes{0};
    std::vector<std::string> added;
    for (int i = 0; i < thirdWrites; ++i) added.push_back("third-" + std::to_string(i));
    // Before each of a's writes, the third client adds one host.
    cloud.set_hook([&](const ConfigRequest& r) {
      if (r.method == "PUT" && writes < thirdWrites) {
        int n = writes++;
        auto list = serverHosts(cloud);
        list.push_back(syncTestHost(added[n]));
        cloud.write("hosts", SyncCoding::encodeRecords(list));
      }
      return ConfigHookAction{};
    });
    cloud.clear_requests();
    ASSERT_TRUE(a->syncAndWait());
    cloud.set_hook({});
    EXPECT_FALSE(a->sync->lastError());
    EXPECT_EQ(puts(), std::min(thirdWrites + 1, 3));
    if (thirdWrites >= 3) {
      // Three conflicts in a row: the store holds the merge, the next sync writes it.
      EXPECT_TRUE(hostsChanged(*a));
      ASSERT_TRUE(a->syncAndWait());
    }
    auto server = serverHosts(cloud);
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server[0].user, "local-user");
    for (int i = 0; i < std::min(thirdWrites, 3); ++i)
      EXPECT_NE(std::find(namesOf(server).begin(), namesOf(server).end(), added[i]), namesOf(server).end())
          << added[i];
    EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
    EXPECT_FALSE(hostsChanged(*a));
  }
}

// A server document this client cannot read is not recorded, the namespace is not
// written over, and lastError says which document it was.
TEST_F(CoordinatorTest, UnreadableDocumentBlocksPushUntilAReadableOne) {
  auto a = client("a");
  a->hosts->upsert(syncTestHost("mine"));
  ASSERT_TRUE(a->syncAndWait());
  cloud.write("hosts", R"({"not":"a list"})");
  ASSERT_TRUE(a->syncAndWait());
  ASSERT_TRUE(a->sync->lastError());
  EXPECT_NE(a->sync->lastError()->find("\"hosts\""), std::string::npos) << *a->sync->lastError();
  EXPECT_EQ(a->hosts->records().size(), 1u);
  a->hosts->upsert(syncTestHost("edited"));
  syncTestSpin(300);
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(cloud.document("hosts")->data, R"({"not":"a list"})");
  // Another client replaces it by an empty list: its deletion of "mine" and the local
  // addition are merged, and the result goes out.
  cloud.write("hosts", "[]");
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_FALSE(a->sync->lastError());
  EXPECT_EQ(namesOf(serverHosts(cloud)), (std::vector<std::string>{"edited"}));
  EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
}

// A record the list coder cannot read stays in place and goes back to the server.
TEST_F(CoordinatorTest, UndecodableRecordIsKeptAndWrittenBack) {
  auto a = client("a");
  SyncHost good = syncTestHost("good");
  cloud.write("hosts", "[" + SyncCoding::encode(good.encode()) + R"(,{"id":"broken","future":true}])");
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_FALSE(a->sync->lastError());
  ASSERT_EQ(a->hosts->items().size(), 2u);
  a->hosts->upsert(syncTestHost("new"));
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_NE(cloud.document("hosts")->data.find(R"("future":true)"), std::string::npos);
  EXPECT_EQ(serverHosts(cloud).size(), 2u);
}

// The first edit after a sync is pushed by itself (the store signals after the change).
TEST_F(CoordinatorTest, FirstEditAfterASyncIsPushed) {
  auto a = client("a");
  a->sync->start();
  ASSERT_TRUE(a->waitIdle());
  a->hosts->upsert(syncTestHost("first"));
  ASSERT_TRUE(syncTestWait([&] { return cloud.document("hosts").has_value(); }, 10000));
  EXPECT_EQ(namesOf(serverHosts(cloud)), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(a->waitIdle());
}

// Deleting every record reaches the server as an empty list.
TEST_F(CoordinatorTest, EmptiedStoreSendsAnEmptyList) {
  SyncHost h = syncTestHost("only");
  auto [a, b] = twoClientsHolding(h);
  ASSERT_TRUE(a && b);
  a->hosts->remove(h.id());
  EXPECT_TRUE(hostsChanged(*a));
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(cloud.document("hosts")->data, "[]");
  EXPECT_FALSE(hostsChanged(*a));
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_TRUE(b->hosts->items().empty());
  // The namespace keeps taking updates.
  a->hosts->upsert(syncTestHost("again"));
  ASSERT_TRUE(a->syncAndWait());
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_EQ(namesOf(b->hosts->records()), (std::vector<std::string>{"again"}));
}

// Sign-out while a request is in flight: the late answer changes nothing.
TEST_F(CoordinatorTest, SignOutCancelsTheRequestInFlight) {
  auto a = client("a");
  a->hosts->upsert(syncTestHost("local"));
  cloud.write("hosts", SyncCoding::encodeRecords(std::vector<SyncHost>{syncTestHost("remote")}));
  hold("GET", "/v1/config/hosts", ConfigHookAction{{}, std::chrono::milliseconds(1500)});
  a->sync->start();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  a->sync->handleSignOut();
  a->token.reset();
  EXPECT_FALSE(a->sync->isSyncing());
  syncTestSpin(2000);
  EXPECT_EQ(namesOf(a->hosts->records()), (std::vector<std::string>{"local"}));
  EXPECT_FALSE(a->defaults->contains(CloudConfigSyncCoordinator::kStateKey));
  EXPECT_FALSE(a->sync->lastError());
  EXPECT_FALSE(a->sync->lastSyncedAt());
  EXPECT_EQ(puts(), 0);
}

TEST_F(CoordinatorTest, BaseAndTokenAreAskedAtEachRequest) {
  ConfigCloud second;
  auto defaults = UserDefaults::open(dir.filePath("app.json"));
  std::string base = cloud.base_url();
  std::optional<std::string> token;
  auto sync = CloudConfigSyncCoordinator::forApplication(defaults, [&] { return base; }, [&] { return token; });
  EXPECT_FALSE(sync->isSignedIn());
  sync->start();
  EXPECT_FALSE(sync->isSyncing());
  token = "test-token";
  EXPECT_TRUE(sync->isSignedIn());
  int done = 0;
  QObject::connect(sync.get(), &CloudConfigSyncCoordinator::finished, [&] { ++done; });
  sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return done == 1; }));
  base = second.base_url();
  sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return done == 2; }));
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_FALSE(sync->lastError());
}

// One machine signs in to account A, signs out, saves a host and signs in to account B:
// A's records give way to B's documents, the host made while signed out joins B, and
// nothing of A reaches B. Each account is a cloud of its own here.
TEST_F(CoordinatorTest, AccountsStayApartAndRecordsMadeHereAreKept) {
  struct Case {
    const char* name;
    bool bHasDocuments;
    bool signOutOfBBeforeItsFirstSync;
  };
  for (const Case& k : {Case{"B has documents", true, false}, Case{"B has none", false, false},
                        Case{"B signed out of before its first sync, then in again", true, true}}) {
    SCOPED_TRACE(k.name);
    ConfigCloud accountA;
    ConfigCloud accountB;
    SyncHost aHost = syncTestHost("a-host");
    Script aScript(SyncUuid::random(), "a-script", "echo a", 1);
    accountA.write("hosts", SyncCoding::encodeRecords(std::vector<SyncHost>{aHost}));
    accountA.write("scripts", SyncCoding::encodeRecords(std::vector<Script>{aScript}));
    SyncHost bHost = syncTestHost("b-host");
    Script bScript(SyncUuid::random(), "b-script", "echo b", 2);
    if (k.bHasDocuments) {
      accountB.write("hosts", SyncCoding::encodeRecords(std::vector<SyncHost>{bHost}));
      accountB.write("scripts", SyncCoding::encodeRecords(std::vector<Script>{bScript}));
    }
    std::string base = accountA.base_url();
    auto c = std::make_unique<SyncClient>([&] { return base; }, dir.filePath(QString::fromLatin1(k.name) + ".json"));
    // Made here before any sign-in: it joins A, and is A's from then on.
    c->hosts->upsert(syncTestHost("made-before-a"));
    ASSERT_TRUE(c->syncAndWait());
    ASSERT_FALSE(c->sync->lastError()) << *c->sync->lastError();
    EXPECT_EQ(namesOf(c->hosts->records()), (std::vector<std::string>{"a-host", "made-before-a"}));
    EXPECT_EQ(namesOf(serverHosts(accountA)), (std::vector<std::string>{"a-host", "made-before-a"}));

    c->sync->handleSignOut();
    c->token.reset();
    c->hosts->upsert(syncTestHost("made-signed-out"));
    EXPECT_EQ(c->hosts->records().size(), 3u) << "signing out keeps the records";

    base = accountB.base_url();
    c->token = "test-token";
    if (k.signOutOfBBeforeItsFirstSync) {
      accountB.script("GET", "/v1/config", {503, R"({"error":"down"})"});
      ASSERT_TRUE(c->syncAndWait());
      ASSERT_TRUE(c->sync->lastError());
      c->sync->handleSignOut();
      c->crash();  // and the application restarts in between
    }
    ASSERT_TRUE(c->syncAndWait());
    ASSERT_FALSE(c->sync->lastError()) << *c->sync->lastError();
    std::vector<std::string> expected = {"made-signed-out"};
    if (k.bHasDocuments) expected.insert(expected.begin(), "b-host");
    EXPECT_EQ(namesOf(serverHosts(accountB)), expected);
    EXPECT_EQ(namesOf(c->hosts->records()), expected);
    auto bScripts = accountB.document("scripts");
    EXPECT_EQ(c->scripts->records().size(), k.bHasDocuments ? 1u : 0u);
    if (k.bHasDocuments) {
      EXPECT_EQ(c->scripts->records()[0].name, "b-script");
      EXPECT_EQ(bScripts->data, SyncCoding::encodeRecords(std::vector<Script>{bScript}));
    } else {
      EXPECT_FALSE(bScripts) << "A's script reached B";
    }
    // A is as it was.
    EXPECT_EQ(namesOf(serverHosts(accountA)), (std::vector<std::string>{"a-host", "made-before-a"}));
    EXPECT_FALSE(hostsChanged(*c));
    // The note of A's records has done its work: later records of B are B's own.
    EXPECT_FALSE(c->defaults->contains(QString(CloudConfigSyncCoordinator::kStateKey) + ".previousAccount"));

    // Back to A: B's records give way to A's documents in turn.
    c->sync->handleSignOut();
    base = accountA.base_url();
    ASSERT_TRUE(c->syncAndWait());
    EXPECT_EQ(namesOf(c->hosts->records()), (std::vector<std::string>{"a-host", "made-before-a"}));
    EXPECT_EQ(namesOf(serverHosts(accountA)), (std::vector<std::string>{"a-host", "made-before-a"}));
    ASSERT_EQ(c->scripts->records().size(), 1u);
    EXPECT_EQ(c->scripts->records()[0].name, "a-script");
  }
}

// A host saved while the launch sync is writing is not in what it wrote: it goes out by
// itself once that sync has ended, with no further edit.
TEST_F(CoordinatorTest, AnEditDuringTheLaunchSyncIsPushedAfterIt) {
  auto a = client("a");
  a->debounceMs = 800;
  a->crash();  // rebuilt with the standard debounce
  a->hosts->upsert(syncTestHost("before-launch"));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> writes{0};
  cloud.set_hook([&, released](const ConfigRequest& r) {
    // The launch sync's write waits until the edit has been made.
    if (r.method == "PUT" && writes++ == 0) {
      held = true;
      released.wait_for(std::chrono::seconds(30));
    }
    return ConfigHookAction{};
  });
  a->sync->start();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  a->hosts->upsert(syncTestHost("during-launch-sync"));
  release.set_value();
  ASSERT_TRUE(syncTestWait(
      [&] { return namesOf(serverHosts(cloud)) == std::vector<std::string>{"before-launch", "during-launch-sync"}; }));
  ASSERT_TRUE(a->waitIdle());
  cloud.set_hook({});
  EXPECT_FALSE(a->sync->lastError());
  EXPECT_FALSE(hostsChanged(*a));
  EXPECT_EQ(puts(), 2);
  // Nothing more goes out after that.
  syncTestSpin(1500);
  EXPECT_EQ(puts(), 2);
}

TEST_F(CoordinatorTest, DebouncedPushAfterABurst) {
  auto a = client("a");
  a->debounceMs = 800;
  a->crash();  // rebuilt with the standard debounce
  a->sync->start();
  ASSERT_TRUE(a->waitIdle());
  cloud.clear_requests();
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < 10; ++i) {
    a->hosts->upsert(syncTestHost("h" + std::to_string(i)));
    syncTestSpin(100);
  }
  qint64 lastEdit = t.elapsed();
  EXPECT_EQ(puts(), 0);
  ASSERT_TRUE(syncTestWait([&] { return puts() == 1; }, 10000));
  EXPECT_GE(t.elapsed() - lastEdit, 700);
  ASSERT_TRUE(a->waitIdle());
  syncTestSpin(1000);
  EXPECT_EQ(puts(), 1);
  EXPECT_EQ(serverHosts(cloud).size(), 10u);
  EXPECT_FALSE(a->sync->lastError());
}

TEST_F(CoordinatorTest, UnauthorizedEndsTheSyncWithoutPush) {
  auto a = client("a");
  a->token = "wrong";
  a->hosts->upsert(syncTestHost("x"));
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_EQ(a->sync->lastError(), "unauthorized (token expired)");
  EXPECT_FALSE(a->sync->lastSyncedAt());
  EXPECT_FALSE(a->sync->isSyncing());
  EXPECT_EQ(puts(), 0);
  a->token.reset();
  EXPECT_FALSE(a->sync->isSignedIn());
  EXPECT_FALSE(a->syncAndWait(100));
}

TEST_F(CoordinatorTest, SignOutForgetsStateButKeepsConflictAndStores) {
  SyncHost h = syncTestHost("x");
  auto [a, b] = twoClientsHolding(h);
  ASSERT_TRUE(a && b);
  h.port = 1;
  a->hosts->upsert(h);
  h.port = 2;
  b->hosts->upsert(h);
  ASSERT_TRUE(a->syncAndWait());
  ASSERT_TRUE(b->syncAndWait());
  ASSERT_TRUE(b->sync->lastConflictNamespace());
  b->sync->handleSignOut();
  EXPECT_FALSE(b->defaults->contains(CloudConfigSyncCoordinator::kStateKey));
  EXPECT_FALSE(b->sync->lastSyncedAt());
  EXPECT_EQ(b->sync->lastConflictNamespace(), "hosts");
  EXPECT_EQ(b->hosts->records().size(), 1u);
  EXPECT_TRUE(b->sync->hasLocalChanges());
}

TEST_F(CoordinatorTest, StatusList) {
  auto a = client("a");
  auto all = a->sync->syncStatus();
  ASSERT_EQ(all.size(), 6u);
  std::vector<std::string> order;
  for (const auto& s : all) order.push_back(s.namespace_);
  EXPECT_EQ(order, (std::vector<std::string>{"hosts", "scripts", "drives", "custom_templates", "settings", "vurn_hosts"}));
  for (const auto& s : all) EXPECT_TRUE(s.enabled && s.hasLocalChanges && s.version == 0) << s.namespace_;
  a->hosts->upsert(syncTestHost("x"));
  ASSERT_TRUE(a->syncAndWait());
  all = a->sync->syncStatus();
  EXPECT_EQ(all[0], (CloudConfigSyncCoordinator::NamespaceStatus{"hosts", true, 1, false}));
  // Nothing enabled: nothing changed, nothing pushed.
  CloudConfigSyncCoordinator none(std::make_shared<CloudConfigClient>([this] { return cloud.base_url(); }), a->defaults,
                                  "other.state", [] { return std::optional<std::string>("test-token"); },
                                  [] { return std::set<std::string>{}; });
  none.registerStores({a->hosts});
  EXPECT_FALSE(none.hasLocalChanges());
  for (const auto& s : none.syncStatus()) EXPECT_FALSE(s.enabled || s.hasLocalChanges);
  EXPECT_EQ(CloudConfigSyncCoordinator::hash(std::nullopt), "\xE2\x88\x85");
  EXPECT_EQ(CloudConfigSyncCoordinator::hash(std::string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A stored state that is not JSON reads as empty.
  a->defaults->set(CloudConfigSyncCoordinator::kStateKey, QByteArray("{oops"));
  EXPECT_TRUE(a->sync->loadState().empty());
}

// ---- crashes: everything rebuilt from the defaults file ----

// Crash after the pull imported hosts, before it saved its state.
TEST_F(CoordinatorTest, CrashAfterImportBeforeStateSaved) {
  auto a = client("a");
  auto b = client("b");
  SyncHost h = syncTestHost("base");
  a->hosts->upsert(h);
  a->scripts->upsert(Script(SyncUuid::random(), "s", "c", 1));
  ASSERT_TRUE(a->syncAndWait());
  ASSERT_TRUE(b->syncAndWait());
  h.port = 2200;
  a->hosts->upsert(h);
  a->hosts->upsert(syncTestHost("a-new"));
  a->scripts->upsert(Script(SyncUuid::random(), "s2", "c2", 2));
  ASSERT_TRUE(a->syncAndWait());
  SyncHost hb = *b->hosts->find(h.id());
  hb.user = "b-user";
  hold("GET", "/v1/config/scripts", ConfigHookAction{{}, std::chrono::seconds(3)});
  b->sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  ASSERT_EQ(b->hosts->records().size(), 2u);  // hosts imported
  b->hosts->upsert(hb);                      // an edit after the import
  b->crash();
  cloud.set_hook({});
  ASSERT_TRUE(b->syncAndWait());
  EXPECT_FALSE(b->sync->lastError());
  ASSERT_TRUE(a->syncAndWait());
  auto server = serverHosts(cloud);
  ASSERT_EQ(server.size(), 2u);
  EXPECT_EQ(server[0].port, 2200);
  EXPECT_EQ(server[0].user, "b-user");
  EXPECT_EQ(b->hosts->exportForSync(), cloud.document("hosts")->data);
  EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
  EXPECT_EQ(b->scripts->records().size(), 2u);
}

// Crash after the pull saved its state, before the push.
TEST_F(CoordinatorTest, CrashAfterPullBeforePush) {
  auto a = client("a");
  a->hosts->upsert(syncTestHost("x"));
  hold("PUT", "", ConfigHookAction{std::chrono::seconds(3), {}});  // never reaches the model in time
  a->sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  a->crash();
  cloud.set_hook({});
  ASSERT_TRUE(a->syncAndWait());
  syncTestSpin(3200);  // the abandoned request reaches the model late: a conflict for nobody
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_FALSE(a->sync->lastError());
  EXPECT_EQ(namesOf(serverHosts(cloud)), (std::vector<std::string>{"x"}));
  EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
  EXPECT_FALSE(hostsChanged(*a));
}

// Crash after the server saved a write, before the client saved its state.
TEST_F(CoordinatorTest, CrashAfterServerSavedBeforeStateSaved) {
  auto a = client("a");
  SyncHost h = syncTestHost("x");
  a->hosts->upsert(h);
  ASSERT_TRUE(a->syncAndWait());
  h.port = 2022;
  a->hosts->upsert(h);
  a->hosts->upsert(syncTestHost("added"));
  hold("PUT", "", ConfigHookAction{{}, std::chrono::seconds(3)});  // saved, answered late
  a->sync->syncNow();
  ASSERT_TRUE(syncTestWait([&] { return held.load(); }));
  syncTestSpin(200);
  EXPECT_EQ(cloud.document("hosts")->version, 2);
  // Edited again before the crash: the edit must survive too.
  SyncHost again = *a->hosts->find(h.id());
  again.user = "late";
  a->hosts->upsert(again);
  a->crash();
  cloud.set_hook({});
  ASSERT_TRUE(a->syncAndWait());
  EXPECT_FALSE(a->sync->lastError());
  auto server = serverHosts(cloud);
  ASSERT_EQ(server.size(), 2u);  // not doubled
  EXPECT_EQ(server[0].port, 2022);
  EXPECT_EQ(server[0].user, "late");
  EXPECT_EQ(a->hosts->exportForSync(), cloud.document("hosts")->data);
  EXPECT_FALSE(hostsChanged(*a));
}

}  // namespace
