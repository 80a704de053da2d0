// The local-change test with 1,000 hosts and 500 scripts (run on the GUI thread at every
// store change) and the three-way merge of two 1,000-host documents.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "../../agent/config-sync/tests/SyncTestStores.hpp"
#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "BrolvaneSync/SyncMerge.hpp"

namespace {

// Two timings on made-up data. One fixture fills the stores, registers them and records their
// present hashes, and the benchmark then asks again and again whether anything changed. The other
// copies one base array, edits the two copies apart and merges fresh copies of them on each pass.
// Both take their hosts from this function, whose name, address, user and port follow from the
// index: host 4 gets user4 and port 23.
SyncHost benchHost(int i) {
  SyncHost h = SyncHost::blank();
  h.name = "host " + std::to_string(i);
  h.hostname = "h" + std::to_string(i) + ".example.org";
  h.user = "user" + std::to_string(i % 17);
  h.port = 22 + i % 3;
  h.moshServerPath = "/usr/local/bin/mosh-server";
  return h;
}

struct Fixture {
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::open(dir.filePath("bench.json"));
  std::shared_ptr<SyncTestHostStore> hosts = std::make_shared<SyncTestHostStore>("hosts", defaults, "sshHosts.v2");
  std::shared_ptr<SyncTestScriptStore> scripts = std::make_shared<SyncTestScriptStore>("scripts", defaults, "scripts.v1");
  CloudConfigSyncCoordinator sync{std::make_shared<CloudConfigClient>([] { return std::string("https://127.0.0.1:9"); }),
                                  defaults, CloudConfigSyncCoordinator::kStateKey,
                                  [] { return std::optional<std::string>("token"); }};
  Fixture() {
    std::vector<SyncTestHostStore::Item> h;
    for (int i = 0; i < 1000; ++i) h.push_back(benchHost(i));
    hosts->replace(std::move(h));
    std::vector<SyncTestScriptStore::Item> s;
    for (int i = 0; i < 500; ++i)
      s.push_back(Script(SyncUuid::random(), "script " + std::to_string(i), "echo step " + std::to_string(i) + "\nls -la /tmp", 1000.25 + i));
    scripts->replace(std::move(s));
    // The stores have to be filled by now: the hashes saved next are taken from their present
    // export, so a later replace would leave the record describing older content.
    sync.registerStores({hosts, scripts});
    // Both namespaces recorded as exchanged: the test goes through every store.
    sync.saveState({{"hosts", {3, CloudConfigSyncCoordinator::hash(hosts->exportForSync())}},
                    {"scripts", {5, CloudConfigSyncCoordinator::hash(scripts->exportForSync())}}});
  }
};

void BM_HasLocalChanges(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.sync.hasLocalChanges());
}
BENCHMARK(BM_HasLocalChanges)->Unit(benchmark::kMillisecond);

void BM_Merge1000Hosts(benchmark::State& state) {
  JSONArray base, local, server;
  for (int i = 0; i < 1000; ++i) base.push_back(benchHost(i).encode());
  local = base;
  server = base;
  // Each side changes a different member of every tenth host; each adds and deletes some.
  for (int i = 0; i < 1000; i += 10) {
    (*local[i].asObject())["port"] = int64_t{2200};
    (*server[i + 5].asObject())["user"] = "changed";
  }
  // Erasing shifts later indexes, so it follows the edits. Entries 3 and 7 are in neither edited
  // series (0, 10, 20... and 5, 15, 25...), so no host is deleted on one side and edited on the
  // other.
  local.erase(local.begin() + 3);
  server.erase(server.begin() + 7);
  // Indexes from 2000 and 3000 give names found neither in the base nor on the other side. Each
  // side ends with 1000 - 1 + 20 = 1019 entries.
  for (int i = 0; i < 20; ++i) {
    local.push_back(benchHost(2000 + i).encode());
    server.push_back(benchHost(3000 + i).encode());
  }
  JSONValue b(std::move(base)), l(std::move(local)), s(std::move(server));
  for (auto _ : state) {
    state.PauseTiming();
    JSONValue lc = l, sc = s;  // the merge takes both sides over
    state.ResumeTiming();
    auto r = mergeDocuments(b, std::move(lc), std::move(sc), MergePreference::local);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    // Freed while the clock is stopped, so tearing down the merged document is not counted.
    r = MergeResult{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Merge1000Hosts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
