#pragma once
// What a failed SSH, SFTP or mosh step tells the user: one sentence per kind of error in
// the UI language, with the detail the error carries (the server's or the system's own
// words) in parentheses.
#include <QString>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"

QString sshErrorText(const brolvane_bootstrap::SshBootstrapError& error);
