#pragma once
// Installs the virtual microphone for the current user, without a daemon or
// administrator rights:
//   1. the plug-in bundled with the executable (beside it in the build folder, in
//      ../lib/brol-vurn/ once installed) is copied into $XDG_DATA_HOME/brol-vurn/alsa/;
//   2. a marked block in $XDG_CONFIG_HOME/alsa/asoundrc defines the plug-in type and
//      the device "brolvanemic", a "plug" over it (so recorders of any format, rate or
//      channel count get converted audio), described "Brolvane Mic";
//   3. sound-server programs get the source "brolvane_mic": on PulseAudio a source
//      module is loaded at once and kept in a marked block of the user's default.pa
//      (a new default.pa first includes the system one); on PipeWire's pulse server,
//      which has no such module, a pipewire.conf.d file adds the source from
//      PipeWire's next start. Without a reachable sound server this step is left out.
// What the installation created (files and folders) is recorded, and uninstall()
// removes exactly that and the marked blocks. Every error names the failed step.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brolvane_mic/MicHelper.hpp"
#include "platform/ProcessRunner.hpp"

class MicDeviceInstaller {
 public:
  struct Environment {
    std::filesystem::path dataHome;
    std::filesystem::path configHome;
    std::optional<std::filesystem::path> bundledPlugin;  // none: not bundled
    std::shared_ptr<ProcessRunner> processes;
    std::chrono::milliseconds processLimit{10000};
  };
  // The user's XDG folders, the plug-in bundled with the executable when it is there,
  // and the system's programs.
  static Environment systemEnvironment();
  // The plug-in bundled with an executable of that folder: beside it, else in
  // ../lib/brol-vurn/; none when neither holds it.
  static std::optional<std::filesystem::path> bundledPluginBeside(const std::filesystem::path& executableDir);

  explicit MicDeviceInstaller(Environment env);

  const std::optional<std::filesystem::path>& bundledDriver() const { return env_.bundledPlugin; }
  const MicHelper::Paths& paths() const { return paths_; }

  // None on success, else the error.
  std::optional<std::string> install();
  std::optional<std::string> uninstall();
  // The plug-in is in place and the ALSA configuration names it.
  bool installed() const;

 private:
  enum class SoundServer { Unreachable, PulseAudio, PipeWire };
  SoundServer soundServer();
  std::optional<std::string> pactl(const std::vector<std::string>& args, std::string* out = nullptr);

  Environment env_;
  MicHelper::Paths paths_;
};
