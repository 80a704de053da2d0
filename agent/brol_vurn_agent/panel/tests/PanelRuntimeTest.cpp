// The pages over a real host agent on loopback: a changed port restarts the agent on it,
// and the secrets set on the pages stay in the settings file (0600 in a 0700 folder) and
// out of the log.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include "PanelTestRig.hpp"
#include "panel/ClosedConfigView.hpp"
#include "panel/RelayConfigPage.hpp"
#include "panel/SecretField.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// A UDP port nobody holds right now.
uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::optional<uint16_t> listeningPort(const AgentState& s) {
  if (const auto* l = std::get_if<AgentStatus::Listening>(&s.status())) return l->port;
  return std::nullopt;
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PanelRuntime, AChangedPortRestartsTheAgentOnItAndSecretsStayInTheSettingsFile) {
  PanelRig r;
  AgentState& s = r.make();
  const uint16_t first = freeUdpPort();
  s.saveServiceConfig(first, QString());
  s.start();
  ASSERT_NE(s.core(), nullptr);
  ASSERT_EQ(listeningPort(s), first);
  const auto firstCore = s.core();

  ClosedConfigView view(s, r.services());
  view.show();
  view.panelAppeared();
  uint16_t second = freeUdpPort();
  while (second == first) second = freeUdpPort();
  type(view.portField(), QString::number(second));
  QTest::keyClick(view.portField(), Qt::Key_Return);
  ASSERT_TRUE(state_test::waitUntil([&] { return listeningPort(s) == second; }, 20s));
  EXPECT_NE(s.core(), firstCore);
  EXPECT_EQ(s.core()->port(), second);
  EXPECT_EQ(r.rig->defaults->integer("listenPort"), second);
  // Only the address changed: no restart.
  const auto secondCore = s.core();
  type(view.hostField(), "desk.example.org");
  QTest::keyClick(view.hostField(), Qt::Key_Return);
  state_test::pump(200ms);
  EXPECT_EQ(s.core(), secondCore);
  EXPECT_EQ(s.advertiseCustomHost(), QStringLiteral("desk.example.org"));

  // A relay secret generated and saved on the relay page.
  RelayConfigPage relay(s, r.services());
  relay.panelAppeared();
  type(relay.addrField(), "relay.example:4433");
  type(relay.fingerprintField(), "AA:BB");
  click(child<QAbstractButton>(relay, "generateSecret"));
  const QString secret = relay.secretField()->text();
  click(child<QAbstractButton>(relay, "save"));
  EXPECT_EQ(s.relaySharedSecret(), secret);
  s.stop();

  const QString file = UserDefaults::standardPath();
  const QString folder = QFileInfo(file).absolutePath();
  ASSERT_TRUE(QFile::exists(file)) << qPrintable(file);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_TRUE(state_test::readFile(file).contains(secret.toUtf8()));
  for (const auto& line : r.rig->logLines) EXPECT_EQ(line.find(secret.toStdString()), std::string::npos) << line;
  state_test::pump(50ms);
}

}  // namespace
