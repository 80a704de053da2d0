// The application's side of the helper service on the host state: lock-screen mode with a
// fake systemctl, the status poll, power management against python3-dbusmock's logind on
// a private bus, the power probe and launch at login.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTimer>

#include "FakeSystemctl.hpp"
#include "HelperTestSupport.hpp"
#include "PrivateBus.hpp"
#include "StateTestSupport.hpp"
#include "helper/ControlFiles.hpp"
#include "app/HelperIntegration.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::waitUntil;
namespace cf = control_files;

// The space in the path is deliberate: it has to survive quoting in the unit file and in the
// autostart entry, and installedBinaryPath() must give back exactly this string.
constexpr const char* kProgram = "/opt/brol vurn/brol-vurn-agent";

// Fixture for one application launch at a time. A test first prepares what the launch should find
// (defaults, an installed unit, files in the support folder, logind), then calls make(). Calling
// make() again acts as a relaunch: the state and its integration are new, while the defaults, the
// clock, the recorded systemctl calls and the files on disk carry over.
class HelperIntegrationTest : public ::testing::Test {
 protected:
  // Brings up a private bus with no logind on it; tests that need one call startLogind(). The
  // language is reset because the lock-screen tests compare literal texts, which a language left
  // over from another test would change.
  void SetUp() override {
    setCurrentAgentLang(std::nullopt);
    auto b = PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
    // Loopback only, a free port: a start of the in-process agent disturbs nobody.
    rig_.defaults->set("offerDirect", false);
    rig_.defaults->set("offerRelay", true);
    rig_.defaults->set("listenPort", 0);
  }
  // Kept apart from SetUp so that a test can run without logind, or let it appear on the same bus
  // after the integration has already failed to reach it.
  void startLogind() {
    auto started = bus_->startMock("logind", "org.freedesktop.login1", (home_.path() / "logind.log").string());
    ASSERT_TRUE(started) << started.error();
  }
  // Gives a new object over the same paths at each call. What is installed is therefore judged
  // from the disk, and the test's own instance sees what the integration's instance wrote.
  std::shared_ptr<VurnAgentService> service() {
    return std::make_shared<VurnAgentService>(VurnAgentService::Paths{
        cf::supportFolderPath(), VurnAgentService::standardUnitFolder(), kProgram});
  }
  // Builds the integration first, because the state takes it as a service. On a second call the
  // previous state is destroyed only after the new one has been constructed, so the two overlap
  // for a moment.
  void make() {
    HelperIntegration::Services h;
    h.alerts = rig_.alerts;
    h.permissions = rig_.permissions;
    h.clock = rig_.clock;
    h.service = service();
    h.logind = std::make_shared<LogindClient>(bus_->address());
    // The rig's recording integration sits behind the one under test. Calls that are handed on,
    // such as "publishToCloud" or "signOutConfigSync", can be counted there.
    h.next = rig_.integration;
    // A made-up interface name, so that the wake-on-LAN probe does not depend on the network cards
    // of the machine running the test.
    h.primaryInterface = [] { return std::optional<std::string>("eth9"); };
    h.log = [this](const QString& line) { rig_.logLines.push_back(line.toStdString()); };
    // Status records carrying this same build count as current; one with a state but another
    // build, or none, makes the helper stale.
    h.appBuild = "app.20240101-000000";
    integration_ = std::make_shared<HelperIntegration>(std::move(h));
    auto services = rig_.services();
    services.integration = integration_;
    state_ = std::make_unique<AgentState>(services);
  }
  // Asks logind over a connection of its own, so the answer is what logind has granted and not
  // what the integration believes. A failed call also reads as an empty list, which is why a test
  // that waits for emptiness starts logind first.
  std::vector<LogindClient::Inhibitor> inhibitors() {
    auto list = LogindClient(bus_->address()).listInhibitors();
    return list ? *list : std::vector<LogindClient::Inhibitor>{};
  }
  // Compares the whole `what` string: "idle:sleep" is a single inhibitor covering both, and
  // holds("idle") would not find it. Owner, mode and reason must match as well.
  bool holds(const std::string& what) {
    for (const auto& i : inhibitors())
      if (i.what == what && i.who == "Brolvane Vurn" && i.mode == "block" &&
          i.why == "Brolvane Vurn keeps this computer reachable for remote access")
        return true;
    return false;
  }
  std::string support(const std::string& name) const { return cf::supportFolderPath() + "/" + name; }
  // Installs with a default configuration through the fake systemctl, which records those calls;
  // tests that count afterwards clear the record or take a baseline first. Done before make(), it
  // lets the state come up with lock-screen mode on.
  void installUnit() { ASSERT_TRUE(service()->install(AgentConfig{})); }
  // A status record written `age` ago.
  void writeStatus(const nlohmann::json& record, std::chrono::seconds age = 0s) {
    ASSERT_TRUE(cf::writeFileWhole(cf::supportFolderPath(), "lockhelper-status.json", record.dump()));
    if (age.count()) {
      // utimensat takes the access time first and the modification time second; both are moved
      // back. With an age of 7 s the file looks last written 7 s ago, although its content is new.
      timespec times[2];
      clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= age.count();
      times[1] = times[0];
      ASSERT_EQ(utimensat(AT_FDCWD, support("lockhelper-status.json").c_str(), times, 0), 0);
    }
  }
  // A look at the helper, as the poll takes it, applied: it runs off the main thread.
  void refresh() {
    // The request returns at once, so the helper values may be read only after the pending look
    // has been applied. Work that a look sets off, such as a restart, can still be running then;
    // tests wait for lockScreenBusy() to clear separately.
    state_->refreshHelperStatus();
    ASSERT_TRUE(waitUntil([&] { return !integration_->helperLookPending(); }));
  }
  // The status clock of the integration follows the real one for file ages.
  void realClock() { rig_.clock->t = std::chrono::system_clock::now(); }
  // Counts recorded calls that contain the text, one per call, since the last clear(). Mind the
  // overlap: "start com..." is also found inside "restart com...", whereas "enable com..." is not
  // part of "disable com...".
  int systemctlCount(const std::string& part) {
    int n = 0;
    for (const auto& c : systemctl_.calls())
      if (c.find(part) != std::string::npos) ++n;
    return n;
  }

  // The order of these members matters. The temporary home is built first and removed last, so the
  // log and support files under it outlive their users; the state is declared last and so is
  // destroyed before the integration, the bus and the rig.
  state_test::TempHome home_;
  FakeSystemctl systemctl_;
  state_test::StateRig rig_;
  std::unique_ptr<PrivateBus> bus_;
  std::shared_ptr<HelperIntegration> integration_;
  std::unique_ptr<AgentState> state_;
};

// ---- power ----

TEST_F(HelperIntegrationTest, TheGraceTimerRunsForTheRestOfTheThreeMinutes) {
  rig_.defaults->set("serviceEnabled", true);
  make();
  // The last viewer was seen 100 s ago.
  AgentStateTestAccess::setViewers(*state_, {{1, "v"}});
  // Going from one viewer to none is what fixes the moment a viewer was last seen. The grace
  // period is measured from there on the rig's clock.
  AgentStateTestAccess::setViewers(*state_, {});
  rig_.clock->t += 100s;
  EXPECT_TRUE(state_->powerEffectsActive());
  state_->scheduleGraceReconcile();
  // 180 s of grace less the 100 s gone leaves 80 s, and the timer gets 500 ms on top, so that it
  // fires just past the limit and not right on it.
  EXPECT_EQ(integration_->graceTimerDelay(), std::chrono::milliseconds(80'500));
  struct Row {
    const char* name;
    // Added to the 100 s that the loop advances anyway: 79 s here means 179 s since the last
    // viewer.
    std::chrono::seconds since;
    bool keepAwake;
    bool service;
    // No value means that no timer is armed at all, which is different from a delay of zero.
    std::optional<std::chrono::milliseconds> delay;
  };
  // At 179.5 s half a second is left, and with the extra 500 ms the delay is the 1000 ms minimum.
  // At 180 s the grace is over. With keep-awake on, the effects do not depend on viewers, and with
  // the service off there are none to end, so neither case needs a timer.
  const Row rows[] = {
      {"179.5 s ago: at least a second", 79s, false, true, std::chrono::milliseconds(1000)},
      {"180 s ago: none", 80s, false, true, std::nullopt},
      {"keep-awake: none", 0s, true, true, std::nullopt},
      {"service off: none", 0s, false, false, std::nullopt},
  };
  for (const auto& r : rows) {
    rig_.defaults->set("serviceEnabled", r.service);
    rig_.defaults->set("keepAwake", r.keepAwake);
    make();
    AgentStateTestAccess::setViewers(*state_, {{1, "v"}});
    AgentStateTestAccess::setViewers(*state_, {});
    rig_.clock->t += 100s + r.since;
    // `since` holds whole seconds, so the half second of the first row is added here, recognised
    // by the row's name.
    if (std::string(r.name).rfind("179.5", 0) == 0) rig_.clock->t += 500ms;
    state_->scheduleGraceReconcile();
    EXPECT_EQ(integration_->graceTimerDelay(), r.delay) << r.name;
  }
  // No viewer since launch: no timer.
  rig_.defaults->set("serviceEnabled", true);
  rig_.defaults->set("keepAwake", false);
  // The defaults survive the relaunch but the last-seen moment does not, so the new state has no
  // grace period running even though an earlier one saw a viewer.
  make();
  EXPECT_FALSE(state_->powerEffectsActive());
  state_->scheduleGraceReconcile();
  EXPECT_FALSE(integration_->graceTimerDelay());
}

TEST_F(HelperIntegrationTest, KeepAwakeAndTheLidLockEnterAndLeaveTheInhibitorList) {
  startLogind();
  rig_.defaults->set("serviceEnabled", true);
  make();
  EXPECT_TRUE(inhibitors().empty());
  state_->setKeepAwake(true);
  // Both sides are awaited because the grant arrives asynchronously: logind may list the inhibitor
  // before the integration has handled the reply.
  ASSERT_TRUE(waitUntil([&] { return holds("idle:sleep") && integration_->keepAwakeHeld(); }));
  EXPECT_FALSE(holds("handle-lid-switch"));

  // Lid-closed operation without a helper: the application holds it, and counts it as
  // applied only once logind granted it.
  state_->setKeepLidNoSleep(true);
  // Read before the event loop has run again, so logind's answer cannot have been handled yet.
  // Wanting the lock must not show up as having it.
  EXPECT_FALSE(integration_->lidEffectApplied());
  ASSERT_TRUE(waitUntil([&] { return holds("handle-lid-switch"); }));
  ASSERT_TRUE(waitUntil([&] { return integration_->lidEffectApplied(); }));
  state_->setKeepLidNoSleep(false);
  ASSERT_TRUE(waitUntil([&] { return !holds("handle-lid-switch"); }));
  EXPECT_FALSE(integration_->lidEffectApplied());
  // The two locks are separate inhibitors: giving up the lid must leave the keep-awake one in
  // place.
  EXPECT_TRUE(holds("idle:sleep"));

  state_->setKeepLidNoSleep(true);
  ASSERT_TRUE(waitUntil([&] { return holds("handle-lid-switch"); }));
  // Releases what is held without touching the settings. Both switches stay on, which the next
  // step relies on.
  state_->releasePowerEffectsForQuit();
  ASSERT_TRUE(waitUntil([&] { return inhibitors().empty(); }));
  EXPECT_FALSE(integration_->keepAwakeHeld());
  EXPECT_FALSE(integration_->lidEffectApplied());

  // The service off ends the effects at once.
  state_->setKeepAwake(true);
  // One call brings back both locks: the lid setting was still on after the release, so the pass
  // that takes the idle lock takes the lid lock too.
  ASSERT_TRUE(waitUntil([&] { return holds("idle:sleep") && holds("handle-lid-switch"); }));
  rig_.defaults->set("serviceEnabled", false);
  state_->setServiceEnabled(false);
  ASSERT_TRUE(waitUntil([&] { return inhibitors().empty(); }));
}

TEST_F(HelperIntegrationTest, ViewersKeepTheMachineAwakeUntilTheGraceTimerFires) {
  startLogind();
  rig_.defaults->set("serviceEnabled", true);
  make();
  AgentStateTestAccess::setViewers(*state_, {{1, "v"}});
  // Keep-awake is off here; the viewer alone is the reason for the lock.
  ASSERT_TRUE(waitUntil([&] { return holds("idle:sleep"); }));
  AgentStateTestAccess::setViewers(*state_, {});
  // Real time passes while the rig's clock stands still, so by the state's reckoning no grace has
  // been used up. The wait gives a premature release the chance to show.
  state_test::pump(300ms);
  EXPECT_TRUE(holds("idle:sleep"));  // within the grace period
  // 179.5 s later on the state's clock: the timer is due in a second and then lets go.
  rig_.clock->t += 179s + 500ms;
  state_->scheduleGraceReconcile();
  ASSERT_EQ(integration_->graceTimerDelay(), std::chrono::milliseconds(1000));
  // The timer runs in real time, but its handler judges the grace by the rig's clock. Moving that
  // to 180.5 s before the timer fires is needed: at 179.5 s the viewer would still count and the
  // lock would stay.
  rig_.clock->t += 1s;
  ASSERT_TRUE(waitUntil([&] { return !holds("idle:sleep"); }, 5s));
  EXPECT_FALSE(integration_->graceTimerDelay());
}

TEST_F(HelperIntegrationTest, WithoutLogindNothingIsHeldAndALaterChangeTriesAgain) {
  rig_.defaults->set("serviceEnabled", true);
  rig_.defaults->set("lidNoSleep", true);
  make();
  state_->setKeepAwake(true);
  // Long enough for the attempt to fail on a bus where nobody answers for logind. The failure must
  // leave both effects reported as not held.
  state_test::pump(500ms);
  EXPECT_FALSE(integration_->keepAwakeHeld());
  EXPECT_FALSE(integration_->lidEffectApplied());
  startLogind();
  // The value is true already. Setting it again still runs a reconcile, and that is what makes the
  // new attempt now that logind is there.
  state_->setKeepAwake(true);
  ASSERT_TRUE(waitUntil([&] { return holds("idle:sleep") && holds("handle-lid-switch"); }));
  ASSERT_TRUE(waitUntil([&] { return integration_->lidEffectApplied(); }));
}

TEST_F(HelperIntegrationTest, WithTheHelperInstalledTheLidGoesThroughItsRequestFile) {
  startLogind();
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  rig_.defaults->set("lidNoSleep", true);
  make();
  state_->setKeepAwake(true);
  // Read without waiting: the request file is written within the call itself. With a unit
  // installed this file takes the place of the application's own inhibitor.
  EXPECT_EQ(cf::readFile(support("disablesleep.req")), "1");
  state_->setKeepLidNoSleep(false);
  EXPECT_EQ(cf::readFile(support("disablesleep.req")), "0");
  state_->setKeepLidNoSleep(true);
  state_->releasePowerEffectsForQuit();
  // The quit writes "0" and leaves the file in place, so the helper is told explicitly to let go
  // of the lid even though the setting is still on.
  EXPECT_EQ(cf::readFile(support("disablesleep.req")), "0");
  state_test::pump(300ms);
  EXPECT_FALSE(holds("handle-lid-switch"));  // the application never holds it itself then
}

TEST_F(HelperIntegrationTest, TheProbeReadsLogindAndEthtool) {
  startLogind();
  make();
  // The probe reports through a callback, so this waits for it and hands the result back as a
  // plain value. On a timeout the expectation fails and a default PowerState is returned.
  auto probe = [&] {
    std::optional<AgentIntegration::PowerState> got;
    integration_->probePowerState([&](AgentIntegration::PowerState p) { got = p; });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
    return got.value_or(AgentIntegration::PowerState{});
  };
  // Declares both properties on the mock's manager first, so that the set-property calls below
  // have something to change.
  for (const char* name : {"BlockInhibited", "HandleLidSwitch"})
    ASSERT_TRUE(helper_test::busctl(bus_->address(),
                                    "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.DBus.Mock "
                                    "AddProperty ssv org.freedesktop.login1.Manager " +
                                        std::string(name) + " s ''"));
  auto property = [&](const std::string& name, const std::string& value) {
    ASSERT_TRUE(helper_test::busctl(bus_->address(), "set-property org.freedesktop.login1 /org/freedesktop/login1 "
                                                     "org.freedesktop.login1.Manager " +
                                                         name + " s '" + value + "'"));
  };
  property("BlockInhibited", "sleep:shutdown");
  property("HandleLidSwitch", "suspend");
  // The "Supports Wake-on" line lists what the card can do, the "Wake-on" line what is switched
  // on. Reading the first by mistake would make the value true whatever the setting is.
  systemctl_.ethtool("Settings for eth9:\n\tSupports Wake-on: pumbg\n\tWake-on: g\n\tLink detected: yes");
  auto p = probe();
  EXPECT_EQ(p.lidSleepDisabled, false);
  EXPECT_EQ(p.wakeOnNetwork, true);
  // The lid lock is one entry among several separated by colons. HandleLidSwitch is still
  // "suspend", so the inhibitor alone is enough to count lid sleep as disabled.
  property("BlockInhibited", "sleep:handle-lid-switch:idle");
  systemctl_.ethtool("Settings for eth9:\n\tSupports Wake-on: pumbg\n\tWake-on: d");
  p = probe();
  EXPECT_EQ(p.lidSleepDisabled, true);
  EXPECT_EQ(p.wakeOnNetwork, false);
  property("BlockInhibited", "");
  // The reverse case: nobody holds an inhibitor, but logind itself is set to ignore the lid, which
  // counts just the same.
  property("HandleLidSwitch", "ignore");
  systemctl_.ethtool("Settings for eth9:\n\tLink detected: yes");
  p = probe();
  EXPECT_EQ(p.lidSleepDisabled, true);
  // Without a "Wake-on" line the setting is unknown. It must stay empty and not turn into false,
  // which would claim that waking is switched off.
  EXPECT_EQ(p.wakeOnNetwork, std::nullopt);
  // Into the state.
  state_->refreshPowerState();
  ASSERT_TRUE(waitUntil([&] { return state_->lidSleepDisabled() == std::optional<bool>(true); }));
  EXPECT_EQ(state_->wakeOnNetwork(), std::nullopt);

  EXPECT_EQ(HelperIntegration::wakeOnNetworkFrom("Supports Wake-on: g\n"), std::nullopt);
  // Surrounding spaces are dropped and a "g" anywhere among the letters is enough: "umbg" gives
  // true.
  EXPECT_EQ(HelperIntegration::wakeOnNetworkFrom("  Wake-on:   umbg  \n"), true);
  // Entries are compared as whole names, so a longer name that merely begins with
  // "handle-lid-switch" does not match, and "lock" is not taken for "ignore".
  EXPECT_FALSE(HelperIntegration::lidSleepDisabledFrom("handle-lid-switch-ish", "lock"));
}

TEST_F(HelperIntegrationTest, AProbeWithoutLogindChangesNothing) {
  make();
  bool called = false;
  // Without logind there is no callback, not even one with empty values, so the state keeps what
  // it knew before.
  integration_->probePowerState([&](AgentIntegration::PowerState) { called = true; });
  state_test::pump(800ms);
  EXPECT_FALSE(called);
}

TEST_F(HelperIntegrationTest, ALeftoverLidRequestIsClearedAtLaunchUnlessWanted) {
  startLogind();
  installUnit();
  // Plays a request left by an earlier run. Together with the BlockInhibited property added next,
  // the machine looks as if its lid were still blocked.
  ASSERT_TRUE(cf::writeFileWhole(cf::supportFolderPath(), "disablesleep.req", "1"));
  ASSERT_TRUE(helper_test::busctl(bus_->address(),
                                  "call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.DBus.Mock "
                                  "AddProperty ssv org.freedesktop.login1.Manager BlockInhibited s handle-lid-switch"));
  rig_.defaults->set("serviceEnabled", true);
  rig_.defaults->set("lidNoSleep", true);
  rig_.defaults->set("keepAwake", true);
  make();
  state_->reclaimStuckLidBlocker();  // wanted right now: stays
  state_test::pump(800ms);
  EXPECT_EQ(cf::readFile(support("disablesleep.req")), "1");
  // The lid setting stays on, but with keep-awake off and no viewer seen by the new state no power
  // effect is active. The request is then a leftover and is set to "0".
  rig_.defaults->set("keepAwake", false);
  make();
  state_->reclaimStuckLidBlocker();
  ASSERT_TRUE(waitUntil([&] { return cf::readFile(support("disablesleep.req")) == std::optional<std::string>("0"); }));
}

// ---- lock-screen mode ----

TEST_F(HelperIntegrationTest, LockScreenModeIsInstalledAfterTheQuestion) {
  rig_.defaults->set("serviceEnabled", true);
  make();
  EXPECT_FALSE(state_->lockScreenEnabled());
  state_->authorizeLockScreen();
  ASSERT_EQ(rig_.alerts->pending.size(), 1u);
  const auto& q = rig_.alerts->asked[0];
  EXPECT_EQ(q.message, QStringLiteral("开启「锁屏后仍可远程」"));
  // A user unit of this account: no administrator dialog is promised.
  EXPECT_TRUE(q.informativeText.startsWith(QStringLiteral("这会为当前用户安装一个后台组件（systemd 用户服务）")));
  EXPECT_FALSE(q.informativeText.contains(QStringLiteral("osascript")));
  EXPECT_EQ(q.informativeText.count(QStringLiteral("\n\n")), 2);
  EXPECT_EQ(q.buttons, (QStringList{QStringLiteral("继续授权"), QStringLiteral("暂不开启")}));
  // Button 1 is the refusal. Nothing may have been run by then, not even a harmless query to
  // systemctl.
  rig_.alerts->answer(1);
  state_test::pump(200ms);
  EXPECT_TRUE(systemctl_.calls().empty());

  state_->authorizeLockScreen();
  rig_.alerts->answer(0);
  // Busy is set as soon as the answer is given, while the install is still under way; it clears
  // again once the mode is on.
  EXPECT_TRUE(state_->lockScreenBusy());
  ASSERT_TRUE(waitUntil([&] { return state_->lockScreenEnabled(); }));
  EXPECT_FALSE(state_->lockScreenBusy());
  EXPECT_EQ(cf::readFile(support("serve.flag")), "1");
  EXPECT_TRUE(integration_->helperPollerRunning());
  EXPECT_EQ(rig_.integration->count("refreshRevokePoller"), 1);
  EXPECT_EQ(state_->status(), AgentState::Status(AgentStatus::Stopped{}));
  EXPECT_EQ(systemctlCount("enable com.brolvane.vurn.agent.helper.service"), 1);
  EXPECT_EQ(systemctlCount("start com.brolvane.vurn.agent.helper.service"), 1);
  auto config = AgentConfig::load(support("lockhelper.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, integration_->helperConfig());
  // The program path is read back from the unit file, so this also checks that the path with its
  // space survives being written and parsed.
  EXPECT_EQ(service()->installedBinaryPath(), kProgram);
  // Switched on again: nothing more to ask.
  state_->authorizeLockScreen();
  // The two questions are the refused one and the accepted one; a call with the mode already on
  // adds none.
  EXPECT_EQ(rig_.alerts->asked.size(), 2u);
}

// A failed install says why where the switch is, leaves no unit (nor flag) behind to
// count as installed at the next launch, and serves from the application only while the
// service is switched on: switched off, nothing listens and nothing is published.
TEST_F(HelperIntegrationTest, AFailedInstallLeavesNothingAndServesOnlyWhenSwitchedOn) {
  struct Row {
    // The pattern of the systemctl call that is to fail, and the message it fails with.
    const char* rule;
    bool serviceOn;
    const char* reason;
    bool disabledAgain;  // the unit had been enabled when the attempt failed
  };
  // The install runs daemon-reload, then enable, then start. A failure at one of the first two
  // leaves nothing enabled; one at start comes after the enable has succeeded, so the rollback has
  // to disable the unit as well.
  const Row rows[] = {
      {"*daemon-reload*|1|Failed to connect to bus: No medium found", false, "Failed to connect to bus", false},
      {"*daemon-reload*|1|Failed to connect to bus: No medium found", true, "Failed to connect to bus", false},
      {"*enable*|1|Failed to enable unit", false, "Failed to enable unit", false},
      {"--user start*|1|Job for the unit failed", false, "Job for the unit failed", true},
      {"--user start*|1|Job for the unit failed", true, "Job for the unit failed", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rule) + (row.serviceOn ? ", service on" : ", service off"));
    rig_.defaults->set("serviceEnabled", row.serviceOn);
    make();
    // With the service on, the failed attempt falls back to the agent inside the application,
    // which really listens: a free port on loopback keeps it out of the way.
    state_->saveServiceConfig(0, "127.0.0.1");
    // The records are cleared after the setup calls, so that the counts below belong to this
    // attempt alone.
    rig_.integration->calls.clear();
    systemctl_.clear();
    systemctl_.rules(row.rule);
    state_->authorizeLockScreen();
    rig_.alerts->answer(0);
    // Waits for the attempt to end and not for the mode, which is meant to stay off.
    ASSERT_TRUE(waitUntil([&] { return !state_->lockScreenBusy(); }));
    EXPECT_FALSE(state_->lockScreenEnabled());
    ASSERT_TRUE(state_->lockScreenStatus());
    EXPECT_TRUE(state_->lockScreenStatus()->startsWith(QStringLiteral("无法安装后台组件，「锁屏后仍可远程」未开启：")))
        << state_->lockScreenStatus()->toStdString();
    EXPECT_TRUE(state_->lockScreenStatus()->contains(QString::fromUtf8(row.reason)));
    EXPECT_TRUE(rig_.logged(row.reason));
    EXPECT_FALSE(service()->installed()) << "the unit file of the failed attempt stayed";
    EXPECT_FALSE(cf::fileExists(support("serve.flag")));
    EXPECT_EQ(systemctlCount("disable com.brolvane.vurn.agent.helper.service") == 1, row.disabledAgain);
    // The application serves itself only with the service on.
    EXPECT_EQ(state_->core() != nullptr, row.serviceOn);
    EXPECT_EQ(rig_.integration->count("publishToCloud") > 0, row.serviceOn);
    // Lifted here because the next row's make() and saveServiceConfig() run before that row sets
    // its own rule.
    systemctl_.rules("");
  }
}

// Switched on while the service is off, lock-screen mode is installed but its agent gets
// no "serve.flag" and is stopped again: nothing serves, nothing is published.
TEST_F(HelperIntegrationTest, InstalledWithTheServiceOffTheHelperDoesNotServe) {
  rig_.defaults->set("serviceEnabled", false);
  make();
  state_->authorizeLockScreen();
  rig_.alerts->answer(0);
  ASSERT_TRUE(waitUntil([&] { return state_->lockScreenEnabled() && !state_->lockScreenBusy(); }));
  // The look at the helper is waited out too, since the final stop has to be the last call on
  // record for the check below.
  ASSERT_TRUE(waitUntil([&] { return !integration_->helperLookPending(); }));
  EXPECT_FALSE(cf::fileExists(support("serve.flag")));
  const auto calls = systemctl_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "--user stop com.brolvane.vurn.agent.helper.service");
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 0);
  EXPECT_EQ(state_->core(), nullptr);
  EXPECT_EQ(state_->lockScreenStatus(), std::nullopt);
}

TEST_F(HelperIntegrationTest, TheStatusFileFillsTheHelperValues) {
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  rig_.defaults->set("offerDirect", true);
  make();
  // File times come from the real clock, so the state's clock has to be set to it before a
  // record's age means anything. It then stands still, and waiting within a test does not age a
  // record.
  realClock();
  ASSERT_TRUE(state_->lockScreenEnabled());
  // The padding around the key and the viewers listed out of order are on purpose: the key must
  // come out trimmed, and the viewers ordered by their keys.
  writeStatus({{"state", "listening"},
               {"pairing", "vurnpair:1:127.0.0.1:4859:FP:T"},
               {"relay_pairing", "vurnpair:1:r:relay:443:RFP:room:T"},
               {"connection_key", " 123456 "},
               {"screen_recording_ok", true},
               {"input_ok", false},
               {"connected", true},
               {"viewers", {{{"key", 9}, {"name", "Zed"}}, {{"key", 4}, {"name", "Amy"}}}},
               {"build", "app.20240101-000000"}});
  refresh();
  EXPECT_EQ(state_->helperPairing(), QStringLiteral("vurnpair:1:127.0.0.1:4859:FP:T"));
  EXPECT_EQ(state_->helperConnectionKey(), QStringLiteral("123456"));
  EXPECT_EQ(state_->helperState(), QStringLiteral("listening"));
  EXPECT_FALSE(state_->helperInputOK());
  EXPECT_EQ(state_->helperViewers(), (AgentState::ViewerMap{{4, "Amy"}, {9, "Zed"}}));
  // The single name is that of the lowest key: 4 (Amy) comes before 9 (Zed), although Zed is first
  // in the file.
  EXPECT_EQ(state_->helperViewer(), QStringLiteral("Amy"));
  EXPECT_FALSE(state_->helperStale());
  // The active values are the helper's; without direct offered there is no pairing.
  EXPECT_EQ(state_->activePairing(), state_->helperPairing());
  EXPECT_EQ(state_->activeRelayPairing(), state_->helperRelayPairing());
  EXPECT_EQ(state_->activeConnectionKey(), QStringLiteral("123456"));
  EXPECT_FALSE(state_->activeInputOK());
  // The helper's pairing is still known, but it must not be offered while direct connections are
  // switched off.
  state_->setOfferDirect(false);
  EXPECT_EQ(state_->activePairing(), std::nullopt);
  // The viewers count for power.
  EXPECT_TRUE(state_->hasActiveViewer());

  // A listening record older than 6 s is a helper that has gone: cleared, viewers kept.
  writeStatus({{"state", "listening"}, {"pairing", "p"}, {"build", "app.20240101-000000"}}, 7s);
  refresh();
  EXPECT_EQ(state_->helperPairing(), std::nullopt);
  EXPECT_EQ(state_->helperState(), std::nullopt);
  // Back to true, although the previous record had denied input: a helper that is gone must not
  // leave a permission warning standing.
  EXPECT_TRUE(state_->helperScreenOK());
  EXPECT_TRUE(state_->helperInputOK());
  EXPECT_EQ(state_->helperViewers().size(), 2u);
  // Other records do not age.
  writeStatus({{"state", "idle"}, {"build", "app.20240101-000000"}}, 60s);
  refresh();
  EXPECT_EQ(state_->helperState(), QStringLiteral("idle"));
  // A record that still counts replaces the viewers, and one that lists none empties them. That
  // differs from the expired record above, which left them as they were.
  EXPECT_TRUE(state_->helperViewers().empty());
  // Half a file reads as none.
  ASSERT_TRUE(cf::writeFileWhole(cf::supportFolderPath(), "lockhelper-status.json", "{\"state\":\"list"));
  refresh();
  EXPECT_EQ(state_->helperState(), std::nullopt);
}

TEST_F(HelperIntegrationTest, AHelperOfAnotherBuildIsRestartedOnceAndOnlyWhenItRunsThisProgram) {
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  make();
  realClock();
  auto restarts = [&] { return systemctlCount("restart com.brolvane.vurn.agent.helper.service"); };
  // The unit as an earlier build wrote it (without the Environment= lines): it is
  // written again, and reloaded, before the restart.
  const auto current = cf::readFile(service()->unitPath());
  ASSERT_TRUE(current);
  auto older = VurnAgentService::unitContent(service()->paths().executable, service()->configPath(),
                                             service()->paths().supportFolder);
  ASSERT_TRUE(older);
  ASSERT_TRUE(cf::writeFileWhole(VurnAgentService::standardUnitFolder(), VurnAgentService::kUnitName, *older, 0644, false));
  // Taken as a baseline, because installing the unit has already caused a reload.
  const int reloads = systemctlCount("daemon-reload");
  // A record with a state but no build is stale.
  writeStatus({{"state", "listening"}});
  refresh();
  EXPECT_TRUE(state_->helperStale());
  ASSERT_TRUE(waitUntil([&] { return restarts() == 1 && !state_->lockScreenBusy(); }));
  // The restart alone would run the old unit again, so the file must match the current content
  // byte for byte, with one extra reload to make the manager read it.
  EXPECT_EQ(cf::readFile(service()->unitPath()), current);
  EXPECT_EQ(systemctlCount("daemon-reload"), reloads + 1);
  writeStatus({{"state", "listening"}, {"build", "old"}});
  refresh();
  state_test::pump(300ms);
  EXPECT_EQ(restarts(), 1);  // once per application build
  // No state: not stale.
  writeStatus({{"build", "old"}});
  refresh();
  EXPECT_FALSE(state_->helperStale());

  // The unit runs another copy of the program: never restarted.
  ASSERT_TRUE(VurnAgentService({cf::supportFolderPath(), VurnAgentService::standardUnitFolder(), "/elsewhere/agent"})
                  .install(AgentConfig{}));
  make();
  writeStatus({{"state", "listening"}, {"build", "old"}});
  systemctl_.clear();
  refresh();
  state_test::pump(300ms);
  EXPECT_TRUE(state_->helperStale());
  EXPECT_EQ(restarts(), 0);
}

TEST_F(HelperIntegrationTest, AHelperWithoutScreenAccessIsRestartedOnceWhileTheApplicationHasIt) {
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  make();
  realClock();
  auto restarts = [&] { return systemctlCount("restart com.brolvane.vurn.agent.helper.service"); };
  // The build matches the application's, so staleness cannot be the cause of a restart here; the
  // missing screen access is the one thing left.
  const nlohmann::json blind{{"state", "listening"}, {"screen_recording_ok", false}, {"build", "app.20240101-000000"}};
  writeStatus(blind);
  refresh();
  ASSERT_TRUE(waitUntil([&] { return restarts() == 1 && !state_->lockScreenBusy(); }));
  writeStatus(blind);
  refresh();
  state_test::pump(300ms);
  EXPECT_EQ(restarts(), 1);
  // Once it reports access the guard resets.
  writeStatus({{"state", "listening"}, {"screen_recording_ok", true}, {"build", "app.20240101-000000"}});
  refresh();
  writeStatus(blind);
  refresh();
  ASSERT_TRUE(waitUntil([&] { return restarts() == 2 && !state_->lockScreenBusy(); }));
  // Without the access itself, the application asks for it once instead.
  rig_.permissions->screen = false;
  make();
  writeStatus(blind);
  refresh();
  refresh();
  EXPECT_EQ(rig_.permissions->screenRequests, 1);
}

TEST_F(HelperIntegrationTest, TheConfigurationAndTheFlagFollowTheSettings) {
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  make();
  realClock();
  // Identical file: nothing to do.
  ASSERT_TRUE(cf::writeFileWhole(cf::supportFolderPath(), "lockhelper.json", integration_->helperConfig().encode()));
  systemctl_.clear();
  // Compares the file with the configuration the settings call for. As both are equal, no job is
  // started, so busy can be checked right away.
  state_->reconcileHelperConfig();
  EXPECT_FALSE(state_->lockScreenBusy());
  EXPECT_EQ(systemctlCount("restart"), 0);
  // A missing file is rewritten and the helper restarted.
  std::filesystem::remove(support("lockhelper.json"));
  state_->reconcileHelperConfig();
  ASSERT_TRUE(waitUntil([&] { return systemctlCount("restart") == 1 && !state_->lockScreenBusy(); }));
  EXPECT_EQ(AgentConfig::load(support("lockhelper.json")), integration_->helperConfig());
  // A changed setting goes to the file.
  state_->saveAllowlist({"10.0.0.0/8", " 192.168.0.0/16 "});
  ASSERT_TRUE(waitUntil([&] {
    auto c = AgentConfig::load(support("lockhelper.json"));
    return c && c->allowlist == std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"};
  }));
  EXPECT_TRUE(cf::fileExists(support("serve.flag")));

  // The service off: the flag goes and the helper is stopped at the next refresh.
  ASSERT_TRUE(waitUntil([&] { return !state_->lockScreenBusy(); }));
  systemctl_.clear();
  state_->setServiceEnabled(false);
  refresh();
  EXPECT_FALSE(cf::fileExists(support("serve.flag")));
  EXPECT_GE(systemctlCount("stop com.brolvane.vurn.agent.helper.service"), 1);
  EXPECT_FALSE(integration_->helperPollerRunning());
}

// The 1.5 s poll asks the user manager about the unit each time; a manager that takes
// its time answering holds up neither the main thread nor the look after it.
TEST_F(HelperIntegrationTest, ASlowUserManagerNeverHoldsUpTheMainThread) {
  installUnit();
  rig_.defaults->set("serviceEnabled", true);
  make();
  realClock();
  writeStatus({{"state", "listening"}, {"pairing", "vurnpair:1:127.0.0.1:4859:FP:T"}, {"build", "app.20240101-000000"}});
  // A look already under way would get its answer before the hold begins and would spoil the count
  // of one, so it is waited out first.
  ASSERT_TRUE(waitUntil([&] { return !integration_->helperLookPending(); }));
  systemctl_.clear();
  // From here the fake systemctl records a call but withholds the answer until hold(false).
  systemctl_.hold(true);
  state_->refreshHelperPoller();
  ASSERT_TRUE(integration_->helperPollerRunning());
  // The poll's look has asked and waits for its answer, while the main thread goes on:
  // these calls return and the events run.
  ASSERT_TRUE(waitUntil([&] { return systemctlCount("is-active") >= 1; }, 10s));
  // Two more requests while one look is pending must not start further looks: otherwise each tick
  // of the poll would pile up another waiting query on a slow manager.
  state_->refreshHelperStatus();
  state_->refreshHelperStatus();
  bool timerRan = false;
  QTimer::singleShot(0, [&] { timerRan = true; });
  // A zero timer can fire only if the main event loop is turning, so this shows that the pending
  // query does not block it.
  ASSERT_TRUE(waitUntil([&] { return timerRan; }, 5s));
  EXPECT_TRUE(integration_->helperLookPending());
  EXPECT_EQ(state_->helperPairing(), std::nullopt) << "applied before the manager answered";
  EXPECT_EQ(systemctlCount("is-active"), 1) << "a second look began before the first had its answer";

  systemctl_.hold(false);
  ASSERT_TRUE(waitUntil([&] { return state_->helperPairing().has_value(); }, 20s));
  EXPECT_EQ(state_->helperPairing(), QStringLiteral("vurnpair:1:127.0.0.1:4859:FP:T"));
  // Switches the poll off and waits out the last look, so that none is still at work when the
  // fixture is taken down.
  state_->setServiceEnabled(false);
  ASSERT_TRUE(waitUntil([&] { return !integration_->helperLookPending(); }, 20s));
}

TEST_F(HelperIntegrationTest, TheHelperConfigurationCarriesTheAccountOnlyWhileSignedIn) {
  make();
  state_->saveRelayConfig(" relay:443 ", "FP", "wss://relay.example", "");
  // A custom key that is switched on but blank counts as none, so the helper is not given an empty
  // key.
  state_->saveKeyConfig(true, "  ");
  AgentConfig c = integration_->helperConfig();
  EXPECT_EQ(c.port, state_->listenPort());
  EXPECT_EQ(c.relayAddr, "relay:443");
  EXPECT_EQ(c.relayFingerprint, "FP");
  EXPECT_FALSE(c.relayWebsocketURL);  // its secret is missing
  EXPECT_FALSE(c.customKey);
  EXPECT_FALSE(c.cloudBase);
  EXPECT_FALSE(c.cloudToken);
  EXPECT_FALSE(c.shareSecret);
  EXPECT_FALSE(c.offerDirect);
  // The token is put straight into the defaults, so a new state is needed to pick it up. Base
  // address, token and share secret then appear together, as they were missing together before.
  rig_.defaults->set("cloudToken", "account-token");
  make();
  c = integration_->helperConfig();
  EXPECT_EQ(c.cloudToken, "account-token");
  EXPECT_EQ(c.cloudBase, state_->cfBase().toStdString());
  ASSERT_TRUE(c.shareSecret);
  EXPECT_EQ(c.shareSecret->size(), 32u);
  // The advertise host: a custom one, or the chosen address while it is the machine's.
  state_->saveAdvertiseIP("192.168.1.20");
  EXPECT_EQ(integration_->helperConfig().advertiseHost, "192.168.1.20");
  state_->saveAdvertiseIP("10.9.9.9");
  EXPECT_FALSE(integration_->helperConfig().advertiseHost);
  // The sign-out of the configuration sync goes on to the integration behind this one.
  integration_->signOutConfigSync();
  EXPECT_EQ(rig_.integration->count("signOutConfigSync"), 1);
}

TEST_F(HelperIntegrationTest, RemovalReportsFailuresAndKeepsTheModeOn) {
  rig_.defaults->set("serviceEnabled", true);
  make();
  state_->saveServiceConfig(0, "127.0.0.1");  // the in-process agent on a free port later
  installUnit();
  // The unit was installed after make(), so this state came up with the mode off and has to be
  // told by hand.
  state_->setLockScreenEnabled(true);
  systemctl_.rules("*daemon-reload*|1|Access denied");
  state_->uninstallHelper();
  ASSERT_TRUE(waitUntil([&] { return !state_->lockScreenBusy(); }));
  // The mode stays on after the failure so that the removal can be tried again, which the second
  // uninstallHelper() does once the rule is lifted.
  EXPECT_TRUE(state_->lockScreenEnabled());
  EXPECT_TRUE(rig_.logged("Access denied"));
  systemctl_.rules("");
  state_->uninstallHelper();
  ASSERT_TRUE(waitUntil([&] { return !state_->lockScreenEnabled(); }));
  EXPECT_FALSE(service()->installed());
  EXPECT_TRUE(state_->core());  // the service is on: the application serves itself again
  EXPECT_FALSE(integration_->helperPollerRunning());
}

TEST_F(HelperIntegrationTest, QuitStopsAnInstalledHelper) {
  make();
  state_->stopHelperForQuit();
  EXPECT_TRUE(systemctl_.calls().empty());  // nothing installed
  installUnit();
  systemctl_.clear();
  ASSERT_TRUE(cf::writeFileWhole(cf::supportFolderPath(), "serve.flag", "1"));
  state_->stopHelperForQuit();
  EXPECT_FALSE(cf::fileExists(support("serve.flag")));
  // Compares the full list of calls, with no wait: the stop has to be finished before the process
  // exits. There is no disable among them, so the unit stays installed for the next launch.
  EXPECT_EQ(systemctl_.calls(), std::vector<std::string>{"--user stop com.brolvane.vurn.agent.helper.service"});
}

TEST_F(HelperIntegrationTest, LaunchAtLoginIsAnAutostartEntry) {
  make();
  EXPECT_FALSE(state_->launchAtLogin());
  state_->setLaunchAtLogin(true);
  EXPECT_TRUE(state_->launchAtLogin());
  EXPECT_EQ(state_->launchAtLoginError(), std::nullopt);
  const QString entry = home_.q("config/autostart/brol-vurn-agent.desktop");
  const QByteArray text = state_test::readFile(entry);
  // The path has to be in quotes, or its space would split it into a program and an argument.
  EXPECT_TRUE(text.contains("Exec=\"/opt/brol vurn/brol-vurn-agent\"\n")) << text.toStdString();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n"));
  make();  // a new state reads it
  EXPECT_TRUE(state_->launchAtLogin());
  state_->setLaunchAtLogin(false);
  EXPECT_FALSE(state_->launchAtLogin());
  EXPECT_FALSE(QFile::exists(entry));
  // Two layers of escaping meet in the Exec line. Quoting puts a backslash before a quote, a
  // dollar sign or a backslash; the desktop file's string rules then double every backslash. So a
  // quote ends up behind two backslashes, a single backslash becomes four, and a percent sign is
  // doubled because it would otherwise begin a field code. Index 3 is the fourth line of the
  // entry.
  EXPECT_EQ(HelperIntegration::autostartEntry(QStringLiteral("/a \"b\"/100%/$x\\y")).split(u'\n')[3],
            QStringLiteral("Exec=\"/a \\\\\"b\\\\\"/100%%/\\\\$x\\\\\\\\y\""));
}
}  // namespace
