// The host state's system services on real backends: network path changes from
// rtnetlink in a private network namespace, wakes from a logind stand-in and notices to
// a notification-server stand-in (python3-dbusmock) on a private bus.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QFile>
#include <atomic>
#include <cstdlib>

#include "PrivateBus.hpp"
#include "StateTestSupport.hpp"
#include "platform/logind/LogindWakeMonitor.hpp"
#include "platform/network/NetlinkPathMonitor.hpp"
#include "platform/notifications/FreedesktopNotifier.hpp"
#include "ui/Localization.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;

// A network namespace of its own, entered only by the socket made in it and by the
// commands run through `nsenter`.
class PrivateNetNamespace {
 public:
  PrivateNetNamespace() {
    std::thread([this] {
      if (unshare(CLONE_NEWNET) != 0) return;
      socket_ = NetlinkPathMonitor::openSocket();
      nsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);  // keeps the namespace
    }).join();
  }
  ~PrivateNetNamespace() {
    if (nsFd_ >= 0) ::close(nsFd_);
  }
  bool ready() const { return socket_ >= 0 && nsFd_ >= 0; }
  // The monitor's socket (owned by the caller from here on).
  int takeSocket() { return std::exchange(socket_, -1); }
  // Runs `ip ARGS` inside the namespace.
  bool ip(const std::string& args) {
    const std::string cmd = "nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsFd_) +
                            " ip " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  int socket_ = -1;
  int nsFd_ = -1;
};

// A running agent on loopback (no media) whose publications count refreshes.
std::unique_ptr<AgentState> runningAgent(StateRig& rig, AgentState::Services services) {
  rig.defaults->set("offerDirect", false);
  rig.defaults->set("offerRelay", true);
  auto s = std::make_unique<AgentState>(std::move(services));
  s->saveServiceConfig(0, "127.0.0.1");
  s->start();
  EXPECT_TRUE(s->core());
  return s;
}

TEST(HostStateSystem, FivePathChangesInANamespaceGiveOneRefreshTwoSecondsAfterTheLast) {
  TempHome home;
  StateRig rig;
  PrivateNetNamespace ns;
  if (!ns.ready()) SKIP_FOR_MISSING_PEER("no private network namespace here");
  auto services = rig.services();
  services.pathMonitor = std::make_shared<NetlinkPathMonitor>(ns.takeSocket());
  services.wakeMonitor = nullptr;
  auto s = runningAgent(rig, services);
  ASSERT_TRUE(s->core());
  const int published = rig.integration->count("publishToCloud");
  const std::string steps[] = {"link add bvt0 type veth peer name bvt1", "link set bvt0 up",
                               "addr add 10.99.0.1/24 dev bvt0", "link set bvt1 up", "addr add 10.99.0.2/24 dev bvt1"};
  QElapsedTimer sinceLast;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (i) state_test::pump(500ms);
    ASSERT_TRUE(ns.ip(steps[i])) << steps[i];
    sinceLast.start();
  }
  ASSERT_TRUE(waitUntil([&] { return rig.integration->count("publishToCloud") == published + 1; }, 6s));
  EXPECT_GE(sinceLast.elapsed(), 1900);  // the kernel's messages come just after each command
  state_test::pump(2500ms);
  EXPECT_EQ(rig.integration->count("publishToCloud"), published + 1);
}

class HostStateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    setCurrentAgentLang(std::nullopt);
    auto b = PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
  }
  TempHome home_;
  StateRig rig_;
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(HostStateBus, AWakeFromLogindGivesOneRefresh) {
  auto started = bus_->startMock("logind", "org.freedesktop.login1", home_.path() / "logind.log");
  ASSERT_TRUE(started) << started.error();
  auto services = rig_.services();
  services.pathMonitor = nullptr;
  services.wakeMonitor = std::make_shared<LogindWakeMonitor>(bus_->address());
  auto s = runningAgent(rig_, services);
  ASSERT_TRUE(s->core());
  state_test::pump(300ms);  // the match is in place
  const int published = rig_.integration->count("publishToCloud");
  const char* path = "/org/freedesktop/login1";
  const char* iface = "org.freedesktop.login1.Manager";
  // Going to sleep is no wake.
  ASSERT_TRUE(bus_->emitBoolSignal("org.freedesktop.login1", path, iface, "PrepareForSleep", true));
  state_test::pump(2500ms);
  EXPECT_EQ(rig_.integration->count("publishToCloud"), published);
  ASSERT_TRUE(bus_->emitBoolSignal("org.freedesktop.login1", path, iface, "PrepareForSleep", false));
  ASSERT_TRUE(waitUntil([&] { return rig_.integration->count("publishToCloud") == published + 1; }, 6s));
  state_test::pump(2500ms);
  EXPECT_EQ(rig_.integration->count("publishToCloud"), published + 1);
}

TEST_F(HostStateBus, NoticesReachTheNotificationServerWithTheNameEscaped) {
  const std::string log = (home_.path() / "notify.log").string();
  auto started = bus_->startMock("notification_daemon", "org.freedesktop.Notifications", log);
  ASSERT_TRUE(started) << started.error();
  auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "bv-notify-test");
  ASSERT_TRUE(connection.isConnected());
  auto services = rig_.services();
  services.notifications = std::make_shared<FreedesktopNotifier>(connection);
  rig_.defaults->set("requireApproval", true);
  rig_.defaults->set("offerDirect", false);
  rig_.defaults->set("offerRelay", true);
  // Lock-screen mode: the headless agent's viewers drive the reconciliation.
  state_test::writeFile(home_.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "");
  AgentState s(services);
  s.setHelperViewers({{5, "Eve <b>&</b>"}});
  auto logged = [&](const char* part) {
    return state_test::readFile(QString::fromStdString(log)).contains(QByteArray(part));
  };
  ASSERT_TRUE(waitUntil([&] { return logged("Eve &lt;b&gt;&amp;&lt;/b&gt; 请求远程连接"); }, 10s))
      << state_test::readFile(QString::fromStdString(log)).toStdString();
  EXPECT_TRUE(logged("有设备请求连接这台电脑"));
  EXPECT_TRUE(logged("Eve &lt;b&gt;&amp;&lt;/b&gt; 正在远程查看/控制这台电脑。"));
  QDBusConnection::disconnectFromBus("bv-notify-test");
}

TEST_F(HostStateBus, WithoutANotificationServerThereAreNoNotices) {
  auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "bv-silent-test");
  FreedesktopNotifier notifier(connection);
  std::optional<bool> granted;
  notifier.requestAuthorization([&](bool g) { granted = g; });
  ASSERT_TRUE(waitUntil([&] { return granted.has_value(); }, 10s));
  EXPECT_FALSE(*granted);
  QDBusConnection::disconnectFromBus("bv-silent-test");
}

// The approval notice's callback keeps the notifier; once the call is answered, the
// callback is the last owner and the notifier goes with it (before, from inside the
// destruction of its own pending call: a double destruction under ASan).
TEST_F(HostStateBus, ANotifierOwnedOnlyByItsCallbackIsReleasedAfterTheAnswer) {
  auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "bv-owner-test");
  auto notifier = std::make_shared<FreedesktopNotifier>(connection);
  std::weak_ptr<FreedesktopNotifier> watch = notifier;
  std::optional<bool> granted;
  notifier->requestAuthorization([notifier, &granted](bool g) { granted = g; });
  notifier.reset();
  ASSERT_FALSE(watch.expired());
  ASSERT_TRUE(waitUntil([&] { return granted.has_value() && watch.expired(); }, 10s));
  EXPECT_FALSE(*granted);
  QDBusConnection::disconnectFromBus("bv-owner-test");
}
}  // namespace
