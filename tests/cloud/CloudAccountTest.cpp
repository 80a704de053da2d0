// The host's cloud account over https against the fake cloud, with the real host runtime
// on loopback: sign-in, publication, the revocation poll kicking a guest, usage reports,
// the account operations and sign-out.
#include <gtest/gtest.h>

#include "StateTestSupport.hpp"
#include "StateViewer.hpp"

#include <sys/stat.h>

#include <QFile>
#include <QThreadPool>
#include <set>

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "BrolvaneSync/SyncRecords.hpp"
#include "app/HelperIntegration.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"

#include "brolvane/common/encoding.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "ui/Localization.hpp"
#include "vurn_proto/tickets.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fake_cloud::Reply;
using state_test::RefusingPort;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;

constexpr const char* kMachineID = "0123456789abcdef0123456789abcdef";
constexpr const char* kHostID = "6931C923-00DD-5C4E-BFD6-D014CEEA8C41";

// Records the helper calls; the cloud members stay the state's own. With `syncs` set, so
// does the configuration sync.
class CloudRigIntegration final : public AgentIntegration {
 public:
  void attach(AgentState& state) override { attached = &state; }
  void syncHelperConfig() override { ++helperSyncs; }
  void startConfigSync() override {
    if (syncs) AgentIntegration::startConfigSync();
  }
  void signOutConfigSync() override {
    tokenAtSignOut.push_back(attached && attached->cloudToken());
    if (syncs) AgentIntegration::signOutConfigSync();
  }
  AgentState* attached = nullptr;
  int helperSyncs = 0;
  bool syncs = false;
  std::vector<bool> tokenAtSignOut;  // per call: whether the account token was still there
};

class CloudAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { brolvane::common::http::set_trusted_ca_file(fake_cloud::FakeCloud::ca_file()); }

  CloudAccountTest() : cloudServer_(std::make_unique<fake_cloud::FakeCloud>(tlsOptions())), cloud_(*cloudServer_), model_(cloud_) {}
  static fake_cloud::Options tlsOptions() {
    fake_cloud::Options o;
    o.tls = true;
    return o;
  }
  void SetUp() override {
    setCurrentAgentLang(std::nullopt);
    model_.addAccount("alice", "pw", "alice@example.test");
    state_test::writeFile(home_.q("machine-id"), QByteArray(kMachineID) + "\n");
    rig_.interfaces = {{"bvtest0", "192.168.1.20"}};
    rig_.defaults->set("cfBase", QString::fromStdString(cloud_.base_url()));
    rig_.defaults->set("offerDirect", true);
    rig_.defaults->set("offerRelay", false);
    rig_.defaults->set("offerRelayUserSet", true);
  }
  void TearDown() override {
    state_.reset();
    // Requests still on workers (publications are not serialised) end before the fake
    // cloud and its model go.
    QThreadPool::globalInstance()->waitForDone(30000);
    // A sync request on its own thread may still be served: the server stops (and ends
    // its handlers) before the model it serves from goes.
    cloudServer_.reset();
  }

  void makeState(std::shared_ptr<AgentIntegration> integration = nullptr, std::optional<QString> defaultCloudBase = {}) {
    auto services = rig_.services();
    if (defaultCloudBase) services.defaultCloudBase = *defaultCloudBase;
    services.integration = integration ? integration : integration_;
    services.machineIdPath = home_.q("machine-id");
    services.hostName = [] { return QStringLiteral("Studio"); };
    services.revokePollInterval = 300ms;
    state_ = std::make_unique<AgentState>(services);
    state_->saveServiceConfig(0, "127.0.0.1");
  }
  void startService() {
    state_->setServiceEnabled(true);
    ASSERT_TRUE(std::holds_alternative<AgentStatus::Listening>(state_->status()));
    ASSERT_TRUE(state_->pairing());
  }
  void signIn(const QString& username = QStringLiteral(" alice "), const QString& password = QStringLiteral("pw")) {
    state_->cloudLogin(username, password);
    ASSERT_TRUE(state_->cloudBusy());
    ASSERT_TRUE(waitUntil([&] { return !state_->cloudBusy(); }, 20s));
    ASSERT_TRUE(state_->cloudLoggedIn()) << state_->cloudStatus().value_or("").toStdString();
  }
  // Signs in with the state's own configuration sync and waits for the sync that sign-in
  // starts; it must succeed.
  void signInAndAwaitTheFirstSync() {
    CloudConfigSyncCoordinator& sync = state_->configSync();
    int syncs = 0;
    auto counting = QObject::connect(&sync, &CloudConfigSyncCoordinator::finished, [&] { ++syncs; });
    signIn();
    const bool ended = waitUntil([&] { return syncs >= 1; }, 20s);
    QObject::disconnect(counting);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(sync.lastError()) << *sync.lastError();
    EXPECT_TRUE(sync.lastSyncedAt());
  }
  std::optional<Json> ourEntry() {
    auto doc = model_.document("vurn_hosts");
    if (!doc) return std::nullopt;
    for (const auto& e : (*doc)["data"])
      if (e.is_object() && e["host"]["id"] == kHostID) return e;
    return std::nullopt;
  }
  std::string guestTicket(uint64_t link) {
    auto pairing = vurn_proto::Pairing::parse(state_->pairing()->toStdString());
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    std::string json = R"({"typ":"guest","room":")" + pairing->fingerprint + R"(","exp":)" + std::to_string(exp) +
                       R"(,"jti":"j","link_id":)" + std::to_string(link) +
                       R"(,"guest_account_id":"acc","view_only":false,"max_concurrent":5,"max_seconds":0})";
    auto claims = brolvane::common::base64url_encode(brolvane::common::as_bytes(json));
    auto mac = vurn_proto::guest_ticket_mac(state_->shareSecret().toStdString(), claims);
    return "gt1." + claims + "." + brolvane::common::base64url_encode(*mac);
  }

  TempHome home_;
  StateRig rig_;
  std::unique_ptr<fake_cloud::FakeCloud> cloudServer_;
  fake_cloud::FakeCloud& cloud_;  // valid until TearDown
  fake_cloud::CloudApiModel model_;
  std::shared_ptr<CloudRigIntegration> integration_ = std::make_shared<CloudRigIntegration>();
  agent_test::ViewerIo io_;
  std::unique_ptr<AgentState> state_;
};

TEST_F(CloudAccountTest, SignInPublishesAndARevokedLinkKicksItsGuest) {
  makeState();
  startService();
  EXPECT_FALSE(state_->revokePollRunning());
  signIn();
  EXPECT_EQ(state_->cloudUsername(), "alice");
  EXPECT_EQ(state_->cloudEmail(), "alice@example.test");
  EXPECT_EQ(state_->cloudEmailVerified(), false);
  EXPECT_TRUE(state_->revokePollRunning());
  // The token is in the user defaults, a file only its owner reads.
  struct stat st {};
  ASSERT_EQ(::stat(rig_.defaults->filePath().toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(state_test::readFile(rig_.defaults->filePath()).indexOf(state_->cloudToken()->toUtf8()), -1);
  // With no TURN token of his own the account's becomes it; the restart publishes.
  EXPECT_EQ(state_->cfToken(), *state_->cloudToken());
  ASSERT_TRUE(waitUntil([&] { return ourEntry().has_value() && state_->cloudStatus(); }, 20s));
  EXPECT_EQ(state_->cloudStatus(), L("已发布到账号，其他设备可见"));
  // The message follows the UI language as it changes, into each language and back.
  for (const char* language : {"en", "fr", "ja", "de", "es", "fr", "zh-Hans"}) {
    state_->setUiLanguage(QString::fromLatin1(language));
    EXPECT_EQ(state_->cloudStatus(), L("已发布到账号，其他设备可见")) << language;
  }
  EXPECT_EQ(state_->cloudStatus(), QStringLiteral("已发布到账号，其他设备可见"));
  const std::string direct = state_->pairing()->toStdString();
  const Json golden{{"host",
                     {{"id", kHostID}, {"name", "Studio"}, {"endpoint", "127.0.0.1:" + std::to_string(state_->core()->port())},
                      {"lanIP", "192.168.1.20"}, {"wakeService", kHostID}}},
                    {"pairing", direct},
                    {"pairings", {{"direct", direct}}}};
  // Publications are not serialised: wait for the last one.
  EXPECT_TRUE(waitUntil([&] { return ourEntry() == golden; }, 10s)) << ourEntry().value_or(Json()).dump();
  // No pairing token reaches the cloud as a room: the room is the certificate fingerprint.
  const auto room = state_->shareRoom();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->toStdString(), vurn_proto::Pairing::parse(direct)->fingerprint);

  // The runtime got the share secret: a guest ticket signed with it is honoured.
  auto guest = StateViewer::connect(io_, direct, "guest", 77, {}, guestTicket(7));
  ASSERT_TRUE(guest) << guest.error();
  auto owner = StateViewer::connect(io_, direct, "owner", 78, state_->connectionKey().value_or("").toStdString());
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().count(77) == 1; }));

  // The server reports the link revoked: the next poll kicks the guest, not the owner,
  // and the guest's session is reported.
  model_.revokeLinkID(room->toStdString(), 7);
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().count(77) == 0; }, 15s));
  auto closed = guest->closed(5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "kicked");
  EXPECT_FALSE(owner->closed(500ms));
  ASSERT_TRUE(waitUntil([&] { return model_.usageEvents().size() == 1; }));
  const Json usage = model_.usageEvents()[0];
  EXPECT_EQ(usage["room"], room->toStdString());
  EXPECT_EQ(usage["link_id"], 7);
  EXPECT_LE(usage["started_at"].get<int64_t>(), usage["ended_at"].get<int64_t>());
  const auto polls = cloud_.requests_to("/v1/vurn/agent/revoked-links");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].target, "/v1/vurn/agent/revoked-links?room=" + room->toStdString());
}

TEST_F(CloudAccountTest, PublicationKeepsADesktopWrittenInBetween) {
  rig_.defaults->set("cloudToken", QString::fromStdString(model_.issueToken("alice")));
  rig_.defaults->set("cfToken", QStringLiteral("own-turn-token"));
  makeState();
  startService();
  ASSERT_TRUE(waitUntil([&] { return ourEntry().has_value(); }, 20s));
  model_.beforeNext("PUT", "/v1/config/vurn_hosts", [&] {
    auto doc = *model_.document("vurn_hosts");
    Json data = doc["data"];
    data.push_back(Json{{"host", {{"id", "OTHER-DESK"}, {"name", "Other"}}}, {"pairing", "P2"}});
    model_.setDocument("vurn_hosts", data, doc["version"].get<int64_t>() + 1);
  });
  const size_t puts = cloud_.requests_to("/v1/config/vurn_hosts").size();
  state_->publishToCloud();
  ASSERT_TRUE(waitUntil([&] { return cloud_.requests_to("/v1/config/vurn_hosts").size() >= puts + 4; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return model_.document("vurn_hosts")->at("data").size() == 2; }));
  EXPECT_EQ(model_.document("vurn_hosts")->at("data")[1]["host"]["id"], "OTHER-DESK");
  // The server holds the document before its reply has reached the state.
  EXPECT_TRUE(waitUntil([&] { return state_->cloudStatus() == L("已发布到账号，其他设备可见"); }, 20s))
      << state_->cloudStatus().value_or(QStringLiteral("<none>")).toStdString();
}

TEST_F(CloudAccountTest, SignOutRemovesTheEntryAndCompletesLocallyWhenTheServerFails) {
  const std::string token = model_.issueToken("alice");
  rig_.defaults->set("cloudToken", QString::fromStdString(token));
  rig_.defaults->set("cloudUsername", QStringLiteral("alice"));
  rig_.defaults->set("cfToken", QString::fromStdString(token));
  makeState();
  startService();
  ASSERT_TRUE(waitUntil([&] { return ourEntry().has_value(); }, 20s));
  model_.setDocument("vurn_hosts", Json::array({*ourEntry(), Json{{"host", {{"id", "OTHER"}}}, {"pairing", "P"}}}), 50);

  state_->cloudLogout();
  EXPECT_FALSE(state_->cloudToken());
  EXPECT_FALSE(state_->cloudUsername());
  EXPECT_FALSE(state_->cloudEmailVerified());
  EXPECT_FALSE(state_->revokePollRunning());
  EXPECT_EQ(state_->cfToken(), "");
  EXPECT_FALSE(rig_.defaults->contains("cloudToken"));
  ASSERT_TRUE(waitUntil([&] { return !cloud_.requests_to("/v1/logout").empty(); }, 20s));
  EXPECT_FALSE(ourEntry());
  EXPECT_EQ(model_.document("vurn_hosts")->at("data").size(), 1u);
  EXPECT_EQ(cloud_.requests_to("/v1/logout")[0].authorization, "Bearer " + token);
  // The fake cloud logs a request before its handler runs: wait for the handler.
  EXPECT_TRUE(waitUntil([&] { return !model_.tokenValid(token); }, 10s));

  // Both clean-up requests fail: the local sign-out is complete all the same.
  const std::string second = model_.issueToken("alice");
  state_.reset();
  rig_.defaults->set("cloudToken", QString::fromStdString(second));
  rig_.defaults->set("cfToken", QStringLiteral("user-entered"));
  makeState();
  model_.scriptNext("GET", "/v1/config/vurn_hosts", Reply::json(500, {{"error", "down"}}));
  model_.scriptNext("POST", "/v1/logout", Reply::json(500, {{"error", "down"}}));
  const size_t logouts = cloud_.requests_to("/v1/logout").size();
  state_->cloudLogout();
  EXPECT_FALSE(state_->cloudLoggedIn());
  EXPECT_EQ(state_->cfToken(), "user-entered");
  ASSERT_TRUE(waitUntil([&] { return cloud_.requests_to("/v1/logout").size() == logouts + 1; }, 20s));
  EXPECT_FALSE(rig_.defaults->contains("cloudToken"));
}

// Usage reports that never reached the server wait for the next poll and arrive once;
// one the server answered with an error is not sent again; sign-out forgets the rest.
TEST_F(CloudAccountTest, UsageReportsThatNeverArrivedAreResentOnce) {
  RefusingPort dead;
  rig_.defaults->set("cloudToken", QString::fromStdString(model_.issueToken("alice")));
  rig_.defaults->set("cloudUsername", QStringLiteral("alice"));
  rig_.defaults->set("cfToken", QStringLiteral("own-turn-token"));
  rig_.defaults->set("cfBase", dead.base());
  makeState();
  startService();
  ASSERT_TRUE(state_->revokePollRunning());
  const auto room = state_->shareRoom();
  ASSERT_TRUE(room);
  const auto started = std::chrono::system_clock::now() - 90s;

  // The cloud is unreachable: more reports than are kept; the oldest beyond 64 go.
  for (uint64_t link = 1; link <= 70; ++link) state_->reportShareUsage(link, started);
  ASSERT_TRUE(waitUntil([&] { return state_->pendingUsageReports() == 64; }, 20s));
  // Polls meanwhile send them again and keep them again.
  state_test::pump(1s);
  ASSERT_TRUE(waitUntil([&] { return state_->pendingUsageReports() == 64; }, 20s));
  EXPECT_TRUE(cloud_.requests().empty());

  // Reachable again: the next poll delivers each kept report, and only once.
  state_->saveCloudflareConfig(QString::fromStdString(cloud_.base_url()), QStringLiteral("own-turn-token"));
  ASSERT_TRUE(waitUntil([&] { return model_.usageEvents().size() >= 64; }, 20s));
  const auto polls = [&] { return cloud_.requests_to("/v1/vurn/agent/revoked-links").size(); };
  const size_t pollsThen = polls();
  ASSERT_TRUE(waitUntil([&] { return polls() >= pollsThen + 3; }, 20s));
  const auto events = model_.usageEvents();
  EXPECT_EQ(events.size(), 64u);
  EXPECT_EQ(cloud_.requests_to("/v1/vurn/usage-events").size(), 64u);
  std::set<uint64_t> links;
  for (const auto& e : events) {
    links.insert(e["link_id"].get<uint64_t>());
    EXPECT_EQ(e["room"], room->toStdString());
    EXPECT_EQ(e["started_at"], std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
  }
  EXPECT_EQ(links.size(), 64u);
  EXPECT_GE(*links.begin(), 1u);
  EXPECT_LE(*links.rbegin(), 70u);
  EXPECT_EQ(state_->pendingUsageReports(), 0u);

  // An HTTP error may come after the server counted it: not sent again.
  model_.scriptNext("POST", "/v1/vurn/usage-events", Reply::json(500, {{"error", "down"}}));
  state_->reportShareUsage(71, started);
  ASSERT_TRUE(waitUntil([&] { return cloud_.requests_to("/v1/vurn/usage-events").size() == 65; }, 20s));
  const size_t pollsAfterError = polls();
  ASSERT_TRUE(waitUntil([&] { return polls() >= pollsAfterError + 3; }, 20s));
  EXPECT_EQ(cloud_.requests_to("/v1/vurn/usage-events").size(), 65u);
  EXPECT_EQ(model_.usageEvents().size(), 64u);
  EXPECT_EQ(state_->pendingUsageReports(), 0u);

  // Kept reports belong to the account: sign-out drops them, and nothing goes out later.
  state_->saveCloudflareConfig(dead.base(), QStringLiteral("own-turn-token"));
  state_->reportShareUsage(72, started);
  ASSERT_TRUE(waitUntil([&] { return state_->pendingUsageReports() == 1; }, 20s));
  state_->cloudLogout();
  EXPECT_EQ(state_->pendingUsageReports(), 0u);
  state_->saveCloudflareConfig(QString::fromStdString(cloud_.base_url()), QStringLiteral("own-turn-token"));
  state_test::pump(1s);
  EXPECT_EQ(state_->pendingUsageReports(), 0u);
  EXPECT_EQ(cloud_.requests_to("/v1/vurn/usage-events").size(), 65u);
}

// Sign-in starts the configuration sync and sign-out ends it, while the token is still
// there: the coordinator forgets what it exchanged with the account.
TEST_F(CloudAccountTest, SignOutEndsTheConfigurationSync) {
  integration_->syncs = true;
  makeState();
  CloudConfigSyncCoordinator& sync = state_->configSync();
  signInAndAwaitTheFirstSync();
  ASSERT_FALSE(cloud_.requests_to("/v1/config").empty());
  EXPECT_EQ(cloud_.requests_to("/v1/config").back().authorization, "Bearer " + state_->cloudToken()->toStdString());
  // What an earlier sync of hosts left in the defaults.
  sync.saveState({{"hosts", {3, "h"}}});
  rig_.defaults->set(QString(CloudConfigSyncCoordinator::kStateKey) + ".bases", QStringLiteral("{}"));
  EXPECT_TRUE(integration_->tokenAtSignOut.empty());

  state_->cloudLogout();
  EXPECT_EQ(integration_->tokenAtSignOut, std::vector<bool>{true});
  EXPECT_FALSE(sync.lastSyncedAt());
  EXPECT_FALSE(sync.isSignedIn());
  EXPECT_FALSE(rig_.defaults->contains(CloudConfigSyncCoordinator::kStateKey));
  EXPECT_FALSE(rig_.defaults->contains(QString(CloudConfigSyncCoordinator::kStateKey) + ".bases"));
  // Signed out, a second sign-out does nothing.
  state_->cloudLogout();
  EXPECT_EQ(integration_->tokenAtSignOut.size(), 1u);
}

// The integration the application runs with (the helper side, the state's own cloud
// members behind it): sign-in starts the state's configuration sync, which exchanges the
// saved hosts with the account; sign-out ends it.
TEST_F(CloudAccountTest, TheApplicationsIntegrationSyncsSavedHostsFromSignInToSignOut) {
  // Another computer of the account saved a host.
  SyncHost laptop = SyncHost::blank();
  laptop.name = "laptop-saved";
  laptop.hostname = "build.example.test";
  model_.setDocument("hosts", Json::parse(SyncCoding::encodeRecords(std::vector<SyncHost>{laptop})), 1);

  std::vector<std::string> helperLog;
  HelperIntegration::Services h;
  h.alerts = rig_.alerts;
  h.permissions = rig_.permissions;
  h.clock = rig_.clock;
  h.logind = std::make_shared<LogindClient>("unix:path=" + home_.path().string() + "/no-bus");
  h.log = [&](const QString& line) { helperLog.push_back(line.toStdString()); };
  makeState(std::make_shared<HelperIntegration>(std::move(h)));
  SyncHost here = SyncHost::blank();
  here.name = "studio-saved";
  here.hostname = "10.0.0.7";
  state_->sshHosts()->upsert(here);

  auto names = [](const std::vector<SyncHost>& hosts) {
    std::set<std::string> out;
    for (const auto& host : hosts) out.insert(host.name);
    return out;
  };
  auto accountNames = [&] {
    auto doc = model_.document("hosts");
    if (!doc) return std::set<std::string>{};
    std::set<std::string> out;
    if (auto items = SyncCoding::decodeList<SyncHost>((*doc)["data"].dump()))
      for (const auto& item : *items)
        if (auto* host = std::get_if<SyncHost>(&item)) out.insert(host->name);
    return out;
  };
  const std::set<std::string> both{"laptop-saved", "studio-saved"};

  // Made on first use, it asks nothing of the cloud.
  CloudConfigSyncCoordinator& sync = state_->configSync();
  EXPECT_EQ(&sync, &state_->configSync());
  EXPECT_FALSE(sync.isSignedIn());
  EXPECT_TRUE(cloud_.requests_to("/v1/config").empty());

  signIn();
  ASSERT_TRUE(waitUntil([&] { return accountNames() == both && !sync.isSyncing(); }, 20s)) << model_.document("hosts")->dump();
  EXPECT_EQ(names(state_->sshHosts()->hosts()), both);
  EXPECT_FALSE(sync.lastError()) << *sync.lastError();
  EXPECT_TRUE(sync.lastSyncedAt());
  ASSERT_FALSE(cloud_.requests_to("/v1/config").empty());
  EXPECT_EQ(cloud_.requests_to("/v1/config").back().authorization, "Bearer " + state_->cloudToken()->toStdString());
  EXPECT_TRUE(rig_.defaults->contains(CloudConfigSyncCoordinator::kStateKey));

  state_->cloudLogout();
  EXPECT_FALSE(sync.isSignedIn());
  EXPECT_FALSE(sync.lastSyncedAt());
  EXPECT_FALSE(rig_.defaults->contains(CloudConfigSyncCoordinator::kStateKey));
  EXPECT_EQ(names(state_->sshHosts()->hosts()), both);  // the saved hosts stay
  // An edit after sign-out stays on this computer.
  const size_t puts = cloud_.requests_to("/v1/config/hosts").size();
  SyncHost later = SyncHost::blank();
  later.name = "after-sign-out";
  state_->sshHosts()->upsert(later);
  waitUntil([] { return false; }, 1500ms);
  EXPECT_EQ(cloud_.requests_to("/v1/config/hosts").size(), puts);
  EXPECT_EQ(accountNames(), both);
}

// The configuration sync goes where every other cloud call of the application goes,
// also when the settings hold no "cfBase" (the built-in base): its first manifest request
// right after sign-in reaches that cloud, with lock-screen mode off and on.
class ConfigurationSyncBase : public CloudAccountTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfigurationSyncBase, FirstSyncAfterSignInReachesTheApplicationsCloud) {
  const bool lockScreen = GetParam();
  rig_.defaults->remove("cfBase");
  if (lockScreen)
    state_test::writeFile(home_.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "[Unit]\n");
  integration_->syncs = true;
  makeState(nullptr, QString::fromStdString(cloud_.base_url()));
  ASSERT_EQ(state_->lockScreenEnabled(), lockScreen);
  ASSERT_EQ(state_->cfBase().toStdString(), cloud_.base_url());
  signInAndAwaitTheFirstSync();
  const auto manifests = cloud_.requests_to("/v1/config");
  ASSERT_FALSE(manifests.empty());
  EXPECT_EQ(manifests.front().authorization, "Bearer " + state_->cloudToken()->toStdString());
  if (lockScreen) {
    EXPECT_FALSE(rig_.defaults->contains("cfBase")) << "the settings still hold only the token";
  }
}

INSTANTIATE_TEST_SUITE_P(LockScreenMode, ConfigurationSyncBase, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

// Signed in to alice, synced, signed out, a host saved, signed in to bob (who has hosts
// and scripts of his own): bob's documents hold his records and the new host and nothing
// of alice's, and alice's are as they were.
TEST_F(CloudAccountTest, AnotherAccountGetsWhatWasMadeHereButNothingOfTheFirst) {
  model_.addAccount("bob", "pw-b");
  auto host = [](const char* name) {
    SyncHost h = SyncHost::blank();
    h.name = name;
    h.hostname = std::string(name) + ".example.test";
    return h;
  };
  auto hostsDoc = [](const std::vector<SyncHost>& hosts) { return Json::parse(SyncCoding::encodeRecords(hosts)); };
  auto scriptsDoc = [](const std::vector<Script>& scripts) { return Json::parse(SyncCoding::encodeRecords(scripts)); };
  model_.setDocument("hosts", hostsDoc({host("alice-desk")}), 1, "alice");
  model_.setDocument("scripts", scriptsDoc({Script(SyncUuid::random(), "alice-script", "echo a", 1)}), 1, "alice");
  model_.setDocument("hosts", hostsDoc({host("bob-desk")}), 4, "bob");
  model_.setDocument("scripts", scriptsDoc({Script(SyncUuid::random(), "bob-script", "echo b", 2)}), 7, "bob");
  const Json aliceDocs = Json::array({*model_.document("hosts", "alice"), *model_.document("scripts", "alice")});

  auto names = [](const Json& doc) {
    std::vector<std::string> out;
    for (const auto& e : doc["data"]) out.push_back(e.value("name", ""));
    return out;
  };
  auto accountHosts = [&](const std::string& account) {
    auto doc = model_.document("hosts", account);
    return doc ? names(*doc) : std::vector<std::string>{};
  };
  auto hereHosts = [&] {
    std::vector<std::string> out;
    for (const auto& h : state_->sshHosts()->hosts()) out.push_back(h.name);
    return out;
  };
  auto hereScripts = [&] {
    std::vector<std::string> out;
    for (const auto& sc : state_->scripts()->scripts()) out.push_back(sc.name);
    return out;
  };

  integration_->syncs = true;
  makeState();
  CloudConfigSyncCoordinator& sync = state_->configSync();
  signIn();
  ASSERT_TRUE(waitUntil([&] { return hereHosts() == std::vector<std::string>{"alice-desk"} && !sync.isSyncing(); }, 20s));
  ASSERT_EQ(hereScripts(), std::vector<std::string>{"alice-script"});
  ASSERT_FALSE(sync.lastError()) << *sync.lastError();

  state_->cloudLogout();
  state_->sshHosts()->upsert(host("saved-signed-out"));
  EXPECT_EQ(hereHosts(), (std::vector<std::string>{"alice-desk", "saved-signed-out"}));

  signIn(QStringLiteral("bob"), QStringLiteral("pw-b"));
  const std::vector<std::string> bobHosts{"bob-desk", "saved-signed-out"};
  ASSERT_TRUE(waitUntil([&] { return accountHosts("bob") == bobHosts && !sync.isSyncing(); }, 20s))
      << model_.document("hosts", "bob")->dump();
  EXPECT_FALSE(sync.lastError()) << *sync.lastError();
  EXPECT_EQ(hereHosts(), bobHosts);
  EXPECT_EQ(hereScripts(), std::vector<std::string>{"bob-script"});
  EXPECT_EQ(names(*model_.document("scripts", "bob")), std::vector<std::string>{"bob-script"});
  EXPECT_EQ(Json::array({*model_.document("hosts", "alice"), *model_.document("scripts", "alice")}), aliceDocs);
}

TEST_F(CloudAccountTest, AccountOperations) {
  makeState();
  auto run = [&](auto op) {
    std::optional<bool> result;
    op([&](bool ok) { result = ok; });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 20s));
    return result.value_or(false);
  };
  // Signed out: the operations that need the account refuse at once, untouched state.
  EXPECT_FALSE(run([&](auto done) { state_->cloudBindEmail("x@y", done); }));
  EXPECT_FALSE(state_->cloudBusy());
  EXPECT_FALSE(state_->cloudStatus());

  state_->cloudLogin("alice", "wrong");
  ASSERT_TRUE(waitUntil([&] { return !state_->cloudBusy(); }, 20s));
  EXPECT_EQ(state_->cloudStatus(), L("登录失败：") + "invalid username or password");
  EXPECT_FALSE(state_->cloudLoggedIn());
  state_->cloudLogin("   ", "pw");
  EXPECT_FALSE(state_->cloudBusy());

  state_->cloudRegister(" bob ", "pw2", QStringLiteral("  "));
  ASSERT_TRUE(waitUntil([&] { return state_->cloudLoggedIn() && !state_->cloudBusy(); }, 20s));
  EXPECT_EQ(state_->cloudUsername(), "bob");
  EXPECT_FALSE(Json::parse(cloud_.requests_to("/v1/accounts").back().body).contains("email"));

  EXPECT_TRUE(run([&](auto done) { state_->cloudBindEmail("  Bob@Example.TEST ", done); }));
  EXPECT_EQ(state_->cloudEmail(), "bob@example.test");
  EXPECT_EQ(state_->cloudEmailVerified(), false);
  EXPECT_EQ(state_->cloudStatus(), L("验证码已发送，请查收邮件。"));
  const auto code = model_.lastMailedCode();
  ASSERT_TRUE(code);
  EXPECT_TRUE(run([&](auto done) { state_->cloudVerifyEmail(QString::fromStdString(" " + *code + " "), done); }));
  EXPECT_EQ(state_->cloudEmailVerified(), true);
  EXPECT_TRUE(model_.emailVerified("bob"));
  EXPECT_FALSE(cloud_.requests_to("/v1/verify-email").back().has_authorization);

  EXPECT_FALSE(run([&](auto done) { state_->cloudChangePassword("nope", "pw3", done); }));
  EXPECT_EQ(state_->cloudStatus(), L("操作失败：") + "current password is wrong");
  EXPECT_TRUE(run([&](auto done) { state_->cloudChangePassword("pw2", "pw3", done); }));
  EXPECT_EQ(model_.password("bob"), "pw3");

  EXPECT_TRUE(run([&](auto done) { state_->cloudForgotPassword(" BOB@example.test", done); }));
  const auto reset = model_.lastMailedCode();
  EXPECT_TRUE(run([&](auto done) { state_->cloudResetPassword(QString::fromStdString(*reset), " pw4 ", done); }));
  EXPECT_EQ(model_.password("bob"), " pw4 ");  // passwords are never trimmed
  EXPECT_EQ(state_->cloudStatus(), L("密码已重置，请用新密码登录。"));

  EXPECT_TRUE(run([&](auto done) { state_->saveTurnKey(" kid ", " secret-api ", done); }));
  EXPECT_EQ(state_->turnKeyID(), "kid");
  EXPECT_EQ(model_.turnKeyID("bob"), "kid");
  EXPECT_TRUE(run([&](auto done) { state_->clearTurnKey(done); }));
  EXPECT_FALSE(state_->turnKeyID());
  model_.scriptNext("GET", "/v1/turn-key", Reply::json(200, {{"configured", false}, {"key_id", "stale"}}));
  bool refreshed = false;
  state_->refreshTurnKey([&] { refreshed = true; });
  ASSERT_TRUE(waitUntil([&] { return refreshed; }));
  EXPECT_FALSE(state_->turnKeyID());
  // No secret in any status line.
  EXPECT_EQ(state_->cloudStatus()->indexOf("secret-api"), -1);
}

TEST_F(CloudAccountTest, ServerManagedLinkInLockScreenMode) {
  state_test::writeFile(home_.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "[Unit]\n");
  rig_.defaults->set("cloudToken", QString::fromStdString(model_.issueToken("alice")));
  rig_.defaults->set("offerRelay", true);
  rig_.defaults->set("offerDirect", false);
  makeState();
  ASSERT_TRUE(state_->lockScreenEnabled());
  state_->setHelperPairings(std::nullopt, std::nullopt, QStringLiteral("vurnpair:1:c:room1:tok1"), std::nullopt);
  EXPECT_EQ(state_->shareRoom(), "room1");
  state_->publishToCloud();
  ASSERT_TRUE(waitUntil([&] { return ourEntry().has_value(); }, 20s));
  ASSERT_TRUE(state_->serverManagedLink());
  EXPECT_TRUE(state_->serverManagedLink()->endsWith("#n=Studio"));
  EXPECT_EQ((*ourEntry())["pairings"]["unified"], state_->serverManagedLink()->toStdString());
  EXPECT_EQ((*ourEntry())["pairing"], "vurnpair:1:c:room1:tok1");
  EXPECT_EQ(model_.linkRequests().back(),
            (Json{{"room", "room1"}, {"token", "tok1"}, {"share_secret", state_->shareSecret().toStdString()}}));

  // Three failed creations: the last link is published again and nothing is marked failed.
  const QString earlier = *state_->serverManagedLink();
  for (int i = 0; i < 3; ++i) model_.scriptNext("POST", "/v1/vurn/links", Reply::json(500, {{"error", "down"}}));
  const size_t before = cloud_.requests_to("/v1/vurn/links").size();
  const size_t writes = cloud_.requests_to("/v1/config/vurn_hosts").size();
  state_->publishToCloud();
  ASSERT_TRUE(waitUntil([&] { return cloud_.requests_to("/v1/config/vurn_hosts").size() >= writes + 2; }, 20s));
  EXPECT_EQ(cloud_.requests_to("/v1/vurn/links").size(), before + 3);
  EXPECT_EQ(state_->serverManagedLink(), earlier);
  EXPECT_FALSE(state_->serverManagedLinkFailed());
}

TEST(CloudAccountParts, ServerManagedPairings) {
  using P = AgentState::ServerManagedParts;
  struct Case {
    std::optional<QString> in;
    std::optional<P> out;
  } cases[] = {
      {"vurnpair:1:u:room1:tok", P{"room1", "tok"}},
      {"vurnpair:1:c:room1:", P{"room1", std::nullopt}},
      {"vurnpair:1:w:room1:tok", P{"room1", "tok"}},
      {"vurnpair:1:u:room1", std::nullopt},
      {"vurnpair:1:u::tok", std::nullopt},
      {"vurnpair:1:u:a:b:c", std::nullopt},
      {"vurnpair:1:r:1.2.3.4:5:FP:room:tok", std::nullopt},
      {"vurnpair:1:1.2.3.4:4859:FP:tok", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentState::serverManagedParts(c.in), c.out) << c.in.value_or("-").toStdString();
}

TEST(CloudAccountParts, HostIdentifierFromTheMachineID) {
  const QUuid id = AgentState::deterministicUUID(kMachineID);
  const QString text = id.toString(QUuid::WithoutBraces).toUpper();
  EXPECT_EQ(text, kHostID);
  EXPECT_EQ(text[14], u'5');
  EXPECT_TRUE(QString("89AB").contains(text[19]));
  EXPECT_NE(AgentState::deterministicUUID("fedcba9876543210fedcba9876543210"), id);
}

}  // namespace
