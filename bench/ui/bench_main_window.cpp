// The main window with 100 terminal tabs open, offscreen in the fixed test environment,
// with a terminal client whose details are plain widgets (no terminal runs):
//   BM_SelectTabToPaintedDetail  a sidebar selection of another tab until the window has
//                                painted its detail (details are kept per tab)
//   BM_TabTitleChange            a tab's title changes until the window has repainted;
//                                counter: sidebar rows repainted per change (1 = its own)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "QtTestEnvironment.hpp"
#include "host/AgentState.hpp"
#include "terminal/TerminalRegistry.hpp"
#include "DemoServices.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"
#include "mainwindow/MainWindowView.hpp"
#include "mainwindow/Sidebar.hpp"
#include "ui/kit/KitLabels.hpp"

// Drives the main window through a terminal factory whose tabs are plain in-memory objects, and
// times two paths from a change to finished painting. Window builds state, factory, tabs and view
// anew for each benchmark call. Both benchmarks reach tabs by index through the list that
// createSession fills, so the factory has to be registered before the tabs are opened. A selection
// goes through the view's model and is painted directly, while a title change is signalled by the
// tab and painted from the event loop, where an event filter counts it.
class TerminalSpec {
 public:
  QString title;
};

namespace {

class BenchTab final : public TerminalTab {
 public:
  explicit BenchTab(TerminalSpec spec) : spec_(std::move(spec)) {}
  QUuid id() const override { return id_; }
  const TerminalSpec& spec() const override { return spec_; }
  QString title() const override { return spec_.title; }
  bool isLive() const override { return true; }
  bool userClosed() const override { return false; }
  void markClosedByUser() override {}
  // The title lives in the spec, so title() and spec() agree. It is stored before changed() is
  // emitted, because directly connected slots run inside the emit and would otherwise read the old
  // title.
  void setTitle(const QString& title) {
    spec_.title = title;
    emit changed();
  }

 private:
  QUuid id_ = QUuid::createUuid();
  TerminalSpec spec_;
};

class BenchClient final : public TerminalFactory {
 public:
  std::shared_ptr<const TerminalSpec> localSpec() override { return std::make_shared<TerminalSpec>(); }
  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override {
    auto tab = std::make_shared<BenchTab>(spec);
    tabs.push_back(tab);
    return tab;
  }
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost&, const Script*) override { return nullptr; }
  std::shared_ptr<QObject> openSftpWindow(const SyncHost&) override { return nullptr; }
  std::shared_ptr<QObject> openMoshWindow(const SyncHost&) override { return nullptr; }
  QWidget* createDetail(TerminalTab& tab, CloseAction, SplitAction, QWidget* parent) override {
    // The label copies the title once and is not connected to changed(), so a later setTitle
    // leaves it as it was.
    auto* label = new QLabel(tab.title(), parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
  }
  QDialog* createNewConnectionSheet(QWidget*, ConnectAction) override { return nullptr; }
  std::vector<std::shared_ptr<BenchTab>> tabs;
};

// Members are destroyed in reverse order: the view goes before the state it was built on, and the
// temporary home is removed last.
struct Window {
  QTemporaryDir home;
  std::unique_ptr<AgentState> state;
  std::shared_ptr<BenchClient> client = std::make_shared<BenchClient>();
  std::unique_ptr<MainWindowView> view;

  Window() {
    qtTestApp();
    for (const char* sub : {"config", "data", "state"}) QDir(home.path()).mkpath(QString::fromLatin1(sub));
    ::setenv("HOME", qPrintable(home.path()), 1);
    ::setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    ::setenv("XDG_STATE_HOME", qPrintable(home.path() + "/state"), 1);
    AgentState::Services s;
    s.defaults = UserDefaults::open(home.path() + "/config/brol-vurn/brol-vurn.json");
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.connectionLogFolder = home.path() + "/data/log";
    s.supportFolder = SupportFolder(home.path() + "/state/brol-vurn");
    state = std::make_unique<AgentState>(std::move(s));
    state->terminalRegistry().setFactory(client);
    for (int i = 0; i < 100; ++i) state->terminalRegistry().open(TerminalSpec{QStringLiteral("tab %1").arg(i)});
    MainWindowServices services;
    view = std::make_unique<MainWindowView>(*state, services);
    view->resize(1280, 800);
    view->show();
    // Handles the events that show() queued, which keeps this first work out of the timed loops.
    QApplication::processEvents();
  }
};

struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // False passes the event on, so the label still paints itself.
    return false;
  }
};

void BM_SelectTabToPaintedDetail(benchmark::State& state) {
  Window w;
  const auto& tabs = w.client->tabs;
  // Every detail built once first, as a user who has visited each tab.
  for (const auto& tab : tabs) w.view->model().select(SidebarItem::session(tab->id()));
  size_t i = 0;
  for (auto _ : state) {
    // The loop above ended on tab 99, so the first timed selection, tab 0, is already a change; i
    // = 100 wraps to 0 again. repaint() paints before it returns, where update() would only queue
    // the work.
    w.view->model().select(SidebarItem::session(tabs[i++ % tabs.size()]->id()));
    w.view->repaint();
  }
}
BENCHMARK(BM_SelectTabToPaintedDetail)->Unit(benchmark::kMillisecond);

void BM_TabTitleChange(benchmark::State& state) {
  Window w;
  PaintCounter counter;
  for (const auto& tab : w.client->tabs) w.view->sidebar()->terminalRow(tab->id())->titleLabel()->installEventFilter(&counter);
  // Paints still pending are handled here, before the counter is zeroed, so they are not charged
  // to the first change.
  QApplication::processEvents();
  int changes = 0;
  counter.paints = 0;
  for (auto _ : state) {
    // A row on screen: rows scrolled out of the sidebar get no paint at all.
    w.client->tabs[5]->setTitle(QStringLiteral("build@nas: ~/src %1").arg(changes++));
    QApplication::processEvents();
  }
  // 500 paints over 500 changes give 1; 1500 would mean three title labels painted per change on
  // average.
  state.counters["rows_repainted"] = changes ? double(counter.paints) / changes : 0;
}
BENCHMARK(BM_TabTitleChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
