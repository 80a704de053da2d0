#pragma once
// A fake "systemctl" for tests of the helper service's unit control.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper/VurnAgentService.hpp"

// A temporary folder with a fake "systemctl" first on PATH: it appends its arguments as
// one line to a log and answers by the first rule whose shell pattern matches them
// ("pattern|exit status|message on standard error"), after a hold when one is set.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    std::string t = (std::filesystem::temp_directory_path() / "bvh-svc-XXXXXX").string();
    root_ = mkdtemp(t.data());
    std::filesystem::create_directories(root_ / "bin");
    const std::string script = R"(#!/bin/sh
printf '%s\n' "$*" >> "$BVH_SYSTEMCTL_LOG"
n=0
while [ -e "$BVH_SYSTEMCTL_HOLD" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
while IFS='|' read -r pattern code message; do
  case "$*" in $pattern) [ -n "$message" ] && printf '%s\n' "$message" >&2; exit "$code";; esac
done < "$BVH_SYSTEMCTL_RULES"
exit 0
)";
    write(root_ / "bin/systemctl", script);
    ::chmod((root_ / "bin/systemctl").c_str(), 0755);
    write(root_ / "rules", "");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("BVH_SYSTEMCTL_LOG", (root_ / "calls").c_str(), 1);
    ::setenv("BVH_SYSTEMCTL_RULES", (root_ / "rules").c_str(), 1);
    ::setenv("BVH_SYSTEMCTL_HOLD", (root_ / "hold").c_str(), 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void rules(const std::string& text) { write(root_ / "rules", text + "\n"); }
  // A slow user manager: while held, every call waits (up to a minute) before it answers.
  void hold(bool on) {
    if (on) write(root_ / "hold", "");
    else std::filesystem::remove(root_ / "hold");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear() { std::filesystem::remove(root_ / "calls"); }
  const std::filesystem::path& root() const { return root_; }
  VurnAgentService service(const std::string& executable = "/opt/brol vurn/brol-vurn-agent") const {
    return VurnAgentService({(root_ / "state/brol-vurn").string(), (root_ / "config/systemd/user").string(),
                             executable});
  }
  // Answers "ethtool IFACE" with `output` from the same folder.
  void ethtool(const std::string& output) {
    write(root_ / "bin/ethtool", "#!/bin/sh\ncat <<'BVH_EOF'\n" + output + "\nBVH_EOF\n");
    ::chmod((root_ / "bin/ethtool").c_str(), 0755);
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
  }

 private:
  std::filesystem::path root_;
  std::string oldPath_;
};

