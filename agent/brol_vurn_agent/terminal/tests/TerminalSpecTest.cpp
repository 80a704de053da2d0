// What a tab runs: the exact OpenSSH argument list and the tab's title.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "terminal/LocalShell.hpp"
#include "terminal/TerminalSpec.hpp"

namespace {

const QString kTail = QStringLiteral("\nexec \"$SHELL\" -l");

struct SpecCase {
  const char* name;
  TerminalSpec spec;
  QStringList args;
  std::optional<QString> identityFile = std::nullopt;  // the copy the tab hands OpenSSH
  QString workingDirectory = QString();                // empty: the application's
};

TEST(TerminalSpec, SshArgumentsInTheirOrder) {
  const TerminalSshHost plain{QStringLiteral("web"), QStringLiteral("example.org"), 22, QStringLiteral("me")};
  TerminalSshHost port2222 = plain;
  port2222.port = 2222;
  TerminalSshHost noUser = plain;
  noUser.user.clear();
  TerminalSshHost portZero = plain;
  portZero.port = 0;
  TerminalSshHost negative = plain;
  negative.port = -5;
  const std::pair<QString, QString> rule{QStringLiteral("-L"), QStringLiteral("8080:localhost:80")};
  const std::pair<QString, QString> remote{QStringLiteral("-R"), QStringLiteral("127.0.0.1:9000:db:5432")};
  const QString t = QStringLiteral("me@example.org");
  const QString script = QStringLiteral("  cd /srv\nls  \n");

  const SpecCase cases[] = {
      {"port 22, nothing else", TerminalSpec::ssh(plain), {"--", t}},
      {"port 2222", TerminalSpec::ssh(port2222), {"-p", "2222", "--", t}},
      {"one rule", TerminalSpec::ssh(plain, std::nullopt, {rule}), {"-L", "8080:localhost:80", "--", t}},
      {"port, two rules, script",
       TerminalSpec::ssh(port2222, script, {rule, remote}),
       {"-p", "2222", "-L", "8080:localhost:80", "-R", "127.0.0.1:9000:db:5432", "-t", "--", t, script + kTail}},
      {"blank script is no script", TerminalSpec::ssh(plain, QStringLiteral(" \n\t \n")), {"--", t}},
      {"empty script is no script", TerminalSpec::ssh(plain, QString()), {"--", t}},
      {"no user", TerminalSpec::ssh(noUser), {"--", "example.org"}},
      {"port 0", TerminalSpec::ssh(portZero), {"-p", "0", "--", t}},
      {"negative port", TerminalSpec::ssh(negative), {"-p", "-5", "--", t}},
      {"chosen key file",
       TerminalSpec::ssh(port2222, std::nullopt, {rule}, QStringLiteral("3CE10CF4-0000-4000-8000-000000000001")),
       {"-p", "2222", "-i", "work_key", "-L", "8080:localhost:80", "--", t},
       QStringLiteral("/run/user/0/k/work_key"),
       QStringLiteral("/run/user/0/k")},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalSpec::Command command = c.spec.command(c.identityFile);
    EXPECT_EQ(command.executable, QStringLiteral("/usr/bin/ssh"));
    EXPECT_EQ(command.args, c.args);
    EXPECT_EQ(command.workingDirectory, c.workingDirectory);
  }
}

TEST(TerminalSpec, NamesBeginningWithADashStayNames) {
  const TerminalSshHost host{QString(), QStringLiteral("-oProxyCommand=touch /tmp/owned"), 22,
                             QStringLiteral("-oLocalCommand=x")};
  const QStringList args = TerminalSpec::ssh(host, QStringLiteral("uptime")).command().args;
  const qsizetype end = args.indexOf(QStringLiteral("--"));
  ASSERT_GE(end, 0);
  for (qsizetype i = 0; i < end; ++i) EXPECT_FALSE(args[i].contains(QStringLiteral("oProxyCommand"))) << i;
  EXPECT_EQ(args[end + 1], QStringLiteral("-oLocalCommand=x@-oProxyCommand=touch /tmp/owned"));
}

TEST(TerminalSpec, Titles) {
  EXPECT_EQ(TerminalSpec::ssh({QStringLiteral("web"), QStringLiteral("example.org"), 2222, {}}).title(),
            QStringLiteral("web"));
  EXPECT_EQ(TerminalSpec::ssh({QString(), QStringLiteral("example.org"), 2222, QStringLiteral("me")}).title(),
            QStringLiteral("me@example.org:2222"));
  EXPECT_EQ(TerminalSpec::ssh({QString(), QStringLiteral("example.org"), 22, QString()}).title(),
            QStringLiteral("example.org"));
  EXPECT_EQ(TerminalSpec::local().title(), QStringLiteral("本地终端"));
}

// The login shell, in the home folder ($HOME, else the passwd entry's).
TEST(TerminalSpec, LocalRunsTheLoginShellAtHome) {
  const char* saved = std::getenv("SHELL");
  const std::string keep = saved ? saved : "";
  const char* savedHome = std::getenv("HOME");
  const std::string keepHome = savedHome ? savedHome : "";
  setenv("SHELL", "/opt/fish", 1);
  setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(TerminalSpec::local().command(),
            (TerminalSpec::Command{QStringLiteral("/opt/fish"), {QStringLiteral("-l")}, QStringLiteral("/home/ada")}));
  unsetenv("SHELL");
  unsetenv("HOME");
  EXPECT_EQ(TerminalSpec::local().command().executable, QString::fromStdString(loginShellPath()));
  EXPECT_EQ(TerminalSpec::local().command().args, QStringList{QStringLiteral("-l")});
  EXPECT_EQ(TerminalSpec::local().command().workingDirectory, QString::fromLocal8Bit(getpwuid(getuid())->pw_dir));
  if (saved) setenv("SHELL", keep.c_str(), 1);
  if (savedHome) setenv("HOME", keepHome.c_str(), 1);
}

TEST(TerminalSpec, CopiesAreValues) {
  TerminalSshHost host{QStringLiteral("a"), QStringLiteral("h"), 22, QString()};
  const TerminalSpec spec = TerminalSpec::ssh(host, QStringLiteral("ls"), {{QStringLiteral("-L"), QStringLiteral("1:h:2")}});
  host.hostname = QStringLiteral("changed");
  const TerminalSpec copy = spec;
  EXPECT_EQ(copy, spec);
  EXPECT_EQ(copy.sshCase()->host.hostname, QStringLiteral("h"));
  EXPECT_FALSE(TerminalSpec::local().isSsh());
}

}  // namespace
