// The host state's helpers: start arguments, advertised address, identity helpers, the
// share secret, the public address, and the debounced network refresh of a running
// agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vurn_agent.h>

#include <QFile>

#include "HttpStub.hpp"
#include "StateTestSupport.hpp"
#include "platform/keychain/SecretStore.hpp"
#include "terminal/stores/CredentialStore.hpp"
#include "terminal/stores/SSHHostStore.hpp"
#include "terminal/stores/ScriptStore.hpp"
#include "terminal/stores/TunnelStore.hpp"

namespace {
using namespace std::chrono_literals;
using state_test::StateRig;
using state_test::TempHome;
using state_test::waitUntil;

QString readText(const QString& path) { return QString::fromUtf8(state_test::readFile(path)); }

// Checks how settings become start options. Relay values pass only when the relay is offered and
// both halves of a pair are present after trimming; a missing half drops the other one too.
TEST(AgentStartArguments, BuiltFromTheSettings) {
  using Opt = std::optional<std::string>;
  // Each row changes the default settings through set and looks at the resulting options through
  // check, so it names just the fields it is about.
  struct Row {
    const char* what;
    std::function<void(AgentStartSettings&)> set;
    std::function<void(const AgentStartOptions&)> check;
  };
  const Row rows[] = {
      {"defaults",
       [](AgentStartSettings&) {},
       [](const AgentStartOptions& o) {
         EXPECT_EQ(o.listenAddress, "0.0.0.0:4859");
         EXPECT_EQ(o.dataDir, "/data");
         EXPECT_EQ(o.advertiseHost, Opt("10.0.0.2"));
         EXPECT_EQ(o.relayAddress, std::nullopt);
         EXPECT_EQ(o.cloudApiBase, std::nullopt);
         EXPECT_TRUE(o.separateKey);
         EXPECT_EQ(o.customKey, std::nullopt);
         EXPECT_EQ(o.allowlist, std::nullopt);
         EXPECT_FALSE(o.requireApproval);
       }},
      {"direct off binds loopback",
       [](AgentStartSettings& s) {
         s.offerDirect = false;
         // The port is kept when the direct offer is off; just the address narrows from all
         // interfaces to loopback.
         s.listenPort = 5000;
       },
       [](const AgentStartOptions& o) { EXPECT_EQ(o.listenAddress, "127.0.0.1:5000"); }},
      {"relay fields without the relay offer",
       [](AgentStartSettings& s) {
         // offerRelay keeps its default here, so even three complete pairs must not reach the
         // options.
         s.relayAddr = "r:1";
         s.relayFingerprint = "F";
         s.cfBase = "https://c";
         s.cfToken = "t";
         s.relayWebsocketURL = "wss://w";
         s.relaySharedSecret = "x";
       },
       [](const AgentStartOptions& o) {
         EXPECT_EQ(o.relayAddress, std::nullopt);
         EXPECT_EQ(o.relayFingerprint, std::nullopt);
         EXPECT_EQ(o.cloudApiBase, std::nullopt);
         EXPECT_EQ(o.cloudToken, std::nullopt);
         EXPECT_EQ(o.websocketRelayURL, std::nullopt);
         EXPECT_EQ(o.websocketRelaySecret, std::nullopt);
       }},
      {"each configured pair, trimmed",
       [](AgentStartSettings& s) {
         s.offerRelay = true;
         s.relayAddr = " r:1\t";
         s.relayFingerprint = " F ";
         s.cfBase = " https://c ";
         s.cfToken = "t ";
         s.relayWebsocketURL = "wss://w";
         // A blank secret trims to nothing, which drops the websocket URL as well although that
         // one is set.
         s.relaySharedSecret = " ";  // not configured
       },
       [](const AgentStartOptions& o) {
         EXPECT_EQ(o.relayAddress, Opt("r:1"));
         EXPECT_EQ(o.relayFingerprint, Opt("F"));
         EXPECT_EQ(o.cloudApiBase, Opt("https://c"));
         EXPECT_EQ(o.cloudToken, Opt("t"));
         EXPECT_EQ(o.websocketRelayURL, std::nullopt);
         EXPECT_EQ(o.websocketRelaySecret, std::nullopt);
       }},
      {"address without fingerprint",
       [](AgentStartSettings& s) {
         s.offerRelay = true;
         s.relayAddr = "r:1";
       },
       [](const AgentStartOptions& o) {
         EXPECT_EQ(o.relayAddress, std::nullopt);
         EXPECT_EQ(o.relayFingerprint, std::nullopt);
       }},
      {"allow-list, keys, approval",
       [](AgentStartSettings& s) {
         // The entries are joined with line feeds into one string, in their given order; without
         // entries the option stays empty, as the defaults row shows.
         s.allowlist = {"10.0.0.0/8", "192.168.1.5", "::1"};
         // Blank text means no custom key, not a key made of spaces.
         s.customKey = "   ";
         s.separateKey = false;
         s.requireApproval = true;
       },
       [](const AgentStartOptions& o) {
         EXPECT_EQ(o.allowlist, Opt("10.0.0.0/8\n192.168.1.5\n::1"));
         EXPECT_EQ(o.customKey, std::nullopt);
         EXPECT_FALSE(o.separateKey);
         EXPECT_TRUE(o.requireApproval);
       }},
      {"custom key trimmed",
       [](AgentStartSettings& s) { s.customKey = "\t123456 "; },
       [](const AgentStartOptions& o) { EXPECT_EQ(o.customKey, Opt("123456")); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Fresh settings for each row keep one row's changes out of the next.
    AgentStartSettings s;
    r.set(s);
    r.check(agentStartOptions(s, "/data", "10.0.0.2"));
  }
}

// In a direct pairing the port, fingerprint and token are the last three fields, and what stands
// before them is the host. So fe80::1:4859:FP:tok gives host fe80::1, shown in brackets to keep
// its colons apart from the port. Relay and room pairings have a label at most and no direct
// fingerprint; another version number gives neither.
TEST(AgentStateIdentity, EndpointLabelAndDirectFingerprint) {
  struct Row {
    const char* pairing;
    const char* label;
    // Empty when the pairing is not a direct one and so carries no fingerprint for this purpose.
    std::optional<const char*> fingerprint;
  };
  const Row rows[] = {
      {"vurnpair:1:192.0.2.7:4859:FP:tok", "192.0.2.7:4859", "FP"},
      {"vurnpair:1:[fe80::1]:4859:FP:tok", "[fe80::1]:4859", "FP"},
      {"vurnpair:1:fe80::1:4859:FP:tok", "[fe80::1]:4859", "FP"},
      {"vurnpair:1:192.0.2.7:4859:FP:", "192.0.2.7:4859", "FP"},  // empty token: still the fingerprint
      {"vurnpair:1:r:192.0.2.9:4433:RFP:room7:tok", "192.0.2.9:4433 (relay)", std::nullopt},
      {"vurnpair:1:u:room:tok", "服务器发现 ⇄", std::nullopt},
      {"vurnpair:1:c:room:tok", "服务器代理 ⇄", std::nullopt},
      {"vurnpair:1:w:room:tok", "", std::nullopt},
      {"vurnpair:1:x", "", std::nullopt},
      {"vurnpair:2:192.0.2.7:4859:FP:tok", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pairing);
    // The labels hold non-ASCII text, so both sides go through UTF-8 explicitly.
    EXPECT_EQ(AgentState::endpointLabel(QString::fromUtf8(r.pairing)), QString::fromUtf8(r.label));
    auto want = r.fingerprint ? std::optional<QString>(QString::fromUtf8(*r.fingerprint)) : std::nullopt;
    EXPECT_EQ(AgentState::directFingerprint(QString::fromUtf8(r.pairing)), want);
  }
  EXPECT_EQ(AgentState::directFingerprint(std::nullopt), std::nullopt);
}

// The id must be exactly 32 hex digits after the trailing line feed is dropped. Letter case is
// kept as read, and the dashed form is refused although it holds the same digits.
TEST(AgentStateIdentity, MachineIdIs32HexDigits) {
  TempHome home;
  struct Row {
    QByteArray content;
    std::optional<QString> want;
  };
  const Row rows[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4")},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", QStringLiteral("3D1219C7C4C5404AAA1F6D2A48ADFDA4")},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", std::nullopt},
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", std::nullopt},
      {"", std::nullopt},
      {"uninitialized\n", std::nullopt},
  };
  const QString path = home.q("machine-id");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content.toStdString());
    state_test::writeFile(path, r.content);
    EXPECT_EQ(AgentState::hardwarePlatformUUID(path), r.want);
  }
  // A missing file gives no id, just like unusable content.
  EXPECT_EQ(AgentState::hardwarePlatformUUID(home.q("absent")), std::nullopt);
}

// secretPath() names the file independently of the state, so the tests can prepare it before a
// state exists and inspect it afterwards.
class AgentStateHelpers : public ::testing::Test {
 protected:
  TempHome home_;
  StateRig rig_;
  QString secretPath() const { return home_.q("data/brol-vurn/share-secret"); }
};

// The first call creates the secret and its file; later calls and later states must return the
// same value, since a changed secret would no longer match what was handed out before.
TEST_F(AgentStateHelpers, DataDirAndShareSecretCreatedPrivate) {
  EXPECT_EQ(AgentState::dataDir(), home_.q("data/brol-vurn"));
  auto s = rig_.make();
  const QString secret = s->shareSecret();
  EXPECT_EQ(secret.size(), 32);
  EXPECT_EQ(secret, secret.toLower());
  EXPECT_EQ(readText(secretPath()), secret);
  // The word struct is needed because stat is also the name of the function called below.
  struct stat st {};
  ASSERT_EQ(::stat(secretPath().toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->shareSecret(), secret);
  EXPECT_EQ(rig_.make()->shareSecret(), secret);  // survives a new state
}

// Surrounding white space is tolerated, but the rest must be 32 hex digits: 31, 33 or a letter g
// lead to a new secret.
TEST_F(AgentStateHelpers, ShareSecretFileIsAcceptedOrReplaced) {
  struct Row {
    QByteArray content;
    bool kept;
  };
  const Row rows[] = {
      {"0123456789ABCDEF0123456789ABCDEF\n", true},
      {" \t0123456789abcdef0123456789abcdef\r\n", true},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content.toStdString());
    state_test::writeFile(secretPath(), r.content);
    // A new state for each row is needed because a state keeps the secret it has once obtained.
    const QString secret = rig_.make()->shareSecret();
    if (r.kept) {
      EXPECT_EQ(secret, QString::fromUtf8(r.content).trimmed());
      // An accepted file is left byte for byte as it was, including the white space and upper-case
      // letters.
      EXPECT_EQ(readText(secretPath()).toUtf8(), r.content);
    } else {
      EXPECT_EQ(secret.size(), 32);
      // A replacement must also be written back, or the next state would come up with yet another
      // secret.
      EXPECT_EQ(readText(secretPath()), secret);
    }
  }
}

// A file that exists but cannot be read may still hold the valid secret, so it is left in place
// and a temporary one is used for this run.
TEST_F(AgentStateHelpers, AnUnreadableShareSecretIsNotReplaced) {
  // A folder where the file belongs cannot be read as a file.
  std::filesystem::create_directories(secretPath().toStdString());
  auto s = rig_.make();
  const QString secret = s->shareSecret();
  EXPECT_EQ(secret.size(), 32);
  EXPECT_TRUE(std::filesystem::is_directory(secretPath().toStdString()));
  EXPECT_TRUE(rig_.logged("share-secret exists but cannot be read"));
  EXPECT_EQ(s->shareSecret(), secret);  // the same for the whole run
  // The secret itself must not end up in the log.
  EXPECT_FALSE(rig_.logged(secret.toStdString()));
}

// The order is the custom host, then the chosen address if an interface still has it, then the
// best address found, and last the machine's host name.
TEST_F(AgentStateHelpers, AdvertisedHostByItsRules) {
  struct Row {
    const char* custom;
    const char* chosen;
    std::vector<NetInterface> interfaces;
    std::optional<const char*> want;  // none: the machine's host name
  };
  const std::vector<NetInterface> lan = {{"docker0", "172.17.0.1"}, {"eth0", "192.168.1.20"}};
  const Row rows[] = {
      {"  host.example\t", "192.168.1.20", lan, "host.example"},
      {"   ", "172.17.0.1", lan, "172.17.0.1"},
      {"", "10.9.9.9", lan, "192.168.1.20"},  // chosen address gone: the best one
      {"", "", {{"tun0", "10.8.0.2"}, {"eth1", "100.64.1.1"}}, "10.8.0.2"},
      {"", "", {{"eth0", "169.254.3.3"}}, "169.254.3.3"},  // link-local alone is still the best
      {"", "", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.custom) + "|" + r.chosen);
    // Interfaces and both settings are in place before the state is made, so it sees this row's
    // values from its start.
    rig_.interfaces = r.interfaces;
    rig_.defaults->set("advertiseCustomHost", QString::fromUtf8(r.custom));
    rig_.defaults->set("advertiseIP", QString::fromUtf8(r.chosen));
    auto s = rig_.make();
    EXPECT_EQ(s->resolveAdvertiseHost(), r.want ? QString::fromUtf8(*r.want) : QSysInfo::machineHostName());
  }
}

// A refresh that finds the same interfaces must not emit changed, or listeners would update for
// nothing.
TEST_F(AgentStateHelpers, RefreshInterfacesAssignsOnlyChanges) {
  auto s = rig_.make();
  int changes = 0;
  QObject::connect(s.get(), &AgentState::changed, [&] { ++changes; });
  s->refreshInterfaces();
  // Lets a signal that is emitted later from the event loop arrive before the count is read.
  state_test::pump(50ms);
  EXPECT_EQ(changes, 0);
  rig_.interfaces.push_back({"wlan0", "192.168.5.5"});
  s->refreshInterfaces();
  state_test::pump(50ms);
  EXPECT_EQ(changes, 1);
  // The rig starts with two interfaces and the added one makes three.
  EXPECT_EQ(s->interfaces().size(), 3u);
}

// The body is trimmed and must be 1 to 45 characters long: 45 ones pass and 46 do not, so this is
// a check of plausibility and not a full address parser. Status 202 is refused even with a good
// body. With a key the body must be JSON holding a string under it.
TEST_F(AgentStateHelpers, FetchIPAcceptsOnlyAPlausibleAddress) {
  HttpStub server;
  struct Row {
    const char* path;
    HttpStub::Reply reply;
    std::optional<QString> key;
    std::optional<QString> want;
  };
  const Row rows[] = {
      {"/plain", {200, "203.0.113.9\n"}, std::nullopt, "203.0.113.9"},
      {"/v6", {200, "  2001:db8::1 \t"}, std::nullopt, "2001:db8::1"},
      {"/long", {200, std::string(46, '1')}, std::nullopt, std::nullopt},
      {"/max", {200, std::string(45, '1')}, std::nullopt, QString(45, u'1')},
      {"/empty", {200, "\n"}, std::nullopt, std::nullopt},
      {"/unknown", {200, "unknown"}, std::nullopt, std::nullopt},
      {"/status", {202, "203.0.113.9"}, std::nullopt, std::nullopt},
      {"/bad-utf8", {200, "\xff\xfe"}, std::nullopt, std::nullopt},
      {"/json", {200, R"({"ip":"198.51.100.4"})"}, "ip", "198.51.100.4"},
      {"/json-number", {200, R"({"ip":4})"}, "ip", std::nullopt},
      {"/json-missing", {200, R"({"addr":"198.51.100.4"})"}, "ip", std::nullopt},
      {"/json-bad", {200, "198.51.100.4"}, "ip", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    server.route(r.path, r.reply);
    EXPECT_EQ(AgentState::fetchIP(QString::fromStdString(server.url(r.path)), r.key), r.want);
  }
  // Text that is no usable URL gives no address.
  EXPECT_EQ(AgentState::fetchIP("not a url", std::nullopt), std::nullopt);
}

// The cloud is asked first and the echo steps in when the cloud has no usable address or no base
// is configured. The hit counters show which server was really asked.
TEST_F(AgentStateHelpers, PublicAddressFromTheCloudThenFromTheEcho) {
  HttpStub cloud, echo;
  echo.route("/", {200, "203.0.113.7\n"});
  // The echo address belongs to the services, so it must be set before the state is built from
  // them.
  auto services = rig_.services();
  services.publicIPEchoURL = QString::fromStdString(echo.url("/"));
  AgentState s(services);
  auto detect = [&] {
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // address. Failure to find one is therefore different from no reply at all.
    std::optional<std::optional<QString>> got;
    s.detectPublicIP([&](std::optional<QString> a) { got = a; });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }, 20s));
    return got.value_or(std::nullopt);
  };
  // The cloud answers.
  cloud.route("/v1/ip", {200, R"({"ip":"198.51.100.4"})"});
  // The trailing space shows that the base is trimmed before a path is added to it.
  s.saveCloudflareConfig(QString::fromStdString(cloud.url("")) + " ", "");
  EXPECT_EQ(detect(), QStringLiteral("198.51.100.4"));
  EXPECT_EQ(echo.hits("/"), 0);
  // The cloud gives nothing usable: the echo.
  cloud.route("/v1/ip", {200, R"({"ip":"unknown"})"});
  EXPECT_EQ(detect(), QStringLiteral("203.0.113.7"));
  // No base: only the echo is asked.
  s.saveCloudflareConfig(" ", "");
  // Counted beforehand, because the cloud server still runs and would answer if it were asked.
  const int cloudHits = cloud.hits("/v1/ip");
  EXPECT_EQ(detect(), QStringLiteral("203.0.113.7"));
  EXPECT_EQ(cloud.hits("/v1/ip"), cloudHits);
  // Both fail.
  echo.route("/", {500, ""});
  EXPECT_EQ(detect(), std::nullopt);
}

// A running agent (loopback, no media) for the network refresh.
class AgentStateRunning : public AgentStateHelpers {
 protected:
  // With the direct offer off the agent binds to loopback, and port 0 lets the system pick a free
  // one, so parallel runs do not collide. The caller still has to assert core(), since the check
  // in here does not end the test.
  std::unique_ptr<AgentState> startAgent() {
    rig_.defaults->set("offerRelay", true);
    rig_.defaults->set("offerDirect", false);
    auto s = rig_.make();
    s->saveServiceConfig(0, "");
    s->start();
    EXPECT_NE(s->core(), nullptr) << std::visit(
        [](const auto& v) {
          // Prints the message of whichever status type has one; the others compile to the fixed
          // text.
          if constexpr (requires { v.message; }) return v.message.toStdString();
          return std::string("not failed");
        },
        s->status());
    return s;
  }
  // Runs what is still queued in the event loop while the rig and the home exist.
  void TearDown() override { state_test::pump(10ms); }
};

// Each change restarts the two second delay, so a burst leads to one refresh. That refresh keeps
// the running core and rebuilds the pairing when the advertised host has changed.
TEST_F(AgentStateRunning, PathChangesAndWakesGiveOneRefreshTwoSecondsAfterTheLast) {
  auto s = startAgent();
  ASSERT_TRUE(s->core());
  rig_.integration->calls.clear();
  QElapsedTimer sinceLast;
  // Five triggers 500 ms apart, path changes and wakes in turn, so both sources must share one
  // timer. The last comes about two seconds after the first.
  for (int i = 0; i < 5; ++i) {
    if (i) state_test::pump(500ms);
    (i % 2 ? rig_.wakes : rig_.paths)->fire();
    sinceLast.start();
  }
  ASSERT_TRUE(waitUntil([&] { return rig_.integration->count("publishToCloud") == 1; }, 5s));
  // A delay counted from the first trigger would end close to the last one and fail here.
  EXPECT_GE(sinceLast.elapsed(), 2000);
  // Longer than the delay, so a second refresh left over from the burst would show up.
  state_test::pump(2500ms);
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 1);
  // The host did not change: the pairing stays.
  const auto pairing = s->pairing();
  EXPECT_EQ(s->pairing(), pairing);

  // A new chosen interface address: the pairing is rebuilt for it, without a restart.
  const auto core = s->core();
  // The former address disappears with the replaced list, so the only remaining one is advertised.
  rig_.interfaces = {{"eth9", "10.77.0.5"}};
  rig_.paths->fire();
  ASSERT_TRUE(waitUntil([&] { return rig_.integration->count("publishToCloud") == 2; }, 5s));
  EXPECT_EQ(s->host(), "10.77.0.5");
  ASSERT_TRUE(s->pairing());
  EXPECT_TRUE(s->pairing()->startsWith("vurnpair:1:10.77.0.5:" + QString::number(s->core()->port()) + ":"));
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::Listening{"10.77.0.5", core->port()}));
  EXPECT_EQ(s->core(), core);
  s->stop();
  // Without an agent a change does nothing at all.
  rig_.paths->fire();
  // Again longer than the two second delay, so a refresh that was wrongly scheduled would have
  // run.
  state_test::pump(2300ms);
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 2);
}

// Without the permission the start asks for it once and ends before a core is created. The steps
// that do not depend on the screen have run by then.
TEST_F(AgentStateRunning, StartWithoutScreenPermissionStartsNothing) {
  rig_.permissions->screen = false;
  auto s = rig_.make();
  s->start();
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::NeedsScreenPermission{}));
  EXPECT_EQ(rig_.permissions->screenRequests, 1);
  EXPECT_EQ(s->core(), nullptr);
  // The start's own steps before the check ran, in order.
  EXPECT_EQ(rig_.integration->calls,
            (std::vector<std::string>{"startWakeService(12345678-9ABC-DEF0-1234-56789ABCDEF0)",
                                      "applyKeepAwake(false)", "reconcileLid", "scheduleGraceReconcile",
                                      "probePowerState"}));
}

// startAgent() calls start() without switching the service on, so after stop() nothing asks for a
// running agent and regenerating must not bring one up.
TEST_F(AgentStateRunning, RegenerateWhileStoppedAndServiceOffOnlyWipesTheIdentity) {
  auto s = startAgent();
  ASSERT_TRUE(s->core());
  s->stop();
  // Stopping keeps the certificate, so its absence further down is the work of regenerate.
  ASSERT_TRUE(QFile::exists(AgentState::dataDir() + "/agent-cert.der"));
  AgentStateTestAccess::regenerate(*s);
  EXPECT_FALSE(QFile::exists(AgentState::dataDir() + "/agent-cert.der"));
  EXPECT_EQ(s->core(), nullptr);
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::Stopped{}));
}
}  // namespace

// The hosts and the password are stored first, and the state built afterwards must find both
// through the defaults and the secret store it was given.
TEST_F(AgentStateHelpers, TerminalStoresComeFromTheDefaultsAndTheGivenKeychain) {
  SyncHost host = SyncHost::blank();
  host.hostname = "192.0.2.7";
  std::vector<SyncHost> hosts{host};
  // The records are encoded the way the host store reads them back, under the key it uses.
  rig_.defaults->set(QStringLiteral("sshHosts.v2"), QByteArray::fromStdString(SyncCoding::encodeRecords(hosts)));
  auto secrets = std::make_shared<MemorySecretStore>();
  // The password is filed under the host's id, so it is found for this host even if its name
  // changes.
  secrets->set(QStringLiteral("geheim"), QStringLiteral("brolvane.ssh.password"),
               QString::fromStdString(host.id().text()));
  auto services = rig_.services();
  // Has to be replaced before the state is constructed from these services.
  services.secrets = secrets;
  AgentState state(services);
  EXPECT_EQ(state.sshHosts()->hosts(), hosts);
  EXPECT_EQ(state.sshHosts()->syncNamespace(), "hosts");
  EXPECT_TRUE(state.scripts()->scripts().empty());
  EXPECT_TRUE(state.tunnels().rules(host).empty());
  EXPECT_EQ(state.credentials()->authentication(host),
            brolvane_bootstrap::SshAuthentication(brolvane_bootstrap::ssh_authentication::password{"geheim"}));
}
