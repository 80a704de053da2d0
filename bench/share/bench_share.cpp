// The share-link sheet, offscreen in the fixed test environment, with a list of 200
// shares on a fake cloud on loopback:
//   BM_ShareListBuild    building the shown list from the parsed records: the cards and
//                        their chips, laid out (no request)
//   BM_ShareListRequest  the list request alone: HTTP on loopback and the records' parsing
//   BM_ShareListReload   both, as "reload" does them (request, hand-over to the GUI
//                        thread, build)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThreadPool>

#include "QtTestEnvironment.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "host/AgentState.hpp"
#include "DemoServices.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "share/ShareManagerSheet.hpp"
#include "ui/Alerts.hpp"

namespace {

// The signed-in host state and the fake cloud with 200 shares of ada's.
struct ShareBenchRig {
  QTemporaryDir home;
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  std::unique_ptr<AgentState> agent;
  std::unique_ptr<ShareManagerSheet> sheet;
  int done = 0;

  ShareBenchRig() {
    qtTestApp();
    ::setenv("XDG_DATA_HOME", qPrintable(home.path()), 1);
    model.addAccount("ada", "pw");
    for (int i = 0; i < 200; ++i) {
      const std::string code = "BENCH" + std::to_string(1000000000000000 + i);
      nlohmann::json share{{"code", code}, {"tessikshare", "tessikshare://" + code}, {"room", "r"},
                           {"max_concurrent", 2}, {"expires_at", "2099-01-01T00:00:00Z"}, {"view_only", i % 2 == 0},
                           {"tags", nlohmann::json::array({{{"key", "mem_gb"}, {"value", 32}}, {{"key", "chip"}, {"value", "m2"}}})}};
      if (i % 3 == 0) share["hourly_price_cents"] = 1000;
      model.addShare("ada", share);
    }
    auto defaults = UserDefaults::open(home.path() + "/defaults.json");
    defaults->set("cfBase", QString::fromStdString(cloud.base_url()));
    defaults->set("cloudToken", QString::fromStdString(model.issueToken("ada")));
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    agent = std::make_unique<AgentState>(s);
    agent->setLockScreenEnabled(true);
    agent->setOfferRelay(true);
    agent->setServiceEnabled(true);
    agent->setHelperPairings(std::nullopt, std::nullopt, QStringLiteral("vurnpair:1:c:r:t"), std::nullopt);
    ShareManagerSheet::Services services;
    services.hostName = [] { return QStringLiteral("bench"); };
    sheet = std::make_unique<ShareManagerSheet>(*agent, services);
    QObject::connect(sheet.get(), &ShareManagerSheet::requestFinished, [this] { ++done; });
    // Shown offscreen, so that its layouts run; showing loads the list once.
    sheet->show();
    waitForRequest(0);
  }
  ~ShareBenchRig() {
    sheet.reset();
    QThreadPool::globalInstance()->waitForDone();
  }
  void waitForRequest(int before) {
    while (done == before) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Runs the layouts that the last change asked for.
  static void layOut() { QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); }
  // Deletes the screens that rebuilding left for later.
  static void dropOldScreens() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

void BM_ShareListBuild(benchmark::State& state) {
  ShareBenchRig rig;
  const std::vector<CloudAPI::VurnShareInfo> records = rig.sheet->shares();
  double buildMs = 0, layoutMs = 0;
  QElapsedTimer timer;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = records;
    ShareBenchRig::dropOldScreens();
    state.ResumeTiming();
    timer.start();
    rig.sheet->showShares(std::move(copy));
    buildMs += double(timer.nsecsElapsed()) / 1e6;
    timer.start();
    ShareBenchRig::layOut();
    layoutMs += double(timer.nsecsElapsed()) / 1e6;
  }
  state.counters["shares"] = double(rig.sheet->shares().size());
  // The two halves: widgets made and shown, then laid out.
  state.counters["widgets_ms"] = benchmark::Counter(buildMs, benchmark::Counter::kAvgIterations);
  state.counters["layout_ms"] = benchmark::Counter(layoutMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShareListBuild)->Unit(benchmark::kMillisecond);

void BM_ShareListRequest(benchmark::State& state) {
  ShareBenchRig rig;
  const auto api = rig.sheet->api();
  size_t count = 0;
  for (auto _ : state) {
    auto shares = api->listVurnShares();
    if (!shares) state.SkipWithError("list request failed");
    else count = shares->size();
  }
  state.counters["shares"] = double(count);
}
BENCHMARK(BM_ShareListRequest)->Unit(benchmark::kMillisecond);

void BM_ShareListReload(benchmark::State& state) {
  ShareBenchRig rig;
  for (auto _ : state) {
    const int before = rig.done;
    rig.sheet->reload();
    rig.waitForRequest(before);
    ShareBenchRig::layOut();
  }
  state.counters["shares"] = double(rig.sheet->shares().size());
}
BENCHMARK(BM_ShareListReload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
