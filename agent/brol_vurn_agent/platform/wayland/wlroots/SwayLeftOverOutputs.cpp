#include "platform/wayland/wlroots/SwayLeftOverOutputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {
std::mutex processMutex;
std::set<std::string> processNames;  // where there is no file
constexpr size_t kMaxFile = 64 << 10;

// A folder that is the user's alone (the runtime folder is made 0700 for its user).
bool privateFolder(const char* path) {
  if (!path || path[0] != '/') return false;
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The file's lines, the plain names among them.
std::set<std::string> readNames(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0; text.size() < kMaxFile;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (SwayLeftOverOutputs::plainName(line)) names.insert(line);
  return names;
}

// The file opened and locked (exclusively to write, shared to read); -1 when it cannot be.
int openLocked(const std::filesystem::path& file, bool write) {
  if (file.empty()) return -1;
  const int fd = write ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)
                       : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int locked;
  do locked = ::flock(fd, write ? LOCK_EX : LOCK_SH);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return fd;
  ::close(fd);
  return -1;
}

void writeNames(int fd, const std::set<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

SwayLeftOverOutputs::SwayLeftOverOutputs(const char* runtimeDir, const char* swaySocket) {
  if (!swaySocket || !*swaySocket || !privateFolder(runtimeDir)) return;
  // One file per sway instance, named after its socket's path (which holds sway's pid).
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : std::string(swaySocket)) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "brol-vurn-sway-%016llx.outputs", static_cast<unsigned long long>(h));
  file_ = std::filesystem::path(runtimeDir) / name;
}

SwayLeftOverOutputs SwayLeftOverOutputs::ofSession() {
  return SwayLeftOverOutputs(std::getenv("XDG_RUNTIME_DIR"), std::getenv("SWAYSOCK"));
}

void SwayLeftOverOutputs::change(const std::function<void(std::set<std::string>&)>& edit) const {
  std::lock_guard lock(processMutex);
  const int fd = openLocked(file_, /*write=*/true);
  if (fd < 0) return edit(processNames);
  auto names = readNames(fd);
  const auto before = names;
  edit(names);
  if (names != before) writeNames(fd, names);
  ::close(fd);  // and with it the lock
}

std::set<std::string> SwayLeftOverOutputs::names() const {
  std::lock_guard lock(processMutex);
  // Reading makes no file (none where sway removes its outputs).
  const int fd = openLocked(file_, /*write=*/false);
  if (fd < 0) return processNames;
  auto names = readNames(fd);
  ::close(fd);
  return names;
}

bool SwayLeftOverOutputs::plainName(const std::string& name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}
