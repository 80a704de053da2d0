/*
 * Manages the headless host as a systemd user unit and steers it through files in the support
 * folder. install() writes the configuration, the unit and the serve flag, then has systemctl
 * reload, enable and start the unit, and takes its changes back if a first installation fails. The
 * start paths hand the desktop session's variables to the user manager first, because a unit
 * inherits them from there. The quoting functions write paths for the unit's text, and
 * firstExecWord() reads the program's path back out of it.
 */
#include "helper/VurnAgentService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "helper/ControlFiles.hpp"

namespace {
// A systemctl failure that only says the unit is not there.
constexpr std::chrono::seconds kSystemctlLimit{30};

// An empty result means that systemctl could not be started or ran over its limit, which counts as
// failure just like a nonzero exit code.
bool succeeded(const VurnAgentService::SystemctlResult& r) { return r && r->exitCode == 0; }

// Lets uninstall() accept a unit that is already gone. Either exit code 5 or one of the phrases is
// enough; a systemctl that did not run at all is not taken for a missing unit.
bool notLoaded(const VurnAgentService::SystemctlResult& r) {
  if (!r) return false;
  const std::string& e = r->err;
  return r->exitCode == 5 || e.find("not loaded") != std::string::npos ||
         e.find("does not exist") != std::string::npos || e.find("not found") != std::string::npos;
}

std::string describe(const std::vector<std::string>& args, const VurnAgentService::SystemctlResult& r) {
  std::string what = "systemctl --user";
  for (const auto& a : args) what += " " + a;
  if (!r) return what + ": could not run (" + r.error() + ")";
  if (r->exitCode < 0) return what + ": ended by a signal";
  std::string detail = control_files::trimWhitespace(r->err);
  // Only the first line of the error text is kept, so a message stays on one line, such as
  // "systemctl --user daemon-reload: exit 1 (reason)".
  if (const size_t nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
  return what + ": exit " + std::to_string(r->exitCode) + (detail.empty() ? "" : " (" + detail + ")");
}
}  // namespace

VurnAgentService::Paths VurnAgentService::standardPaths() {
  return Paths{control_files::supportFolderPath(), standardUnitFolder(), currentExecutable()};
}

// A relative or unset XDG_CONFIG_HOME is passed over for $HOME/.config: with HOME=/home/u the
// result is /home/u/.config/systemd/user.
std::string VurnAgentService::standardUnitFolder() {
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/systemd/user";
}

// Empty when the link cannot be read; install() and refreshUnit() then refuse to write a unit.
std::string VurnAgentService::currentExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

VurnAgentService::VurnAgentService(Paths paths, std::shared_ptr<ProcessRunner> runner)
    : paths_(std::move(paths)), runner_(runner ? std::move(runner) : std::make_shared<SystemProcessRunner>()) {}

bool VurnAgentService::installed() const { return control_files::fileExists(unitPath()); }

VurnAgentService::SystemctlResult VurnAgentService::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_->run(argv, kSystemctlLimit);
}

bool VurnAgentService::runSystemctl(const std::vector<std::string>& args) { return succeeded(systemctl(args)); }

// Sorts the variables into those to set and those to clear in the user manager. In an X11 session
// with DISPLAY=:0 and no WAYLAND_DISPLAY, the first is set and the second cleared. A missing
// DISPLAY, XAUTHORITY, bus address or runtime folder is left as the manager has it.
bool VurnAgentService::handOverDisplay() {
  std::vector<std::string> set{"set-environment"}, unset{"unset-environment"};
  // XDG_RUNTIME_DIR: where a WAYLAND_DISPLAY that is a bare name lies. SWAYSOCK: sway's
  // IPC, for its virtual display.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR", "SWAYSOCK"}) {
    if (const char* value = std::getenv(name); value && *value) set.push_back(std::string(name) + "=" + value);
    // What says Wayland or sway, left over from an earlier session, would choose the wrong
    // backend or reach a compositor that is gone.
    else if (std::strcmp(name, "WAYLAND_DISPLAY") == 0 || std::strcmp(name, "XDG_SESSION_TYPE") == 0 ||
             std::strcmp(name, "SWAYSOCK") == 0)
      unset.push_back(name);
  }
  bool ok = true;
  // Each list begins with its verb, so a size of 1 means that there is no variable to pass.
  if (set.size() > 1) ok = runSystemctl(set);
  // The call stands before "&& ok" so that the clearing runs even when the setting failed.
  if (unset.size() > 1) ok = runSystemctl(unset) && ok;
  return ok;
}

bool VurnAgentService::startHelper() {
  // A running helper keeps the environment it was started with, so handing over the display is
  // left to an actual start.
  if (runSystemctl({"is-active", "--quiet", kUnitName})) return true;
  handOverDisplay();
  return runSystemctl({"start", kUnitName});
}

bool VurnAgentService::stopHelper() { return runSystemctl({"stop", kUnitName}); }

void VurnAgentService::restartHelper() {
  handOverDisplay();
  runSystemctl({"restart", kUnitName});
}

// Brings an existing unit up to date and never creates one. Equal content returns true without a
// reload; a changed unit is written and reloaded, but the running helper is not restarted here.
bool VurnAgentService::refreshUnit() {
  if (!installed() || paths_.executable.empty()) return false;
  auto unit = unitContent(paths_.executable, configPath(), paths_.supportFolder, unitEnvironment());
  if (!unit) return false;
  if (control_files::readFile(unitPath()) == *unit) return true;
  if (!control_files::writeFileWhole(paths_.unitFolder, kUnitName, *unit, 0644, /*privateFolder=*/false)) return false;
  return succeeded(systemctl({"daemon-reload"}));
}

// Switching on removes the old status before the flag appears, so a status found afterwards was
// written after that removal.
bool VurnAgentService::setServe(bool on) {
  if (on) {
    ::unlink((paths_.supportFolder + "/" + control_files::kStatus).c_str());
    return control_files::writeFileWhole(paths_.supportFolder, control_files::kServeFlag, "1").has_value();
  }
  const std::string flag = paths_.supportFolder + "/" + control_files::kServeFlag;
  ::unlink(flag.c_str());
  // Judged by the flag's absence rather than by unlink's result, so a flag that was never there
  // counts as switched off.
  return !control_files::fileExists(flag);
}

void VurnAgentService::requestDisconnect(uint64_t sessionKey) {
  (void)control_files::writeFileWhole(paths_.supportFolder, control_files::kDisconnect, std::to_string(sessionKey));
}

// Takes the first ExecStart= line of the unit on disk, which may name another executable than the
// current one. None when the unit cannot be read or has no such line.
std::optional<std::string> VurnAgentService::installedBinaryPath() const {
  auto content = control_files::readFile(unitPath());
  if (!content) return std::nullopt;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = control_files::trimWhitespace(line);
    if (t.rfind("ExecStart=", 0) == 0) return firstExecWord(t.substr(std::strlen("ExecStart=")));
  }
  return std::nullopt;
}

// Quotes an argument so that systemd passes it on unchanged: % would start a specifier and $ a
// variable. /a$b/5%.json becomes "/a$$b/5%%.json".
std::string VurnAgentService::execArgument(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Unlike execArgument(), leaves $ single, since systemd substitutes no variables in the program's
// path. Quotes and backslashes are not escaped either; unitContent() refuses such paths
// beforehand.
std::string VurnAgentService::execProgram(const std::string& path) {
  std::string out = "\"";
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out + "\"";
}

// Reverses execProgram() and also reads other quoting styles. For @"/opt/a%%b/agent" --headless,
// the prefix is skipped, the quoted word is read up to its closing quote, and %% is reduced, which
// gives /opt/a%b/agent. The words after the first are ignored.
std::optional<std::string> VurnAgentService::firstExecWord(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  // Prefixes that change how systemd runs the program.
  while (i < value.size() && std::strchr("@-:+!", value[i]) && value[i] != '\0') ++i;
  if (i >= value.size()) return std::nullopt;
  std::string word;
  if (value[i] == '"' || value[i] == '\'') {
    const char quote = value[i++];
    bool closed = false;
    while (i < value.size()) {
      const char c = value[i++];
      if (c == quote) {
        closed = true;
        break;
      }
      if (c == '\\' && i < value.size()) {
        const char e = value[i++];
        switch (e) {
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          default: word += e;
        }
        continue;
      }
      word += c;
    }
    // A quote left open gives no path rather than a partial one.
    if (!closed) return std::nullopt;
  } else {
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') {
      const char c = value[i++];
      if (c == '\\' && i < value.size()) {
        word += value[i++];
        continue;
      }
      word += c;
    }
  }
  // Specifiers as written by execProgram().
  std::string plain;
  for (size_t k = 0; k < word.size(); ++k) {
    plain += word[k];
    // Skips the second half of a pair, so %%%% gives %% and a lone % stays.
    if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
  }
  return plain;
}

// The quotes enclose name and value together, so a value with spaces remains one assignment. $
// needs no doubling, as Environment= expands no variables.
std::string VurnAgentService::environmentAssignment(const std::string& name, const std::string& value) {
  std::string out = "\"" + name + "=";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Records the base folders as this process sees them, because the user manager may not have the
// same variables and the helper would then look elsewhere.
VurnAgentService::Environment VurnAgentService::unitEnvironment() const {
  // A base folder as the XDG rules give it: the variable when it is an absolute path,
  // else the default under $HOME.
  auto base = [](const char* name, const char* fallback) {
    if (const char* value = std::getenv(name); value && value[0] == '/') return std::string(value);
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + fallback;
  };
  // The headless agent's support folder is $XDG_STATE_HOME/brol-vurn.
  const std::string state = std::filesystem::path(paths_.supportFolder).parent_path().string();
  return {{"XDG_STATE_HOME", state},
          {"XDG_DATA_HOME", base("XDG_DATA_HOME", "/.local/share")},
          {"XDG_CONFIG_HOME", base("XDG_CONFIG_HOME", "/.config")}};
}

std::expected<std::string, std::string> VurnAgentService::unitContent(const std::string& binary,
                                                                      const std::string& configPath,
                                                                      const std::string& supportFolder,
                                                                      const Environment& environment) {
  // A line break in a path would end the directive and start another one. The bytes are read as
  // unsigned so that UTF-8 letters, 0x80 and up, are not mistaken for negative values below 0x20.
  for (const std::string* path : {&binary, &configPath, &supportFolder})
    for (unsigned char c : *path)
      if (c < 0x20 || c == 0x7F)
        return std::unexpected("the path " + *path + " holds a control character; a unit cannot name it");
  for (const auto& [name, value] : environment)
    for (unsigned char c : name + value)
      if (c < 0x20 || c == 0x7F)
        return std::unexpected("the value of " + name + " holds a control character; a unit cannot name it");
  // systemd runs no program whose path holds a quote or a backslash.
  if (binary.find_first_of("\"'\\") != std::string::npos)
    return std::unexpected("the program's path " + binary + " holds a quote or a backslash; systemd cannot run it");
  // Output paths are taken as they stand after specifier expansion.
  auto outputPath = [&](const char* name) {
    std::string out;
    for (char c : supportFolder + "/" + name) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  };
  std::string text;
  text += "[Unit]\n";
  text += "Description=Brolvane Vurn headless host agent\n";
  text += "\n[Service]\n";
  text += "ExecStart=" + execProgram(binary) + " --headless --config " + execArgument(configPath) + "\n";
  for (const auto& [name, value] : environment) text += "Environment=" + environmentAssignment(name, value) + "\n";
  // Restarts the helper even after a clean exit; a stop asked for through systemctl is not undone
  // by it.
  text += "Restart=always\n";
  text += "StandardOutput=append:" + outputPath(control_files::kOutLog) + "\n";
  text += "StandardError=append:" + outputPath(control_files::kErrLog) + "\n";
  text += "\n[Install]\n";
  text += "WantedBy=default.target\n";
  return text;
}

// The unit's text is built before anything is written, so a path that a unit cannot name leaves
// the disk untouched.
std::expected<void, std::string> VurnAgentService::install(const AgentConfig& config, bool serve) {
  if (paths_.executable.empty()) return std::unexpected(std::string("the executable's path is unknown"));
  auto unit = unitContent(paths_.executable, configPath(), paths_.supportFolder, unitEnvironment());
  if (!unit) return std::unexpected(unit.error());
  const std::string identity = paths_.supportFolder + "/" + control_files::kIdentity;
  std::error_code ec;
  std::filesystem::create_directories(identity, ec);
  if (ec) return std::unexpected("cannot create " + identity + ": " + ec.message());
  ::chmod(paths_.supportFolder.c_str(), 0700);
  ::chmod(identity.c_str(), 0700);
  if (auto w = control_files::writeFileWhole(paths_.supportFolder, control_files::kConfig, config.encode()); !w)
    return std::unexpected(w.error());

  // What this attempt changed, taken back when it fails.
  const bool wasInstalled = installed();
  // Set once the enable step has succeeded, so that failed() disables only what was enabled here.
  bool enabled = false;
  auto failed = [&](std::string error) -> std::expected<void, std::string> {
    // An earlier installation is not removed over a failed update.
    if (wasInstalled) return std::unexpected(std::move(error));
    // Disabling comes before the unit file is removed, while systemctl can still read its install
    // section.
    if (enabled) systemctl({"disable", kUnitName});
    const bool written = installed();
    ::unlink(unitPath().c_str());
    if (serve) setServe(false);
    if (written) systemctl({"daemon-reload"});
    return std::unexpected(std::move(error));
  };
  if (auto w = control_files::writeFileWhole(paths_.unitFolder, kUnitName, *unit, 0644,
                                                    /*privateFolder=*/false);
      !w)
    return failed(w.error());
  if (!setServe(serve))
    return failed(std::string(serve ? "cannot write " : "cannot remove ") + paths_.supportFolder + "/" +
                  control_files::kServeFlag);
  // The reload comes first so that systemd knows the unit just written when the later steps name
  // it.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"daemon-reload"}, {"enable", kUnitName}}) {
    auto r = systemctl(step);
    if (!succeeded(r)) return failed(describe(step, r));
  }
  enabled = true;
  // Starting an active unit does nothing, so an older helper is stopped first to let the new unit
  // and environment take effect. The result is ignored, since there may be nothing to stop.
  systemctl({"stop", kUnitName});
  if (!handOverDisplay()) return failed("systemctl --user set-environment failed");
  auto started = systemctl({"start", kUnitName});
  if (!succeeded(started)) return failed(describe({"start", kUnitName}, started));
  return {};
}

// Tries every step even after a failure and joins the errors with "; ". The unit is stopped and
// disabled while its file still exists, and a file already gone is no error. The support folder,
// with its configuration and identity, is left in place.
std::expected<void, std::string> VurnAgentService::uninstall() {
  std::vector<std::string> failures;
  const std::vector<std::string> disable{"disable", "--now", kUnitName};
  if (auto r = systemctl(disable); !succeeded(r) && !notLoaded(r)) failures.push_back(describe(disable, r));
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT)
    failures.push_back("cannot remove " + unitPath() + ": " + std::strerror(errno));
  if (auto r = systemctl({"daemon-reload"}); !succeeded(r)) failures.push_back(describe({"daemon-reload"}, r));
  if (failures.empty()) return {};
  std::string all = failures.front();
  for (size_t i = 1; i < failures.size(); ++i) all += "; " + failures[i];
  return std::unexpected(all);
}
