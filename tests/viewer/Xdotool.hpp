#pragma once
// xdotool as the user of a private X server: runs it with `args` on `display` and waits
// for it; true when it ran and succeeded.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

inline bool runXdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A UTF-8 locale: xdotool reads the text it types in the locale's encoding.
  std::vector<std::string> env{"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
