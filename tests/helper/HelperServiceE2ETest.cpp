// The helper service under a real systemd user manager: the manager runs in a mount
// namespace of its own (where /run/systemd/system exists) with HOME, the XDG folders and
// XDG_RUNTIME_DIR in a temporary folder, and systemctl --user reaches it through
// $XDG_RUNTIME_DIR/systemd/private. A driver program stands in for the application; logind
// is python3-dbusmock's stand-in on a private bus; our QUIC viewer watches a private Xvfb
// screen through the pairing the application shows.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"
#include <sys/stat.h>

#include <fstream>

#include "HelperTestSupport.hpp"
#include "MachineLock.hpp"
#include "PrivateBus.hpp"
#include "StateViewer.hpp"
#include "UserManager.hpp"
#include "XvfbServer.hpp"
// X11 after the rest: its macros clash with names above.
#include <X11/Xlib.h>

namespace {
using namespace std::chrono_literals;
using helper_test::eventually;

constexpr const char* kUnit = "com.brolvane.vurn.agent.helper.service";

class HelperServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = helper_test::UserManager::unavailable()) SKIP_FOR_MISSING_PEER(*why);
    auto s = XvfbServer::start({1280, 720, 24, {}});
    ASSERT_TRUE(s) << s.error();
    xvfb_ = std::move(*s);
    x_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(x_, nullptr);
    auto b = PrivateBus::start();
    ASSERT_TRUE(b) << b.error();
    bus_ = std::move(*b);
    auto started = bus_->startMock("logind", "org.freedesktop.login1", (root_.path() / "logind.log").string());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(helper_test::busctl(bus_->address(), "call org.freedesktop.login1 /org/freedesktop/login1 "
                                                     "org.freedesktop.DBus.Mock AddSession ssusb c7 seat0 " +
                                                         std::to_string(getuid()) + " tester true"));
    auto env = root_.environment();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    env.push_back("XDG_SESSION_ID=c7");
    auto manager = helper_test::UserManager::start(
        root_.path(),
        helper_test::mergedEnvironment(env, {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "NOTIFY_SOCKET"}));
    ASSERT_TRUE(manager) << manager.error();
    manager_ = std::move(*manager);
    manager_->watchUnit(kUnit);
  }
  void TearDown() override {
    app_.reset();
    manager_.reset();
    bus_.reset();
    if (x_) XCloseDisplay(x_);
    xvfb_.reset();
  }

  // systemctl --user against the private manager; its output when it succeeds.
  std::optional<std::string> systemctl(const std::string& args) { return manager_->systemctl(args); }
  bool unitActive() { return manager_->active(kUnit); }
  pid_t helperPid() { return manager_->mainPid(kUnit); }

  std::filesystem::path appLog() const { return root_.path() / "app.log"; }
  void startApp() {
    std::filesystem::remove(appLog());
    auto env = root_.environment();
    env.push_back("DISPLAY=" + xvfb_->display());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address());
    app_ = std::make_unique<helper_test::ChildProcess>(
        std::vector<std::string>{BVH_APP_DRIVER},
        helper_test::mergedEnvironment(env, {"XDG_SESSION_ID", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}),
        appLog().string());
  }
  // The value after "<tag> " in the application's output.
  std::optional<std::string> appSaid(const std::string& tag) {
    std::istringstream lines(helper_test::slurp(appLog()));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
    return std::nullopt;
  }
  std::string diagnostics() {
    return "app:\n" + helper_test::slurp(appLog()) + "\nhelper:\n" + helper_test::slurp(root_.supportFile("agent.out.log")) +
           helper_test::slurp(root_.supportFile("agent.err.log")) + "\n" + manager_->diagnostics() + "\nprocesses:\n" +
           helper_test::shellOutput("ps -eo pid,ppid,stat,etime,time,args | grep -F '" + root_.path().string() +
                                    "' | grep -v grep || true")
               .value_or("");
  }
  std::optional<nlohmann::json> status() { return helper_test::readStatus(root_.supportFile("lockhelper-status.json")); }
  bool statusSays(const std::function<bool(const nlohmann::json&)>& what, std::chrono::milliseconds limit = 15s) {
    return eventually(
        [&] {
          auto s = status();
          return s && (*s)["state"] == "listening" && what(*s);
        },
        limit);
  }

  StateViewer connect(const std::string& pairing, const std::string& key, uint64_t sessionKey) {
    auto v = StateViewer::connect(io_, pairing, "Phone", sessionKey, key);
    EXPECT_TRUE(v) << v.error() << "\n" << diagnostics();
    if (!v) std::_Exit(1);
    return std::move(*v);
  }
  // How a viewer's connection stands, for failure messages.
  static std::string connectionOf(StateViewer& v) {
    auto c = v.closed(std::chrono::milliseconds(200));
    return std::string("viewer connection: ") + (c ? c->to_string() : "open") + "\n";
  }
  // A frame for `v` while the screen changes under it.
  bool frameSoon(StateViewer& v, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      XSetForeground(x_, DefaultGC(x_, DefaultScreen(x_)), static_cast<unsigned long>(++shade_ * 0x10101));
      XFillRectangle(x_, DefaultRootWindow(x_), DefaultGC(x_, DefaultScreen(x_)), 50, 50, 300, 200);
      XSync(x_, False);
      if (v.nextFrame(300ms)) return true;
    }
    return false;
  }

  // Every user manager in the container tracks its units in the same control groups.
  MachineLock managerLock_{"systemd-user-manager"};
  helper_test::TempRoot root_{"bvh-unit"};
  std::unique_ptr<XvfbServer> xvfb_;
  Display* x_ = nullptr;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<helper_test::UserManager> manager_;
  std::unique_ptr<helper_test::ChildProcess> app_;
  agent_test::ViewerIo io_;
  unsigned shade_ = 0;
};

TEST_F(HelperServiceE2E, TheUnitServesTheSessionWithoutTheApplicationLockedOrNotAndAfterACrash) {
  // The application installs the unit, turns lock-screen mode and the service on, and
  // shows the helper's pairing.
  startApp();
  ASSERT_TRUE(eventually([&] { return appSaid("PAIRING").has_value() && appSaid("KEY").has_value(); }, 60s))
      << diagnostics();
  const auto unitFile = root_.path() / "config/systemd/user" / kUnit;
  ASSERT_TRUE(std::filesystem::exists(unitFile));
  struct stat st {};
  ASSERT_EQ(::stat(unitFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(unitActive());
  EXPECT_TRUE(systemctl(std::string("is-enabled --quiet ") + kUnit).has_value());
  EXPECT_EQ(helper_test::slurp(root_.supportFile("serve.flag")), "1");
  // The display was handed over to the manager before the start.
  auto env = systemctl("show-environment");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("DISPLAY=" + xvfb_->display()), std::string::npos) << *env;

  StateViewer v = connect(*appSaid("PAIRING"), *appSaid("KEY"), 41);
  ASSERT_TRUE(frameSoon(v)) << connectionOf(v) << diagnostics();
  ASSERT_TRUE(statusSays([](const nlohmann::json& s) { return s["connected"] == true && s["locked"] == false; }))
      << diagnostics();

  // The application dies: the helper serves on.
  app_->stop(SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(frameSoon(v, 3s)) << "frames stopped after the application died\n" << connectionOf(v) << diagnostics();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(unitActive());

  // The session is locked: still served, and the record says so.
  ASSERT_TRUE(helper_test::busctl(bus_->address(), "call org.freedesktop.login1 /org/freedesktop/login1/session/c7 "
                                                   "org.freedesktop.login1.Session SetLockedHint b true"));
  EXPECT_TRUE(statusSays([](const nlohmann::json& s) { return s["locked"] == true && s["connected"] == true; }))
      << diagnostics();
  while (v.nextFrame(200ms)) {
  }
  EXPECT_TRUE(frameSoon(v)) << connectionOf(v) << diagnostics();

  // The helper dies: the manager starts it again, and a viewer connects again.
  const pid_t first = helperPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return helperPid() > 0 && helperPid() != first; }, 30s)) << diagnostics();
  std::optional<nlohmann::json> fresh;
  ASSERT_TRUE(eventually(
      [&] {
        fresh = status();
        return fresh && (*fresh)["state"] == "listening" && (*fresh)["connected"] == false &&
               !(*fresh).value("pairing", "").empty();
      },
      20s))
      << diagnostics();
  StateViewer again = connect((*fresh)["pairing"], fresh->value("connection_key", ""), 42);
  EXPECT_TRUE(frameSoon(again)) << connectionOf(again) << diagnostics();

  // The application comes back and quits normally: the flag goes and the unit stops.
  startApp();
  ASSERT_TRUE(eventually([&] { return appSaid("PAIRING").has_value(); }, 30s)) << diagnostics();
  app_->stop(SIGTERM, 30s);
  ASSERT_TRUE(app_->exitStatus());
  EXPECT_TRUE(WIFEXITED(*app_->exitStatus()) && WEXITSTATUS(*app_->exitStatus()) == 0) << diagnostics();
  EXPECT_FALSE(std::filesystem::exists(root_.supportFile("serve.flag")));
  EXPECT_FALSE(unitActive());
  // Still installed: the next launch finds lock-screen mode on.
  EXPECT_TRUE(std::filesystem::exists(unitFile));
}
}  // namespace
