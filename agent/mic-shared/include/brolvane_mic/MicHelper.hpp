#pragma once
// Names shared by the application's microphone installation and the virtual microphone
// device: the ALSA device and plug-in, the sound-server source, and where each of them is
// installed for the user (no daemon and no administrator rights are involved).
#include <filesystem>
#include <string>
#include <string_view>

namespace MicHelper {

// The ALSA PCM that recorders open, and the plug-in type it is built on.
inline constexpr std::string_view alsaDevice = "brolvanemic";
inline constexpr std::string_view pluginFileName = "libasound_module_pcm_brolvanemic.so";
// What recorders and sound servers show.
inline constexpr std::string_view deviceDescription = "Brolvane Mic";
// The sound-server source (PulseAudio, PipeWire's pulse server).
inline constexpr std::string_view sourceName = "brolvane_mic";

// The ALSA configuration of the device, with the plug-in's path already written as an
// ALSA string: the plug-in's type, and the device recorders open, which converts to
// whatever format, rate and channel count they ask for. It is two "plug"s: the outer one
// converts between the recorder's format and 32-bit integers, the inner one the rate and
// channels, in 32-bit integers, which the plug-in gives as they are. alsa-lib's rate
// converter writes past the end of its buffer when it works into a three-byte format (a
// recorder of S24_3LE at 44.1 kHz), and sound servers, which open the device allowing no
// conversion, get the plug-in's own 32-bit integers.
inline std::string alsaConfig(std::string_view quotedPlugin) {
  const std::string dev(alsaDevice);
  return "pcm_type." + dev + " {\n\tlib " + std::string(quotedPlugin) + "\n}\npcm." + dev +
         " {\n\ttype plug\n\tslave {\n\t\tpcm {\n\t\t\ttype plug\n\t\t\tslave.pcm {\n\t\t\t\ttype " + dev +
         "\n\t\t\t}\n\t\t}\n\t\tformat S32_LE\n\t}\n\thint {\n\t\tshow on\n\t\tdescription \"" +
         std::string(deviceDescription) + "\"\n\t}\n}\n";
}

// Marks of the blocks written into configuration files that the user owns too.
inline constexpr std::string_view blockBegin = ">>> brol-vurn microphone >>>";
inline constexpr std::string_view blockEnd = "<<< brol-vurn microphone <<<";

struct Paths {
  std::filesystem::path pluginDir;            // $XDG_DATA_HOME/brol-vurn/alsa
  std::filesystem::path installedDriverPath;  // the installed plug-in
  std::filesystem::path manifest;             // what the installation created
  std::filesystem::path asoundrc;             // $XDG_CONFIG_HOME/alsa/asoundrc
  std::filesystem::path pulseDefaultPa;       // $XDG_CONFIG_HOME/pulse/default.pa
  std::filesystem::path pipewireDropIn;       // $XDG_CONFIG_HOME/pipewire/pipewire.conf.d/…
};

inline Paths paths(const std::filesystem::path& dataHome, const std::filesystem::path& configHome) {
  Paths p;
  p.pluginDir = dataHome / "brol-vurn" / "alsa";
  p.installedDriverPath = p.pluginDir / pluginFileName;
  p.manifest = p.pluginDir / "installed-paths";
  p.asoundrc = configHome / "alsa" / "asoundrc";
  p.pulseDefaultPa = configHome / "pulse" / "default.pa";
  p.pipewireDropIn = configHome / "pipewire" / "pipewire.conf.d" / "brol-vurn-mic.conf";
  return p;
}

}  // namespace MicHelper
