// The terminal-session registry with a terminal client of the test's own.
//
// This program defines the terminal client's types itself (the registry only names
// them), so it links no terminal client.
#include <gtest/gtest.h>

#include <QObject>
#include <QUuid>

#include "terminal/TerminalRegistry.hpp"

// Drives the registry through a fake client and checks both sides: the registry's own lists and
// what the client recorded. The fixture hands the client to the registry before each test body, so
// most tests start with a registry that can open things. The client keeps a shared hold on each
// tab it makes, in creation order, so a test can still inspect a tab after the registry has
// dropped it. The three types below stand outside the unnamed namespace because types declared
// inside it would be different ones from those the registry names.
class SyncHost {
 public:
  QUuid id = QUuid::createUuid();
  QString name;
};
class Script {
 public:
  QString content;
};
class TerminalSpec {
 public:
  // none: the local shell
  std::optional<SyncHost> host;
  // Stays unset when sshSpec() is given a null script, which a test tells apart from a script with
  // empty content.
  std::optional<Script> script;
  QStringList tunnels;
};

namespace {

// One flag drives both isLive() and userClosed(), so the two are always opposites. The tab holds
// its own copy of the spec, so the reference spec() returns lasts as long as the tab.
class FakeTab final : public TerminalTab {
 public:
  explicit FakeTab(TerminalSpec spec) : spec_(std::move(spec)) {}
  QUuid id() const override { return id_; }
  const TerminalSpec& spec() const override { return spec_; }
  QString title() const override { return QStringLiteral("tab"); }
  bool isLive() const override { return !userClosed_; }
  bool userClosed() const override { return userClosed_; }
  void markClosedByUser() override {
    userClosed_ = true;
    // Counted on each call, so a second termination shows up here although the flag would look the
    // same.
    ++terminations;
  }
  int terminations = 0;

 private:
  QUuid id_ = QUuid::createUuid();
  TerminalSpec spec_;
  bool userClosed_ = false;
};

class FakeTerminalClient final : public TerminalFactory {
 public:
  std::shared_ptr<const TerminalSpec> localSpec() override { return std::make_shared<TerminalSpec>(); }
  std::shared_ptr<TerminalTab> createSession(const TerminalSpec& spec) override {
    auto tab = std::make_shared<FakeTab>(spec);
    created.push_back(tab);
    return tab;
  }
  std::shared_ptr<const TerminalSpec> sshSpec(const SyncHost& host, const Script* script) override {
    auto spec = std::make_shared<TerminalSpec>();
    spec->host = host;
    // Copies the script, so the caller's pointer is not needed once the call returns.
    if (script) spec->script = *script;
    // The key is the id's toString() form, so a test must fill the map with that same form. Using
    // find() keeps a host without rules from gaining an empty entry.
    const auto it = tunnels.find(host.id.toString());
    if (it != tunnels.end()) spec->tunnels = it->second;
    return spec;
  }
  std::shared_ptr<QObject> openSftpWindow(const SyncHost& host) override {
    // The client keeps no hold on this window, unlike the mosh one: it lives only as long as
    // someone keeps the returned pointer.
    auto window = std::make_shared<QObject>();
    window->setObjectName(host.name);
    return window;
  }
  // Like the real client: the client owns the window, the registry gets a handle.
  std::shared_ptr<QObject> openMoshWindow(const SyncHost& host) override {
    auto& window = moshWindows.emplace_back(std::make_unique<QObject>());
    window->setObjectName(host.name);
    // The empty deleter leaves deletion to moshWindows. The handle stays non-null after the client
    // destroys the window, so neither it nor its count can tell that the window has gone.
    return std::shared_ptr<QObject>(window.get(), [](QObject*) {});
  }
  QWidget* createDetail(TerminalTab& tab, CloseAction, SplitAction, QWidget*) override {
    // The return value is null even for a known tab, so this record is the only sign that a
    // request got through.
    detailsAskedFor.push_back(tab.id());
    return nullptr;
  }
  QDialog* createNewConnectionSheet(QWidget*, ConnectAction) override { return nullptr; }
  std::map<QString, QStringList> tunnels;
  std::vector<std::shared_ptr<FakeTab>> created;
  std::vector<QUuid> detailsAskedFor;
  std::vector<std::unique_ptr<QObject>> moshWindows;
};

struct RegistryTest : ::testing::Test {
  std::shared_ptr<FakeTerminalClient> client = std::make_shared<FakeTerminalClient>();
  QStringList logged;
  // The callback writes to `logged`, which is declared earlier and therefore is built before the
  // registry and destroyed after it.
  TerminalRegistry registry{[this](const QString& line) { logged << line; }};
  RegistryTest() { registry.setFactory(client); }

  std::vector<QUuid> ids() const {
    std::vector<QUuid> out;
    for (const auto& t : registry.terminals()) out.push_back(t->id());
    return out;
  }
};

TEST_F(RegistryTest, RemovingTheSecondOfThreeKeepsTheOthersInOrder) {
  // Each declarator is evaluated fully before the next one, so `b` is the tab at created[1].
  const auto a = registry.open(TerminalSpec{}), b = registry.open(TerminalSpec{}), c = registry.open(TerminalSpec{});
  ASSERT_TRUE(a && b && c);
  registry.removeTerminal(*b);
  EXPECT_EQ(ids(), (std::vector<QUuid>{*a, *c}));
  EXPECT_EQ(client->created[1]->terminations, 1);
  EXPECT_TRUE(client->created[1]->userClosed());
}

TEST_F(RegistryTest, RemovingTwiceOrAnUnknownTabDoesNothingMore) {
  const auto a = registry.open(TerminalSpec{});
  registry.removeTerminal(*a);
  registry.removeTerminal(*a);
  registry.removeTerminal(QUuid::createUuid());
  EXPECT_TRUE(registry.terminals().empty());
  // One termination after three removals: neither the repeated id nor the unknown one reached the
  // tab again.
  EXPECT_EQ(client->created[0]->terminations, 1);
}

TEST_F(RegistryTest, ATabAlreadyClosedByTheUserIsOnlyTakenOffTheList) {
  const auto a = registry.open(TerminalSpec{});
  // Closes the tab behind the registry's back, which takes the count to 1. Had removal terminated
  // it again, the count below would be 2.
  client->created[0]->markClosedByUser();
  registry.removeTerminal(*a);
  EXPECT_TRUE(registry.terminals().empty());
  EXPECT_EQ(client->created[0]->terminations, 1);
}

TEST_F(RegistryTest, OpenSSHUsesTheHostsRulesAndDuplicateRunsTheSameSpec) {
  SyncHost withRules{QUuid::createUuid(), QStringLiteral("build")};
  SyncHost withoutRules{QUuid::createUuid(), QStringLiteral("nas")};
  client->tunnels[withRules.id.toString()] = {QStringLiteral("L 8080 127.0.0.1 80")};
  const Script script{QStringLiteral("tmux new -A -s m")};

  const auto first = registry.openSSH(withRules, &script);
  ASSERT_TRUE(first);
  // The duplicate goes through createSession() again, so it has an id of its own and lands at
  // index 1, while its spec must match the first one's.
  const auto copy = registry.duplicateTerminal(*registry.terminals()[0]);
  ASSERT_TRUE(copy);
  EXPECT_NE(*copy, *first);
  const TerminalSpec& original = registry.terminals()[0]->spec();
  const TerminalSpec& duplicate = registry.terminals()[1]->spec();
  EXPECT_EQ(duplicate.host->id, withRules.id);
  EXPECT_EQ(duplicate.script->content, script.content);
  EXPECT_EQ(duplicate.tunnels, original.tunnels);
  EXPECT_EQ(duplicate.tunnels, QStringList{QStringLiteral("L 8080 127.0.0.1 80")});
  EXPECT_EQ(client->created[0]->terminations, 0);

  registry.openSSH(withoutRules, nullptr);
  EXPECT_TRUE(registry.terminals()[2]->spec().tunnels.isEmpty());
  EXPECT_FALSE(registry.terminals()[2]->spec().script.has_value());
}

TEST_F(RegistryTest, SftpForTheSameHostTwiceKeepsTwoWindows) {
  SyncHost host{QUuid::createUuid(), QStringLiteral("nas")};
  registry.openSFTP(host);
  registry.openSFTP(host);
  // An assertion that stops the test, because the next line indexes both entries.
  ASSERT_EQ(registry.sftpWindows().size(), 2u);
  EXPECT_NE(registry.sftpWindows()[0], registry.sftpWindows()[1]);
}

TEST_F(RegistryTest, WithoutATerminalClientNothingOpens) {
  TerminalRegistry bare{[](const QString&) {}};
  EXPECT_FALSE(bare.available());
  EXPECT_FALSE(bare.open(TerminalSpec{}).has_value());
  EXPECT_FALSE(bare.openSSH(SyncHost{}, nullptr).has_value());
  EXPECT_FALSE(bare.openLocal().has_value());
  EXPECT_FALSE(bare.openMosh(SyncHost{}));
  bare.openSFTP(SyncHost{});
  EXPECT_TRUE(bare.terminals().empty());
  EXPECT_TRUE(bare.sftpWindows().empty());
  EXPECT_TRUE(bare.moshWindows().empty());
  EXPECT_EQ(bare.createNewConnectionSheet(nullptr, {}), nullptr);
}

TEST_F(RegistryTest, RegisteringAClientIsAnnouncedAndLocalTabsAndMoshWindowsOpen) {
  // A registry of its own is needed: the fixture's already got its client in the constructor,
  // before a test could connect to the signal.
  TerminalRegistry later{[](const QString&) {}};
  int announced = 0;
  QObject::connect(&later, &TerminalRegistry::availableChanged, [&] { ++announced; });
  later.setFactory(client);
  EXPECT_EQ(announced, 1);
  const auto local = later.openLocal();
  ASSERT_TRUE(local);
  EXPECT_FALSE(later.terminals()[0]->spec().host.has_value());
  EXPECT_EQ(later.find(*local), later.terminals()[0].get());
  EXPECT_EQ(later.find(QUuid::createUuid()), nullptr);
  SyncHost host{QUuid::createUuid(), QStringLiteral("pi")};
  EXPECT_TRUE(later.openMosh(host));
  ASSERT_EQ(later.moshWindows().size(), 1u);
  EXPECT_EQ(later.moshWindows()[0]->objectName(), QStringLiteral("pi"));
  EXPECT_TRUE(later.terminals().size() == 1) << "a mosh window is no tab";
  // Destroys the window object itself. The registry is not called, yet its list must be empty on
  // the next look, and the same host must open again.
  client->moshWindows.clear();  // closed and done: the client lets it go
  EXPECT_TRUE(later.moshWindows().empty());
  EXPECT_TRUE(later.openMosh(host));
  EXPECT_EQ(later.moshWindows().size(), 1u);
}

TEST_F(RegistryTest, DetailsAreAskedForKnownTabsOnly) {
  const auto a = registry.open(TerminalSpec{});
  registry.createDetail(*a, {}, {}, nullptr);
  registry.createDetail(QUuid::createUuid(), {}, {}, nullptr);
  // Exactly one entry: the random id must be turned away before the client is asked.
  EXPECT_EQ(client->detailsAskedFor, std::vector<QUuid>{*a});
}

TEST_F(RegistryTest, SettingsPanesOpenNothingAndSaySo) {
  registry.openSettings(QStringLiteral("Privacy_ScreenCapture"));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("brol-vurn: ")));
  EXPECT_TRUE(logged[0].contains(QStringLiteral("Privacy_ScreenCapture")));
}

}  // namespace
