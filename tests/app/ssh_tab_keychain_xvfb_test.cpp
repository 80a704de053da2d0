// SSH tabs of the real brol-vurn-agent for a saved host with a key file chosen in the host
// editor, on a private Xvfb screen and session bus, driven through the accessibility bus
// as a user would: "新建连接", then the host card's "连接".
//
// With a keychain that never answers (a keyring whose unlock prompt nobody answers, stood
// in for on the bus) the window keeps answering while the tab waits: the sheet closes,
// the tab is listed, and a local tab opens beside it before the SSH tab's OpenSSH has
// called its host (it starts once the keychain has been given up on). With a working
// keychain the key's
// copy for OpenSSH carries the key's own name in a private folder, copies an earlier run
// left are gone at start, and none is left after quit. Without a runtime folder the
// program may use, the copy goes to a private folder in the user's cache. The SFTP browser
// and the mosh window of a host whose keyring's unlock the user cancels say so when the
// server turns their login away.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "AppProcess.hpp"
#include "Atspi.hpp"
#include "KeyringFixture.hpp"
#include "PrivateBus.hpp"
#include "XvfbServer.hpp"
#include "platform/keychain/QtKeychainSecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

const std::string kApp = BROL_VURN_AGENT_EXE;
const std::string kMainTitle = "Brolvane Vurn";
const char kKeyText[] =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

QCoreApplication& qtCore() {
  static int argc = 1;
  static char name[] = "ssh-tab-keychain-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// A loopback TCP port that takes connections and never says a word (an SSH server that
// never sends its greeting): OpenSSH waits there for as long as the tab lives.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Whether a connection has come (and waits to be taken).
  bool called() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SshTabKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    qtCore();
    auto server = XvfbServer::start({.width = 1280, .height = 800, .depth = 24, .extraArguments = {}});
    ASSERT_TRUE(server.has_value()) << server.error();
    xvfb_ = std::move(*server);
    x_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
  }
  void TearDown() override {
    if (app_) {
      app_->signal(SIGTERM);
      app_->wait(20s);
    }
    atspi_.reset();
  }

  // The keyring (started by the test) must be up: its bus is this process's session bus.
  std::string busAddress() const { return getenv("DBUS_SESSION_BUS_ADDRESS"); }

  // A saved host with a key login whose key file "work_key" was chosen on this computer;
  // `adjust` changes the rest of it.
  void seedHost(int port, const std::function<void(SyncHost&)>& adjust = {}) {
    auto defaults = UserDefaults::open(QString::fromStdString(home_.settingsFile().string()));
    defaults->set(QStringLiteral("serviceEnabled"), false);
    defaults->set(QStringLiteral("agent.uiLanguage"), QStringLiteral("zh"));
    SyncHost host = SyncHost::blank();
    host.name = "keyed";
    host.hostname = "127.0.0.1";
    host.port = port;
    host.user = "nobody";
    if (adjust) adjust(host);
    host.setAuthMethod(SyncHost::AuthMethod::key);
    keyID_ = SyncUuid::random();
    host.keyFileID = keyID_;
    SSHHostStore(defaults).upsert(host);
    KeyStore(*defaults).add({keyID_, QStringLiteral("work_key")});
  }

  // The same, with the key's text in the keychain (the keyring must be up).
  void seedHostWithKey(int port) {
    seedHost(port);
    QtKeychainSecretStore secrets(std::chrono::seconds(30));
    ASSERT_TRUE(secrets.set(QString::fromLatin1(kKeyText), QStringLiteral("brolvane.ssh.keyfile"),
                            QString::fromStdString(keyID_.text())));
  }

  void launch(const std::map<std::string, std::string>& extraEnv = {}) {
    auto e = home_.env();
    for (const auto& [name, value] : extraEnv) e[name] = value;
    e["DISPLAY"] = xvfb_->display();
    e["DBUS_SESSION_BUS_ADDRESS"] = busAddress();
    e["LANG"] = "zh_CN.UTF-8";
    e["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-system-bus").string();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{kApp}, e);
    ASSERT_TRUE(x_->waitForViewable(kMainTitle, 30s).has_value()) << app_->output();
    atspi_ = Atspi::forSession(busAddress(), (home_.path() / "runtime").string());
    ASSERT_TRUE(atspi_ && atspi_->ok()) << "no accessibility bus";
  }

  size_t showing(const std::string& name) {
    return atspi_->findShowing([&](Atspi& a, const Atspi::Node& n) { return a.name(n) == name; }).size();
  }
  // Whether `done` comes true within `limit`.
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  bool waitShowing(const std::string& name, size_t atLeast, std::chrono::milliseconds limit = 30s) {
    return within(limit, [&] { return showing(name) >= atLeast; });
  }
  bool waitGone(const std::string& name, std::chrono::milliseconds limit = 30s) {
    return within(limit, [&] { return showing(name) == 0; });
  }
  std::string onScreen() {
    std::string out = "on screen:";
    for (const auto& n : atspi_->findShowing([](Atspi& a, const Atspi::Node& n) { return !a.name(n).empty(); }))
      out += "\n  " + atspi_->role(n) + " \"" + atspi_->name(n) + "\"";
    return out;
  }
  // "新建连接", then the host card's "连接": the SSH tab of the saved host.
  void openHostTab() {
    auto add = atspi_->waitForButton("新建连接", 30000);
    ASSERT_TRUE(add) << onScreen();
    ASSERT_TRUE(atspi_->press(*add));
    auto connect = atspi_->waitForButton("连接", 30000);
    ASSERT_TRUE(connect) << onScreen();
    ASSERT_TRUE(atspi_->press(*connect));
  }

  fs::path keysFolder() const { return home_.path() / "runtime" / "brol-vurn" / "keys"; }

  TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<Atspi> atspi_;
  SyncUuid keyID_ = SyncUuid::random();
};

TEST_F(SshTabKeychain, TheWindowAnswersWhileATabWaitsForAKeychainThatNeverAnswers) {
  auto keyring = TestKeyring::startUnanswering({PrivateBus::kAccessibility});
  ASSERT_TRUE(keyring) << keyring.error();
  SilentPort host;
  ASSERT_GT(host.port(), 0);
  seedHost(host.port());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(openHostTab());
  // The sheet closes and the tab is listed at once, though its key has not come.
  EXPECT_TRUE(waitGone("选择主机以连接")) << onScreen();
  EXPECT_TRUE(waitShowing("keyed", 1)) << onScreen();
  // Another tab opens meanwhile: the sidebar's button and the new tab's row.
  auto local = atspi_->waitForButton("本地终端", 10000);
  ASSERT_TRUE(local) << onScreen();
  ASSERT_TRUE(atspi_->press(*local));
  EXPECT_TRUE(waitShowing("本地终端", 2, 20s)) << onScreen();
  // All that came before the SSH tab's OpenSSH did: it is still waiting for the key.
  EXPECT_FALSE(host.called()) << "the SSH tab's OpenSSH ran before the window answered again";
  EXPECT_FALSE(fs::exists(keysFolder() / keyID_.text())) << "a key copy without the keychain's answer";
  // Once the keychain has been given up on, the tab goes on with OpenSSH's own keys.
  for (int i = 0; i < 750 && !host.called(); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(host.called()) << "the SSH tab never went on";
}

TEST_F(SshTabKeychain, TheKeysCopyHasItsOwnNameAndNoCopyOutlivesTheApplication) {
  auto keyring = TestKeyring::start(true, {PrivateBus::kAccessibility});
  ASSERT_TRUE(keyring) << keyring.error();
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  ASSERT_NO_FATAL_FAILURE(seedHostWithKey(silent.port()));
  // What a run that crashed left behind.
  const fs::path left = keysFolder() / SyncUuid::random().text() / "old_key";
  for (fs::path p = left.parent_path(); p != home_.path() / "runtime"; p = p.parent_path()) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::ofstream(left) << kKeyText;

  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_FALSE(fs::exists(left)) << "a copy left by an earlier run is still there";
  ASSERT_NO_FATAL_FAILURE(openHostTab());
  // OpenSSH is given the key under its own name, readable by the user alone.
  const fs::path copy = keysFolder() / keyID_.text() / "work_key";
  for (int i = 0; i < 150 && !fs::exists(copy); ++i) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(copy)) << onScreen() << "\n" << app_->output();
  std::stringstream text;
  text << std::ifstream(copy).rdbuf();
  EXPECT_EQ(text.str(), kKeyText);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Quitting while the tab still uses it leaves no copy.
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(20s), std::optional<int>(0)) << app_->output();
  app_.reset();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(!fs::exists(keysFolder()) || fs::is_empty(keysFolder()));
}

}  // namespace

namespace {

// A runtime folder the program may not use for key copies (Qt refuses one that is not the
// user's alone, and its fallback under $TMPDIR is taken by a file): the copy goes to a
// private folder in the user's cache, never to the working folder.
TEST_F(SshTabKeychain, WithoutAUsableRuntimeFolderTheKeysCopyGoesToThePrivateCache) {
  auto keyring = TestKeyring::start(true, {PrivateBus::kAccessibility});
  ASSERT_TRUE(keyring) << keyring.error();
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  ASSERT_NO_FATAL_FAILURE(seedHostWithKey(silent.port()));
  const fs::path runtime = home_.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);  // and not the user's
  }
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  std::ofstream(tmp / ("runtime-" + std::string(::getpwuid(::geteuid())->pw_name))) << "not a folder";
  const fs::path cache = home_.path() / "cache";
  const fs::path work = home_.path() / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);  // the program's working folder
  launch({{"TMPDIR", tmp.string()}, {"XDG_CACHE_HOME", cache.string()}});
  fs::current_path(before);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(openHostTab());

  const fs::path copy = cache / "brol-vurn" / "keys" / keyID_.text() / "work_key";
  for (int i = 0; i < 150 && !fs::exists(copy); ++i) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(copy)) << onScreen() << "\n" << app_->output();
  struct stat st {};
  for (const fs::path& folder : {copy.parent_path(), copy.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_empty(work)) << "a copy in the working folder";
  EXPECT_FALSE(fs::exists(runtime / "brol-vurn")) << "a copy in a runtime folder others may enter";

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(20s), std::optional<int>(0)) << app_->output();
  app_.reset();
  EXPECT_FALSE(fs::exists(copy));
}


// A saved mosh host with a key file chosen on this computer, whose keyring stays locked
// (the user cancels its unlock): the SFTP browser and the mosh window, each from the
// new-connection sheet, go on with the other ways of logging in, which the sshd fixture
// turns away, and say that the host's key could not be read from the keyring.
TEST_F(SshTabKeychain, SftpAndMoshWindowsSayTheLockedKeyringKeptTheKey) {
  auto keyring = TestKeyring::startDismissingUnlock({PrivateBus::kAccessibility});
  ASSERT_TRUE(keyring) << keyring.error();
  auto& ssh = sshd_fixture::Environment::get();
  seedHost(ssh.target->port(), [&](SyncHost& host) {
    host.user = ssh.user->name;
    host.hostKeyFingerprint = ssh.target->keygen_fingerprint();
    host.setConnectionMethod(SyncHost::ConnectionMethod::mosh);
  });
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string refused = "服务器拒绝了登录：用户名、密码或密钥不正确。";
  const std::string why = "无法从钥匙串读取此主机的私钥（钥匙串没有解锁或拒绝了访问），登录时没有使用这个私钥。";
  // Whether a text beginning with `start` comes on screen and says why.
  auto waitSays = [&](const std::string& start) {
    return within(60s, [&] {
      return !atspi_
                  ->findShowing([&](Atspi& a, const Atspi::Node& n) {
                    const std::string name = a.name(n);
                    return name.rfind(start, 0) == 0 && name.find(refused) != std::string::npos &&
                           name.find(why) != std::string::npos;
                  })
                  .empty();
    });
  };
  auto add = atspi_->waitForButton("新建连接", 30000);
  ASSERT_TRUE(add) << onScreen();
  ASSERT_TRUE(atspi_->press(*add));
  auto sftp = atspi_->waitForButton("文件（SFTP）", 30000);
  ASSERT_TRUE(sftp) << onScreen();
  ASSERT_TRUE(atspi_->press(*sftp));
  EXPECT_TRUE(waitSays("SFTP 出错: ")) << onScreen() << "\n" << app_->output();
  auto mosh = atspi_->waitForButton("连接", 30000);
  ASSERT_TRUE(mosh) << onScreen();
  ASSERT_TRUE(atspi_->press(*mosh));
  EXPECT_TRUE(waitSays("连接失败: ")) << onScreen() << "\n" << app_->output();
}

}  // namespace
