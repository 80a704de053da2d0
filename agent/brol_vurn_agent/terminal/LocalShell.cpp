#include "LocalShell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

std::string loginShellPath() {
  if (const char* shell = std::getenv("SHELL")) return shell;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0')
    return found->pw_shell;
  return "/bin/sh";
}
