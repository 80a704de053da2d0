// The saved hosts, scripts, forwarding rules and the credential lookup, over a user
// defaults file of their own and the in-memory keychain.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "platform/keychain/SecretStore.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/KeyFileCopies.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {

struct StoreDefaults {
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::open(dir.filePath(QStringLiteral("defaults.json")));
  // A second view of the same file, as the next start of the application reads it.
  std::shared_ptr<UserDefaults> reopened() const {
    return UserDefaults::open(dir.filePath(QStringLiteral("defaults.json")));
  }
  QByteArray bytes(const char* key) const { return defaults->object(QString::fromLatin1(key)).toByteArray(); }
};

SyncHost storeHost(const char* name, const char* hostname, int64_t port = 22, const char* user = "") {
  SyncHost h = SyncHost::blank();
  h.name = name;
  h.hostname = hostname;
  h.port = port;
  h.user = user;
  return h;
}

std::vector<std::string> hostNames(const SSHHostStore& store) {
  std::vector<std::string> out;
  for (const auto& h : store.hosts()) out.push_back(h.name);
  return out;
}

}  // namespace

TEST(SSHHostStore, FirstStartIsEmptyAndWritesNothingUntilTheFirstUpsert) {
  StoreDefaults d;
  SSHHostStore store(d.defaults);
  EXPECT_TRUE(store.hosts().empty());
  EXPECT_EQ(store.exportForSync(), std::nullopt);
  EXPECT_EQ(store.syncNamespace(), "hosts");
  EXPECT_FALSE(d.defaults->contains(QStringLiteral("sshHosts.v2")));
}

TEST(SSHHostStore, UpsertAppendsNewAndReplacesKnownInPlaceSignallingAfterEachChange) {
  StoreDefaults d;
  SSHHostStore store(d.defaults);
  std::vector<std::vector<std::string>> seen;
  QObject::connect(&store, &SyncableStore::syncChanged, [&] { seen.push_back(hostNames(store)); });
  auto a = storeHost("a", "192.0.2.1");
  auto b = storeHost("b", "192.0.2.2");
  store.upsert(a);
  store.upsert(b);
  a.name = "a2";
  store.upsert(a);
  store.upsert(a);  // equal value: written and signalled again
  EXPECT_EQ(hostNames(store), (std::vector<std::string>{"a2", "b"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"a"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"a2", "b"}));

  // What is stored is the export, byte for byte, and the next start reads it back.
  EXPECT_EQ(d.bytes("sshHosts.v2").toStdString(), *store.exportForSync());
  SSHHostStore again(d.reopened());
  EXPECT_EQ(again.hosts(), store.hosts());
  EXPECT_EQ(again.host(a.id())->name, "a2");
  EXPECT_EQ(again.host(SyncUuid::random()), std::nullopt);
}

TEST(SSHHostStore, RemovalTakesEveryEntryOfTheIdAndLeavesAnEmptyArrayStored) {
  StoreDefaults d;
  SSHHostStore store(d.defaults);
  auto a = storeHost("a", "h1");
  auto b = storeHost("b", "h2");
  std::string twice = "[" + SyncCoding::encode(a.encode()) + "," + SyncCoding::encode(b.encode()) + "," +
                      SyncCoding::encode(a.encode()) + "]";
  ASSERT_TRUE(store.importForSync(twice));
  a.name = "first";
  store.upsert(a);
  EXPECT_EQ(hostNames(store), (std::vector<std::string>{"first", "b", "a"}));
  store.remove(a.id());
  EXPECT_EQ(hostNames(store), (std::vector<std::string>{"b"}));
  store.remove(b.id());
  EXPECT_EQ(d.bytes("sshHosts.v2"), QByteArray("[]"));
  EXPECT_EQ(store.exportForSync(), std::nullopt);
}

TEST(SSHHostStore, UndecodableStoredValueIsKeptAsideBeforeTheFirstWrite) {
  const struct {
    const char* name;
    QVariant stored;
    bool keptAside;
  } cases[] = {
      {"truncated JSON", QByteArray("[{\"id\":"), true},
      {"an object, not an array", QByteArray("{\"a\":1}"), true},
      {"a text value, not bytes", QVariant(QStringLiteral("[]")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDefaults d;
    d.defaults->set(QStringLiteral("sshHosts.v2"), c.stored);
    SSHHostStore store(d.defaults);
    EXPECT_TRUE(store.hosts().empty());
    EXPECT_EQ(d.defaults->object(QStringLiteral("sshHosts.v2")), c.stored);  // nothing written at start
    store.upsert(storeHost("n", "h"));
    EXPECT_EQ(d.defaults->contains(QStringLiteral("sshHosts.v2.unreadable")), c.keptAside);
    if (c.keptAside) {
      EXPECT_EQ(d.defaults->object(QStringLiteral("sshHosts.v2.unreadable")), c.stored);
    }
    EXPECT_EQ(store.hosts().size(), 1u);
  }
}

TEST(SSHHostStore, ABadRecordStaysInPlaceAndUnknownKeysSurvive) {
  StoreDefaults d;
  auto good = storeHost("good", "h");
  // The second record lacks its required "hostname"; the first carries a newer key.
  std::string enc = SyncCoding::encode(good.encode());
  enc.insert(1, "\"zNewer\":{\"x\":1},");
  std::string data = "[" + enc + ",{\"id\":\"" + SyncUuid::random().text() + "\",\"name\":\"broken\"}]";
  d.defaults->set(QStringLiteral("sshHosts.v2"), QByteArray::fromStdString(data));
  SSHHostStore store(d.defaults);
  ASSERT_EQ(store.hosts().size(), 1u);
  EXPECT_EQ(store.items().size(), 2u);
  store.upsert(storeHost("new", "h2"));
  auto stored = d.bytes("sshHosts.v2").toStdString();
  EXPECT_NE(stored.find("\"zNewer\":{\"x\":1}"), std::string::npos);
  EXPECT_NE(stored.find("\"name\":\"broken\""), std::string::npos);
  EXPECT_FALSE(d.defaults->contains(QStringLiteral("sshHosts.v2.unreadable")));
}

TEST(SSHHostStore, ImportOfBadBytesChangesNothing) {
  StoreDefaults d;
  SSHHostStore store(d.defaults);
  store.upsert(storeHost("keep", "h"));
  const auto before = d.bytes("sshHosts.v2");
  int changeCount = 0;
  QObject::connect(&store, &SyncableStore::syncChanged, [&] { ++changeCount; });
  EXPECT_FALSE(store.importForSync("not json"));
  EXPECT_FALSE(store.importForSync("{\"id\":1}"));
  EXPECT_EQ(changeCount, 0);
  EXPECT_EQ(d.bytes("sshHosts.v2"), before);
  EXPECT_EQ(hostNames(store), (std::vector<std::string>{"keep"}));
}

TEST(SSHHostStore, SubtitleAndTitle) {
  const struct {
    const char* user;
    const char* hostname;
    int64_t port;
    const char* subtitle;
  } cases[] = {
      {"admin", "192.0.2.10", 2222, "admin@192.0.2.10:2222"},
      {"", "192.0.2.10", 22, "192.0.2.10"},
      {"", "", 22, ""},
      {"root", "", 22, "root@"},
      {"", "h", -1, "h:-1"},
  };
  for (const auto& c : cases) {
    auto h = storeHost("", c.hostname, c.port, c.user);
    EXPECT_EQ(hostSubtitle(h), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(hostTitle(h), QString::fromUtf8(c.subtitle));
  }
  EXPECT_EQ(hostTitle(storeHost("名前", "h")), QStringLiteral("名前"));
}

TEST(ScriptStore, KeepsOrderAndSyncsAsScripts) {
  StoreDefaults d;
  ScriptStore store(d.defaults);
  EXPECT_EQ(store.syncNamespace(), "scripts");
  Script a(SyncUuid::random(), "a", "tmux new -A -s m", 30.5);
  Script b(SyncUuid::random(), "b", "ls", 1);
  store.upsert(a);
  store.upsert(b);
  a.content = "uptime";
  store.upsert(a);
  ASSERT_EQ(store.scripts().size(), 2u);
  EXPECT_EQ(store.scripts()[0].content, "uptime");
  auto exported = *store.exportForSync();
  EXPECT_EQ(exported.find("{\"content\""), 1u);  // sorted keys
  EXPECT_EQ(d.bytes("scripts.v1").toStdString(), exported);
  ASSERT_TRUE(store.importForSync("[]"));
  EXPECT_TRUE(store.scripts().empty());
  EXPECT_EQ(d.bytes("scripts.v1"), QByteArray("[]"));
  ScriptStore again(d.reopened());
  EXPECT_TRUE(again.scripts().empty());
}

TEST(TunnelRule, SshArgs) {
  auto rule = [](TunnelRule::Kind k, const char* bind, qint64 bp, const char* host, qint64 hp) {
    TunnelRule r;
    r.kind = k;
    r.bindAddress = QString::fromUtf8(bind);
    r.bindPort = bp;
    r.host = QString::fromUtf8(host);
    r.hostPort = hp;
    return r.sshArgs();
  };
  using K = TunnelRule::Kind;
  EXPECT_EQ(rule(K::local, "", 8080, "localhost", 80), (QStringList{"-L", "8080:localhost:80"}));
  EXPECT_EQ(rule(K::remote, "0.0.0.0", 9000, "127.0.0.1", 3000), (QStringList{"-R", "0.0.0.0:9000:127.0.0.1:3000"}));
  EXPECT_EQ(rule(K::local, " ", 1, "h", 2), (QStringList{"-L", " :1:h:2"}));
  EXPECT_EQ(rule(K::local, "", -1, "h", 2), (QStringList{"-L", "-1:h:2"}));
  EXPECT_EQ(rule(K::local, "", 70000, "::1", 22), (QStringList{"-L", "70000:::1:22"}));
  TunnelRule fresh;
  EXPECT_EQ(fresh.sshArgs(), (QStringList{"-L", "0:localhost:0"}));
}

TEST(TunnelStore, RulesPerHostPersistAndAnEmptyListRemovesTheEntry) {
  StoreDefaults d;
  auto h1 = storeHost("1", "a");
  auto h2 = storeHost("2", "b");
  {
    TunnelStore store(d.defaults);
    EXPECT_TRUE(store.rules(h1).empty());
    int changes = 0;
    QObject::connect(&store, &TunnelStore::changed, [&] { ++changes; });
    TunnelRule r1;
    r1.bindPort = 8080;
    r1.hostPort = 80;
    TunnelRule r2;
    r2.kind = TunnelRule::Kind::remote;
    r2.bindAddress = QStringLiteral("0.0.0.0");
    r2.bindPort = -1;
    r2.host = QStringLiteral("数据库");
    r2.hostPort = 5432;
    store.setRules({r2, r1}, h1);
    store.setRules({r1}, h2);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(store.rules(h1), (std::vector<TunnelRule>{r2, r1}));
  }
  TunnelStore again(d.reopened());
  ASSERT_EQ(again.rules(h1).size(), 2u);
  EXPECT_EQ(again.rules(h1)[0].sshArgs(), (QStringList{"-R", "0.0.0.0:-1:数据库:5432"}));
  EXPECT_EQ(again.rules(h2).size(), 1u);
  auto doc = d.bytes("tunnels.v1").toStdString();
  EXPECT_NE(doc.find(h1.id().text()), std::string::npos);
  again.setRules({}, h1);
  EXPECT_EQ(d.bytes("tunnels.v1").toStdString().find(h1.id().text()), std::string::npos);
  EXPECT_EQ(again.rules(h2).size(), 1u);
}

TEST(TunnelStore, UnreadableDocumentsLoadEmptyAndAreKeptAside) {
  const std::string id = SyncUuid::random().text();
  const std::string full =
      "\"id\":\"" + SyncUuid::random().text() + "\",\"kind\":\"local\",\"bindPort\":1,\"host\":\"h\",\"hostPort\":2";
  const struct {
    const char* name;
    std::string doc;
    bool loads;
  } cases[] = {
      {"complete", "{\"" + id + "\":[{" + full + ",\"bindAddress\":\"\"}]}", true},
      {"lower-case rule id is an id", "{\"" + id + "\":[{" + full + ",\"bindAddress\":\"\",\"id\":\"" +
                                          QString::fromStdString(id).toLower().toStdString() + "\"}]}",
       true},
      {"missing bindAddress", "{\"" + id + "\":[{" + full + "}]}", false},
      {"unknown kind", "{\"" + id + "\":[{" + full + ",\"bindAddress\":\"\",\"kind\":\"dynamic\"}]}", false},
      {"port as text", "{\"" + id + "\":[{\"bindAddress\":\"\"," + full + ",\"hostPort\":\"2\"}]}", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDefaults d;
    d.defaults->set(QStringLiteral("tunnels.v1"), QByteArray::fromStdString(c.doc));
    TunnelStore store(d.defaults);
    auto host = SyncUuid::parse(id);
    EXPECT_EQ(store.rules(*host).size(), c.loads ? 1u : 0u);
    auto other = SyncUuid::random();
    store.setRules({TunnelRule{}}, other);
    EXPECT_EQ(d.defaults->contains(QStringLiteral("tunnels.v1.unreadable")), !c.loads);
    if (!c.loads) {
      EXPECT_EQ(d.bytes("tunnels.v1.unreadable").toStdString(), c.doc);
    }
  }
}

TEST(CredentialStore, AuthenticationByMethod) {
  StoreDefaults d;
  auto secrets = std::make_shared<MemorySecretStore>();
  CredentialStore credentials(d.defaults, secrets);
  namespace sa = brolvane_bootstrap::ssh_authentication;
  auto host = storeHost("h", "a");
  const QString account = QString::fromStdString(host.id().text());
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::password{""}));
  secrets->set(QStringLiteral("pässwörd"), QStringLiteral("brolvane.ssh.password"), account);
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::password{"pässwörd"}));
  host.setAuthMethod(SyncHost::AuthMethod::keyboardInteractive);
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::password{"pässwörd"}));
  host.setAuthMethod(SyncHost::AuthMethod::none);
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::none{}));

  host.setAuthMethod(SyncHost::AuthMethod::key);
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::none{}));  // no key id
  host.keyFileID = SyncUuid::random();
  const QString keyAccount = QString::fromStdString(host.keyFileID->text());
  EXPECT_EQ(credentials.authentication(host), brolvane_bootstrap::SshAuthentication(sa::none{}));  // no key text
  secrets->set(QStringLiteral("KEY TEXT"), QStringLiteral("brolvane.ssh.keyfile"), keyAccount);
  EXPECT_EQ(credentials.authentication(host),
            brolvane_bootstrap::SshAuthentication(sa::privateKey{"KEY TEXT", std::nullopt}));
  secrets->set(QString(), QStringLiteral("brolvane.ssh.keyfile.passphrase"), keyAccount);
  EXPECT_EQ(credentials.authentication(host),
            brolvane_bootstrap::SshAuthentication(sa::privateKey{"KEY TEXT", std::string()}));

  // A method this version does not know reads the password.
  auto raw = host.encode();
  (*raw.asObject())["authMethod"] = JSONValue(std::string("fido"));
  auto odd = SyncHost::decode(raw);
  ASSERT_TRUE(odd);
  EXPECT_EQ(credentials.authentication(*odd), brolvane_bootstrap::SshAuthentication(sa::password{"pässwörd"}));
}

TEST(KeyStore, LoadsTheListOrNothing) {
  StoreDefaults d;
  const auto id = SyncUuid::random();
  d.defaults->set(QStringLiteral("brol-vurn.keys.v1"),
                  QByteArray::fromStdString("[{\"id\":\"" + id.text() + "\",\"name\":\"laptop\"}]"));
  KeyStore keys(*d.defaults);
  ASSERT_EQ(keys.keys().size(), 1u);
  EXPECT_EQ(keys.keys()[0], (MacKeyFile{id, QStringLiteral("laptop")}));
  d.defaults->set(QStringLiteral("brol-vurn.keys.v1"), QByteArray("[{\"name\":\"x\"}]"));
  EXPECT_TRUE(KeyStore(*d.defaults).keys().empty());
}

namespace {

// Two Ed25519 keys made for these tests: one without a passphrase, one with "pw".
const char* const kPlainKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACCg9f/gbmE0JzDM917FcCSLyQjdehEd5A3zTd8X4EAzzwAAAIiEaWBqhGlg\n"
    "agAAAAtzc2gtZWQyNTUxOQAAACCg9f/gbmE0JzDM917FcCSLyQjdehEd5A3zTd8X4EAzzw\n"
    "AAAEDj0CV3l/fHJULLrr9NjandVFB6Z4ak5ZxzKox7lUTGWqD1/+BuYTQnMMz3XsVwJIvJ\n"
    "CN16ER3kDfNN3xfgQDPPAAAAAXQBAgME\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
const char* const kEncryptedKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABCqs9vNvd\n"
    "7b0yJ/b3vxDxUjAAAAEAAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIHtvXHb7utvLiOBM\n"
    "jt2nOnT5pBkqvtAWXjFbn8dq7pIPAAAAkMNO7JOifxtkiuBN+pIVQ6W5sYAcgyOTyqgqJG\n"
    "qBZN20Cb2nZR/gF/Dj4oAUg9Y3uOsHXqidBLY6xxqniC2Ez2KOORKdRkTTNnpI4ZhRqlWH\n"
    "9q/QgkeCk2hu4SW0ogplIssuXgqJyUZ3cLJKxcYwSMi3jxYy3RTBFCtpzimVgFdfD/Ix1C\n"
    "Uit6JLlkkrUKkyAQ==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

void writeText(const QString& path, const char* text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

}  // namespace

TEST(CredentialStore, EncryptedKeysAreToldApart) {
  const std::pair<std::string, bool> cases[] = {
      {kPlainKey, false},
      {kEncryptedKey, true},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA "
       "PRIVATE KEY-----\n",
       true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA/////w==\n-----END OPENSSH PRIVATE KEY-----\n", false},
      {"not a key", false},
  };
  for (const auto& [text, encrypted] : cases) EXPECT_EQ(privateKeyIsEncrypted(text), encrypted) << text;
}

// A key login tries the key saved for the host; without one the agent and the default
// identities, saying why the host's key is not among them.
TEST(CredentialStore, KeyLoginsTryTheSavedKeyElseTheAgentThenTheDefaultIdentities) {
  StoreDefaults d;
  auto secrets = std::make_shared<MemorySecretStore>();
  CredentialStore credentials(d.defaults, secrets);
  namespace sa = brolvane_bootstrap::ssh_authentication;
  QTemporaryDir ssh;
  writeText(ssh.filePath(QStringLiteral("id_rsa")), kEncryptedKey);
  writeText(ssh.filePath(QStringLiteral("id_ed25519")), kPlainKey);
  writeText(ssh.filePath(QStringLiteral("id_ed25519.pub")), "ssh-ed25519 AAAA t\n");
  const UserSshSetup withAgent{ssh.path(), QStringLiteral("/run/user/1000/agent.sock")};
  const UserSshSetup noAgent{ssh.path(), QString()};
  QTemporaryDir empty;

  auto host = storeHost("h", "a");
  EXPECT_EQ(credentials.logins(host, withAgent), (SshLogins{{{sa::password{""}, std::nullopt}}}));
  host.setAuthMethod(SyncHost::AuthMethod::none);
  EXPECT_EQ(credentials.logins(host, withAgent), (SshLogins{{{sa::none{}, std::nullopt}}}));

  host.setAuthMethod(SyncHost::AuthMethod::key);
  const SshLogin rsa{sa::privateKey{kEncryptedKey, std::nullopt}, ssh.filePath(QStringLiteral("id_rsa"))};
  const SshLogin ed{sa::privateKey{kPlainKey, std::nullopt}, std::nullopt};
  const SshLogins fallback{{{sa::agent{}, std::nullopt}, rsa, ed}};
  EXPECT_EQ(credentials.logins(host, withAgent), fallback);
  EXPECT_EQ(credentials.logins(host, noAgent), (SshLogins{{rsa, ed}}));
  EXPECT_EQ(credentials.logins(host, UserSshSetup{empty.path(), QString()}), (SshLogins{{{sa::none{}, std::nullopt}}}));

  // A key file chosen on another computer: this one's list does not know it.
  host.keyFileID = SyncUuid::random();
  EXPECT_EQ(credentials.logins(host, withAgent), (SshLogins{fallback.tries, MissingKey::chosenElsewhere}));

  // A key file chosen for the host: only that one, named as the list names it.
  const QString account = QString::fromStdString(host.keyFileID->text());
  secrets->set(QString::fromLatin1(kEncryptedKey), QStringLiteral("brolvane.ssh.keyfile"), account);
  credentials.keys().add({*host.keyFileID, QStringLiteral("work key")});
  EXPECT_EQ(credentials.logins(host, withAgent),
            (SshLogins{{{sa::privateKey{kEncryptedKey, std::nullopt}, QStringLiteral("work key")}}}));
  secrets->set(QStringLiteral("pw"), QStringLiteral("brolvane.ssh.keyfile.passphrase"), account);
  EXPECT_EQ(credentials.logins(host, withAgent),
            (SshLogins{{{sa::privateKey{kEncryptedKey, std::string("pw")}, std::nullopt}}}));
  // A keychain that stays locked (its unlock cancelled): the others, and why.
  secrets->setLocked(true);
  EXPECT_EQ(credentials.logins(host, withAgent), (SshLogins{fallback.tries, MissingKey::keychainUnreadable}));
  secrets->setLocked(false);
  // The list keeps the name for the next start.
  EXPECT_EQ(KeyStore(*d.reopened()).name(*host.keyFileID), QStringLiteral("work key"));
}

TEST(KeyStore, AnUnreadableListIsNotOverwritten) {
  StoreDefaults d;
  d.defaults->set(QStringLiteral("brol-vurn.keys.v1"), QByteArray("not json"));
  KeyStore keys(*d.defaults);
  const auto id = SyncUuid::random();
  keys.add({id, QStringLiteral("k")});
  EXPECT_EQ(keys.name(id), QStringLiteral("k"));
  EXPECT_EQ(d.bytes("brol-vurn.keys.v1"), QByteArray("not json"));
}

// Lends a copy of `keyFileID` and waits for the answer; `problem` gets the reason of a
// refusal.
KeyFileCopies::Lease lendNow(KeyFileCopies& copies, const QString& keyFileID,
                             KeyFileCopies::Problem* problem = nullptr) {
  bool answered = false;
  KeyFileCopies::Lease out;
  copies.lend(keyFileID, nullptr, [&](KeyFileCopies::Lease lease, KeyFileCopies::Problem why) {
    out = std::move(lease);
    if (problem) *problem = why;
    answered = true;
  });
  for (int i = 0; i < 1000 && !answered; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(answered);
  return out;
}

QCoreApplication* storesApp() {
  static int argc = 1;
  static char name[] = "stores";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return app;
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

TEST(KeyFileCopies, ACopyCarriesTheKeysNameInAPrivateFolderWhileLent) {
  storesApp();
  StoreDefaults d;
  auto secrets = std::make_shared<MemorySecretStore>();
  auto credentials = std::make_shared<CredentialStore>(d.defaults, secrets);
  QTemporaryDir runtime;
  const QString folder = runtime.filePath(QStringLiteral("brol-vurn/keys"));
  auto copies = std::make_unique<KeyFileCopies>(credentials, folder);
  const SyncUuid chosen = SyncUuid::random();
  const SyncUuid unnamed = SyncUuid::random();
  const SyncUuid dotted = SyncUuid::random();
  credentials->keys().add({chosen, QStringLiteral("work_key")});
  credentials->keys().add({dotted, QStringLiteral("../up")});
  // OpenSSH would expand these in an identity file's name.
  const SyncUuid expanding = SyncUuid::random();
  credentials->keys().add({expanding, QStringLiteral("~key%h${HOME}")});
  for (const SyncUuid& id : {chosen, unnamed, dotted, expanding})
    secrets->set(QString::fromLatin1(kPlainKey), QStringLiteral("brolvane.ssh.keyfile"), QString::fromStdString(id.text()));
  const auto text = [](const SyncUuid& id) { return QString::fromStdString(id.text()); };

  struct Case {
    const char* what;
    QString keyFileID;
    std::optional<QString> fileName;  // none: no copy
    bool elsewhere;
  };
  const SyncUuid missing = SyncUuid::random();
  for (const Case& c : {Case{"not an id", QStringLiteral("../x"), std::nullopt, false},
                        Case{"no key text here, chosen elsewhere", text(missing), std::nullopt, true},
                        Case{"the key's own name", text(chosen), QStringLiteral("work_key"), false},
                        Case{"a name that is no file name", text(dotted), QStringLiteral(".._up"), false},
                        Case{"a name OpenSSH would expand", text(expanding), QStringLiteral("_key_h_{HOME}"), false},
                        Case{"no name known here", text(unnamed), text(unnamed), true}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(copies->chosenElsewhere(c.keyFileID), c.elsewhere);
    const auto lease = lendNow(*copies, c.keyFileID);
    ASSERT_EQ(lease != nullptr, c.fileName.has_value());
    if (!lease) continue;
    EXPECT_EQ(*lease, folder + QLatin1Char('/') + c.keyFileID + QLatin1Char('/') + *c.fileName);
    QFile copy(*lease);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray(kPlainKey));
    EXPECT_EQ(modeOf(*lease), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(*lease).path()), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  // Every lease gone: no copy is left.
  EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

  // Two tabs share a copy, lent the second time without asking the keychain; it stays
  // until the last of them has ended.
  auto first = lendNow(*copies, text(chosen));
  ASSERT_TRUE(first);
  const QString path = *first;
  const int calls = secrets->calls();
  auto second = lendNow(*copies, text(chosen));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, path);
  EXPECT_EQ(secrets->calls(), calls);
  first.reset();
  EXPECT_TRUE(QFile::exists(path));
  second.reset();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path()));

  // Copies still lent go with the object (at quit); a lease given back later is harmless.
  auto held = lendNow(*copies, text(chosen));
  ASSERT_TRUE(held);
  copies.reset();
  EXPECT_FALSE(QFile::exists(*held));
  held.reset();

  // A folder others may enter is not used, and the tab is told why.
  copies = std::make_unique<KeyFileCopies>(credentials, folder);
  QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther | QFile::ExeOther);
  KeyFileCopies::Problem problem = KeyFileCopies::Problem::none;
  EXPECT_EQ(lendNow(*copies, text(chosen), &problem), nullptr);
  EXPECT_EQ(problem, KeyFileCopies::Problem::noPrivateFolder);
  ::chmod(QFile::encodeName(folder).constData(), 0700);

  // A keychain that stays locked (its unlock cancelled) is told apart from a key that is
  // not on this computer.
  secrets->setLocked(true);
  EXPECT_EQ(lendNow(*copies, text(chosen), &problem), nullptr);
  EXPECT_EQ(problem, KeyFileCopies::Problem::keychainUnreadable);
  secrets->setLocked(false);
  EXPECT_EQ(lendNow(*copies, text(missing), &problem), nullptr);
  EXPECT_EQ(problem, KeyFileCopies::Problem::none);

  // What a run that crashed left is cleared at the next start.
  const QString left = folder + QLatin1Char('/') + text(chosen) + QStringLiteral("/work_key");
  QDir().mkpath(QFileInfo(left).path());
  QFile(left).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFile::exists(left));
  KeyFileCopies::removeLeftovers(folder);
  EXPECT_FALSE(QFileInfo::exists(folder));
}

namespace {

// Sets environment variables for the life of the object, then puts the earlier values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::optional<QString>& value) {
    if (!saved_.contains(name))
      saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qEnvironmentVariable(name)) : std::nullopt;
    if (value) qputenv(name, value->toLocal8Bit());
    else qunsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) qputenv(name.c_str(), value->toLocal8Bit());
      else qunsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<QString>> saved_;
};

}  // namespace

// Where copies go when the runtime folder cannot be used (Qt gives none: $XDG_RUNTIME_DIR
// is not the user's alone and neither is the fallback under $TMPDIR): a private folder in
// the user's cache, and never a folder relative to the working folder, not even when no
// cache folder is known.
TEST(KeyFileCopies, WithoutARuntimeFolderCopiesGoToThePrivateCacheOrNowhere) {
  storesApp();
  StoreDefaults d;
  auto secrets = std::make_shared<MemorySecretStore>();
  auto credentials = std::make_shared<CredentialStore>(d.defaults, secrets);
  const SyncUuid id = SyncUuid::random();
  credentials->keys().add({id, QStringLiteral("work_key")});
  secrets->set(QString::fromLatin1(kPlainKey), QStringLiteral("brolvane.ssh.keyfile"),
               QString::fromStdString(id.text()));

  QTemporaryDir root;
  const QString openRuntime = root.filePath(QStringLiteral("runtime"));  // others may enter it
  QDir().mkpath(openRuntime);
  ::chmod(QFile::encodeName(openRuntime).constData(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(QFile::encodeName(openRuntime).constData(), 65534, 65534), 0);  // and not the user's
  }
  const QString tmp = root.filePath(QStringLiteral("tmp"));  // its runtime-<user> is a file
  QDir().mkpath(tmp);
  QFile(QDir(tmp).filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(getpwuid(geteuid())->pw_name)))
      .open(QIODevice::WriteOnly);
  const QString work = root.filePath(QStringLiteral("work"));  // the working folder
  QDir().mkpath(work);
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(work));

  struct Case {
    const char* what;
    std::optional<QString> cache;  // $XDG_CACHE_HOME
    std::optional<QString> home;   // $HOME
    QString folder;                // where copies go; empty: nowhere
  };
  const QString cache = root.filePath(QStringLiteral("cache"));
  const QString home = root.filePath(QStringLiteral("home"));
  for (const Case& c : {Case{"the cache folder", cache, home, cache + QStringLiteral("/brol-vurn/keys")},
                        Case{"~/.cache", std::nullopt, home, home + QStringLiteral("/.cache/brol-vurn/keys")},
                        Case{"a relative cache folder is none", QStringLiteral("cache"), home,
                             home + QStringLiteral("/.cache/brol-vurn/keys")},
                        Case{"no cache and no home", std::nullopt, std::nullopt, QString()},
                        Case{"relative ones only", QStringLiteral("cache"), QStringLiteral("home"), QString()}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", openRuntime);
    env.set("TMPDIR", tmp);
    env.set("XDG_CACHE_HOME", c.cache);
    env.set("HOME", c.home);
    const QString folder = KeyFileCopies::defaultFolder();
    EXPECT_EQ(folder, c.folder);
    KeyFileCopies copies(credentials, folder);
    KeyFileCopies::Problem problem = KeyFileCopies::Problem::none;
    const auto lease = lendNow(copies, QString::fromStdString(id.text()), &problem);
    if (c.folder.isEmpty()) {
      EXPECT_EQ(lease, nullptr);
      EXPECT_EQ(problem, KeyFileCopies::Problem::noPrivateFolder);
    } else {
      ASSERT_NE(lease, nullptr);
      EXPECT_EQ(*lease, c.folder + QLatin1Char('/') + QString::fromStdString(id.text()) + QStringLiteral("/work_key"));
      EXPECT_EQ(modeOf(c.folder), 0700u);
      EXPECT_EQ(modeOf(QFileInfo(*lease).path()), 0700u);
      EXPECT_EQ(modeOf(*lease), 0600u);
    }
    KeyFileCopies::removeLeftovers(folder);
    EXPECT_TRUE(QDir(work).isEmpty()) << "something was made in the working folder";
    EXPECT_TRUE(QDir(openRuntime).isEmpty()) << "something was made in a runtime folder others may enter";
  }
  QDir::setCurrent(before);
}
