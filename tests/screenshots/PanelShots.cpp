#include "PanelShots.hpp"

#include <stdlib.h>

#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "host/AgentState.hpp"
#include "panel/ContentView.hpp"
#include "panel/MenuBarView.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"

namespace {

class DemoPermissions final : public AccessPermissions {
 public:
  bool screenCaptureGranted() override { return true; }
  bool inputInjectionGranted() override { return true; }
};

class DemoAlerts final : public Alerts {
 public:
  void ask(const Question&, std::function<void(int)>) override {}
};

class DemoClipboard final : public Clipboard {
 public:
  void setText(const QString& t) override { text_ = t; }
  QString text() const override { return text_; }

 private:
  QString text_;
};

// A fixed clock: the demo viewer has been connected for 12 min 34 s.
class DemoClock final : public Clock {
 public:
  TimePoint now() const override { return t; }
  TimePoint t = TimePoint(std::chrono::seconds(1'760'000'000));
};

struct Demo {
  QTemporaryDir home;
  std::shared_ptr<DemoClock> clock = std::make_shared<DemoClock>();
  std::unique_ptr<AgentState> state;
  PanelServices services;

  Demo() {
    for (const char* sub : {"config", "data", "state"}) QDir(home.path()).mkpath(QString::fromLatin1(sub));
    ::setenv("HOME", qPrintable(home.path()), 1);
    ::setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    ::setenv("XDG_STATE_HOME", qPrintable(home.path() + "/state"), 1);
    auto defaults = UserDefaults::open(home.path() + "/config/brol-vurn/brol-vurn.json");
    UserDefaults::setStandard(defaults);
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.clock = clock;
    s.interfaces = [] {
      return std::vector<NetInterface>{{"eth0", "192.168.1.20"}, {"wlan0", "192.168.1.31"}};
    };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = home.path() + "/data/log";
    s.supportFolder = SupportFolder(home.path() + "/state/brol-vurn");
    state = std::make_unique<AgentState>(std::move(s));
    // The headless agent's report: it serves, one viewer is connected.
    state->setLockScreenEnabled(true);
    state->setServiceEnabled(true);
    state->saveKeyConfig(true, QString());
    AgentState::HelperReport report;
    report.pairing = QStringLiteral("brolvurn://pair?v=1&h=192.168.1.20:4859&fp=9c2f4e81d07a6b35c1e84f2a90d6b7e3");
    report.connectionKey = QStringLiteral("482913");
    report.state = QStringLiteral("connected");
    state->setHelperReport(report);
    state->setHelperViewers({{41, QStringLiteral("iPhone 15 Pro")}});
    clock->t += std::chrono::seconds(12 * 60 + 34);
    services.clipboard = std::make_shared<DemoClipboard>();
    services.alerts = std::make_shared<DemoAlerts>();
    services.clock = clock;
    services.ownerCheck = std::make_shared<FakeOwnerCheck>();
    services.defaults = defaults;
    services.virtualDisplaySupported = [] { return true; };
    services.quit = [] {};
  }
};

Demo& demo() {
  static Demo* d = new Demo;  // lives to the end of the program
  return *d;
}

}  // namespace

QWidget* makeHostPageShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  auto* frame = new QWidget;
  frame->setAutoFillBackground(true);
  auto* l = new QVBoxLayout(frame);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new ContentView(PanelVariant::window, *demo().state, demo().services));
  frame->setFixedWidth(640);
  return frame;
}

QWidget* makeMenuBarShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  auto* view = new MenuBarView(*demo().state, demo().services);
  view->setAutoFillBackground(true);
  return view;
}
