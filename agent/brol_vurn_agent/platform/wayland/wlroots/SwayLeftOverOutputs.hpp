#pragma once
// The headless outputs of one sway that virtual displays left over (sway before 1.8 can
// neither unplug nor switch off a headless output), known to every process of the user on
// that sway: the application and the lock-screen host both make virtual displays and list
// outputs to viewers, and either may start again. The names live in a small file (0600)
// in the user's runtime folder, one per sway instance, read and rewritten under an
// exclusive lock so that no process loses another's names. Without a runtime folder of
// the user's alone they are kept in this process only.
#include <filesystem>
#include <functional>
#include <set>
#include <string>

class SwayLeftOverOutputs {
 public:
  // For the sway whose IPC socket is `swaySocket` ($SWAYSOCK), kept in `runtimeDir`
  // ($XDG_RUNTIME_DIR); either may be null.
  SwayLeftOverOutputs(const char* runtimeDir, const char* swaySocket);
  // The session's own: $XDG_RUNTIME_DIR and $SWAYSOCK.
  static SwayLeftOverOutputs ofSession();

  // The file the names live in; empty when they are kept in this process only.
  const std::filesystem::path& file() const { return file_; }
  // Runs `edit` on the names under the lock and keeps what it leaves. Only plain output
  // names are read back from the file.
  void change(const std::function<void(std::set<std::string>&)>& edit) const;
  std::set<std::string> names() const;

  // Output names go into sway commands: only the plain ones sway gives its outputs.
  static bool plainName(const std::string& name);

 private:
  std::filesystem::path file_;
};
