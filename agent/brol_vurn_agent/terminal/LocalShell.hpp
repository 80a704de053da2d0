#pragma once
// The user's login shell: $SHELL when the variable exists, else the shell of the user's
// passwd entry, else /bin/sh.
#include <string>

std::string loginShellPath();
