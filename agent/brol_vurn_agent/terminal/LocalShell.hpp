#pragma once
// The user's login shell: $SHELL when the variable exists, else the shell of the user's
// passwd entry, else /bin/sh.
#include <string>

std::string loginShellPath();
// The user's home folder, where a login starts: $HOME when it is set, else the passwd
// entry's, else "/".
std::string homeFolder();
