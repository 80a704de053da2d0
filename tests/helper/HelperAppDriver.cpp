// Stands in for the application in the helper service's end-to-end test: a host state
// with the real helper integration (systemctl --user, logind on the system bus, the
// standard support folder), on the display and session of its environment.
//
// With lock-screen mode off it turns the service on, asks for lock-screen mode and says
// yes; with it on (a later launch) it steers the installed helper. Once the helper
// reports a pairing it prints "PAIRING <pairing>" and "KEY <connection key>" on standard
// output. SIGTERM is the normal quit: power effects released, "serve.flag" removed and
// the unit stopped; the exit status is 0.
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>

#include "helper/ControlFiles.hpp"
#include "app/HelperIntegration.hpp"
#include "host/AgentState.hpp"
#include "host/Clock.hpp"
#include "platform/permissions/X11AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "ui/Alerts.hpp"

namespace {
std::atomic<bool> quitAsked{false};

// The owner says yes to every question.
class YesAlerts final : public Alerts {
 public:
  void ask(const Question& question, std::function<void(int)> done) override {
    std::printf("ASKED %s\n", question.message.toStdString().c_str());
    std::fflush(stdout);
    QTimer::singleShot(0, [done = std::move(done)] { done(0); });
  }
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  signal(SIGTERM, [](int) { quitAsked = true; });

  auto defaults = UserDefaults::open(QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + "/brol-vurn/brol-vurn.json");
  UserDefaults::setStandard(defaults);
  defaults->set("serviceEnabled", true);
  defaults->set("offerDirect", true);
  defaults->set("offerRelay", false);

  auto permissions = std::make_shared<X11AccessPermissions>();
  HelperIntegration::Services h;
  h.alerts = std::make_shared<YesAlerts>();
  h.permissions = permissions;
  h.service = std::make_shared<VurnAgentService>(VurnAgentService::Paths{
      control_files::supportFolderPath(), VurnAgentService::standardUnitFolder(), BVH_AGENT_BINARY});
  h.log = [](const QString& line) { say("log: " + line.toStdString()); };
  auto integration = std::make_shared<HelperIntegration>(std::move(h));

  AgentState::Services s;
  s.defaults = defaults;
  s.alerts = std::make_shared<YesAlerts>();
  s.permissions = permissions;
  s.clock = std::make_shared<SystemClock>();
  s.integration = integration;
  s.interfaces = [] { return std::vector<NetInterface>{{"lo", "127.0.0.1"}}; };
  s.log = [](const QString& line) { say("log: " + line.toStdString()); };
  auto state = std::make_unique<AgentState>(s);

  if (!state->lockScreenEnabled()) {
    state->saveServiceConfig(0, "127.0.0.1");
    state->authorizeLockScreen();
  } else {
    state->setServe(true);
    state->refreshHelperPoller();
    state->refreshHelperStatus();
  }

  bool told = false;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (quitAsked) {
      state->releasePowerEffectsForQuit();
      state->stopHelperForQuit();
      say("QUIT");
      app.exit(0);
      return;
    }
    if (!told && state->lockScreenEnabled() && state->activePairing() && state->activeConnectionKey()) {
      told = true;
      say("PAIRING " + state->activePairing()->toStdString());
      say("KEY " + state->activeConnectionKey()->toStdString());
    }
  });
  tick.start(50);
  return app.exec();
}
