#pragma once
// A systemd user manager for tests, although PID 1 is not systemd: as root, inside
// `unshare -m` with an empty folder bind-mounted on /run/systemd (with system/ made in
// it), `systemd --user` starts; `systemctl --user` reaches it through
// $XDG_RUNTIME_DIR/systemd/private. Its units get its environment; stopped with SIGTERM
// (its units stop with it), and a unit's process left behind is killed.
#include <signal.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HelperTestSupport.hpp"

namespace helper_test {

class UserManager {
 public:
  // Why a manager cannot run here (not root, no systemd); none when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "the user manager needs a mount namespace of its own (root)";
    if (!std::filesystem::exists("/lib/systemd/systemd")) return "no systemd";
    return std::nullopt;
  }

  // `folder` holds the manager's files (its /run/systemd, its log); `environment` (NAME=
  // value) is the manager's and its units' whole environment. HOME, XDG_CONFIG_HOME and
  // XDG_RUNTIME_DIR decide where it reads units and where systemctl finds it.
  static std::expected<std::unique_ptr<UserManager>, std::string> start(const std::filesystem::path& folder,
                                                                      std::vector<std::string> environment) {
    std::unique_ptr<UserManager> m(new UserManager());
    m->folder_ = folder;
    m->environment_ = environment;
    const auto run = folder / "run-systemd";
    std::filesystem::create_directories(run / "system");
    // In a container the manager may get no notice when a unit's control group empties:
    // after the main process is killed it would then wait out the whole stop timeout (90 s).
    std::string configHome = (folder / "home/.config").string();
    for (const auto& e : environment)
      if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) configHome = e.substr(16);
    spit(std::filesystem::path(configHome) / "systemd/user.conf", "[Manager]\nDefaultTimeoutStopSec=3s\n");
    const std::string script = "mount --bind '" + run.string() + "' /run/systemd && exec /lib/systemd/systemd --user";
    m->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
        environment, m->log().string());
    if (!eventually([&] { return m->systemctl("show-environment").has_value(); }, std::chrono::seconds(30)))
      return std::unexpected("the user manager did not come up:\n" + slurp(m->log()));
    return m;
  }

  ~UserManager() {
    if (!process_) return;
    const pid_t unitProcess = mainPid(unit_);
    process_->stop(SIGTERM, std::chrono::seconds(20));  // its units stop with it
    process_.reset();
    // A manager that had to be killed leaves its units' processes behind.
    if (unitProcess > 0 &&
        slurp("/proc/" + std::to_string(unitProcess) + "/cmdline").find(folder_.string()) != std::string::npos)
      ::kill(unitProcess, SIGKILL);
  }
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // The unit whose process the destructor makes sure of.
  void watchUnit(const std::string& unit) { unit_ = unit; }

  // `systemctl --user ARGS` against this manager; its output when it succeeds.
  std::optional<std::string> systemctl(const std::string& args) const {
    // Where PID 1 is not systemd, systemctl does the unit-file operations itself: it
    // needs the same XDG folders as the manager.
    std::string env = "env -i";
    for (const auto& e : environment_)
      if (e.rfind("HOME=", 0) == 0 || e.rfind("XDG_", 0) == 0 || e.rfind("PATH=", 0) == 0) env += " '" + e + "'";
    return shellOutput(env + " /usr/bin/systemctl --user " + args + " 2>/dev/null");
  }
  bool active(const std::string& unit) const { return systemctl("is-active --quiet " + unit).has_value(); }
  pid_t mainPid(const std::string& unit) const {
    if (unit.empty()) return 0;
    auto out = systemctl("show -p MainPID --value " + unit);
    return out ? static_cast<pid_t>(std::atol(out->c_str())) : 0;
  }
  std::filesystem::path log() const { return folder_ / "manager.log"; }
  // The manager's log and the unit's state, for failure messages.
  std::string diagnostics() const {
    return "manager:\n" + slurp(log()) + "\nunit:\n" +
           (unit_.empty() ? std::string() : systemctl("status --no-pager -n 30 " + unit_ + " || true").value_or(""));
  }

 private:
  UserManager() = default;
  std::filesystem::path folder_;
  std::vector<std::string> environment_;
  std::unique_ptr<ChildProcess> process_;
  std::string unit_;
};

}  // namespace helper_test
