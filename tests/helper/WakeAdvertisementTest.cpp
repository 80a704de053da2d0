// The wake advertisement against a real Avahi daemon: the daemon runs on a private bus
// (as its system bus) in a mount namespace of its own, with a tmpfs on /run, serving the
// loopback interface only; avahi-browse reads what it announces.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "HelperTestSupport.hpp"
#include "PrivateBus.hpp"
#include "helper/WakeService.hpp"

namespace {
using namespace std::chrono_literals;

// mDNS is shared by every daemon on the machine, and so by tests running beside these:
// each process announces names of its own.
std::string ownName(const std::string& name) { return name + "-" + std::to_string(::getpid()); }
using helper_test::eventually;

// avahi-daemon on `busAddress`, stopped by its process id.
class AvahiDaemon {
 public:
  AvahiDaemon(const helper_test::TempRoot& root, const std::string& busAddress) {
    const auto config = root.path() / "avahi-daemon.conf";
    helper_test::spit(config,
                      "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                      "[publish]\npublish-workstation=no\n");
    const std::string script = "mount -t tmpfs tmpfs /run && exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot "
                               "--no-rlimits -f '" + config.string() + "'";
    process_ = std::make_unique<helper_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
        helper_test::mergedEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}),
        (root.path() / "avahi-daemon.log").string());
  }
  void stop() { process_->stop(); }

 private:
  std::unique_ptr<helper_test::ChildProcess> process_;
};

class WakeAdvertisementTest : public ::testing::Test {
 protected:
  // One bus for the whole program: the D-Bus library reads the system bus address once
  // per process. The announcer's client finds the daemon there.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    auto b = PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b).release();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) SKIP_FOR_MISSING_PEER("the Avahi daemon needs a mount namespace of its own (root)");
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    wake_.reset();
    daemon_.reset();
    if (bus_) eventually([&] { return !bus_->nameHasOwner("org.freedesktop.Avahi"); });
  }
  void startDaemon() {
    daemon_ = std::make_unique<AvahiDaemon>(root_, bus_->address());
    ASSERT_TRUE(eventually([&] { return bus_->nameHasOwner("org.freedesktop.Avahi"); }, 20s))
        << helper_test::slurp(root_.path() / "avahi-daemon.log");
  }
  // The resolved wake entries avahi-browse lists: name → port.
  std::map<std::string, int> browse() {
    std::map<std::string, int> found;
    auto out = helper_test::shellOutput("DBUS_SYSTEM_BUS_ADDRESS='" + bus_->address() +
                                        "' timeout 10 /usr/bin/avahi-browse -prt _brolvurn-wake._tcp 2>/dev/null");
    if (!out) return found;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      // =;lo;IPv4;NAME;_brolvurn-wake._tcp;local;HOST;ADDRESS;PORT;TXT
      std::vector<std::string> f;
      std::stringstream s(line);
      std::string field;
      while (std::getline(s, field, ';')) f.push_back(field);
      if (f.size() >= 9 && f[0] == "=" && f[4] == "_brolvurn-wake._tcp") found[f[3]] = std::stoi(f[8]);
    }
    return found;
  }
  bool listed(const std::string& name, int port) {
    return eventually(
        [&] {
          auto b = browse();
          return b.count(name) && b[name] == port;
        },
        20s, 300ms);
  }
  bool logged(const std::string& part) {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<WakeService> makeService() {
    return std::make_unique<WakeService>([this](const std::string& l) { lines_.push_back(l); });
  }

  helper_test::TempRoot root_{"bvh-wake"};
  static PrivateBus* bus_;
  std::unique_ptr<AvahiDaemon> daemon_;
  std::unique_ptr<WakeService> wake_;
  std::vector<std::string> lines_;
};

PrivateBus* WakeAdvertisementTest::bus_ = nullptr;

TEST_F(WakeAdvertisementTest, TheFirstNameIsAnnouncedOnceTheDaemonRunsAndAgainAfterItsRestart) {
  const std::string name = ownName("5f0c2a56-0f43-4c55-9d2f-1f1d0e0c0b0a");
  wake_ = makeService();
  wake_->start(name);  // no daemon yet: the client waits for it
  ASSERT_NE(wake_->listener(), nullptr);
  const int port = wake_->listener()->port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(wake_->listener()->established());

  startDaemon();
  ASSERT_TRUE(listed(name, port)) << helper_test::slurp(root_.path() / "avahi-daemon.log");
  EXPECT_TRUE(eventually([&] { return wake_->listener()->established(); }));

  // A second start keeps the first name and its listener.
  const auto* first = wake_->listener();
  wake_->start(ownName("another-name"));
  EXPECT_EQ(wake_->listener(), first);
  EXPECT_EQ(browse().count(ownName("another-name")), 0u);

  // The daemon goes and comes back: the entry is made again.
  daemon_->stop();
  ASSERT_TRUE(eventually([&] { return !bus_->nameHasOwner("org.freedesktop.Avahi"); }));
  startDaemon();
  EXPECT_TRUE(listed(name, port)) << helper_test::slurp(root_.path() / "avahi-daemon.log");
}

TEST_F(WakeAdvertisementTest, AConnectionIsClosedAtOnceWithoutData) {
  wake_ = makeService();
  wake_->start(ownName("wake-connect"));
  ASSERT_NE(wake_->listener(), nullptr);
  for (int round = 0; round < 3; ++round) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wake_->listener()->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the connection stays open";
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "read " << n << " byte(s)";
    ::close(fd);
  }
}

TEST_F(WakeAdvertisementTest, ATakenNameIsWithdrawnAndALaterStartTriesAgain) {
  startDaemon();
  const std::string name = ownName("wake-taken");
  // Another program on this machine holds the name.
  auto other = std::make_unique<helper_test::ChildProcess>(
      std::vector<std::string>{"/usr/bin/avahi-publish", "-s", name, "_brolvurn-wake._tcp", "9"},
      helper_test::mergedEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()}),
      (root_.path() / "avahi-publish.log").string());
  ASSERT_TRUE(listed(name, 9));

  wake_ = makeService();
  wake_->start(name);
  ASSERT_NE(wake_->listener(), nullptr);
  ASSERT_TRUE(eventually([&] { return wake_->listener()->dropped(); })) << testing::PrintToString(lines_);
  EXPECT_TRUE(logged("wake advertisement \"" + name + "\" withdrawn"));
  EXPECT_FALSE(wake_->listener()->established());

  // The name is free again: the next start announces it.
  other->stop();
  ASSERT_TRUE(eventually([&] { return browse().count(name) == 0; }, 20s, 300ms));
  wake_->start(name);
  ASSERT_NE(wake_->listener(), nullptr);
  EXPECT_FALSE(wake_->listener()->dropped());
  EXPECT_TRUE(listed(name, wake_->listener()->port()));
}
}  // namespace
