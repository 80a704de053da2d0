#pragma once
// Control of the helper service: the systemd user unit that runs the headless host agent
// of this executable, and the two request files that belong to it ("serve.flag" and
// "disconnect.req").
//
// The unit runs `<executable> --headless --config <support>/lockhelper.json` as the user,
// with the XDG base folders of the application that installed it, restarts it whenever
// it ends and appends its output to the two logs of the support folder. It is installed when its file exists in $XDG_CONFIG_HOME/systemd/user/.
// systemctl is always run with an argument vector, never through a shell, and needs no
// administrator rights.
//
// Every operation blocks until its systemctl calls have ended: call install, uninstall
// and restart off the main thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/AgentConfig.hpp"
#include "helper/ProcessRunner.hpp"

class VurnAgentService {
 public:
  // What a systemctl call gave: its output and status, or why it could not run.
  using SystemctlResult = std::expected<ProcessResult, std::string>;

  static constexpr const char* kLabel = "com.brolvane.vurn.agent.helper";
  static constexpr const char* kUnitName = "com.brolvane.vurn.agent.helper.service";

  struct Paths {
    std::string supportFolder;  // control files and logs
    std::string unitFolder;     // where the unit file goes
    std::string executable;     // the program the unit runs
  };
  // The support folder, $XDG_CONFIG_HOME/systemd/user and this process's executable.
  static Paths standardPaths();
  static std::string standardUnitFolder();
  static std::string currentExecutable();

  explicit VurnAgentService(Paths paths = standardPaths(), std::shared_ptr<ProcessRunner> runner = nullptr);

  const Paths& paths() const { return paths_; }
  std::string unitPath() const { return paths_.unitFolder + "/" + kUnitName; }
  std::string configPath() const { return paths_.supportFolder + "/lockhelper.json"; }
  // The unit file exists.
  bool installed() const;

  // `systemctl --user ARGS`; true when it exits with status 0.
  bool runSystemctl(const std::vector<std::string>& args);
  // True when the unit is active; otherwise hands the display over and starts it.
  bool startHelper();
  bool stopHelper();
  // Hands the display over and restarts the unit (started when it was not running);
  // the outcome is not reported.
  void restartHelper();
  // An installed unit whose text is not what this program writes (an earlier build
  // wrote it) is written again and the manager reloads it. True when the installed unit
  // is this program's own text.
  bool refreshUnit();
  // true: "serve.flag" holds "1" (result: it was written), and the status record of an
  // earlier serving is removed (the headless agent writes its own once it runs: why that
  // serving ended is not taken for this one's); false: the flag is removed (result: it no
  // longer exists).
  bool setServe(bool on);
  // "disconnect.req" holds the key in decimal (0: every session).
  void requestDisconnect(uint64_t sessionKey);
  // The program of the installed unit's ExecStart; none when there is no unit file or
  // it has no ExecStart.
  std::optional<std::string> installedBinaryPath() const;

  // The support folder, the configuration (0600), "serve.flag" ("1" when `serve`, else
  // removed), the unit file (0644), then daemon-reload, enable, stop (its failure
  // ignored), start. Any failing step ends the install with its error; a unit that was
  // not installed before is then taken out again (disabled, its file removed, the
  // manager reloaded) with the flag the attempt wrote, so nothing of it is left to count
  // as installed.
  std::expected<void, std::string> install(const AgentConfig& config, bool serve = true);
  // disable --now (a unit that is not loaded is no failure), the unit file removed,
  // daemon-reload; every other failure is reported. The support folder stays.
  std::expected<void, std::string> uninstall();

  // Variables the unit's program gets from the unit itself, name and value.
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // The unit text, with one Environment= line per variable; refused when a path or a
  // value holds a control character (a line feed would end the line) or the program's
  // path a quote or backslash (systemd runs no such program).
  static std::expected<std::string, std::string> unitContent(const std::string& binary, const std::string& configPath,
                                                             const std::string& supportFolder,
                                                             const Environment& environment = {});
  // What the headless agent must see as this process does: XDG_STATE_HOME, whose
  // brol-vurn folder is the support folder, and XDG_DATA_HOME and XDG_CONFIG_HOME,
  // where the virtual microphone is installed. The user manager's own environment may
  // hold other values, or none.
  Environment unitEnvironment() const;
  // An Environment= value: double-quoted with C escapes, "%" as "%%".
  static std::string environmentAssignment(const std::string& name, const std::string& value);
  // The program of an ExecStart line: double-quoted, "%" as "%%" ("$" is taken as it
  // stands there).
  static std::string execProgram(const std::string& path);
  // An argument of an ExecStart line: double-quoted with C escapes, "%" as "%%" and "$"
  // as "$$".
  static std::string execArgument(const std::string& word);
  // The program of an ExecStart value, with the quoting of execProgram() undone.
  static std::optional<std::string> firstExecWord(const std::string& value);

 private:
  SystemctlResult systemctl(const std::vector<std::string>& args);
  // This process's desktop session into the manager's environment, for the headless
  // agent: DISPLAY and XAUTHORITY, WAYLAND_DISPLAY, XDG_SESSION_TYPE and SWAYSOCK (taken
  // out of it when this session has none), the session bus and XDG_RUNTIME_DIR.
  bool handOverDisplay();

  Paths paths_;
  std::shared_ptr<ProcessRunner> runner_;
};
