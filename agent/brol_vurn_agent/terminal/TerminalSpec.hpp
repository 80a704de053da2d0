#pragma once
// What one terminal tab runs: an SSH connection to a saved host through the system
// OpenSSH client (optionally running a saved script first, with the host's
// port-forwarding rules), or the user's login shell. A value: a copy keeps the host,
// script and rules as they were when it was made.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

// The one-line address of a saved host: "user@hostname" (the host name alone without a
// user), then ":port" unless the port is 22.
QString sshHostSubtitle(const QString& user, const QString& hostname, qint64 port);

// The parts of a saved host that reach the command line and the title.
struct TerminalSshHost {
  QString name;
  QString hostname;
  qint64 port = 22;
  QString user;

  // "user@hostname" (the host name alone without a user), then ":port" unless 22.
  QString subtitle() const;
  bool operator==(const TerminalSshHost&) const = default;
};

class TerminalSpec {
 public:
  struct Ssh {
    TerminalSshHost host;
    // The content of the script to run first, as stored; none for no script.
    std::optional<QString> script;
    // The two OpenSSH arguments of each forwarding rule ("-L"/"-R", then the rule), in
    // the rules' order.
    std::vector<std::pair<QString, QString>> tunnels;
    // The saved key file chosen for the host (its id's text form); none: OpenSSH's own
    // keys. The tab hands OpenSSH a copy of it ("-i") at each start.
    std::optional<QString> keyFileID;
    bool operator==(const Ssh&) const = default;
  };
  struct Local {
    bool operator==(const Local&) const = default;
  };

  static TerminalSpec ssh(TerminalSshHost host, std::optional<QString> script = std::nullopt,
                          std::vector<std::pair<QString, QString>> tunnels = {},
                          std::optional<QString> keyFileID = std::nullopt);
  static TerminalSpec local();

  bool isSsh() const { return std::holds_alternative<Ssh>(value_); }
  const Ssh* sshCase() const { return std::get_if<Ssh>(&value_); }

  // The tab's initial title.
  QString title() const;

  struct Command {
    QString executable;
    QStringList args;  // without the program name
    QString workingDirectory;  // empty: the application's
    bool operator==(const Command&) const = default;
  };
  // The program and its arguments; for SSH, with `identityFile` as OpenSSH's "-i" when
  // given (its file name, the program started in its folder). The login shell is $SHELL,
  // else the passwd entry's shell, else /bin/sh; it starts in the home folder, as a login
  // does.
  Command command(const std::optional<QString>& identityFile = std::nullopt) const;

  bool operator==(const TerminalSpec&) const = default;

 private:
  explicit TerminalSpec(std::variant<Ssh, Local> value) : value_(std::move(value)) {}
  std::variant<Ssh, Local> value_;
};
