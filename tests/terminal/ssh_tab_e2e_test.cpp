// An SSH tab against the sshd fixture: OpenSSH's own host-key and password prompts are
// answered by typing, the saved script runs before the login shell, a -L rule reaches
// a loopback server, logging out ends the tab, and automatic reconnect starts ssh once
// more, while a manual reconnect within the delay leaves one child.
#include <gtest/gtest.h>
#include "MissingPeer.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "TerminalQtTestSupport.hpp"
#include "loopback_greeting.hpp"
#include "private_ssh_home.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/TerminalSession.hpp"
#include "terminal/TerminalSettings.hpp"

namespace {

// How long a real peer may take under load.
constexpr int kPeerMs = 30000;

std::string tabText(const TerminalView& v) {
  std::string out;
  const auto& t = v.terminal();
  for (int64_t l = t.firstLine(); l < t.endLine(); ++l) out += t.lineText(l) + "\n";
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SshTab : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    if (!mountPrivateSshHome(home_.path())) SKIP_FOR_MISSING_PEER("no private mount namespace here");
    env_ = &sshd_fixture::Environment::get();
    settings_ = std::make_shared<TerminalSettings>(UserDefaults::open(settingsDir_.filePath(QStringLiteral("d.json"))));
  }

  QTemporaryDir home_;
  QTemporaryDir settingsDir_;
  sshd_fixture::Environment* env_ = nullptr;
  std::shared_ptr<TerminalSettings> settings_;
};

TEST_F(SshTab, PromptsScriptForwardingLogoutAndReconnects) {
  GreetingServer server;
  const uint16_t forwarded = sshd_fixture::closed_port();
  settings_->setAutoReconnect(true);
  const TerminalSshHost host{QStringLiteral("fixture"), QStringLiteral("127.0.0.1"), env_->target->port(),
                             QString::fromStdString(env_->user->name)};
  const QString rule = QStringLiteral("%1:127.0.0.1:%2").arg(forwarded).arg(server.port());
  TerminalSession session(TerminalSpec::ssh(host, QStringLiteral("echo SCRIPT-RAN-$((6*7))"), {{QStringLiteral("-L"), rule}}),
                          settings_);
  int launches = 1;
  QObject::connect(&session, &TerminalSession::launched, [&] { ++launches; });
  TerminalView& view = *session.view();
  EXPECT_EQ(session.title(), QStringLiteral("fixture"));
  const std::string password = env_->user->password + "\r";

  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("(yes/no") != std::string::npos; }, kPeerMs)) << tabText(view);
  view.send("yes\r");
  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("password:") != std::string::npos; }, kPeerMs)) << tabText(view);
  view.send(password);
  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("SCRIPT-RAN-42") != std::string::npos; }, kPeerMs)) << tabText(view);
  // Then the login shell: it answers typed commands.
  view.send("echo shell-$((2+3))\r");
  ASSERT_TRUE(waitUntil([&] { return tabText(view).find("shell-5") != std::string::npos; }, kPeerMs)) << tabText(view);

  std::string through;
  ASSERT_TRUE(waitUntil([&] {
    through = readForwarded(forwarded);
    return !through.empty();
  }, kPeerMs));
  EXPECT_EQ(through, "forwarded-ok\n");

  view.send("exit\r");
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }, kPeerMs)) << tabText(view);
  EXPECT_EQ(launches, 1);

  // Automatic reconnect: ssh once more, now with the host key known.
  ASSERT_TRUE(waitUntil([&] { return launches == 2; }, 5000));
  ASSERT_TRUE(waitUntil([&] { return occurrences(tabText(view), "password:") == 2; }, kPeerMs)) << tabText(view);
  EXPECT_EQ(occurrences(tabText(view), "(yes/no"), 1u);
  view.send(password);
  ASSERT_TRUE(waitUntil([&] { return occurrences(tabText(view), "SCRIPT-RAN-42") == 2; }, kPeerMs)) << tabText(view);
  view.send("exit\r");
  ASSERT_TRUE(waitUntil([&] { return !session.isLive(); }, kPeerMs)) << tabText(view);

  // A manual reconnect within the delay: the delayed one finds the tab live.
  session.launch();
  EXPECT_EQ(launches, 3);
  ASSERT_TRUE(waitUntil([&] { return occurrences(tabText(view), "password:") == 3; }, kPeerMs)) << tabText(view);
  const pid_t child = session.view()->processId();
  waitUntil([] { return false; }, 2500);
  EXPECT_EQ(launches, 3);
  EXPECT_EQ(session.view()->processId(), child);
  EXPECT_TRUE(session.isLive());

  session.close();
  ASSERT_TRUE(waitUntil([&] { return !session.view()->running(); }, 5000));
  EXPECT_NE(::kill(child, 0), 0);
}

}  // namespace
