/*
 * Resolves the base folders afresh from the environment on each call, with the fallbacks built on
 * home().
 */
#include "helper/XdgDirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {
std::filesystem::path fromEnv(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  // A relative value counts as unset: XDG_DATA_HOME=share still gives ~/.local/share.
  if (v && *v && std::filesystem::path(v).is_absolute()) return v;
  return fallback;
}
}  // namespace

namespace XdgDirs {
std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path dataHome() { return fromEnv("XDG_DATA_HOME", home() / ".local" / "share"); }

std::filesystem::path configHome() { return fromEnv("XDG_CONFIG_HOME", home() / ".config"); }

std::filesystem::path executableDir() {
  std::error_code ec;
  // The error_code overload reports a failed link read without throwing, so the caller gets an
  // empty path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}
}  // namespace XdgDirs
