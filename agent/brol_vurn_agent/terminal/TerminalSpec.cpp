#include "TerminalSpec.hpp"

#include <QFileInfo>

#include "terminal/LocalShell.hpp"
#include "ui/Localization.hpp"

QString TerminalSshHost::subtitle() const { return sshHostSubtitle(user, hostname, port); }

TerminalSpec TerminalSpec::ssh(TerminalSshHost host, std::optional<QString> script,
                               std::vector<std::pair<QString, QString>> tunnels, std::optional<QString> keyFileID) {
  return TerminalSpec(Ssh{std::move(host), std::move(script), std::move(tunnels), std::move(keyFileID)});
}

TerminalSpec TerminalSpec::local() { return TerminalSpec(Local{}); }

QString TerminalSpec::title() const {
  if (const Ssh* s = sshCase()) return s->host.name.isEmpty() ? s->host.subtitle() : s->host.name;
  return L("本地终端");
}

TerminalSpec::Command TerminalSpec::command(const std::optional<QString>& identityFile) const {
  const Ssh* s = sshCase();
  if (s == nullptr)
    return {QString::fromStdString(loginShellPath()), {QStringLiteral("-l")}, QString::fromStdString(homeFolder())};

  QStringList args;
  QString workingDirectory;
  if (s->host.port != 22) args << QStringLiteral("-p") << QString::number(s->host.port);
  if (identityFile) {
    // OpenSSH names the identity file as it was given (in its passphrase question, among
    // others): started in the file's folder, it is given the file's name alone, which is
    // the name the user knows the key by.
    const QFileInfo file(*identityFile);
    args << QStringLiteral("-i") << file.fileName();
    workingDirectory = file.path();
  }
  for (const auto& [first, second] : s->tunnels) args << first << second;
  const QString target = s->host.user.isEmpty() ? s->host.hostname : s->host.user + QLatin1Char('@') + s->host.hostname;
  // "--" ends ssh's options: a host or user name beginning with "-" is never read as one.
  if (s->script && !s->script->trimmed().isEmpty()) {
    args << QStringLiteral("-t") << QStringLiteral("--") << target
         << *s->script + QStringLiteral("\nexec \"$SHELL\" -l");
  } else {
    args << QStringLiteral("--") << target;
  }
  return {QStringLiteral("/usr/bin/ssh"), args, workingDirectory};
}
