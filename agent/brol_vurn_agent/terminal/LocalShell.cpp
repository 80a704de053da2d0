/*
 * Finds the user's shell and home folder, trying the environment first, then the passwd entry of
 * the real user ID, then a fixed path.
 */
#include "LocalShell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// A field of the user's passwd entry; empty when there is none.
std::string passwdField(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is also a success, with found left null. The fields point into buffer, so they
  // are copied into the returned string.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->*field != nullptr)
    return found->*field;
  return {};
}

}  // namespace

std::string loginShellPath() {
  if (const char* shell = std::getenv("SHELL")) return shell;
  std::string shell = passwdField(&passwd::pw_shell);
  return shell.empty() ? "/bin/sh" : shell;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  std::string home = passwdField(&passwd::pw_dir);
  return home.empty() ? "/" : home;
}
