#pragma once
// Installs the virtual microphone for the current user, without a daemon or
// administrator rights:
//   1. the plug-in bundled with the executable (beside it in the build folder, in
//      ../lib/brol-vurn/ once installed) is copied into $XDG_DATA_HOME/brol-vurn/alsa/;
//   2. a marked block in $XDG_CONFIG_HOME/alsa/asoundrc defines the plug-in type and
//      the device "brolvanemic", a "plug" over it (so recorders of any format, rate or
//      channel count get converted audio), described "Brolvane Mic";
//   3. sound-server programs get the source "brolvane_mic", in the running server at
//      once and from its next start on: on PulseAudio a source module, loaded now and
//      kept in a marked block of the user's default.pa (a new default.pa first includes
//      the system one); on PipeWire, whose pulse server has no such module, a node made
//      in PipeWire now (pw-cli) and a pipewire.conf.d file for its next start. Without a
//      reachable sound server this step is left out.
// What the installation created (files and folders) is recorded, and uninstall()
// removes exactly that, the marked blocks and the running server's source. Every error
// names the failed step ("<step> failed", then ": " and the words of what failed).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brolvane_mic/MicHelper.hpp"
#include "helper/ProcessRunner.hpp"

class MicDeviceInstaller {
 public:
  struct Environment {
    std::filesystem::path dataHome;
    std::filesystem::path configHome;
    std::optional<std::filesystem::path> bundledPlugin;  // none: not bundled
    std::shared_ptr<ProcessRunner> processes;
    std::chrono::milliseconds processLimit{10000};
    // How long a source made in PipeWire may take to be listed (or to go).
    std::chrono::milliseconds sourceWait{5000};
  };
  // The steps whose failure leaves the device itself installed (or removed): the
  // running sound server did not take the source (or let go of it).
  static constexpr std::string_view kSourceStep = "adding the source to the sound server";
  static constexpr std::string_view kSourceRemovalStep = "removing the source from the sound server";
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
  // The source in the running server; none when it is there (or was already).
  std::optional<std::string> loadSource(SoundServer server);
  std::optional<std::string> unloadPipeWireSource();
  // Waits (within sourceWait) until the server lists the source, or no longer does;
  // `words` when it does not.
  std::optional<std::string> waitForSource(bool listed, const std::string& words);

  Environment env_;
  MicHelper::Paths paths_;
};
