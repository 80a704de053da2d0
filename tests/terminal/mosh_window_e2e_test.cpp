// The mosh window against the sshd fixture: first contact asks about the host key and
// keeps it, typed keys and resizes reach the remote shell, a wrong key, a refused key and
// impossible ports fail with their texts, and a closed window leaves the list. The
// predicted echo in adaptive mode, through a relay that may delay, refuse or move the
// flow; a closed window ends mosh-server, and a shell that exits ends the session; logins
// without a locale; a server path in the user's home.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TerminalQtTestSupport.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "RelayedMoshServer.hpp"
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
  SshLogins logins(const MoshHost&) override { return {{{bb::ssh_authentication::password{password}, std::nullopt}}}; }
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
 public:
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

 protected:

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
  EXPECT_EQ(label(window).rfind("连接失败: 主机密钥未被接受（", 0), 0u) << label(window);
  EXPECT_TRUE(window.statusLabel()->isVisible());
  // Readable over the terminal (dark by default): the contrast of body text at least.
  const QColor text = window.statusLabel()->palette().color(QPalette::WindowText);
  const QColor back = terminal_theme::background(settings_->theme());
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double a = luminance(text), b = luminance(back);
  EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5) << text.name().toStdString() << " on " << back.name().toStdString();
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
    EXPECT_EQ(label(window), "连接失败: 无法连接到服务器（port " + std::to_string(port) + " is outside 0...65535）");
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

// ---- the predicted echo, the network, the end of the session ------------------------------------

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeScript(const fs::path& path, const std::string& text, uid_t owner) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), 0755);
  ::chown(path.c_str(), owner, static_cast<gid_t>(-1));
}

// Every screen line as the user sees it: the server's text with the predicted echo over it.
std::string shownScreen(const MoshTerminalController& c) {
  std::string out;
  TerminalView& v = *c.terminal();
  for (int r = 0; r < v.rows(); ++r) out += v.shownLineText(v.terminal().screenTop() + r) + "\n";
  return out;
}

// A line as the screen gives it: without its trailing blanks.
std::string line(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string cursorLine(const MoshTerminalController& c, bool shown) {
  TerminalView& v = *c.terminal();
  const int64_t line = v.terminal().screenTop() + v.terminal().cursor().row;
  return shown ? v.shownLineText(line) : v.terminal().lineText(line);
}

void type(MoshTerminalController& w, std::string_view keys) { w.terminal()->send(keys); }

class MoshWindowSession : public MoshWindow {
 protected:
  // A window in adaptive mode on `serverPath`, connected and showing the prompt.
  std::unique_ptr<MoshTerminalController> open(const QString& serverPath, int port = 0) {
    MoshHost host = fixtureHost();
    host.predictionMode = QStringLiteral("adaptive");
    host.moshServerPath = serverPath;
    if (port != 0) host.port = port;
    auto window = std::make_unique<MoshTerminalController>(host, services_, settings_, &desktop_);
    window->show();
    EXPECT_TRUE(waitUntil([&] { return window->connection() != nullptr || label(*window).rfind("连接失败", 0) == 0; },
                          kPeerMs))
        << label(*window);
    if (window->connection() == nullptr) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return hasLine(*window, "$"); }, kPeerMs)) << screen(*window);
    return window;
  }
  bool moshServersLeft() const { return !sshd_fixture::processes_named(env_->user->uid, "mosh-server").empty(); }
};

struct EchoCase {
  const char* name;
  int delayMs;
  void (*run)(MoshTerminalController& w);
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class MoshWindowEcho : public MoshWindowSession, public ::testing::WithParamInterface<EchoCase> {};

// Typed one key at a time, as a user types: after the first echo the line shows keys
// before the server does, and what stays is exactly what the server sent.
void echoHi(MoshTerminalController& w) {
  std::string typed;
  bool predictedShown = false;
  for (char c : std::string("echo hi")) {
    type(w, std::string(1, c));
    typed += c;
    predictedShown = predictedShown || !w.terminal()->overlay().empty();
    EXPECT_EQ(cursorLine(w, true).rfind("$", 0), 0u) << shownScreen(w);
    ASSERT_TRUE(waitUntil([&] { return cursorLine(w, false) == line("$ " + typed); }, kPeerMs)) << shownScreen(w);
  }
  type(w, "\r");
  ASSERT_TRUE(waitUntil([&] { return MoshWindow::hasLine(w, "hi") && MoshWindow::hasLine(w, "$"); }, kPeerMs))
      << shownScreen(w);
  EXPECT_TRUE(MoshWindow::hasLine(w, "$ echo hi")) << MoshWindow::screen(w);
  EXPECT_NE(shownScreen(w).find("\n$ echo hi\nhi\n"), std::string::npos) << shownScreen(w);
  EXPECT_TRUE(w.terminal()->overlay().empty());
  EXPECT_TRUE(predictedShown) << "the echoed line showed typed keys before the server";
}

// A prompt that does not echo: what is typed there shows at no moment.
void readSecret(MoshTerminalController& w) {
  // The login shell is dash, whose read has no -s.
  type(w, "PS1='$ ' exec bash --norc --noprofile\r");
  ASSERT_TRUE(waitUntil([&] { return cursorLine(w, false) == "$"; }, kPeerMs)) << shownScreen(w);
  type(w, "read -s x\r");
  ASSERT_TRUE(waitUntil([&] { return MoshWindow::hasLine(w, "$ read -s x") && cursorLine(w, false).empty(); }, kPeerMs))
      << shownScreen(w);
  std::vector<std::string> captures;
  for (char c : std::string("secret")) {
    type(w, std::string(1, c));
    for (int i = 0; i < 8; ++i) {
      captures.push_back(shownScreen(w) + "|" + cursorLine(w, true));
      waitUntil([] { return false; }, 25);
    }
  }
  type(w, "\r");
  type(w, "echo len=${#x}\r");
  ASSERT_TRUE(waitUntil([&] { return MoshWindow::hasLine(w, "len=6"); }, kPeerMs)) << shownScreen(w);
  captures.push_back(shownScreen(w));
  for (const std::string& capture : captures) {
    EXPECT_EQ(capture.find("secret"), std::string::npos) << capture;
    EXPECT_EQ(capture.find("secr"), std::string::npos) << capture;
    const auto bar = capture.rfind('|');
    if (bar != std::string::npos) {
      EXPECT_EQ(capture.substr(bar + 1), "") << capture;
    }
  }
}

// 200 ms each way: a typed key shows underlined at once, and plain once the server's
// echo is there.
void delayedEcho(MoshTerminalController& w) {
  type(w, "e");
  // The server's echo, then its acknowledgement: the line has echoed.
  ASSERT_TRUE(waitUntil([&] { return cursorLine(w, false) == "$ e" && !w.predictedEcho().pending(); }, kPeerMs))
      << shownScreen(w);
  std::string typed = "e";
  for (char c : std::string("cho slow")) {
    type(w, std::string(1, c));
    typed += c;
    // Before the echo: drawn over a cell the server has not written yet.
    const auto& overlay = w.terminal()->overlay();
    ASSERT_FALSE(overlay.empty()) << typed;
    EXPECT_EQ(overlay.back().ch, static_cast<char32_t>(c));
    EXPECT_EQ(overlay.back().pos.col, static_cast<int>(typed.size()) + 1);
    EXPECT_EQ(cursorLine(w, false), line("$ " + typed.substr(0, typed.size() - 1)));
    EXPECT_EQ(cursorLine(w, true), line("$ " + typed));
    // After it: the server's own cell, plain, and nothing over it.
    ASSERT_TRUE(waitUntil([&] { return cursorLine(w, false) == line("$ " + typed) && w.terminal()->overlay().empty(); },
                          kPeerMs))
        << shownScreen(w);
    const TerminalEmulator& screen = w.terminal()->terminal();
    const TerminalCell& cell = screen.screenLine(screen.cursor().row).cells[typed.size() + 1];
    EXPECT_EQ(cell.ch, static_cast<char32_t>(c));
    EXPECT_EQ(cell.style.underline, 0);
  }
  EXPECT_EQ(cursorLine(w, true), "$ echo slow");
}

TEST_P(MoshWindowEcho, AdaptivePredictionsShowOnlyWhatTheServerWillShow) {
  RelayedMoshServer server(*env_, std::chrono::milliseconds(GetParam().delayMs));
  auto window = open(QString::fromStdString(server.serverPath()));
  ASSERT_NE(window, nullptr);
  GetParam().run(*window);
  window->window()->close();
}

INSTANTIATE_TEST_SUITE_P(Table, MoshWindowEcho,
                         ::testing::Values(EchoCase{"echo_hi", 0, echoHi}, EchoCase{"read_s_secret", 0, readSecret},
                                           EchoCase{"delay_200ms", 200, delayedEcho}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoshWindowSession, ClosingTheWindowEndsTheRemoteSession) {
  auto window = open(QString());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(moshServersLeft());
  window->window()->close();  // no "exit" typed
  EXPECT_TRUE(window->closed());
  EXPECT_TRUE(waitUntil([&] { return !moshServersLeft(); }, 5000)) << "mosh-server still runs 5 s after the close";
  EXPECT_TRUE(waitUntil([&] { return window->finished(); }, kPeerMs));
}

// The remote shell exits: the window shows that the session has ended, over what the
// shell last printed, and stays open; mosh-server has gone.
TEST_F(MoshWindowSession, WhenTheRemoteShellExitsTheWindowShowsTheEnd) {
  auto window = open(QString());
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->statusLabel()->isVisible());
  window->terminal()->send("exit\r");
  ASSERT_TRUE(waitUntil([&] { return window->statusLabel()->isVisible(); }, kPeerMs)) << screen(*window);
  EXPECT_EQ(label(*window), "Mosh 会话已结束");
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_TRUE(waitUntil([&] { return !moshServersLeft(); }, 5000)) << "mosh-server still runs 5 s after the shell ended";
  window->window()->close();
  EXPECT_TRUE(waitUntil([&] { return window->finished(); }, kPeerMs));
}

TEST_F(MoshWindowSession, RefusedDatagramsAndANewSourcePortLeaveTheSessionRunning) {
  RelayedMoshServer server(*env_, 0ms);
  auto window = open(QString::fromStdString(server.serverPath()));
  ASSERT_NE(window, nullptr);
  // Port unreachable for 2 s: keys typed meanwhile wait, and the session goes on.
  server.relay().refuseFor(2000ms);
  ASSERT_TRUE(waitUntil([&] { return server.relay().refusing(); }, 5000));
  type(*window, "echo during");
  waitUntil([] { return false; }, 500);
  type(*window, "-$((1+1))\r");  // more refused datagrams
  ASSERT_TRUE(waitUntil([&] { return !server.relay().refusing(); }, 5000));
  type(*window, "echo after-$((2+2))\r");
  ASSERT_TRUE(waitUntil([&] { return hasLine(*window, "during-2") && screen(*window).find("after-4\n") != std::string::npos; },
                        kPeerMs))
      << screen(*window);
  // The client's datagrams reach the server from a new port: it follows them there.
  server.relay().changeSourcePort();
  type(*window, "echo moved-$((3+3))\r");
  ASSERT_TRUE(waitUntil([&] { return screen(*window).find("moved-6\n") != std::string::npos; }, kPeerMs))
      << screen(*window);
  EXPECT_FALSE(window->statusLabel()->isVisible()) << label(*window);
  ASSERT_NE(window->connection(), nullptr);
  window->window()->close();
}

TEST_F(MoshWindowSession, StartsOnALoginWithoutALocale) {
  sshd_fixture::Sshd& bare = env_->no_locale();
  // The fixture's logins really have no locale: a plain ssh session shows none.
  QTemporaryDir keys;
  const std::string key = keys.filePath(QStringLiteral("id")).toStdString();
  {
    std::ofstream out(key);
    out << env_->user->keys.ed25519;
  }
  ::chmod(key.c_str(), 0600);
  const auto plain = sshd_fixture::run("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                                       "-o UserKnownHostsFile=/dev/null -i " + key + " -p " + std::to_string(bare.port()) +
                                       " " + env_->user->name + "@127.0.0.1 'echo \"lang=[$LANG$LC_ALL$LC_CTYPE]\"'");
  ASSERT_NE(plain.output.find("lang=[]"), std::string::npos) << plain.output;

  ::unsetenv("LC_ALL");
  ::unsetenv("LC_CTYPE");
  // The client's own UTF-8 locale, and one the server does not have (it then starts
  // with C.UTF-8).
  for (const char* lang : {"C.UTF-8", "xx_XX.UTF-8"}) {
    SCOPED_TRACE(lang);
    ::setenv("LANG", lang, 1);
    auto window = open(QString(), bare.port());
    ASSERT_NE(window, nullptr) << "mosh-server did not start";
    type(*window, "echo \"charset=$(locale charmap)\"\r");
    EXPECT_TRUE(waitUntil([&] { return hasLine(*window, "charset=UTF-8"); }, kPeerMs)) << screen(*window);
    window->window()->close();
  }
}

TEST_F(MoshWindowSession, AServerPathInTheHomeFolderStartsTheUsersOwnCopy) {
  const fs::path bin = env_->user->home / ".local/bin";
  fs::create_directories(bin);
  for (fs::path p = bin; p != env_->user->home; p = p.parent_path()) ::chown(p.c_str(), env_->user->uid, static_cast<gid_t>(-1));
  const fs::path marker = env_->user->home / "own-copy-ran";
  fs::remove(marker);
  writeScript(bin / "mosh-server", "#!/bin/sh\ntouch \"$HOME/own-copy-ran\"\nexec /usr/bin/mosh-server \"$@\"\n",
              env_->user->uid);
  auto window = open(QStringLiteral("~/.local/bin/mosh-server"));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(fs::exists(marker));
  type(*window, "echo home-$((40+2))\r");
  EXPECT_TRUE(waitUntil([&] { return hasLine(*window, "home-42"); }, kPeerMs)) << screen(*window);
  window->window()->close();
}

}  // namespace
