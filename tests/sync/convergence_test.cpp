// Two clients with their own defaults and stores, and a third writer on the server, edit
// the same hosts and scripts in a seeded random order, with syncs and debounced pushes
// running in between and during requests. Once settled, both stores equal the server's
// documents and every change made by one side alone holds its last value.
//
// SYNC_CONVERGENCE_SEEDS ("1-40" or "7") replays other seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "sync_client_support.hpp"

namespace {

namespace http = brolvane::common::http;
using fake_cloud::ConfigCloud;
using fake_cloud::ConfigHookAction;
using fake_cloud::ConfigRequest;

std::vector<unsigned> convergenceSeeds() {
  std::string spec = std::getenv("SYNC_CONVERGENCE_SEEDS") ? std::getenv("SYNC_CONVERGENCE_SEEDS") : "1-12";
  std::vector<unsigned> out;
  auto dash = spec.find('-');
  unsigned lo = std::stoul(spec.substr(0, dash));
  unsigned hi = dash == std::string::npos ? lo : std::stoul(spec.substr(dash + 1));
  for (unsigned s = lo; s <= hi; ++s) out.push_back(s);
  return out;
}

// What each writer did, to check the outcome against.
struct Ledger {
  std::mutex m;
  std::map<std::string, int64_t> portByA;       // id -> last port written by A (A alone writes ports)
  std::map<std::string, std::string> userByB;   // id -> last user written by B (B alone writes users)
  std::map<std::string, int64_t> futureByThird; // id -> last unknown member written by the third client
  std::set<std::string> deletedUntouched;       // deleted by their creator, never edited by another side
  std::set<std::string> touchedByOther;         // edited by a side that did not create it
  std::map<std::string, std::string> creator;
  std::map<std::string, std::string> scriptContent;  // scripts: only their creator edits them
  std::set<std::string> scriptsDeleted;
  int conflicts = 0;
};

class ConvergenceTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    syncTestApp();
    http::set_trusted_ca_file(ConfigCloud::ca_file());
  }
  void TearDown() override { http::set_trusted_ca_file({}); }
};

void editAsClient(SyncClient& c, const std::string& who, std::mt19937& rng, Ledger& ledger) {
  auto hosts = c.hosts->records();
  auto scripts = c.scripts->records();
  int action = std::uniform_int_distribution<int>(0, 9)(rng);
  std::lock_guard lk(ledger.m);
  if (action <= 1 || hosts.empty()) {
    SyncHost h = syncTestHost(who + "-" + std::to_string(rng() % 1000));
    c.hosts->upsert(h);
    ledger.creator[h.id().text()] = who;
    return;
  }
  SyncHost h = hosts[rng() % hosts.size()];
  std::string id = h.id().text();
  if (action == 2) {
    // Delete only what this side created and nobody else has touched so far.
    if (ledger.creator[id] == who && !ledger.touchedByOther.count(id)) {
      c.hosts->remove(h.id());
      ledger.deletedUntouched.insert(id);
      // This side's last word on the record is the deletion; when another side's change
      // keeps it alive, that side's copy holds what reached the server before.
      (who == "A" ? ledger.portByA.erase(id) : ledger.userByB.erase(id));
    }
    return;
  }
  if (action <= 5) {
    if (ledger.creator[id] != who) ledger.touchedByOther.insert(id);
    if (who == "A") {
      h.port = 1000 + static_cast<int64_t>(rng() % 60000);
      ledger.portByA[id] = h.port;
    } else {
      h.user = "u" + std::to_string(rng() % 100000);
      ledger.userByB[id] = h.user;
    }
    if (rng() % 3 == 0) h.name = who + "-renamed-" + std::to_string(rng() % 100);  // both sides: no check
    c.hosts->upsert(h);
    return;
  }
  if (action <= 7 || scripts.empty()) {
    Script s(SyncUuid::random(), who + "-script", "echo " + std::to_string(rng()), 1000.5 + rng() % 100);
    c.scripts->upsert(s);
    ledger.scriptContent[s.id().text()] = s.content;
    ledger.creator[s.id().text()] = who;
    return;
  }
  Script s = scripts[rng() % scripts.size()];
  std::string sid = s.id().text();
  if (ledger.creator[sid] != who) return;
  if (action == 8) {
    s.content = "printf " + std::to_string(rng());
    c.scripts->upsert(s);
    ledger.scriptContent[sid] = s.content;
  } else {
    c.scripts->remove(s.id());
    ledger.scriptsDeleted.insert(sid);
  }
}

// The third client: sets the unknown member "future" of a random host on the server.
void thirdClientWrite(ConfigCloud& cloud, std::mt19937& rng, Ledger& ledger) {
  cloud.update("hosts", [&](const std::string& text) -> std::string {
    if (text.empty()) return {};
    auto list = nlohmann::json::parse(text);
    if (!list.is_array() || list.empty()) return {};
    auto& host = list[rng() % list.size()];
    int64_t value = static_cast<int64_t>(rng() % 1000000);
    host["future"] = {{"rev", value}};
    std::lock_guard lk(ledger.m);
    std::string id = host["id"].get<std::string>();
    ledger.futureByThird[id] = value;
    ledger.touchedByOther.insert(id);
    return list.dump();
  });
}

TEST_P(ConvergenceTest, TwoClientsAndAThirdWriterSettle) {
  const unsigned seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  QTemporaryDir dir;
  ConfigCloud cloud;
  Ledger ledger;
  std::mutex rngMutex;
  std::mt19937 serverRng(seed * 7919u);
  std::atomic<bool> thirdActive{true};
  // Between requests the third client writes now and then; some requests are slowed so
  // that edits land while they are in flight.
  cloud.set_hook([&](const ConfigRequest& r) {
    ConfigHookAction action;
    std::lock_guard lk(rngMutex);
    if (thirdActive && r.method != "GET" && serverRng() % 4 == 0) thirdClientWrite(cloud, serverRng, ledger);
    if (serverRng() % 3 == 0) action.before = std::chrono::milliseconds(serverRng() % 80);
    return action;
  });

  SyncClient a([&] { return cloud.base_url(); }, dir.filePath("a.json"));
  SyncClient b([&] { return cloud.base_url(); }, dir.filePath("b.json"));
  a.sync->start();
  b.sync->start();
  const int steps = 60;
  for (int step = 0; step < steps; ++step) {
    int what = std::uniform_int_distribution<int>(0, 9)(rng);
    if (what <= 3) editAsClient(a, "A", rng, ledger);
    else if (what <= 7) editAsClient(b, "B", rng, ledger);
    else if (what == 8) (rng() % 2 ? a : b).sync->syncNow();
    else {
      std::lock_guard lk(rngMutex);
      thirdClientWrite(cloud, serverRng, ledger);
    }
    syncTestSpin(static_cast<int>(rng() % 120));
  }
  thirdActive = false;

  // Settle: syncs in turn until both stores equal the server's documents.
  bool settled = false;
  for (int round = 0; round < 8 && !settled; ++round) {
    ASSERT_TRUE(a.waitIdle());
    ASSERT_TRUE(b.waitIdle());
    ASSERT_TRUE(a.syncAndWait());
    ASSERT_TRUE(b.syncAndWait());
    auto hostsDoc = cloud.document("hosts");
    auto scriptsDoc = cloud.document("scripts");
    settled = a.waitIdle() && b.waitIdle() && hostsDoc && a.hosts->exportForSync().value_or("[]") == hostsDoc->data &&
              b.hosts->exportForSync().value_or("[]") == hostsDoc->data &&
              (!scriptsDoc || (a.scripts->exportForSync().value_or("[]") == scriptsDoc->data &&
                               b.scripts->exportForSync().value_or("[]") == scriptsDoc->data));
  }
  ASSERT_TRUE(settled);
  EXPECT_FALSE(a.sync->lastError()) << *a.sync->lastError();
  EXPECT_FALSE(b.sync->lastError()) << *b.sync->lastError();

  int conflicts = 0, puts = 0;
  for (const auto& r : cloud.requests()) {
    puts += r.method == "PUT";
    conflicts += r.status == 409;
  }
  std::printf("seed %u: %d writes, %d answered with a conflict\n", seed, puts, conflicts);

  std::map<std::string, SyncHost> final;
  for (const auto& h : serverHosts(cloud)) final.emplace(h.id().text(), h);
  std::lock_guard lk(ledger.m);
  for (const auto& [id, port] : ledger.portByA)
    if (final.count(id)) { EXPECT_EQ(final.at(id).port, port) << id; }
  for (const auto& [id, user] : ledger.userByB)
    if (final.count(id)) { EXPECT_EQ(final.at(id).user, user) << id; }
  for (const auto& [id, value] : ledger.futureByThird) {
    if (!final.count(id)) continue;
    const auto& unknown = final.at(id).unknownFields();
    ASSERT_TRUE(unknown.count("future")) << id;
    EXPECT_EQ(unknown.at("future").dump(), "{\"rev\":" + std::to_string(value) + "}") << id;
  }
  for (const auto& id : ledger.deletedUntouched)
    if (!ledger.touchedByOther.count(id)) { EXPECT_FALSE(final.count(id)) << "deleted " << id; }
  // Every host created and never deleted is there.
  for (const auto& [id, who] : ledger.creator)
    if (!ledger.deletedUntouched.count(id) && !ledger.scriptContent.count(id)) { EXPECT_TRUE(final.count(id)) << id; }
  auto scripts = a.scripts->records();
  std::map<std::string, std::string> content;
  for (const auto& s : scripts) content[s.id().text()] = s.content;
  for (const auto& [id, text] : ledger.scriptContent) {
    if (ledger.scriptsDeleted.count(id)) EXPECT_FALSE(content.count(id)) << id;
    else EXPECT_EQ(content[id], text) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceTest, ::testing::ValuesIn(convergenceSeeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
