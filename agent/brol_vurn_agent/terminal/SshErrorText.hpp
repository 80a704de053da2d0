#pragma once
// What a failed SSH, SFTP or mosh step tells the user: one sentence per kind of error in
// the UI language, with the detail the error carries (the server's or the system's own
// words) in parentheses.
#include <QString>

#include "brolvane_bootstrap/ssh_bootstrap.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/KeyFileCopies.hpp"

QString sshErrorText(const brolvane_bootstrap::SshBootstrapError& error);
// The same, and for a refused login of a host whose key file was not tried, a second
// line saying why: it was chosen on another computer (the key stays on the computer it
// was chosen on), or the keychain would not give it.
QString sshErrorText(const brolvane_bootstrap::SshBootstrapError& error, MissingKey missing);
// That a host's key file was chosen on another computer, and where to choose one here.
QString keyChosenElsewhereText();
// Why the saved key of a host is not given to OpenSSH this time (`folder`: where its
// copy would have gone).
QString keyCopyProblemText(KeyFileCopies::Problem problem, const QString& folder);
// A failed SFTP request on the file or folder shown as `name`: when the server refused it
// for want of permission (SFTP status 3), `refusedKey` (what was refused, with "%@" for
// the name); else as sshErrorText.
QString sftpErrorText(const brolvane_bootstrap::SshBootstrapError& error, const char* refusedKey, const QString& name);
