// The SFTP browser's model over a scripted SFTP client: paths, order, names from the
// server, transfers block by block, the local file kept on failure, the running count,
// and first contact with a host key.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SftpTestDoubles.hpp"
#include "TerminalQtTestSupport.hpp"
#include "terminal/SshErrorText.hpp"
#include "terminal/sftp/SftpBrowserModel.hpp"
#include "ui/Localization.hpp"

#include <QSet>

using namespace sftp_test;

namespace {

// Keeps the given order, so one comparison checks both which entries are there and how they are
// sorted.
std::vector<std::string> namesOf(const std::vector<bb::SftpItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name());
  return out;
}

// Bytes that repeat only every 251 positions (7, 138, 18, ...). A 32768-byte block is no multiple
// of 251, so a block that is swapped, repeated or put at a wrong offset changes the content.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
  return out;
}

// A file that cannot be opened gives a marker text, so a missing file never compares equal to an
// empty one.
QByteArray readLocal(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll();
}

}  // namespace

// Holds the host, the scripted services and the scripted picker that each model is built from. A
// test changes them before makeModel() or connected() to set the scene, and reads the recorded
// calls afterwards through the same shared objects. Nothing connects until start() is called.
class SftpModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    terminalTestApp();
    setCurrentAgentLang(std::nullopt);  // the texts expected below are the Chinese ones
    host.hostname = "files.example";
    host.user = "ann";
    // The saved key equals the server's, so start() goes straight to the login. Tests of first
    // contact reset this field before they make a model.
    host.hostKeyFingerprint = services->serverKey;
    // "docs" is listed here but has no listing of its own, so opening it fails unless the test
    // adds one.
    client().listings["."] = {entry("docs", true, 0), entry("readme", false, 5)};
  }

  FakeSftpClient& client() { return *services->client; }

  std::shared_ptr<SftpBrowserModel> makeModel() {
    return std::make_shared<SftpBrowserModel>(host, services, picker);
  }

  // A model connected to the fake and showing the start directory.
  std::shared_ptr<SftpBrowserModel> connected() {
    auto m = makeModel();
    m->start();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in
    // a function with a result.
    EXPECT_TRUE(waitUntil([&] { return !m->loading(); }));
    EXPECT_TRUE(m->connected());
    return m;
  }

  // Relies on an operation setting loading() before it returns. If that happened later, this would
  // return at once and the checks after it would run too early.
  static bool settle(SftpBrowserModel& m) {
    return waitUntil([&] { return !m.loading(); });
  }

  SyncHost host = SyncHost::blank();
  std::shared_ptr<FakeSftpServices> services = std::make_shared<FakeSftpServices>();
  std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
  // A new folder for each test, removed with its contents. Tests can therefore list it to prove
  // that no extra file was left behind.
  QTemporaryDir dir;
};

TEST(SftpBrowserNames, PathsFromComponents) {
  // The start directory is an empty list of components and is asked for as ".", but its children
  // get no "./" in front. That is why the recorded calls below name "readme" or "docs" alone.
  EXPECT_EQ(SftpBrowserModel::queryPath({}), ".");
  EXPECT_EQ(SftpBrowserModel::childPath({}, "f"), "f");
  EXPECT_EQ(SftpBrowserModel::queryPath({"x y", "z"}), "x y/z");
  EXPECT_EQ(SftpBrowserModel::childPath({"x y", "z"}, "f"), "x y/z/f");
}

// Two separate renderings of one server name. displayName makes control characters visible but
// keeps the whole path, while saveName keeps the characters and reduces the path to its last
// component.
TEST(SftpBrowserNames, ServerNamesShownAndPresetSafely) {
  struct Case {
    std::string name;
    QString shown;
    QString preset;
  };
  // Control bytes are shown as their Unicode pictures: 0x0A becomes U+240A, 0x1B becomes U+241B
  // and 0x7F becomes U+2421. U+0085 is written out as \x85 instead. For the preset, the eight
  // bytes of the NUL case are cut after the slash to "x\0y" and lose the NUL, giving "xy"; a last
  // component of ".." gives an empty preset. That string needs its explicit length, or it would
  // end at the first NUL.
  const Case cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"a\nb\x1b[31m", QString::fromUtf8("a\u240Ab\u241B[31m"), QString::fromUtf8("a\nb\x1b[31m")},
      {"del\x7f", QString::fromUtf8("del\u2421"), QString::fromUtf8("del\x7f")},
      {"c1\xc2\x85", "c1\\x85", QString::fromUtf8("c1\xc2\x85")},
      {"../.bashrc", "../.bashrc", ".bashrc"},
      {"/etc/passwd", "/etc/passwd", "passwd"},
      {std::string("nul\0/x\0y", 8), QString::fromUtf8("nul\u2400/x\u2400y"), "xy"},
      {"dir/..", "dir/..", ""},
      {"日本語", QString::fromUtf8("日本語"), QString::fromUtf8("日本語")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SftpBrowserModel::displayName(c.name), c.shown) << c.name;
    EXPECT_EQ(SftpBrowserModel::saveName(c.name), c.preset) << c.name;
  }
}

TEST(SftpBrowserNames, OrderDirectoriesFirstCollatedStable) {
  terminalTestApp();
  // The same order is expected under every locale. Plain byte order would fail, since it puts "Z"
  // (90) before "a" (97).
  for (const char* localeName : {"C", "en_US", "de_DE", "zh_CN"}) {
    SCOPED_TRACE(localeName);
    QLocale::setDefault(QLocale(QString::fromLatin1(localeName)));
    // The example: files b and A, directories Z and a.
    auto shown = SftpBrowserModel::arranged(
        {entry("b", false, 1), entry("A", false, 1), entry("Z", true, 0), entry("a", true, 0)});
    // Directories come first, then files, and each group ignores case: a, Z, then A, b.
    EXPECT_EQ(namesOf(shown), (std::vector<std::string>{"a", "Z", "A", "b"}));
    // Names equal but for case keep the server's order, either way round.
    shown = SftpBrowserModel::arranged({entry("Read", false, 1), entry("read", false, 2), entry("READ", false, 3)});
    EXPECT_EQ(namesOf(shown), (std::vector<std::string>{"Read", "read", "READ"}));
    // The reverse input shows that the order is really the server's and not a hidden tie-break on
    // upper or lower case.
    shown = SftpBrowserModel::arranged({entry("read", false, 1), entry("Read", false, 2)});
    EXPECT_EQ(namesOf(shown), (std::vector<std::string>{"read", "Read"}));
    // Dot names are ordinary entries; "", "." and ".." never appear.
    shown = SftpBrowserModel::arranged({entry("bin", true, 0), entry("..", true, 0), entry(".", true, 0),
                                        entry("", false, 0), entry("x", false, 1)});
    EXPECT_EQ(namesOf(shown), (std::vector<std::string>{"bin", "x"}));
  }
  // The default locale belongs to the whole process, so without this later tests would run under
  // zh_CN.
  QLocale::setDefault(QLocale::c());
}

TEST_F(SftpModelFixture, EntersAndLeavesDirectories) {
  client().listings["docs"] = {entry("x y", true, 0)};
  client().listings["docs/x y"] = {entry("f", false, 3)};
  auto m = connected();
  EXPECT_TRUE(m->components().empty());
  EXPECT_EQ(namesOf(m->items()), (std::vector<std::string>{"docs", "readme"}));
  m->goUp();  // at the start directory: nothing at all
  // Checked without waiting: an operation that had started would already show as loading here.
  EXPECT_FALSE(m->loading());
  // Index 0 is the directory, since directories sort first. In "docs" the only entry is "x y", so
  // the second open goes one level deeper.
  m->open(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  m->open(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(m->components(), (std::vector<std::string>{"docs", "x y"}));
  EXPECT_EQ(namesOf(m->items()), (std::vector<std::string>{"f"}));
  m->goUp();
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(m->components(), (std::vector<std::string>{"docs"}));
  // Going up asks the server for the parent again instead of showing a remembered listing.
  EXPECT_EQ(client().calls.back(), (Call{"list", "docs"}));
  EXPECT_FALSE(m->error());
}

TEST_F(SftpModelFixture, FailedListingKeepsPathAndEntriesTogether) {
  auto m = connected();
  // A copy, so that it can still be compared after the model has had a chance to replace its
  // entries.
  const auto before = m->items();
  m->open(before[0]);  // "docs" has no listing: it fails
  ASSERT_TRUE(settle(*m));
  // The path moves only together with a successful listing. Had it moved to "docs" while the old
  // entries stayed, the delete below would aim at "docs/readme".
  EXPECT_TRUE(m->components().empty());
  EXPECT_EQ(m->items(), before);
  ASSERT_TRUE(m->error());
  // The text has three parts: the fixed prefix, a sentence for the kind of failure, and the
  // server's own words in brackets.
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器报告了错误（no such folder）"));
  // A delete now acts on the shown directory's entry.
  m->deleteItem(m->items()[1]);
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(client().callsOf("rm").at(0).path, "readme");
  EXPECT_FALSE(m->error());  // cleared when the next operation started
}

TEST_F(SftpModelFixture, MakeDirectoryAndDelete) {
  auto m = connected();
  // Connecting has already listed once, so later counts are compared with this number and not with
  // zero.
  const size_t listed = client().callsOf("list").size();
  // An empty name is ignored and no operation starts. A name with spaces around it, as below, is
  // sent unchanged.
  m->makeDirectory("");
  EXPECT_FALSE(m->loading());
  EXPECT_TRUE(client().callsOf("mkdir").empty());
  m->makeDirectory(" new ");
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(client().callsOf("mkdir").at(0).path, " new ");
  EXPECT_EQ(client().callsOf("list").size(), listed + 1);  // listed again
  // A scripted failure is keyed by operation and path. A directory is removed with "rmdir" and a
  // file with "rm".
  client().failing.insert("rmdir docs");
  m->deleteItem(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器报告了错误（denied）"));
  EXPECT_EQ(client().callsOf("list").size(), listed + 1);  // not after a failure
}

TEST_F(SftpModelFixture, LoadingLastsUntilTheLastOperationEnds) {
  auto m = connected();
  // While hold is set, calls to the client wait in held until the test releases them, so the test
  // decides in which order they end.
  client().hold = true;
  m->reload();
  m->makeDirectory("n");
  // Both calls are waiting at once: the second operation does not queue behind the first.
  ASSERT_EQ(client().held.size(), 2u);
  client().release(0);  // the listing ends first
  // Gives the finished listing time to reach the model. There is no condition to wait for, because
  // the point is that loading() does not change.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(m->loading());
  // The released listing has left the queue, so index 0 is now the mkdir.
  client().release(0);  // the folder is made; its reload is held again
  ASSERT_TRUE(waitUntil([&] { return client().held.size() == 1; }));
  // The reload that follows the mkdir keeps loading() true. A plain flag cleared by whichever
  // operation ended first would already be false.
  EXPECT_TRUE(m->loading());
  client().release(0);
  ASSERT_TRUE(settle(*m));
}

TEST_F(SftpModelFixture, DownloadsInBlocksOfAtMost32KiB) {
  client().files["big"] = pattern(70000);
  client().listings["."] = {entry("big", false, 70000)};
  auto m = connected();
  // The scripted answer of the save panel. It must be set before download(), which asks the picker
  // for the place to save.
  picker->save = dir.filePath("big.local");
  m->download(m->items()[0]);
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->error());
  EXPECT_EQ(picker->presets.back(), "big");
  const auto reads = client().callsOf("read");
  // 70000 bytes are two blocks of 32768 and a rest of 4464. The last request asks only for that
  // rest, and no fourth read follows to look for the end.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], (Call{"read", "big", 0, 32768}));
  EXPECT_EQ(reads[1], (Call{"read", "big", 32768, 32768}));
  EXPECT_EQ(reads[2], (Call{"read", "big", 65536, 4464}));
  const auto want = client().files["big"];
  EXPECT_EQ(readLocal(*picker->save), QByteArray(reinterpret_cast<const char*>(want.data()), 70000));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"big.local"});  // no temporary left
}

TEST_F(SftpModelFixture, ShortReadsEmptyFilesAndUnknownSizes) {
  client().files["short"] = pattern(1000);
  client().files["empty"] = {};
  client().files["grown"] = pattern(50000);
  // The client now returns at most 300 bytes a read, whatever was asked for.
  client().readCap = 300;
  client().listings["."] = {entry("short", false, 1000), entry("empty", false, 0), entry("gone", false, 10),
                            entry("grown", false, -1)};
  auto m = connected();
  // Short answers: each next request starts where the bytes ended.
  picker->save = dir.filePath("short");
  m->download(entry("short", false, 1000));
  ASSERT_TRUE(settle(*m));
  auto reads = client().callsOf("read");
  // The copy of 1000 bytes moves on by what arrived: offsets 0, 300, 600 and 900, asking for 1000,
  // 700, 400 and 100 bytes.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1], (Call{"read", "short", 300, 700}));
  EXPECT_EQ(readLocal(dir.filePath("short")).size(), 1000);
  // Listed size 0: an empty file, no read.
  picker->save = dir.filePath("empty");
  m->download(entry("empty", false, 0));
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(client().callsOf("read").size(), 4u);
  EXPECT_EQ(readLocal(dir.filePath("empty")), QByteArray());
  // Listed larger than it is: the first empty answer ends the copy without an error.
  client().files["gone"] = pattern(4);
  picker->save = dir.filePath("gone");
  // The first read gives 4 bytes, the next asks for the 6 still expected at offset 4 and gets
  // none. The 4 bytes are kept as the whole file.
  m->download(entry("gone", false, 10));
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->error());
  EXPECT_EQ(readLocal(dir.filePath("gone")).size(), 4);
  // A negative size is asked for.
  client().readCap = INT64_MAX;
  picker->save = dir.filePath("grown");
  m->download(entry("grown", false, -1));
  ASSERT_TRUE(settle(*m));
  // This is the first stat recorded, so the downloads with a listed size, zero included, did not
  // ask for one.
  EXPECT_EQ(client().callsOf("stat").at(0).path, "grown");
  EXPECT_EQ(readLocal(dir.filePath("grown")).size(), 50000);
}

TEST_F(SftpModelFixture, FailedDownloadKeepsTheOldLocalFile) {
  client().files["big"] = pattern(70000);
  auto m = connected();
  const QString local = dir.filePath("keep.txt");
  {
    QFile f(local);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("the user's own text");
  }
  picker->save = local;
  // The first block still succeeds, so the failure comes when part of the file has already been
  // received.
  client().failReadsFrom = 32768;  // the second block fails
  // The entry need not be in the shown listing: the path comes from the components and its name,
  // the length from its size.
  m->download(entry("big", false, 70000));
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器报告了错误（connection lost）"));
  EXPECT_EQ(readLocal(local), QByteArray("the user's own text"));
  // The old file is the only one left, so the partly received data has been removed too.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.txt"});
  // A size that cannot be learnt: nothing is touched either.
  m->download(entry("missing", false, -1));
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器报告了错误（no such file）"));
  EXPECT_EQ(readLocal(local), QByteArray("the user's own text"));
  // A folder that cannot be written: the platform's text.
  picker->save = dir.filePath("no/such/folder/file");
  // Ten bytes at offset 0 lie before the scripted read failure, so this error comes from the local
  // side. Only the prefix is compared, because the rest is worded by the platform.
  m->download(entry("big", false, 10));
  ASSERT_TRUE(settle(*m));
  ASSERT_TRUE(m->error());
  EXPECT_TRUE(m->error()->startsWith(QString::fromUtf8("SFTP 出错: "))) << m->error()->toStdString();
}

TEST_F(SftpModelFixture, UploadsInOrderAndStopsAtAnUnreadableFile) {
  auto m = connected();
  // Returns the full local path. The file object ends with the call, which closes the file and
  // writes out its bytes.
  auto writeLocal = [&](const QString& name, const std::vector<uint8_t>& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return dir.filePath(name);
  };
  const QString empty = writeLocal("empty", {});
  // Exactly two blocks, to show that a file ending on a block boundary gets no extra empty write.
  const QString two = writeLocal("two blocks", pattern(65536));
  picker->open = QStringList{empty, two};
  const size_t listed = client().callsOf("list").size();
  m->upload();
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->error());
  const auto writes = client().callsOf("write");
  ASSERT_EQ(writes.size(), 3u);
  // An empty file still needs one write of zero bytes, or it would not appear on the server. The
  // last field is true for the first block of each file and false after that.
  EXPECT_EQ(writes[0], (Call{"write", "empty", 0, 0, 0, true}));
  EXPECT_EQ(writes[1], (Call{"write", "two blocks", 0, 0, 32768, true}));
  EXPECT_EQ(writes[2], (Call{"write", "two blocks", 32768, 0, 32768, false}));
  EXPECT_EQ(client().files["two blocks"], pattern(65536));
  // One reload serves the whole batch, not one per file.
  EXPECT_EQ(client().callsOf("list").size(), listed + 1);
  // The second file cannot be read: the first is sent, no reload.
  client().calls.clear();
  picker->open = QStringList{two, dir.filePath("not there")};
  m->upload();
  ASSERT_TRUE(settle(*m));
  ASSERT_TRUE(m->error());
  // Both writes belong to "two blocks", which was sent completely before the unreadable file
  // stopped the batch.
  EXPECT_EQ(client().callsOf("write").size(), 2u);
  EXPECT_TRUE(client().callsOf("list").empty());
}

TEST_F(SftpModelFixture, CancelledPanelsChangeNothing) {
  auto m = connected();
  // Leaves an error standing on purpose. Starting an operation clears it, so an error that
  // survives proves that the cancelled panels started none.
  client().failing.insert("rm readme");
  m->deleteItem(m->items()[1]);
  ASSERT_TRUE(settle(*m));
  const auto errorBefore = m->error();
  ASSERT_TRUE(errorBefore);
  const size_t calls = client().calls.size();
  m->download(m->items()[1]);
  m->upload();
  EXPECT_FALSE(m->loading());
  EXPECT_EQ(m->error(), errorBefore);
  EXPECT_EQ(client().calls.size(), calls);
}

TEST_F(SftpModelFixture, NotConnectedDoesNothing) {
  auto m = makeModel();
  // The save panel would give an answer, so it is the missing connection and not a cancelled panel
  // that stops the download.
  picker->save = dir.filePath("x");
  picker->open = QStringList{};
  m->reload();
  m->open(entry("docs", true, 0));
  m->makeDirectory("n");
  m->download(entry("readme", false, 5));
  m->upload();
  EXPECT_FALSE(m->loading());
  EXPECT_TRUE(m->components().empty());
  EXPECT_TRUE(client().calls.empty());
}

TEST_F(SftpModelFixture, FailedStartThenRetry) {
  services->openError = bb::ssh_bootstrap_error::authenticationFailed{};
  auto m = makeModel();
  m->start();
  // loading() is already true when start() returns, which settle() depends on.
  EXPECT_TRUE(m->loading());
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->connected());
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器拒绝了登录：用户名、密码或密钥不正确。"));
  services->openError.reset();
  // The same model can be started again after a failure. The new attempt also clears the old
  // error.
  m->start();
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(m->connected());
  EXPECT_FALSE(m->error());
  EXPECT_EQ(m->items().size(), 2u);
  // The saved key is expected; nothing was probed or asked.
  EXPECT_EQ(services->opened.back().hostKeyFingerprint, host.hostKeyFingerprint);
  // The test sets no port, and the login goes to 22.
  EXPECT_EQ(services->opened.back().port, 22);
  EXPECT_EQ(services->probes, 0);
  EXPECT_EQ(services->questions, 0);
}

TEST_F(SftpModelFixture, LoginsAreTriedInOrderAndAnEncryptedKeyAsksOnce) {
  namespace sa = bb::ssh_authentication;
  // Each login pairs the authentication with an optional label. The label marks a key that needs a
  // passphrase and is what the question shows. The third login is there to prove that trying stops
  // at the first success.
  services->logins_ = {{sa::agent{}, std::nullopt},
                       {sa::privateKey{"ENCRYPTED", std::nullopt}, QStringLiteral("/home/ann/.ssh/id_rsa")},
                       {sa::privateKey{"PLAIN", std::nullopt}, std::nullopt}};
  services->refused = {sa::agent{}};
  services->passphrase = QStringLiteral("open sesame");
  auto m = connected();
  EXPECT_EQ(services->passphraseQuestions, std::vector<QString>{QStringLiteral("/home/ann/.ssh/id_rsa")});
  // Refused attempts are recorded as well: first the agent, then the key. The plain key is never
  // tried.
  ASSERT_EQ(services->opened.size(), 2u);
  EXPECT_EQ(services->opened[0].auth, bb::SshAuthentication(sa::agent{}));
  // The answer is put into the key's passphrase field before the login is opened.
  EXPECT_EQ(services->opened[1].auth, bb::SshAuthentication(sa::privateKey{"ENCRYPTED", std::string("open sesame")}));
  EXPECT_EQ(m->items().size(), 2u);
}

TEST_F(SftpModelFixture, ACancelledPassphraseSkipsTheKeyAndTheLastRefusalIsReported) {
  namespace sa = bb::ssh_authentication;
  // No passphrase is scripted, so the question comes back as cancelled.
  services->logins_ = {{sa::agent{}, std::nullopt}, {sa::privateKey{"ENCRYPTED", std::nullopt}, QStringLiteral("k")}};
  services->refused = {sa::agent{}};
  auto m = makeModel();
  m->start();
  ASSERT_TRUE(settle(*m));
  EXPECT_FALSE(m->connected());
  EXPECT_EQ(services->passphraseQuestions.size(), 1u);
  // Only the agent login reached the server. A skipped key makes no attempt and leaves the earlier
  // refusal as the error to report.
  EXPECT_EQ(services->opened.size(), 1u);
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器拒绝了登录：用户名、密码或密钥不正确。"));
  // A failure that is no refusal ends the sequence at once.
  services->logins_ = {{sa::agent{}, std::nullopt}, {sa::password{"pw"}, std::nullopt}};
  services->openError = bb::ssh_bootstrap_error::timeout{};
  m->start();
  ASSERT_TRUE(settle(*m));
  // One more than before: the first login timed out and the password was not tried. Only a refusal
  // moves on to the next login.
  EXPECT_EQ(services->opened.size(), 2u);
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 服务器在限定时间内没有响应。"));
}

TEST_F(SftpModelFixture, PortOutsideTheRangeFailsClearly) {
  // The nearest values outside the range and one far above it. Cut down to 16 bits they would turn
  // into 65535, 0 and 0 and look like valid ports, so the check must come before any narrowing.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    host.port = port;
    auto m = makeModel();
    m->start();
    ASSERT_TRUE(settle(*m));
    EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 无法连接到服务器（port %1 is outside 0...65535）").arg(port));
  }
  EXPECT_TRUE(services->opened.empty());
}

TEST_F(SftpModelFixture, FirstContactAsksThenStoresTheKey) {
  // With no saved key, start() has to probe the server for its key and ask about it before it may
  // log in.
  host.hostKeyFingerprint.reset();
  // Refused: nothing is opened, the text names the key.
  services->trust = false;
  auto m = makeModel();
  m->start();
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(services->probes, 1);
  EXPECT_FALSE(m->connected());
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 主机密钥未被接受（refused SHA256:fake-key）"));
  EXPECT_TRUE(services->opened.empty());
  EXPECT_TRUE(services->stored.empty());
  // Accepted: opened with that key expected, then kept.
  services->trust.reset();
  m->start();
  ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(services->question); }));
  EXPECT_TRUE(m->loading());
  EXPECT_TRUE(services->opened.empty());
  // Takes the callback out before calling it, so question is empty again should the call lead to
  // another question.
  std::exchange(services->question, nullptr)(true);
  ASSERT_TRUE(settle(*m));
  EXPECT_TRUE(m->connected());
  ASSERT_EQ(services->opened.size(), 1u);
  // The login expects exactly the key that was accepted, not whatever key the server shows next.
  EXPECT_EQ(services->opened[0].hostKeyFingerprint, std::optional<std::string>("SHA256:fake-key"));
  ASSERT_EQ(services->stored.size(), 1u);
  EXPECT_EQ(services->stored[0], std::make_pair(host.id().text(), std::string("SHA256:fake-key")));
  // The model's host carries the key as well, not only the store.
  EXPECT_EQ(m->host().hostKeyFingerprint, std::optional<std::string>("SHA256:fake-key"));
}

TEST_F(SftpModelFixture, AcceptedKeyThatNoLongerMatchesIsNotStored) {
  host.hostKeyFingerprint.reset();
  auto m = makeModel();
  m->start();
  // The server changes its key between the probe and the login.
  ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(services->question); }));
  {
    // The lock ends with this block, so the answer below is not given while the mutex is held.
    std::lock_guard l(services->mutex);
    services->serverKey = "SHA256:other";
  }
  std::exchange(services->question, nullptr)(true);
  ASSERT_TRUE(settle(*m));
  EXPECT_EQ(*m->error(), QString::fromUtf8("SFTP 出错: 主机密钥未被接受（server key differs）"));
  EXPECT_FALSE(m->connected());
  // Storing comes after a successful login. Accepting a key is not enough, since this login still
  // expected "SHA256:fake-key" and met another one.
  EXPECT_TRUE(services->stored.empty());
}

// Every kind of error reads as a sentence in each UI language, with the detail it
// carries; never as the kind's internal name.
TEST(SshErrorSentences, EveryKindInEveryLanguage) {
  namespace se = brolvane_bootstrap::ssh_bootstrap_error;
  // One error of each kind. Most share the same detail, so their sentences can differ only by
  // their own wording; connectionFailed has a realistic detail because its full text is compared
  // at the end.
  const std::vector<brolvane_bootstrap::SshBootstrapError> errors = {
      se::authenticationFailed{}, se::connectionFailed{"connect to 127.0.0.1:9: Connection refused"},
      se::execFailed{"D37A1L"}, se::keyLoadFailed{"D37A1L"}, se::moshConnect{"D37A1L"}, se::timeout{}, se::runtime{"D37A1L"},
      se::hostKeyMismatch{"D37A1L"}, se::etRegisterFailed{"D37A1L"}, se::etConnectFailed{"D37A1L"}, se::unknown{9, "D37A1L"}};
  const std::vector<std::optional<AgentLang>> languages = {std::nullopt, AgentLang::en, AgentLang::fr,
                                                            AgentLang::es, AgentLang::ja, AgentLang::de};
  // The last name includes its bracket, so an ordinary use of the word "unknown" in a sentence
  // does not count as a leak.
  const char* internal[] = {"authenticationFailed", "connectionFailed", "execFailed", "keyLoadFailed", "moshConnect",
                            "timeout", "runtime", "hostKeyMismatch", "etRegisterFailed", "etConnectFailed", "unknown("};
  setCurrentAgentLang(std::nullopt);
  QStringList chinese;
  // Collected first as the yardstick: a language that lacks a sentence and falls back to Chinese
  // would give the same text.
  for (const auto& error : errors) chinese << sshErrorText(error);
  for (const auto& lang : languages) {
    setCurrentAgentLang(lang);
    QSet<QString> sentences;
    for (size_t i = 0; i < errors.size(); ++i) {
      const auto& error = errors[i];
      const QString text = sshErrorText(error);
      SCOPED_TRACE(text.toStdString());
      for (const char* name : internal) EXPECT_FALSE(text.contains(QLatin1String(name)));
      if (lang) { EXPECT_NE(text, chinese[qsizetype(i)]) << "translated"; }
      // These two kinds hold no detail, so there is nothing to look for in their sentences.
      const bool carries = !std::holds_alternative<se::authenticationFailed>(error) && !std::holds_alternative<se::timeout>(error);
      if (carries) { EXPECT_TRUE(text.contains(std::holds_alternative<se::connectionFailed>(error) ? "Connection refused" : "D37A1L")); }
      sentences.insert(text);
    }
    // Two kinds with the same sentence would collapse into one member of the set and lower its
    // size.
    EXPECT_EQ(sentences.size(), int(errors.size())) << "one sentence per kind";
  }
  setCurrentAgentLang(AgentLang::fr);
  EXPECT_EQ(sshErrorText(se::connectionFailed{"connect to 127.0.0.1:9: Connection refused"}),
            QStringLiteral("Impossible de se connecter au serveur (connect to 127.0.0.1:9: Connection refused)"));
  // The chosen language outlasts the test, so it is set back to the default.
  setCurrentAgentLang(std::nullopt);
}
