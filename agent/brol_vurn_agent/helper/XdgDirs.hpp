#pragma once
// The user's base folders as the XDG base-directory rules give them, and the folder of
// the running executable.
#include <filesystem>

namespace XdgDirs {
// $HOME, else the home folder of the password database.
std::filesystem::path home();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path configHome();
// The folder that holds the running executable; empty when it cannot be read.
std::filesystem::path executableDir();
}  // namespace XdgDirs
