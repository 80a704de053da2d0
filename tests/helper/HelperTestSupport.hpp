#pragma once
// Shared by the helper service's tests: a temporary home with its XDG folders, the
// headless agent as a child process, the status file, and calls on a private bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace helper_test {

// Waits, sleeping between looks, until `done` holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p);
  out << text;
}

// A temporary folder standing for a home: home/, config/, data/, state/, runtime/ (0700).
class TempRoot {
 public:
  explicit TempRoot(const char* tag = "bvh") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    path_ = mkdtemp(t.data());
    for (const char* d : {"home", "config", "data", "state", "runtime"}) std::filesystem::create_directories(path_ / d);
    std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path support() const { return path_ / "state/brol-vurn"; }
  std::filesystem::path supportFile(const std::string& name) const { return support() / name; }
  // HOME and the XDG variables pointing here.
  std::vector<std::string> environment() const {
    return {"HOME=" + (path_ / "home").string(), "XDG_CONFIG_HOME=" + (path_ / "config").string(),
            "XDG_DATA_HOME=" + (path_ / "data").string(), "XDG_STATE_HOME=" + (path_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (path_ / "runtime").string()};
  }

 private:
  std::filesystem::path path_;
};

// This process's environment with `extra` (NAME=value) set over it and `drop` removed.
inline std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra,
                                                  const std::vector<std::string>& drop = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& d : drop) env.erase(d);
  for (const auto& x : extra) {
    const size_t eq = x.find('=');
    env[x.substr(0, eq)] = x.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// A child process with its standard output and error appended to `logFile`, stopped by
// its process id (SIGTERM, then SIGKILL) when the object goes away.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& logFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Sends `signal` and waits up to `limit` for the end; SIGKILL after that.
  void stop(int signal = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = status;
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exitStatus_ = status;
    pid_ = -1;
  }
  std::optional<int> exitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
};

// The status record, when the file holds a JSON object.
inline std::optional<nlohmann::json> readStatus(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  auto o = nlohmann::json::parse(s.str(), nullptr, false);
  if (!o.is_object()) return std::nullopt;
  return o;
}

// Runs a command line through the shell; its standard output.
inline std::optional<std::string> shellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int rc = pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

// `busctl` on a private bus: "call DEST PATH IFACE METHOD SIG ARGS...".
inline std::optional<std::string> busctl(const std::string& address, const std::string& args) {
  return shellOutput("/usr/bin/busctl --address='" + address + "' " + args + " 2>&1");
}

}  // namespace helper_test
