// The mosh window against the sshd fixture: first contact asks about the host key and
// keeps it, typed keys and resizes reach the remote shell, a wrong key, a refused key and
// impossible ports fail with their texts, and a closed window leaves the list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>
#include <vector>

#include "TerminalQtTestSupport.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/LocalProcessTerminalView.hpp"
#include "terminal/MoshConnection.hpp"
#include "terminal/MoshTerminalController.hpp"
#include "terminal/MoshWindowList.hpp"
#include "terminal/TerminalSettings.hpp"
#include "ui/Localization.hpp"

namespace bb = brolvane_bootstrap;

namespace {

// How long a real peer may take under load.
constexpr int kPeerMs = 30000;

struct RecordingHostServices final : MoshHostServices {
  std::string password;
  bool trust = true;
  std::vector<QString> asked;
  std::vector<std::pair<QUuid, QString>> stored;
  std::vector<SshLogin> logins(const MoshHost&) override { return {{bb::ssh_authentication::password{password}, std::nullopt}}; }
  void askPassphrase(QWidget*, const QString&, std::function<void(std::optional<QString>)> answer) override {
    answer(std::nullopt);
  }
  void confirmHostKey(QWidget*, const MoshHost&, const QString& fingerprint, std::function<void(bool)> answer) override {
    asked.push_back(fingerprint);
    answer(trust);
  }
  void storeHostKey(const QUuid& id, const QString& fingerprint) override { stored.emplace_back(id, fingerprint); }
};

struct NoDesktop final : TerminalDesktopServices {
  std::vector<QString> opened, copied;
  void openUrl(const QString& url) override { opened.push_back(url); }
  void setClipboardText(const QString& text) override { copied.push_back(text); }
  void beep() override {}
};

class MoshWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);  // the Chinese source texts
    env_ = &sshd_fixture::Environment::get();
    services_ = std::make_shared<RecordingHostServices>();
    services_->password = env_->user->password;
    settings_ = std::make_shared<TerminalSettings>(UserDefaults::open(dir_.filePath(QStringLiteral("d.json"))));
  }
  MoshHost fixtureHost() const {
    MoshHost h;
    h.id = QUuid::createUuid();
    h.name = QStringLiteral("fixture");
    h.hostname = QStringLiteral("localhost");
    h.port = env_->target->port();
    h.user = QString::fromStdString(env_->user->name);
    h.predictionMode = QStringLiteral("never");
    return h;
  }
  static std::string screen(const MoshTerminalController& c) {
    std::string out;
    const TerminalEmulator& t = c.terminal()->terminal();
    for (int r = 0; r < t.rows(); ++r) out += t.lineText(t.screenTop() + r) + "\n";
    return out;
  }
  static bool hasLine(const MoshTerminalController& c, const std::string& line) {
    const TerminalEmulator& t = c.terminal()->terminal();
    for (int r = 0; r < t.rows(); ++r)
      if (t.lineText(t.screenTop() + r) == line) return true;
    return false;
  }
  static std::string label(const MoshTerminalController& c) { return c.statusLabel()->text().toStdString(); }

  QTemporaryDir dir_;
  sshd_fixture::Environment* env_ = nullptr;
  std::shared_ptr<RecordingHostServices> services_;
  std::shared_ptr<TerminalSettings> settings_;
  NoDesktop desktop_;
};

TEST_F(MoshWindow, FirstContactAsksKeepsTheKeyAndTheShellAnswers) {
  const MoshHost host = fixtureHost();
  MoshTerminalController window(host, services_, settings_, &desktop_);
  window.show();
  EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("fixture \u00B7 Mosh"));
  EXPECT_EQ(label(window), "正在通过 Mosh 连接…");
  window.terminal()->send("typed-too-early\r");  // dropped: no connection yet

  ASSERT_TRUE(waitUntil([&] { return window.connection() != nullptr || window.statusLabel()->text().startsWith("连接失败"); }, kPeerMs))
      << label(window);
  ASSERT_NE(window.connection(), nullptr) << label(window);
  EXPECT_FALSE(window.statusLabel()->isVisible());
  const std::string fingerprint = env_->target->keygen_fingerprint();
  ASSERT_EQ(services_->asked.size(), 1u);
  EXPECT_EQ(services_->asked[0].toStdString(), fingerprint);
  ASSERT_EQ(services_->stored.size(), 1u);
  EXPECT_EQ(services_->stored[0].first, host.id);
  EXPECT_EQ(services_->stored[0].second.toStdString(), fingerprint);

  ASSERT_TRUE(waitUntil([&] { return hasLine(window, "$"); }, kPeerMs)) << screen(window);
  window.terminal()->send("echo hi\r");
  ASSERT_TRUE(waitUntil([&] { return hasLine(window, "hi"); }, kPeerMs)) << screen(window);
  EXPECT_EQ(screen(window).find("typed-too-early"), std::string::npos);

  window.window()->resize(640, 400);
  ASSERT_TRUE(waitUntil([&] { return window.terminal()->cols() < 80; }, kPeerMs));
  const std::string size = std::to_string(window.terminal()->rows()) + " " + std::to_string(window.terminal()->cols());
  window.terminal()->send("stty size\r");
  ASSERT_TRUE(waitUntil([&] { return hasLine(window, size); }, kPeerMs)) << size << "\n" << screen(window);

  window.terminal()->send("printf '\\033]0;remote title\\007'\r");
  ASSERT_TRUE(waitUntil([&] { return window.window()->windowTitle() == QStringLiteral("remote title"); }, kPeerMs));

  // A second window expects the kept key and asks nothing.
  MoshHost known = host;
  known.hostKeyFingerprint = QString::fromStdString(fingerprint);
  MoshTerminalController second(known, services_, settings_, &desktop_);
  second.show();
  ASSERT_TRUE(waitUntil([&] { return second.connection() != nullptr; }, kPeerMs)) << label(second);
  EXPECT_EQ(services_->asked.size(), 1u);
  EXPECT_EQ(services_->stored.size(), 1u);

  for (MoshTerminalController* w : {&window, &second}) {
    w->terminal()->send("exit\r");  // the remote shell ends, and mosh-server with it
  }
  waitUntil([] { return false; }, 500);
  window.window()->close();
  second.window()->close();
  EXPECT_TRUE(window.closed());
  EXPECT_EQ(window.connection(), nullptr);
}

TEST_F(MoshWindow, AWrongKeyFailsAndIsNotReplaced) {
  MoshHost host = fixtureHost();
  host.name.clear();
  host.hostKeyFingerprint = QStringLiteral("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  MoshTerminalController window(host, services_, settings_, &desktop_);
  window.show();
  EXPECT_EQ(window.window()->windowTitle(),
            QStringLiteral("%1@localhost:%2 \u00B7 Mosh").arg(host.user).arg(host.port));
  ASSERT_TRUE(waitUntil([&] { return window.statusLabel()->text().startsWith("连接失败"); }, kPeerMs)) << label(window);
  EXPECT_EQ(label(window).rfind("连接失败: hostKeyMismatch(\"", 0), 0u) << label(window);
  EXPECT_TRUE(window.statusLabel()->isVisible());
  EXPECT_TRUE(services_->asked.empty());
  EXPECT_TRUE(services_->stored.empty());
  EXPECT_EQ(window.connection(), nullptr);
  window.window()->close();
}

TEST_F(MoshWindow, ARefusedKeyStopsBeforeTheLogin) {
  services_->trust = false;
  services_->password = "never-sent";
  MoshTerminalController window(fixtureHost(), services_, settings_, &desktop_);
  window.show();
  ASSERT_TRUE(waitUntil([&] { return window.statusLabel()->text().startsWith("连接失败"); }, kPeerMs)) << label(window);
  EXPECT_NE(label(window).find(env_->target->keygen_fingerprint()), std::string::npos) << label(window);
  EXPECT_TRUE(services_->stored.empty());
  window.window()->close();
}

TEST_F(MoshWindow, PortsOutsideTheirRangeFailBeforeConnecting) {
  for (qint64 port : {qint64(-1), qint64(65536), qint64(70000)}) {
    MoshHost host = fixtureHost();
    host.port = port;
    MoshTerminalController window(host, services_, settings_, &desktop_);
    window.show();
    EXPECT_EQ(label(window), "连接失败: connectionFailed(\"port " + std::to_string(port) + " is outside 0...65535\")");
    EXPECT_TRUE(window.finished() == false);
    window.window()->close();
    EXPECT_TRUE(window.finished());
  }
  EXPECT_TRUE(services_->asked.empty());
}

TEST_F(MoshWindow, AClosedWindowLeavesTheListOnceItsWorkEnds) {
  MoshWindowList list;
  auto* window = new MoshTerminalController(fixtureHost(), services_, settings_, &desktop_);
  QPointer<MoshTerminalController> watch(window);
  list.add(window);
  window->show();
  window->window()->close();  // while the connection is still being made
  EXPECT_EQ(list.moshWindows().size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return watch.isNull(); }, kPeerMs)) << "released once its connection steps ended";
  EXPECT_TRUE(list.moshWindows().empty());
}

TEST_F(MoshWindow, ClipboardRequestsOfValidTextGoToTheDesktop) {
  MoshHost host = fixtureHost();
  host.port = 70000;  // no connection needed: the remote's output is fed to the view
  MoshTerminalController window(host, services_, settings_, &desktop_);
  window.show();
  // "copied", then the single byte 0xFF (not UTF-8).
  window.terminal()->feed("\x1b]52;c;Y29waWVk\x07\x1b]52;c;/w==\x07");
  window.terminal()->processPendingOutput();
  EXPECT_EQ(desktop_.copied, std::vector<QString>{QStringLiteral("copied")});
  window.window()->close();
}

}  // namespace
