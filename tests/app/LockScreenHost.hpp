#pragma once
// Lock-screen mode in a test of the application on a desktop: the machine's systemd user
// manager taken for the test (other tests wait their turn), a user manager of the test's
// session whose environment holds no desktop session (the application hands its own over,
// as it must where the session manager does not), and once the application's switch is
// on, the headless host's pairing as its status file and the host page tell it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "HelperTestSupport.hpp"
#include "MachineLock.hpp"
#include "UserManager.hpp"
#include "vurn_proto/pairing.hpp"
// After the test support above: its Xlib macros clash with names there.
#include "HostFeatureChecks.hpp"

namespace host_checks {

// The host that serves a row of a host-feature table: the application's own, or the
// headless host of lock-screen mode.
enum class HostMode { inProcess, lockScreen };
inline std::string name(HostMode m) { return m == HostMode::inProcess ? "inProcessHost" : "lockScreenHost"; }

class LockScreenHost {
 public:
  // Waits for the machine's user manager (another test's lock-screen rows hold it).
  LockScreenHost() : lock_("systemd-user-manager", std::chrono::seconds(600)) {}

  // Starts the manager of `home`'s user; `extra` (NAME=value) goes into its environment
  // beside the user's folders and a system bus that is not there.
  std::expected<void, std::string> startManager(const app_test::TempHome& home, std::vector<std::string> extra = {}) {
    const auto env = home.env();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
      extra.push_back(std::string(name) + "=" + env.at(name));
    extra.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home.path() / "no-system-bus").string());
    auto manager = helper_test::UserManager::start(
        home.path(), helper_test::mergedEnvironment(extra, {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                            "XDG_SESSION_TYPE", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS",
                                                            "NOTIFY_SOCKET", "XDG_STATE_HOME", "XDG_DATA_HOME"}));
    if (!manager) return std::unexpected(manager.error());
    manager_ = std::move(*manager);
    manager_->watchUnit(kLockScreenUnit);
    supportFolder_ = home.path() / "state/brol-vurn";
    return {};
  }

  // Lock-screen mode through its switch on the host page (in `window` of X `display`) and
  // its question; then the headless host's pairing, with its unit active, once it serves
  // on `port`. What went wrong otherwise.
  std::expected<std::string, std::string> turnOn(app_test::Atspi& atspi, const std::string& display,
                                                 unsigned long window, int port) {
    std::string why;
    if (!flipSwitch(atspi, display, window, kLockScreenSwitch, why)) return std::unexpected(why);
    const auto button = atspi.waitForButton(kLockScreenConfirm, 20000);
    if (!button) return std::unexpected(std::string("no \"") + kLockScreenConfirm + "\" in the question");
    if (!atspi.press(*button)) return std::unexpected(std::string("\"") + kLockScreenConfirm + "\" cannot be pressed");
    auto pairing = headlessHostPairing(atspi, supportFolder_ / "lockhelper-status.json", port);
    if (!pairing) return pairing;
    if (!manager_->active(kLockScreenUnit)) return std::unexpected("the lock-screen unit is not active");
    pairing_ = *pairing;
    return pairing;
  }
  // Restarts the headless host as its service manager restarts it; then its pairing once
  // the new process serves on `port` (the page telling it as turnOn waits for). What went
  // wrong otherwise.
  std::expected<std::string, std::string> restart(app_test::Atspi& atspi, int port) {
    const pid_t before = manager_->mainPid(kLockScreenUnit);
    if (!manager_->systemctl(std::string("restart ") + kLockScreenUnit))
      return std::unexpected("the lock-screen unit could not be restarted");
    pid_t after = 0;
    if (!helper_test::eventually(
            [&] {
              after = manager_->mainPid(kLockScreenUnit);
              return after > 0 && after != before;
            },
            std::chrono::seconds(30)))
      return std::unexpected("no new process of the lock-screen unit");
    // The earlier process is gone: a status written from now on is the new one's (it
    // writes its status again every few seconds).
    const auto status = supportFolder_ / "lockhelper-status.json";
    const auto since = std::filesystem::file_time_type::clock::now();
    if (!helper_test::eventually(
            [&] {
              std::error_code ec;
              const auto written = std::filesystem::last_write_time(status, ec);
              return !ec && written > since;
            },
            std::chrono::seconds(60)))
      return std::unexpected("the restarted headless host writes no status");
    auto pairing = headlessHostPairing(atspi, status, port);
    if (pairing) pairing_ = *pairing;
    return pairing;
  }
  // Whether the manager's environment (which its units get) holds `assignment` (NAME=value).
  bool holds(const std::string& assignment) const {
    const auto env = manager_->systemctl("show-environment");
    if (!env) return false;
    std::istringstream lines(*env);
    for (std::string line; std::getline(lines, line);)
      if (line == assignment) return true;
    return false;
  }
  // The headless host's pairing once it serves; empty before.
  const std::string& pairing() const { return pairing_; }

  // The headless host's output and the manager's state, for failures.
  std::string diagnostics() const {
    if (!manager_) return {};
    return "headless host:\n" + helper_test::slurp(supportFolder_ / "agent.out.log") +
           helper_test::slurp(supportFolder_ / "agent.err.log") + "\n" + manager_->diagnostics();
  }

 private:
  MachineLock lock_;
  std::unique_ptr<helper_test::UserManager> manager_;
  std::filesystem::path supportFolder_;
  std::string pairing_;
};

// The pairing the host page shows for the host that serves: the headless host's once
// `lockScreen` (when given) serves, the application's own host's on `port` otherwise.
inline std::optional<std::string> servingPairing(app_test::Atspi& atspi, const LockScreenHost* lockScreen, int port) {
  return shownPairing(atspi, [&](const std::string& p) {
    if (lockScreen && !lockScreen->pairing().empty()) return p == lockScreen->pairing();
    auto parsed = vurn_proto::Pairing::parse(p);
    return parsed && parsed->port == port;
  });
}

}  // namespace host_checks
