#pragma once
// One synchronising client for the tests: its own user defaults file, host and script
// stores and coordinator, talking to a fake cloud over https. crash() throws all of it
// away and builds it again from what the defaults file holds.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "../../agent/config-sync/tests/SyncTestStores.hpp"
#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "config_docs.hpp"

struct SyncClient {
  explicit SyncClient(std::function<std::string()> base, QString file) : base_(std::move(base)), file_(std::move(file)) {
    build();
  }

  // Lets a request in flight end before the process can: its worker thread then frees
  // its TLS state before the leak check runs.
  ~SyncClient() {
    waitIdle(10000);
    sync.reset();
    syncTestSpin(100);
  }

  void build() {
    defaults = UserDefaults::open(file_);
    hosts = std::make_shared<SyncTestHostStore>("hosts", defaults, "sshHosts.v2");
    scripts = std::make_shared<SyncTestScriptStore>("scripts", defaults, "scripts.v1");
    sync = std::make_unique<CloudConfigSyncCoordinator>(std::make_shared<CloudConfigClient>(base_), defaults,
                                                        CloudConfigSyncCoordinator::kStateKey,
                                                        [this]() { return token; });
    sync->registerStores({hosts, scripts});
    sync->setPushDebounce(std::chrono::milliseconds(debounceMs));
    QObject::connect(sync.get(), &CloudConfigSyncCoordinator::finished, [this] { ++finished; });
  }

  void crash() {
    sync.reset();
    hosts.reset();
    scripts.reset();
    defaults.reset();
    build();
  }

  // Runs one full sync to its end; false when it could not start or did not end.
  bool syncAndWait(int ms = 30000) {
    int before = finished;
    sync->syncNow();
    if (!sync->isSyncing() && finished == before) return false;
    return syncTestWait([&] { return finished > before; }, ms);
  }
  bool waitIdle(int ms = 30000) {
    return syncTestWait([&] { return !sync->isSyncing() && !sync->pushPending(); }, ms);
  }

  std::optional<std::string> token = std::string("test-token");
  int debounceMs = 50;
  int finished = 0;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<SyncTestHostStore> hosts;
  std::shared_ptr<SyncTestScriptStore> scripts;
  std::unique_ptr<CloudConfigSyncCoordinator> sync;

 private:
  std::function<std::string()> base_;
  QString file_;
};

inline SyncHost syncTestHost(const std::string& name) {
  SyncHost h = SyncHost::blank();
  h.name = name;
  h.hostname = name + ".example";
  return h;
}

inline std::vector<SyncHost> serverHosts(const fake_cloud::ConfigCloud& cloud) {
  std::vector<SyncHost> out;
  auto doc = cloud.document("hosts");
  if (!doc) return out;
  auto list = SyncCoding::decodeList<SyncHost>(doc->data);
  EXPECT_TRUE(list.has_value()) << doc->data;
  if (!list) return out;
  for (auto& i : *list)
    if (auto* h = std::get_if<SyncHost>(&i)) out.push_back(*h);
  return out;
}

inline std::vector<std::string> namesOf(const std::vector<SyncHost>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.name);
  return out;
}
