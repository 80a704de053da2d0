// The SFTP browser against sshd serving SFTP itself (internal-sftp) with a password
// login: first contact and the kept host key, round trips of whole files, downloads of
// many lengths, folders and deletes, the order of entries, a failed listing, and a server
// that dies mid-download.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "SftpTestDoubles.hpp"
#include "TerminalQtTestSupport.hpp"
#include "ui/Localization.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "sshd_fixture.hpp"
#include "terminal/sftp/SftpBrowserModel.hpp"
#include "terminal/sftp/SftpHostServices.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"

namespace fs = std::filesystem;
using sftp_test::FakeFilePicker;

namespace {

QByteArray sha256Of(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(&f);
  return h.result().toHex();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray someBytes(int n, int seed) {
  QByteArray out(n, Qt::Uninitialized);
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::vector<std::string> shownNames(const SftpBrowserModel& m) {
  std::vector<std::string> out;
  for (const auto& i : m.items()) out.push_back(i.name());
  return out;
}

// Passes every call on (the announcements of writes too) and tells the test of each
// range read and each write.
class WatchingClient final : public ISftpClient {
 public:
  struct Watch {
    std::function<void()> read;
    std::function<void(uint64_t offset, size_t bytes, bool truncate)> write;
  };
  WatchingClient(std::shared_ptr<ISftpClient> inner, Watch watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}
  void list(std::string p, SftpDone<std::vector<brolvane_bootstrap::SftpItem>> d) override { inner_->list(p, d); }
  void stat(std::string p, SftpDone<int64_t> d) override { inner_->stat(p, d); }
  void readRange(std::string p, uint64_t o, int64_t l, SftpDone<std::vector<uint8_t>> d) override {
    if (watch_.read) watch_.read();
    inner_->readRange(p, o, l, d);
  }
  void write(std::string p, uint64_t o, std::span<const uint8_t> b, bool t, SftpDone<void> d) override {
    if (watch_.write) watch_.write(o, b.size(), t);
    inner_->write(p, o, b, t, d);
  }
  void willWrite(const std::string& p, uint64_t bytes) override { inner_->willWrite(p, bytes); }
  void makeDirectory(std::string p, SftpDone<void> d) override { inner_->makeDirectory(p, d); }
  void remove(std::string p, bool dir, SftpDone<void> d) override { inner_->remove(p, dir, d); }

 private:
  std::shared_ptr<ISftpClient> inner_;
  Watch watch_;
};

// The services of the test, with each connection they open watched.
class WatchingServices final : public SftpBrowserServices {
 public:
  WatchingServices(std::shared_ptr<SftpBrowserServices> inner, WatchingClient::Watch watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  SshLogins logins(const SyncHost& h) override { return inner_->logins(h); }
  void askPassphrase(QWidget* w, const QString& k, std::function<void(std::optional<QString>)> a) override {
    inner_->askPassphrase(w, k, std::move(a));
  }
  SftpResult<std::string> probeHostKey(const std::string& h, int64_t p, int64_t t) override {
    return inner_->probeHostKey(h, p, t);
  }
  SftpResult<std::shared_ptr<ISftpClient>> open(const brolvane_bootstrap::SshConnectionTarget& target,
                                                int64_t t) override {
    auto opened = inner_->open(target, t);
    if (!opened) return opened;
    return std::make_shared<WatchingClient>(*opened, watch_);
  }
  void confirmHostKey(QWidget* w, const SyncHost& h, const QString& f, std::function<void(bool)> a) override {
    inner_->confirmHostKey(w, h, f, std::move(a));
  }
  void storeHostKey(const SyncUuid& id, const std::string& f) override { inner_->storeHostKey(id, f); }

 private:
  std::shared_ptr<SftpBrowserServices> inner_;
  WatchingClient::Watch watch_;
};

}  // namespace

// One sshd with internal-sftp per test program; the saved host and the credentials live
// in a temporary settings file and an in-memory keychain.
class SftpBrowserE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);  // the texts expected below are the Chinese ones
    auto& env = sshd_fixture::Environment::get();
    sshd_fixture::Sshd::Options o;
    o.user = env.user->name;
    o.authorized_keys = env.user->authorized_keys;
    o.internal_sftp = true;
    server_ = sshd_fixture::Sshd::start(env.dir / "internal-sftp", o).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    auto& env = sshd_fixture::Environment::get();
    ASSERT_TRUE(server_);
    defaults = UserDefaults::open(dir.filePath("defaults.json"));
    hosts = std::make_unique<SSHHostStore>(defaults);
    secrets = std::make_shared<MemorySecretStore>();
    credentials = std::make_shared<CredentialStore>(defaults, secrets);
    SyncHost h = SyncHost::blank();
    h.name = "sftp test";
    h.hostname = "127.0.0.1";
    h.port = server_->port();
    h.user = env.user->name;
    hosts->upsert(h);
    hostId = h.id();
    secrets->set(QString::fromStdString(env.user->password), QString::fromLatin1(keychain_service::kHostPassword),
                 QString::fromStdString(h.id().text()));
    services = applicationSftpServices(credentials, hosts.get(),
                                       [this](QWidget*, const SyncHost&, const QString& fp, std::function<void(bool)> a) {
                                         asked.push_back(fp);
                                         a(trust);
                                       });
    // A folder of this test in the user's home, made by the browser itself.
    home = fs::path(env.user->home);
  }

  SyncHost savedHost() const { return *hosts->host(hostId); }

  std::shared_ptr<SftpBrowserModel> connect() {
    auto m = std::make_shared<SftpBrowserModel>(savedHost(), services, picker);
    m->start();
    EXPECT_TRUE(waitUntil([&] { return !m->loading(); }, 60000));
    return m;
  }

  // Enters a fresh folder named after the test, made through the browser.
  void enterOwnFolder(SftpBrowserModel& m, const std::string& name) {
    fs::remove_all(home / name);
    m.makeDirectory(name);
    ASSERT_TRUE(waitUntil([&] { return !m.loading(); }, 30000));
    ASSERT_FALSE(m.error()) << m.error()->toStdString();
    auto it = std::find_if(m.items().begin(), m.items().end(), [&](const auto& i) { return i.name() == name; });
    ASSERT_NE(it, m.items().end());
    ASSERT_TRUE(it->isDirectory());
    m.open(*it);
    ASSERT_TRUE(waitUntil([&] { return !m.loading(); }, 30000));
    ASSERT_EQ(m.components(), std::vector<std::string>{name});
  }

  bool settle(SftpBrowserModel& m) { return waitUntil([&] { return !m.loading(); }, 60000); }

  static sshd_fixture::Sshd* server_;
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults;
  std::unique_ptr<SSHHostStore> hosts;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<CredentialStore> credentials;
  SyncUuid hostId;
  std::shared_ptr<SftpBrowserServices> services;
  std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
  std::vector<QString> asked;
  bool trust = true;
  fs::path home;
};

sshd_fixture::Sshd* SftpBrowserE2E::server_ = nullptr;

TEST_F(SftpBrowserE2E, FirstContactAsksThenTheKeptKeyIsUsed) {
  const QString serverKey = QString::fromStdString(server_->keygen_fingerprint());
  // Refused: no login happens and nothing is kept.
  trust = false;
  auto refused = connect();
  EXPECT_FALSE(refused->connected());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], serverKey);
  EXPECT_EQ(*refused->error(), QString::fromUtf8("SFTP 出错: 主机密钥未被接受（refused %1）").arg(serverKey));
  EXPECT_FALSE(savedHost().hostKeyFingerprint);
  // Accepted: connected, and the saved host now holds the key.
  trust = true;
  auto first = connect();
  ASSERT_TRUE(first->connected()) << first->error()->toStdString();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(savedHost().hostKeyFingerprint, std::optional(serverKey.toStdString()));
  EXPECT_EQ(SSHHostStore(defaults).host(hostId)->hostKeyFingerprint, std::optional(serverKey.toStdString()));
  // Next time: no question.
  auto second = connect();
  EXPECT_TRUE(second->connected());
  EXPECT_EQ(asked.size(), 2u);
  // A wrong kept key.
  SyncHost wrong = savedHost();
  wrong.hostKeyFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  hosts->upsert(wrong);
  auto mismatched = connect();
  EXPECT_FALSE(mismatched->connected());
  ASSERT_TRUE(mismatched->error());
  EXPECT_TRUE(mismatched->error()->startsWith(QString::fromUtf8("SFTP 出错: 主机密钥未被接受（")))
      << mismatched->error()->toStdString();
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(SftpBrowserE2E, FirstContactOfAHostDeletedMeanwhileDoesNotSaveIt) {
  auto m = std::make_shared<SftpBrowserModel>(savedHost(), services, picker);
  hosts->remove(hostId);
  m->start();
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(m->connected());
  EXPECT_FALSE(hosts->host(hostId));
  EXPECT_TRUE(hosts->hosts().empty());
}

TEST_F(SftpBrowserE2E, FilesRoundTripWhole) {
  auto m = connect();
  ASSERT_TRUE(m->connected());
  enterOwnFolder(*m, "roundtrip");
  writeBytes(dir.filePath("seventy"), someBytes(70000, 1));
  writeBytes(dir.filePath("empty"), {});
  // Past several 2 MiB pages and ending inside a 4 KiB one.
  writeBytes(dir.filePath("five MiB"), someBytes((5 << 20) + 7, 2));
  // Ending where a chunk read from the file ends.
  writeBytes(dir.filePath("two chunks"), someBytes(2 * SftpBrowserModel::kUploadChunk, 8));
  // A file whose size is not known before it is read.
  const QString version = QStringLiteral("/proc/version");
  picker->open = QStringList{dir.filePath("seventy"), dir.filePath("empty"), dir.filePath("five MiB"),
                             dir.filePath("two chunks"), version};
  m->upload();
  ASSERT_TRUE(settle(*m));
  ASSERT_FALSE(m->error()) << m->error()->toStdString();
  EXPECT_EQ(shownNames(*m), (std::vector<std::string>{"empty", "five MiB", "seventy", "two chunks", "version"}));
  EXPECT_EQ(m->items()[2].size(), 70000);
  EXPECT_EQ(fs::file_size(home / "roundtrip" / "seventy"), 70000u);
  for (const auto& item : m->items()) {
    const QString back = dir.filePath(QString::fromStdString(item.name()) + ".back");
    picker->save = back;
    m->download(item);
    ASSERT_TRUE(settle(*m));
    ASSERT_FALSE(m->error()) << m->error()->toStdString();
    const QString local = item.name() == "version" ? version : dir.filePath(QString::fromStdString(item.name()));
    EXPECT_EQ(sha256Of(back), sha256Of(local)) << item.name();
  }
}

TEST_F(SftpBrowserE2E, FoldersDeletesAndOrder) {
  auto m = connect();
  ASSERT_TRUE(m->connected());
  enterOwnFolder(*m, "order");
  // Directories Z and a, files b and A.
  m->makeDirectory("Z");
  m->makeDirectory("a");
  ASSERT_TRUE(settle(*m));
  writeBytes(dir.filePath("b"), "b");
  writeBytes(dir.filePath("A"), "A");
  picker->open = QStringList{dir.filePath("b"), dir.filePath("A")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  ASSERT_FALSE(m->error()) << m->error()->toStdString();
  EXPECT_EQ(shownNames(*m), (std::vector<std::string>{"a", "Z", "A", "b"}));
  EXPECT_TRUE(fs::is_directory(home / "order" / "Z"));
  // Delete a folder and a file.
  m->deleteItem(m->items()[1]);
  ASSERT_TRUE(settle(*m));
  m->deleteItem(m->items()[1]);
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(shownNames(*m), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(home / "order" / "Z"));
  EXPECT_FALSE(fs::exists(home / "order" / "A"));
  // A folder that is not empty: the server refuses, the listing stays.
  writeBytes(dir.filePath("inner"), "x");
  m->open(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  picker->open = QStringList{dir.filePath("inner")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  m->goUp();
  ASSERT_TRUE(settle(*m));
  m->deleteItem(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  ASSERT_TRUE(m->error());
  EXPECT_TRUE(m->error()->startsWith(QString::fromUtf8("SFTP 出错: "))) << m->error()->toStdString();
  EXPECT_EQ(shownNames(*m), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SftpBrowserE2E, FailedListingKeepsPathAndItemsConsistent) {
  auto m = connect();
  ASSERT_TRUE(m->connected());
  enterOwnFolder(*m, "listing");
  m->makeDirectory("vanishing");
  ASSERT_TRUE(settle(*m));
  writeBytes(dir.filePath("kept"), "kept");
  picker->open = QStringList{dir.filePath("kept")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  ASSERT_EQ(shownNames(*m), (std::vector<std::string>{"vanishing", "kept"}));
  const auto before = m->items();
  fs::remove(home / "listing" / "vanishing");  // gone behind the browser's back
  m->open(before[0]);
  ASSERT_TRUE(settle(*m));
  ASSERT_TRUE(m->error());
  EXPECT_EQ(m->components(), std::vector<std::string>{"listing"});
  EXPECT_EQ(m->items(), before);
  // Acting on an entry now reaches the shown folder's file.
  picker->save = dir.filePath("kept.back");
  m->download(before[1]);
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->error());
  EXPECT_EQ(sha256Of(dir.filePath("kept.back")), sha256Of(dir.filePath("kept")));
}

TEST_F(SftpBrowserE2E, ServerKilledMidDownloadLeavesTheOldFile) {
  auto& env = sshd_fixture::Environment::get();
  // A large file made on the server's side, owned by the user.
  const fs::path big = home / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const QByteArray chunk = someBytes(1 << 20, 7);
    for (int i = 0; i < 64; ++i) out.write(chunk.constData(), chunk.size());
  }
  ASSERT_EQ(::chown(big.c_str(), env.user->uid, static_cast<gid_t>(-1)), 0);
  auto reads = std::make_shared<std::atomic<int>>(0);
  services = std::make_shared<WatchingServices>(services, WatchingClient::Watch{[reads] { ++*reads; }, {}});
  auto m = connect();
  ASSERT_TRUE(m->connected());
  auto it = std::find_if(m->items().begin(), m->items().end(), [](const auto& i) { return i.name() == "big.bin"; });
  ASSERT_NE(it, m->items().end());
  QDir local(dir.filePath("downloads"));
  ASSERT_TRUE(local.mkpath("."));
  const QString target = local.filePath("big.bin");
  writeBytes(target, "what the user had before");
  picker->save = target;
  m->download(*it);
  // Once some bytes arrived, every process of this server goes.
  ASSERT_TRUE(waitUntil([&] { return *reads >= 8 || !m->loading(); }, 60000));
  ASSERT_TRUE(m->loading()) << "the download ended before the server could be stopped";
  for (pid_t pid : server_->connection_pids()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(settle(*m));
  ASSERT_TRUE(m->error());
  EXPECT_TRUE(m->error()->startsWith(QString::fromUtf8("SFTP 出错: "))) << m->error()->toStdString();
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("what the user had before"));
  EXPECT_EQ(local.entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
  EXPECT_TRUE(m->connected());  // it stays connected; later calls fail
  fs::remove(big);
}

// Writes go out without waiting for each answer and reads are asked for ahead, so a
// failure is learnt late: it is still reported for the transfer it belongs to. A server
// that fails the write at 288 KiB (in the middle of a 1 MiB file; the last block of a
// file of ten whole blocks) and the read at 512 KiB.
TEST_F(SftpBrowserE2E, FailuresOfPipelinedTransfersAreReportedForTheirTransfer) {
  auto& env = sshd_fixture::Environment::get();
  const fs::path faults = env.dir / "browser-faults";
  {
    std::ofstream(faults) << "write 294912\nread 524288\n";
  }
  sshd_fixture::Sshd::Options o;
  o.user = env.user->name;
  o.authorized_keys = env.user->authorized_keys;
  o.sftp_subsystem = sshd_fixture::faulty_sftp_subsystem(faults);
  auto faulty = sshd_fixture::Sshd::start(env.dir / "browser-faulty-sftp", o);
  SyncHost h = savedHost();
  h.port = faulty->port();
  hosts->upsert(h);
  auto m = connect();
  ASSERT_TRUE(m->connected()) << m->error()->toStdString();
  enterOwnFolder(*m, "faults");
  const fs::path remote = home / "faults";
  writeBytes(dir.filePath("middle"), someBytes(1 << 20, 3));
  writeBytes(dir.filePath("ten blocks"), someBytes(10 * 32768, 4));
  writeBytes(dir.filePath("small"), someBytes(100, 5));
  const auto failed = [&](const char* step) {
    return m->error() && m->error()->contains(QString::fromLatin1(step)) &&
           m->error()->contains(QStringLiteral("injected failure"));
  };

  // In the middle: reported, the next file not sent, no reload.
  picker->open = QStringList{dir.filePath("middle"), dir.filePath("small")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(failed("sftp write")) << (m->error() ? m->error()->toStdString() : "no error");
  EXPECT_FALSE(fs::exists(remote / "small"));
  EXPECT_TRUE(m->items().empty());
  // The last block of a file: the file is not reported whole.
  picker->open = QStringList{dir.filePath("ten blocks")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(failed("sftp write")) << (m->error() ? m->error()->toStdString() : "no error");
  EXPECT_TRUE(m->items().empty());
  // The next transfer is not blamed for them.
  picker->open = QStringList{dir.filePath("small")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  ASSERT_FALSE(m->error()) << m->error()->toStdString();
  EXPECT_EQ(shownNames(*m), (std::vector<std::string>{"middle", "small", "ten blocks"}));

  // A read fails in the middle of a download: reported, the user's file kept.
  {
    std::ofstream out(remote / "source", std::ios::binary);
    const QByteArray bytes = someBytes(1 << 20, 6);
    out.write(bytes.constData(), bytes.size());
  }
  ASSERT_EQ(::chown((remote / "source").c_str(), env.user->uid, static_cast<gid_t>(-1)), 0);
  const QString target = dir.filePath("source.local");
  writeBytes(target, "the user's own");
  picker->save = target;
  m->download(brolvane_bootstrap::parse_listing(R"([{"name":"source","is_dir":false,"size":1048576}])")->front());
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(failed("sftp read")) << (m->error() ? m->error()->toStdString() : "no error");
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("the user's own"));
  // Then a whole download on the same connection.
  picker->save = dir.filePath("small.back");
  m->download(m->items()[1]);
  ASSERT_TRUE(settle(*m));
  ASSERT_FALSE(m->error()) << m->error()->toStdString();
  EXPECT_EQ(sha256Of(dir.filePath("small.back")), sha256Of(dir.filePath("small")));
}

// Downloads are fetched in ranges ahead of the browser's reads: files of many ranges and
// of odd lengths arrive whole, a size listed short or long of the file's own is met as
// the browser's reads meet it, and a file changed on the server between two downloads on
// one connection arrives as it is now.
TEST_F(SftpBrowserE2E, DownloadsArriveWholeWhateverTheirLength) {
  auto& env = sshd_fixture::Environment::get();
  auto m = connect();
  ASSERT_TRUE(m->connected());
  enterOwnFolder(*m, "lengths");
  const fs::path remote = home / "lengths";
  auto put = [&](const std::string& name, const QByteArray& bytes) {
    {
      std::ofstream out(remote / name, std::ios::binary | std::ios::trunc);
      out.write(bytes.constData(), bytes.size());
    }
    ASSERT_EQ(::chown((remote / name).c_str(), env.user->uid, static_cast<gid_t>(-1)), 0);
  };
  auto fetch = [&](const std::string& name, int64_t listed) {
    const QString local = dir.filePath(QString::fromStdString(name) + ".local");
    picker->save = local;
    m->download(*brolvane_bootstrap::parse_listing(
                     ("[{\"name\":\"" + name + "\",\"is_dir\":false,\"size\":" + std::to_string(listed) + "}]").c_str())
                     ->begin());
    EXPECT_TRUE(settle(*m));
    EXPECT_FALSE(m->error()) << name << ": " << m->error()->toStdString();
    QFile f(local);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  };
  constexpr int kMiB = 1 << 20;
  struct Case {
    const char* name;
    int bytes;
    int listed;
    int expected;
  };
  for (const Case& c : {Case{"one byte", 1, 1, 1}, Case{"one range", kMiB, kMiB, kMiB},
                        Case{"three ranges and a bit", 3 * kMiB + 12345, 3 * kMiB + 12345, 3 * kMiB + 12345},
                        Case{"listed long", kMiB + 7, 2 * kMiB, kMiB + 7},
                        Case{"listed short", 2 * kMiB + 100, kMiB + 50, kMiB + 50}}) {
    const QByteArray bytes = someBytes(c.bytes, c.bytes);
    put(c.name, bytes);
    const QByteArray got = fetch(c.name, c.listed);
    EXPECT_TRUE(got == bytes.left(c.expected)) << c.name << ": " << got.size() << " bytes";
  }
  // Changed on the server, then fetched again on the same connection, over the local file
  // of the first fetch: replaced, its permissions kept.
  const QByteArray changed = someBytes(3 * kMiB + 12345, 99);
  put("three ranges and a bit", changed);
  const std::string local = dir.filePath("three ranges and a bit.local").toStdString();
  fs::permissions(local, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const QByteArray again = fetch("three ranges and a bit", changed.size());
  EXPECT_TRUE(again == changed) << again.size() << " bytes";
  EXPECT_EQ(fs::status(local).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// An upload reads its file as it sends it: of a stream of 16 MiB (a pipe, so that what the
// browser has taken of it is known), the browser never holds more than its two chunks
// beyond what it has handed to the connection, whose blocks go out in order, one after the
// other from the start; and the file arrives whole.
TEST_F(SftpBrowserE2E, UploadsHoldOnlyAFewChunksOfTheirFile) {
  constexpr int64_t kBytes = 16 << 20;
  constexpr int64_t kPiece = 64 << 10;
  const QByteArray bytes = someBytes(kBytes, 11);
  std::atomic<int64_t> written{0};  // bytes the writer has put into the pipe
  struct Block {
    uint64_t offset;
    size_t bytes;
    bool truncate;
    int64_t written;
  };
  std::mutex lock;
  std::vector<Block> blocks;
  services = std::make_shared<WatchingServices>(
      services, WatchingClient::Watch{{}, [&](uint64_t offset, size_t n, bool truncate) {
                                        std::lock_guard hold(lock);
                                        blocks.push_back({offset, n, truncate, written.load()});
                                      }});
  auto m = connect();
  ASSERT_TRUE(m->connected());
  enterOwnFolder(*m, "streamed");
  const QString pipe = dir.filePath("stream");
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  std::thread writer([&] {
    QFile out(pipe);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
    for (int64_t at = 0; at < kBytes; at += kPiece) {
      if (out.write(bytes.constData() + at, kPiece) != kPiece) return;
      written += kPiece;
    }
  });
  picker->open = QStringList{pipe};
  m->upload();
  const bool settled = settle(*m);
  writer.join();
  ASSERT_TRUE(settled);
  ASSERT_FALSE(m->error()) << m->error()->toStdString();
  ASSERT_EQ(written.load(), kBytes);

  std::lock_guard hold(lock);
  ASSERT_EQ(blocks.size(), static_cast<size_t>(kBytes / SftpBrowserModel::kBlockSize));
  int64_t heldAtMost = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].offset, i * SftpBrowserModel::kBlockSize);
    EXPECT_EQ(blocks[i].bytes, static_cast<size_t>(SftpBrowserModel::kBlockSize));
    EXPECT_EQ(blocks[i].truncate, i == 0);
    heldAtMost = std::max(heldAtMost, blocks[i].written - static_cast<int64_t>(blocks[i].offset));
  }
  // Two chunks, and what the pipe holds (64 KiB) and the piece the writer was putting in.
  EXPECT_LE(heldAtMost, 2 * SftpBrowserModel::kUploadChunk + 2 * kPiece);
  QFile arrived(QString::fromStdString((home / "streamed" / "stream").string()));
  ASSERT_TRUE(arrived.open(QIODevice::ReadOnly));
  EXPECT_TRUE(arrived.readAll() == bytes);
}

// What the server refuses for want of permission is said with what was refused: a folder
// and a file of root's in the user's home, that the user may look at but not change, and
// a folder and a file that the user may not read.
TEST_F(SftpBrowserE2E, RefusalsForWantOfPermissionSayWhatWasRefused) {
  const fs::path locked = home / "locked";
  const fs::path closed = home / "closed";
  fs::remove_all(locked);
  fs::remove_all(closed);
  fs::create_directory(locked);
  fs::create_directory(closed);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(closed, fs::perms::owner_all);
  std::ofstream(locked / "kept") << "root's";
  std::ofstream(locked / "secret") << "root's only";
  fs::permissions(locked / "kept", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  fs::permissions(locked / "secret", fs::perms::owner_read | fs::perms::owner_write);
  writeBytes(dir.filePath("mine"), "mine");

  auto m = connect();
  ASSERT_TRUE(m->connected());
  auto entry = [&](const std::string& name) {
    auto it = std::find_if(m->items().begin(), m->items().end(), [&](const auto& i) { return i.name() == name; });
    EXPECT_NE(it, m->items().end()) << name;
    return it == m->items().end() ? brolvane_bootstrap::SftpItem{} : *it;
  };
  auto enterLocked = [&] {
    if (m->components() == std::vector<std::string>{"locked"}) return;
    m->open(entry("locked"));
    ASSERT_TRUE(settle(*m));
    ASSERT_EQ(m->components(), std::vector<std::string>{"locked"});
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* said;
  };
  const Case cases[] = {
      {"open a folder", [&] { m->open(entry("closed")); }, "服务器拒绝打开文件夹“closed”：没有权限。"},
      {"delete a file",
       [&] {
         enterLocked();
         m->deleteItem(entry("kept"));
       },
       "服务器拒绝删除“kept”：没有权限。"},
      {"make a folder", [&] { m->makeDirectory("new"); }, "服务器拒绝新建文件夹“new”：没有权限。"},
      {"upload a file",
       [&] {
         picker->open = QStringList{dir.filePath("mine")};
         m->upload();
       },
       "服务器拒绝写入“mine”：没有权限。"},
      {"download a file",
       [&] {
         picker->save = dir.filePath("secret.local");
         m->download(entry("secret"));
       },
       "服务器拒绝读取“secret”：没有权限。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    ASSERT_TRUE(settle(*m));
    ASSERT_TRUE(m->error());
    EXPECT_EQ(m->error()->toStdString(), std::string("SFTP 出错: ") + c.said);
  }
  EXPECT_TRUE(fs::exists(locked / "kept"));
  EXPECT_FALSE(fs::exists(locked / "new"));
  EXPECT_FALSE(fs::exists(locked / "mine"));
  EXPECT_FALSE(fs::exists(dir.filePath("secret.local").toStdString()));
  fs::remove_all(locked);
  fs::remove_all(closed);
}
