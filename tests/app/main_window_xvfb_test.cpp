// The real brol-vurn-agent's main window on a private Xvfb screen, read through the
// accessibility bus (AT-SPI) the way a screen reader reads it: each sidebar item is
// clicked where the bus says it is, and the texts on screen are checked in English and
// Chinese. Settings seeded: the service off (no first-run question) and the UI language.
// Also what a local terminal and a mosh window do that only the whole program shows: the
// shell's starting folder, and the end of a mosh session whose shell exits.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "AppProcess.hpp"
#include "BrolvaneSync/SyncRecords.hpp"
#include "PrivateBus.hpp"
#include "XvfbServer.hpp"
#include "sshd_fixture.hpp"

// An accessible object: the bus name of its application and its path.
struct AtspiRef {
  QString service;
  QDBusObjectPath path;
};

namespace {

using namespace app_test;
using namespace std::chrono_literals;

const std::string kWindowApp = BROL_VURN_AGENT_EXE;

QCoreApplication& qtCore() {
  static int argc = 1;
  static char name[] = "main-window-xvfb-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// One accessible object as the bus reports it.
struct Node {
  AtspiRef ref;
  QString name;
  QString role;
  bool showing = false;
  bool enabled = true;
  int x = 0, y = 0, w = 0, h = 0;
};

// A reader of one application's accessible tree on the accessibility bus.
class AtspiReader {
 public:
  explicit AtspiReader(const QString& address) : bus_(QDBusConnection::connectToBus(address, connectionName())) {}
  ~AtspiReader() { QDBusConnection::disconnectFromBus(bus_.name()); }
  bool connected() const { return bus_.isConnected(); }

  // The applications the registry knows.
  QList<AtspiRef> applications() {
    return children({QStringLiteral("org.a11y.atspi.Registry"), QDBusObjectPath("/org/a11y/atspi/accessible/root")});
  }
  QString name(const AtspiRef& ref) {
    const QDBusMessage reply = call(ref, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments()[0].value<QDBusVariant>().variant().toString();
  }
  QList<AtspiRef> children(const AtspiRef& ref) {
    const QDBusMessage reply = call(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    // a(so), read as it comes (no type registered with QtDBus).
    QList<AtspiRef> out;
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      AtspiRef ref;
      list.beginStructure();
      list >> ref.service >> ref.path;
      list.endStructure();
      out << ref;
    }
    list.endArray();
    return out;
  }
  // Every object below `root`, depth first.
  std::vector<Node> walk(const AtspiRef& root) {
    std::vector<Node> out;
    std::function<void(const AtspiRef&, int)> visit = [&](const AtspiRef& ref, int depth) {
      if (depth > 40 || out.size() > 6000) return;
      Node n;
      n.ref = ref;
      n.name = name(ref);
      const QDBusMessage roleReply = call(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetRoleName"));
      if (roleReply.type() == QDBusMessage::ReplyMessage && !roleReply.arguments().isEmpty())
        n.role = roleReply.arguments()[0].toString();
      const QDBusMessage stateReply = call(ref, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
      const QList<uint> state = stateReply.arguments().isEmpty() ? QList<uint>{}
                                                                 : qdbus_cast<QList<uint>>(stateReply.arguments()[0]);
      if (!state.isEmpty()) {
        const uint low = state[0];
        n.showing = low & (1u << 25);   // ATSPI_STATE_SHOWING
        n.enabled = low & (1u << 8);    // ATSPI_STATE_ENABLED
      }
      if (!n.showing) {
        out.push_back(n);
        if (depth >= 2) return;
        for (const AtspiRef& child : children(ref)) visit(child, depth + 1);
        return;
      }
      const QDBusMessage extents =
          call(ref, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"), {QVariant::fromValue(uint(0))});
      if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
        const QDBusArgument a = extents.arguments()[0].value<QDBusArgument>();
        a.beginStructure();
        a >> n.x >> n.y >> n.w >> n.h;
        a.endStructure();
      }
      out.push_back(n);
      // Below the application and its windows, only what is showing is read further.
      if (depth >= 2 && !n.showing) return;
      for (const AtspiRef& child : children(ref)) visit(child, depth + 1);
    };
    visit(root, 0);
    return out;
  }
  // Presses a button (its first action), wherever it is: also one scrolled out of view.
  bool press(const AtspiRef& ref) {
    const QDBusMessage reply =
        call(ref, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {QVariant::fromValue(0)});
    return reply.type() == QDBusMessage::ReplyMessage;
  }

 private:
  QDBusMessage call(const AtspiRef& ref, const QString& interface, const QString& method, const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(ref.service, ref.path.path(), interface, method);
    m.setArguments(args);
    return bus_.call(m, QDBus::Block, 5000);
  }
  static QString connectionName() {
    static int serial = 0;
    return QStringLiteral("a11y-%1").arg(++serial);
  }
  QDBusConnection bus_;
};

// The names of the showing objects.
QStringList showingNames(const std::vector<Node>& nodes) {
  QStringList out;
  for (const Node& n : nodes)
    if (n.showing && !n.name.isEmpty()) out << n.name;
  return out;
}

const Node* find(const std::vector<Node>& nodes, const QString& name, const QString& role = {}) {
  for (const Node& n : nodes)
    if (n.showing && n.name == name && n.w > 0 && (role.isEmpty() || n.role == role)) return &n;
  return nullptr;
}

struct WindowLanguage {
  const char* name;
  const char* setting;
  QStringList sidebar;  // always on screen
  const char* aboutButton;
  QStringList account;  // signed out
  QStringList about;
  QString versionPrefix;
  QString remotesSignedOut;
};
void PrintTo(const WindowLanguage& lang, std::ostream* os) { *os << lang.name; }

// The real application under a private Xvfb screen, bus and home, read through its
// accessibility tree.
class MainWindowApp : public ::testing::Test {
 protected:
  void SetUp() override {
    qtCore();
    auto server = XvfbServer::start({.width = screen_.first, .height = screen_.second, .depth = 24, .extraArguments = {}});
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb_ = std::move(*server);
    auto bus = PrivateBus::start({PrivateBus::kAccessibility});
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    x_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
  }
  std::map<std::string, std::string> env() const {
    auto e = home_.env();
    e["DISPLAY"] = xvfb_->display();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    e["LANG"] = "C.UTF-8";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    e["QT_ACCESSIBILITY"] = "1";
    e["PATH"] = getenv("PATH");
    return e;
  }
  // The accessibility bus's address, once its launcher answers on the session bus.
  QString a11yAddress() {
    QDBusConnection session = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "session-a11y");
    QString address;
    for (int i = 0; i < 100 && address.isEmpty(); ++i) {
      QDBusInterface launcher(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
                              session);
      QDBusReply<QString> reply = launcher.call(QStringLiteral("GetAddress"));
      if (reply.isValid()) address = reply.value();
      else std::this_thread::sleep_for(50ms);
    }
    QDBusConnection::disconnectFromBus("session-a11y");
    return address;
  }

  // Starts the application with `settings` and finds it on the accessibility bus.
  void startApp(const std::string& settings) {
    home_.writeSettings(settings);
    launcher_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env());
    const QString address = a11yAddress();
    ASSERT_FALSE(address.isEmpty()) << "no accessibility bus\n" << launcher_->output();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{kWindowApp}, env());
    ASSERT_TRUE(x_->waitForViewable("Brolvane Vurn", 30s).has_value()) << app_->output();
    // The bus's daemon may take a moment to accept once its launcher gave the address.
    for (int i = 0; i < 100 && !(reader_ && reader_->connected()); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      reader_ = std::make_unique<AtspiReader>(address);
    }
    ASSERT_TRUE(reader_->connected()) << "no connection to the accessibility bus at " << address.toStdString();
    for (int i = 0; i < 200 && !root_; ++i) {
      for (const AtspiRef& a : reader_->applications())
        if (reader_->name(a).contains(QStringLiteral("brol-vurn"))) root_ = a;
      if (!root_) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(root_.has_value()) << "the application is not on the accessibility bus\n" << app_->output();
  }
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_EQ(app_->wait(10s), std::optional<int>(0)) << app_->output();
    }
    reader_.reset();
  }

  // Waits until every text in `expected` is showing; returns the tree then.
  std::vector<Node> until(const QStringList& expected) {
    std::vector<Node> nodes;
    QStringList missing = expected;
    for (int i = 0; i < 60 && !missing.isEmpty(); ++i) {
      nodes = reader_->walk(*root_);
      const QStringList names = showingNames(nodes);
      missing.clear();
      for (const QString& text : expected)
        if (!names.contains(text)) missing << text;
      if (!missing.isEmpty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(missing.isEmpty()) << "not on screen: " << missing.join(" | ").toStdString() << "\non screen: "
                                   << showingNames(nodes).join(" | ").toStdString();
    return nodes;
  }
  // Clicks the middle of the object named `name` (of `role`, when given).
  void clickOn(const std::vector<Node>& nodes, const QString& name, const QString& role = {}) {
    const Node* n = find(nodes, name, role);
    ASSERT_NE(n, nullptr) << "no " << name.toStdString();
    x_->clickAt(n->x + n->w / 2, n->y + n->h / 2, 1);
  }

  std::pair<int, int> screen_{1280, 800};  // the X screen's width and height
  TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<ChildProcess> launcher_, app_;
  std::unique_ptr<AtspiReader> reader_;
  std::optional<AtspiRef> root_;
};

class MainWindowOnXvfb : public MainWindowApp, public ::testing::WithParamInterface<WindowLanguage> {};

TEST_P(MainWindowOnXvfb, EachSidebarItemShowsItsTexts) {
  const WindowLanguage& lang = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      startApp(std::string(R"({"serviceEnabled": false, "agent.uiLanguage": ")") + lang.setting + "\"}"));
  auto startsWith = [](const std::vector<Node>& nodes, const QString& prefix) {
    for (const Node& n : nodes)
      if (n.showing && n.name.startsWith(prefix)) return true;
    return false;
  };

  // Home first: the sidebar and the host page.
  std::vector<Node> nodes = until(lang.sidebar);
  // Account (signed out).
  clickOn(nodes, lang.sidebar[5]);
  nodes = until(lang.sidebar + lang.account);
  // About.
  clickOn(nodes, QString::fromUtf8(lang.aboutButton));
  nodes = until(lang.sidebar + lang.about);
  EXPECT_TRUE(startsWith(nodes, lang.versionPrefix));
  EXPECT_TRUE(find(nodes, lang.account[0]) == nullptr) << "the account pane has gone";
  // "控制其他电脑": the account's other desktops (signed out here).
  clickOn(nodes, QStringLiteral("控制其他电脑"));
  nodes = until(lang.sidebar + QStringList{lang.remotesSignedOut});
  // Home again.
  clickOn(nodes, QStringLiteral("主页"));
  nodes = until(lang.sidebar);
  EXPECT_FALSE(startsWith(nodes, lang.versionPrefix)) << "the about pane has gone";
}

// The language is chosen where a user looks for it, signed in or not: on the account
// pane and on the about pane; the whole window follows at once. (The menu is a popup,
// which Qt leaves out of the accessibility tree: its entries are chosen with the keys, as
// a keyboard user does.)
TEST_F(MainWindowApp, TheLanguageIsChosenOnTheAccountAndAboutPanes) {
  // Opens the language menu and takes its `n`-th entry ("跟随系统" is the first).
  auto choose = [&](const std::vector<Node>& nodes, const QString& button, int n) {
    clickOn(nodes, button, QStringLiteral("push button"));
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < n; ++i) x_->typeKeyToFocus("Down");
    x_->typeKeyToFocus("Return");
  };
  // Signed in (to a cloud that does not answer): the account pane shows the signed-in card.
  ASSERT_NO_FATAL_FAILURE(startApp(R"({"serviceEnabled": false, "agent.uiLanguage": "zh", "cfBase": "http://127.0.0.1:9", )"
                                   R"("cloudToken": "t", "cloudUsername": "ada"})"));
  std::vector<Node> nodes = until({QStringLiteral("ada"), QStringLiteral("远程桌面")});
  clickOn(nodes, QStringLiteral("ada"));
  nodes = until({QStringLiteral("退出登录"), QStringLiteral("界面语言")});
  choose(nodes, QStringLiteral("界面语言"), 3);  // English
  // At once, the sidebar and the pane in English.
  nodes = until({QStringLiteral("Remote Desktop"), QStringLiteral("Sign out"), QStringLiteral("Display language")});
  EXPECT_TRUE(std::regex_search(home_.readSettings(), std::regex(R"("agent.uiLanguage"\s*:\s*"en")")))
      << home_.readSettings();

  // The about pane.
  clickOn(nodes, QStringLiteral("About"));
  nodes = until({QStringLiteral("Check for updates"), QStringLiteral("Display language")});
  choose(nodes, QStringLiteral("Display language"), 5);  // Deutsch
  nodes = until({QStringLiteral("Remotedesktop"), QStringLiteral("Anzeigesprache"), QStringLiteral("Nach Updates suchen")});
}

// A language chosen while an SFTP browser and a mosh window are open: both follow at once,
// as the main window does. The saved mosh host answers on no port, so the SFTP window
// shows why it could not connect (its toolbar above) and the mosh window its failure line.
TEST_F(MainWindowApp, OpenSftpAndMoshWindowsFollowALanguageChange) {
  // One saved host, "lab" (mosh), where nothing listens.
  const std::string hosts = R"([{"id":"3CE10CF4-1111-4222-8333-444455556666","name":"lab","hostname":"127.0.0.1",)"
                            R"("port":1,"user":"nobody","connectionMethod":"mosh"}])";
  const QByteArray bytes = QByteArray::fromStdString(hosts).toBase64();
  ASSERT_NO_FATAL_FAILURE(startApp(R"({"serviceEnabled": false, "agent.uiLanguage": "zh", "sshHosts.v2": {"$bytes": ")" +
                                   bytes.toStdString() + "\"}}"));
  auto startsWith = [](const std::vector<Node>& nodes, const QString& prefix) {
    for (const Node& n : nodes)
      if (n.showing && n.name.startsWith(prefix)) return true;
    return false;
  };
  auto untilStartsWith = [&](const QString& prefix) {
    std::vector<Node> nodes;
    for (int i = 0; i < 100; ++i) {
      nodes = reader_->walk(*root_);
      if (startsWith(nodes, prefix)) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "nothing begins with " << prefix.toStdString() << "\non screen: "
                  << showingNames(nodes).join(" | ").toStdString();
    return false;
  };
  auto raise = [&](const std::string& title) {
    const auto w = x_->waitForViewable(title, 10s);
    ASSERT_TRUE(w.has_value()) << "no window " << title;
    x_->raise(*w);
  };

  // The SFTP browser and the mosh window, from the new-connection sheet.
  std::vector<Node> nodes = until({QStringLiteral("新建连接")});
  clickOn(nodes, QStringLiteral("新建连接"));
  nodes = until({QStringLiteral("lab"), QStringLiteral("文件（SFTP）")});
  clickOn(nodes, QStringLiteral("文件（SFTP）"));
  nodes = until({QStringLiteral("刷新"), QStringLiteral("重试")});
  ASSERT_NO_FATAL_FAILURE(raise("新建连接"));
  nodes = until({QStringLiteral("连接")});
  clickOn(nodes, QStringLiteral("连接"), QStringLiteral("push button"));
  ASSERT_TRUE(untilStartsWith(QStringLiteral("连接失败: ")));

  // French, chosen on the account pane of the main window.
  ASSERT_NO_FATAL_FAILURE(raise("Brolvane Vurn"));
  nodes = until({QStringLiteral("未登录")});
  clickOn(nodes, QStringLiteral("未登录"));
  nodes = until({QStringLiteral("界面语言")});
  clickOn(nodes, QStringLiteral("界面语言"), QStringLiteral("push button"));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 6; ++i) x_->typeKeyToFocus("Down");  // Français
  x_->typeKeyToFocus("Return");
  nodes = until({QStringLiteral("Langue d'affichage"), QStringLiteral("Actualiser"), QStringLiteral("Réessayer")});
  EXPECT_FALSE(showingNames(nodes).contains(QStringLiteral("刷新"))) << showingNames(nodes).join(" | ").toStdString();
  EXPECT_TRUE(untilStartsWith(QStringLiteral("Échec de la connexion: ")));
  EXPECT_FALSE(startsWith(reader_->walk(*root_), QStringLiteral("连接失败")));
}

// The login shells the application runs (its children with "-l" after the program).
std::vector<pid_t> loginShellsOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string program, first;
    std::getline(cmdline, program, '\0');
    std::getline(cmdline, first, '\0');
    if (first == "-l") out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A local terminal starts in the home folder, wherever the application was started
// from, as a terminal opened from the desktop does.
TEST_F(MainWindowApp, ALocalTerminalStartsInTheHomeFolder) {
  ASSERT_NE(std::filesystem::current_path(), home_.path());
  ASSERT_NO_FATAL_FAILURE(startApp(R"({"serviceEnabled": false, "agent.uiLanguage": "zh"})"));
  std::vector<Node> nodes = until({QStringLiteral("本地终端")});
  clickOn(nodes, QStringLiteral("本地终端"));
  std::vector<pid_t> shells;
  for (int i = 0; i < 100 && shells.empty(); ++i) {
    shells = loginShellsOf(app_->pid());
    if (shells.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(shells.size(), 1u) << app_->output();
  const std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(shells[0]) + "/cwd");
  EXPECT_EQ(cwd, std::filesystem::canonical(home_.path()));
}

// A saved mosh host, opened from the new-connection sheet against the sshd fixture with
// the real mosh-server (the key in ~/.ssh, the host key known): when its shell exits,
// the window says the session has ended and mosh-server has gone.
TEST_F(MainWindowApp, AMoshWindowWhoseShellExitsShowsTheEnd) {
  auto& ssh = sshd_fixture::Environment::get();
  const std::filesystem::path keys = home_.path() / ".ssh";
  std::filesystem::create_directories(keys);
  std::filesystem::permissions(keys, std::filesystem::perms::owner_all);
  std::ofstream(keys / "id_ed25519") << ssh.user->keys.ed25519;
  std::filesystem::permissions(keys / "id_ed25519", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SyncHost host = SyncHost::blank();
  host.name = "fixture";
  host.hostname = "localhost";
  host.port = ssh.target->port();
  host.user = ssh.user->name;
  host.hostKeyFingerprint = ssh.target->keygen_fingerprint();
  host.setConnectionMethod(SyncHost::ConnectionMethod::mosh);
  host.setAuthMethod(SyncHost::AuthMethod::key);
  const std::string hosts = SyncCoding::encodeList<SyncHost>({host});
  const QByteArray stored = QByteArray::fromStdString(hosts).toBase64();
  ASSERT_NO_FATAL_FAILURE(startApp(R"({"serviceEnabled": false, "agent.uiLanguage": "zh", "sshHosts.v2": {"$bytes": ")" +
                                   stored.toStdString() + "\"}}"));
  std::vector<Node> nodes = until({QStringLiteral("新建连接")});
  clickOn(nodes, QStringLiteral("新建连接"));
  nodes = until({QStringLiteral("选择主机以连接"), QStringLiteral("fixture")});
  clickOn(nodes, QStringLiteral("连接"), QStringLiteral("push button"));
  const auto window = x_->waitForViewable("fixture \u00B7 Mosh", 30s);
  ASSERT_TRUE(window.has_value()) << app_->output();
  // Connected: the connecting line has gone.
  bool connected = false;
  for (int i = 0; i < 300 && !connected; ++i) {
    nodes = reader_->walk(*root_);
    connected = find(nodes, QStringLiteral("正在通过 Mosh 连接…")) == nullptr;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected) << showingNames(nodes).join(" | ").toStdString() << "\n" << app_->output();
  ASSERT_FALSE(sshd_fixture::processes_named(ssh.user->uid, "mosh-server").empty());
  std::this_thread::sleep_for(1s);  // the prompt
  x_->typeKey(*window, "e");
  for (const char* key : {"x", "i", "t", "Return"}) x_->typeKeyToFocus(key);
  nodes = until({QStringLiteral("Mosh 会话已结束")});
  EXPECT_FALSE(x_->viewableWindowsNamed("fixture \u00B7 Mosh").empty()) << "the window stays open";
  bool serverGone = false;
  for (int i = 0; i < 50 && !serverGone; ++i) {
    serverGone = sshd_fixture::processes_named(ssh.user->uid, "mosh-server").empty();
    if (!serverGone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(serverGone) << "mosh-server still runs 5 s after the shell ended";
}

// A screen narrower than the main window was made for: a 640 x 900 one, and a 1024x768
// one turned upright (768 wide), the window as large as the screen.
struct NarrowScreen {
  const char* name;
  int width, height;
};
void PrintTo(const NarrowScreen& s, std::ostream* os) { *os << s.name; }

class MainWindowOnANarrowScreen : public MainWindowApp, public ::testing::WithParamInterface<NarrowScreen> {
 protected:
  MainWindowOnANarrowScreen() { screen_ = {GetParam().width, GetParam().height}; }
};

// What of the tree lies past the window's left or right edge: "name (role) at x..right".
QStringList pastTheEdges(const std::vector<Node>& nodes, int left, int right) {
  QStringList out;
  for (const Node& n : nodes) {
    if (!n.showing || n.w <= 0 || n.h <= 0) continue;
    if (n.x >= left && n.x + n.w <= right) continue;
    out << QStringLiteral("%1 (%2) at %3..%4").arg(n.name, n.role).arg(n.x).arg(n.x + n.w);
  }
  return out;
}

// Every page of the main window on a narrow screen, read through the accessibility tree
// as a screen reader reads it: the host page (serving, the switch in view), two of its
// pages, the remote desktops, the account and about panes and a local terminal. No
// control or text lies past the window's edges, and the window is as wide as the screen.
TEST_P(MainWindowOnANarrowScreen, NoControlLiesPastTheWindowsEdgesOnAnyPage) {
  const NarrowScreen& screen = GetParam();
  const std::string size = R"({"width": )" + std::to_string(screen.width) + R"(, "height": )" +
                           std::to_string(screen.height) + "}";
  ASSERT_NO_FATAL_FAILURE(startApp(R"({"serviceEnabled": true, "listenPort": )" + std::to_string(unusedUdpPort()) +
                                   R"(, "agent.uiLanguage": "en", "BrolvaneVurnMain": )" + size + "}"));
  const auto window = x_->waitForViewable("Brolvane Vurn", 30s);
  ASSERT_TRUE(window.has_value());
  const auto at = x_->rootGeometry(*window);
  EXPECT_EQ(at[2], screen.width) << "the window is not as wide as the screen";
  // The window's edges, within the screen's.
  const int left = std::max(at[0], 0), right = std::min(at[0] + at[2], screen.width);
  auto check = [&](const std::vector<Node>& nodes, const char* page) {
    const QStringList outside = pastTheEdges(nodes, left, right);
    EXPECT_TRUE(outside.isEmpty()) << page << ", past the edges of the window at " << left << ".." << right << ":\n  "
                                   << outside.join(QStringLiteral("\n  ")).toStdString();
  };

  // The host page, serving: its switch whole in the window.
  std::vector<Node> nodes = until({QStringLiteral("Allow remote connections"), QStringLiteral("Regenerate")});
  check(nodes, "home");
  bool switchInView = false;
  for (const Node& n : nodes)
    if (n.showing && n.name == QStringLiteral("Allow remote connections") && n.role != QStringLiteral("label"))
      switchInView = switchInView || (n.w > 0 && n.x >= left && n.y >= at[1] && n.x + n.w <= right &&
                                      n.y + n.h <= std::min(at[1] + at[3], screen.height));
  EXPECT_TRUE(switchInView) << "the switch \"Allow remote connections\" is not in view";

  // Pages of the host page, and back home.
  const std::pair<const char*, const char*> pages[] = {{"Access firewall rules", "Access control"},
                                                       {"Connection History", "No connections yet"}};
  for (const auto& [opener, shown] : pages) {
    // Below the window's bottom edge: pressed as a screen reader does.
    const Node* button = find(nodes, QString::fromUtf8(opener));
    ASSERT_NE(button, nullptr) << opener;
    ASSERT_TRUE(reader_->press(button->ref)) << opener;
    nodes = until({QString::fromUtf8(shown)});
    check(nodes, opener);
    clickOn(nodes, QStringLiteral("主页"));
    nodes = until({QStringLiteral("Allow remote connections")});
  }

  // The sidebar's panes.
  const std::pair<const char*, const char*> panes[] = {{"控制其他电脑", "Sign in to your Brolvane account to see the other desktops on it."},
                                                       {"未登录", "Sign in"},
                                                       {"About", "Check for updates"}};
  for (const auto& [item, shown] : panes) {
    clickOn(nodes, QString::fromUtf8(item));
    nodes = until({QString::fromUtf8(shown)});
    check(nodes, item);
  }
  clickOn(nodes, QStringLiteral("本地终端"));
  for (int i = 0; i < 100 && loginShellsOf(app_->pid()).empty(); ++i) std::this_thread::sleep_for(100ms);
  nodes = reader_->walk(*root_);
  check(nodes, "local terminal");
}

INSTANTIATE_TEST_SUITE_P(Screens, MainWindowOnANarrowScreen,
                         ::testing::Values(NarrowScreen{"w640x900", 640, 900}, NarrowScreen{"w768x1024", 768, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Languages, MainWindowOnXvfb,
    ::testing::Values(
        WindowLanguage{"en", "en",
                       {"主页", "Remote Desktop", "控制其他电脑", "终端", "新建连接", "未登录", "本地终端"},
                       "About",
                       {"Username", "Password", "Sign in", "Display language"},
                       {"Brolvane Vurn", "Updates", "Check for updates",
                        "Tap the button below to check for a newer version.", "Display language"},
                       "Version 0.9.0 (",
                       "Sign in to your Brolvane account to see the other desktops on it."},
        WindowLanguage{"zh", "zh-Hans",
                       {"主页", "远程桌面", "控制其他电脑", "终端", "新建连接", "未登录", "本地终端"},
                       "关于",
                       {"用户名", "密码", "登录", "界面语言"},
                       {"Brolvane Vurn", "更新", "检查更新", "点击下方按钮检查是否有新版本。", "界面语言"},
                       "版本 0.9.0 (",
                       "请先登录 Brolvane 账号，才能看到账号下的其他桌面。"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
