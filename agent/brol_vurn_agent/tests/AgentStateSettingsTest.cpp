// The host state's settings: what a new state restores, and the connection settings
// operations (without a running agent; the restarts are covered end to end).
#include <gtest/gtest.h>

#include <QFile>

#include "StateTestSupport.hpp"
#include "ui/Localization.hpp"

namespace {
using state_test::StateRig;
using state_test::TempHome;

// Two states made in one test share the rig, so the second plays the next start of the program and
// reads what the first one stored.
class AgentStateSettings : public ::testing::Test {
 protected:
  // Declared before rig_ because members are built in order and destroyed in reverse: the rig's
  // defaults live in this home, which has to outlast them.
  TempHome home_;
  StateRig rig_;
};

TEST_F(AgentStateSettings, NothingStoredGivesTheDefaults) {
  auto s = rig_.make();
  // Direct on and relay off: one way in is open from the start, and setOfferDirect and
  // setOfferRelay keep at least one open afterwards.
  EXPECT_TRUE(s->offerDirect());
  EXPECT_FALSE(s->offerRelay());
  EXPECT_FALSE(s->offerRelayUserSet());
  EXPECT_TRUE(s->allowControl());
  EXPECT_TRUE(s->showCursor());
  EXPECT_TRUE(s->separateKey());
  EXPECT_FALSE(s->keyRevealed());
  EXPECT_FALSE(s->requireApproval());
  EXPECT_FALSE(s->serviceEnabled());
  EXPECT_FALSE(s->virtualDisplayEnabled());
  EXPECT_EQ(s->listenPort(), 4859);
  EXPECT_EQ(s->relayMode(), AgentState::RelayMode::platform);
  EXPECT_EQ(s->cfBase(), QString::fromLatin1(AgentState::kDefaultCloudAPIBase));
  EXPECT_EQ(s->status(), AgentState::Status(AgentStatus::Stopped{}));
  EXPECT_EQ(s->host(), "127.0.0.1");
  // Stands in for the viewer's screen until a viewer reports its own size; a virtual display takes
  // its size from here.
  EXPECT_EQ(s->lastViewerPx(), (AgentState::ViewerSize{1920, 1080, 2.0}));
  EXPECT_EQ(s->cloudToken(), std::nullopt);
  EXPECT_EQ(s->cloudUsername(), std::nullopt);
  EXPECT_TRUE(s->allowlist().isEmpty());
  EXPECT_FALSE(s->lockScreenEnabled());
  EXPECT_EQ(s->appVersion(), "0.9.0");
  EXPECT_EQ(s->interfaces(), rig_.interfaces);
  EXPECT_TRUE(s->inputGranted());
  // Creation writes nothing and calls nothing that acts.
  EXPECT_FALSE(rig_.defaults->contains("offerDirect"));
  EXPECT_TRUE(rig_.integration->calls.empty());
}

// Each row stores one raw value, makes a new state and reads the setting back. allowControl
// accepts only a real Boolean and keeps its default of true for the text "false" or the number 0,
// while requireApproval converts whatever is stored, so 1 is true and the text "0" is false.
TEST_F(AgentStateSettings, StoredValuesAndTheTwoKindsOfBooleanRead) {
  struct Row {
    const char* key;
    QVariant stored;
    // Returns a QVariant so that ports, switches and lists fit one table and one comparison.
    std::function<QVariant(const AgentState&)> read;
    QVariant want;
  };
  auto port = [](const AgentState& s) { return QVariant(int(s.listenPort())); };
  auto allow = [](const AgentState& s) { return QVariant(s.allowControl()); };
  auto approval = [](const AgentState& s) { return QVariant(s.requireApproval()); };
  auto direct = [](const AgentState& s) { return QVariant(s.offerDirect()); };
  auto lid = [](const AgentState& s) { return QVariant(s.keepLidNoSleep()); };
  auto list = [](const AgentState& s) { return QVariant(s.allowlist()); };
  // A port outside 1024 to 65535 gives the default 4859. The range has to be checked before the
  // value is narrowed to 16 bits, where 70000 would wrap to 4464 and look valid. The allowlist is
  // taken whole or not at all: the 2 beside "a" empties it, and a single text is not turned into a
  // list of one.
  const Row rows[] = {
      {"listenPort", 80, port, 4859},
      {"listenPort", 70000, port, 4859},
      {"listenPort", 1024, port, 1024},
      {"listenPort", 65535, port, 65535},
      {"listenPort", QStringLiteral("5000"), port, 5000},
      {"allowControl", QStringLiteral("false"), allow, true},  // a text is not a Boolean
      {"allowControl", false, allow, false},
      {"allowControl", 0, allow, true},
      {"requireApproval", 1, approval, true},  // plain read
      {"requireApproval", QStringLiteral("0"), approval, false},
      {"offerDirect", QStringLiteral("no"), direct, true},
      {"lidNoSleep", QStringLiteral("yes"), lid, true},
      {"allowlist", QStringList{"10.0.0.0/8", "::1"}, list, QStringList{"10.0.0.0/8", "::1"}},
      {"allowlist", QStringLiteral("10.0.0.0/8"), list, QStringList{}},
      {"allowlist", QVariantList{QStringLiteral("a"), 2}, list, QStringList{}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.stored.toString().toStdString());
    rig_.defaults->set(r.key, r.stored);
    EXPECT_EQ(r.read(*rig_.make()), r.want);
    rig_.defaults->remove(r.key);
  }
}

// Without a stored mode, selfHosted needs a complete pair: websocket URL with secret, or address
// with fingerprint. The address alone stays platform. A fingerprint of one space completes the
// pair, because the fields are tested for being empty without trimming. A stored "platform" wins
// over a complete pair, and the spelling counts: "SELFHOSTED" comes out as platform.
TEST_F(AgentStateSettings, RelayModeIsStoredOrDerivedFromTheUntrimmedRelayFields) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> stored;
    AgentState::RelayMode want;
  };
  using M = AgentState::RelayMode;
  const Row rows[] = {
      {{}, M::platform},
      {{{"relayWebsocketURL", "wss://r.example"}, {"relaySharedSecret", "s"}}, M::selfHosted},
      {{{"relayAddr", "r.example:4433"}}, M::platform},
      {{{"relayAddr", "r.example:4433"}, {"relayFingerprint", " "}}, M::selfHosted},
      {{{"relayMode", "platform"}, {"relayAddr", "a"}, {"relayFingerprint", "f"}}, M::platform},
      {{{"relayMode", "SELFHOSTED"}}, M::platform},
      {{{"relayMode", "selfHosted"}}, M::selfHosted},
  };
  for (const Row& r : rows) {
    for (const auto& [k, v] : r.stored) rig_.defaults->set(k, QString::fromUtf8(v));
    EXPECT_EQ(rig_.make()->relayMode(), r.want);
    // A field left behind would complete a pair in a later row and change the mode derived there.
    for (const auto& [k, v] : r.stored) rig_.defaults->remove(k);
  }
  EXPECT_FALSE(rig_.defaults->contains("relayMode"));  // a derived mode is not written
}

TEST_F(AgentStateSettings, ComputedFlags) {
  auto s = rig_.make();
  EXPECT_FALSE(s->cloudLoggedIn());
  // Trimmed, the address and "FP" form a complete pair, so the relay counts as configured. The
  // standalone websocket relay does not, because its URL is empty and the secret alone is not
  // enough.
  s->saveRelayConfig(" r.example:4433 ", "\tFP ", "", "secret");
  EXPECT_TRUE(s->relayConfigured());
  EXPECT_FALSE(s->standaloneWebsocketRelayConfigured());
  // The base trims to nothing, and a token without a base does not count as configured.
  s->saveCloudflareConfig(" ", "token");
  EXPECT_FALSE(s->cloudflareConfigured());
  // The sign-in check looks for an empty token and does not trim: a stored empty text is signed
  // out, a single space is signed in.
  rig_.defaults->set("cloudToken", QString());
  EXPECT_FALSE(rig_.make()->cloudLoggedIn());
  rig_.defaults->set("cloudToken", QStringLiteral(" "));
  EXPECT_TRUE(rig_.make()->cloudLoggedIn());
}

// A setter that would close the last way in changes and stores nothing. offerRelayUserSet
// separates the user's choice from the default that reconcileRelayDefault picks from the sign-in;
// once it is set, reconciling leaves the relay offer alone.
TEST_F(AgentStateSettings, OffersKeepOneWayOnAndTheUsersChoiceSticks) {
  auto s = rig_.make();
  s->setOfferDirect(false);  // the relay is off: ignored
  EXPECT_TRUE(s->offerDirect());
  EXPECT_FALSE(rig_.defaults->contains("offerDirect"));
  s->setOfferRelay(false);  // unchanged: nothing written
  EXPECT_FALSE(rig_.defaults->contains("offerRelayUserSet"));

  // Signed out with direct on: the default relay offer is off (already).
  s->reconcileRelayDefault();
  EXPECT_FALSE(s->offerRelay());
  EXPECT_FALSE(rig_.defaults->contains("offerRelay"));
  // Signed in: on, without marking a user choice.
  rig_.defaults->set("cloudToken", QStringLiteral("t"));
  auto signedIn = rig_.make();
  signedIn->reconcileRelayDefault();
  EXPECT_TRUE(signedIn->offerRelay());
  EXPECT_EQ(rig_.defaults->boolObject("offerRelay"), true);
  EXPECT_FALSE(signedIn->offerRelayUserSet());
  // Were the flag set here, repeating the current value would freeze the default, and a later
  // reconcile could no longer adjust it.
  signedIn->setOfferRelay(true);  // no change: still not the user's choice
  EXPECT_FALSE(signedIn->offerRelayUserSet());

  // Allowed this time, because the relay offer is on.
  signedIn->setOfferDirect(false);
  EXPECT_FALSE(signedIn->offerDirect());
  signedIn->setOfferRelay(false);  // the last way: ignored
  EXPECT_TRUE(signedIn->offerRelay());
  // Direct has to be on again first, or the next call would be ignored as closing the last way.
  signedIn->setOfferDirect(true);
  signedIn->setOfferRelay(false);
  EXPECT_TRUE(signedIn->offerRelayUserSet());
  EXPECT_EQ(rig_.defaults->boolValue("offerRelayUserSet"), true);
  signedIn->reconcileRelayDefault();  // the choice stays
  EXPECT_FALSE(signedIn->offerRelay());
  // Service off: no publication.
  EXPECT_EQ(rig_.integration->count("publishToCloud"), 0);
}

TEST_F(AgentStateSettings, SaversTrimAndWriteThrough) {
  auto s = rig_.make();
  // Entries are trimmed before the empty ones are dropped, so " " goes as "" does. Duplicates
  // stay: " a " and "a" give two entries "a".
  s->saveAllowlist({" a ", "", " ", "a"});
  EXPECT_EQ(s->allowlist(), (QStringList{"a", "a"}));
  EXPECT_EQ(rig_.defaults->stringList("allowlist"), (QStringList{"a", "a"}));
  s->saveKeyConfig(false, "  1234\t");
  EXPECT_EQ(rig_.defaults->string("customKey"), QStringLiteral("1234"));
  EXPECT_EQ(rig_.defaults->boolObject("separateKey"), false);
  s->saveCloudflareConfig(" https://cloud.example ", " tok ");
  EXPECT_EQ(rig_.defaults->string("cfBase"), QStringLiteral("https://cloud.example"));
  EXPECT_EQ(rig_.defaults->string("cfToken"), QStringLiteral("tok"));
  s->saveRelayConfig(" addr ", " fp ", " wss://x ", " s ");
  EXPECT_EQ(rig_.defaults->string("relaySharedSecret"), QStringLiteral("s"));
  s->saveAdvertiseIP(" 192.168.1.20 ");
  EXPECT_EQ(rig_.defaults->string("advertiseIP"), QStringLiteral(" 192.168.1.20 "));  // as given
  s->saveServiceConfig(5000, " host.example ");
  EXPECT_EQ(rig_.defaults->integer("listenPort"), 5000);
  EXPECT_EQ(rig_.defaults->string("advertiseCustomHost"), QStringLiteral("host.example"));
  // The stored text must keep the spelling a new state recognises, in which upper and lower case
  // count.
  s->setRelayMode(AgentState::RelayMode::selfHosted);
  EXPECT_EQ(rig_.defaults->string("relayMode"), QStringLiteral("selfHosted"));
  s->setKeyRevealed(true);
  // These values are the opposite of the defaults (approval off, control and cursor on), so the
  // checks on the new state cannot pass by falling back to a default.
  s->setRequireApproval(true);
  s->setAllowControl(false);
  s->setShowCursor(false);

  // Everything survives into a new state.
  auto again = rig_.make();
  EXPECT_EQ(again->allowlist(), (QStringList{"a", "a"}));
  EXPECT_FALSE(again->separateKey());
  EXPECT_EQ(again->customKey(), "1234");
  EXPECT_EQ(again->cfBase(), "https://cloud.example");
  EXPECT_EQ(again->relayAddr(), "addr");
  EXPECT_EQ(again->relayWebsocketURL(), "wss://x");
  EXPECT_EQ(again->advertiseIP(), " 192.168.1.20 ");
  EXPECT_EQ(again->listenPort(), 5000);
  EXPECT_EQ(again->advertiseCustomHost(), "host.example");
  EXPECT_EQ(again->relayMode(), AgentState::RelayMode::selfHosted);
  EXPECT_FALSE(again->keyRevealed());  // never stored: masked again
  EXPECT_FALSE(rig_.defaults->boolObject("keyRevealed").has_value());
  EXPECT_TRUE(again->requireApproval());
  EXPECT_FALSE(again->allowControl());
  EXPECT_FALSE(again->showCursor());
  // No agent runs and lock-screen mode is off: nothing restarts or syncs.
  EXPECT_EQ(rig_.integration->count("syncHelperConfig"), 0);
}

// Two calls reach the helper: savers of connection values use syncHelperConfig, while the offer,
// approval and control switches use reconcileHelperConfig.
TEST_F(AgentStateSettings, LockScreenModeSendsSaversToTheHelperConfiguration) {
  // The unit file's presence is enough to turn lock-screen mode on, even with no content. It is
  // written before the state is made, which then starts in that mode.
  state_test::writeFile(home_.q("config/systemd/user/com.brolvane.vurn.agent.helper.service"), "");
  auto s = rig_.make();
  ASSERT_TRUE(s->lockScreenEnabled());
  // 4859 is already the port and " " trims to the empty host. The defaults are written all the
  // same; only the call to the helper depends on a change.
  s->saveServiceConfig(4859, " ");  // same port, host only differs by spaces: nothing
  EXPECT_EQ(rig_.integration->count("syncHelperConfig"), 0);
  EXPECT_TRUE(rig_.defaults->contains("advertiseCustomHost"));
  // One sync for each saver: the changed port, the allowlist and the advertised address.
  s->saveServiceConfig(4860, "");
  s->saveAllowlist({"a"});
  s->saveAdvertiseIP("10.0.0.1");
  EXPECT_EQ(rig_.integration->count("syncHelperConfig"), 3);
  s->setOfferRelay(true);
  s->setRequireApproval(true);
  s->setAllowControl(false);
  // The total of three also shows that the savers above reconcile nothing.
  EXPECT_EQ(rig_.integration->count("reconcileHelperConfig"), 3);
}

TEST_F(AgentStateSettings, UiLanguageAndVirtualDisplay) {
  auto s = rig_.make();
  s->setUiLanguage("fr");
  EXPECT_EQ(currentAgentLang(), AgentLang::fr);
  // No language set means the Chinese source texts, which is why the statuses below are compared
  // in Chinese. The language is shared by the whole process, so this also undoes "fr" for later
  // tests.
  s->setUiLanguage("zh-Hans");
  EXPECT_EQ(currentAgentLang(), std::nullopt);
  EXPECT_EQ(rig_.defaults->string("agent.uiLanguage"), QStringLiteral("zh-Hans"));

  // The default integration has no virtual displays: the status says what the X server lacks.
  s->setVirtualDisplay(true);
  EXPECT_EQ(s->virtualDisplayStatus(), QStringLiteral("此 X 服务器不支持（缺少 RandR 1.5）"));
  EXPECT_FALSE(s->virtualDisplaySupported());
  // Switching off clears the status, even when it held a reason for failing and no display was
  // made.
  s->setVirtualDisplay(false);
  EXPECT_EQ(s->virtualDisplayStatus(), std::nullopt);

  // Support is asked for again at each switch, so the same state can now make a display.
  rig_.integration->displaySupported = true;
  // The resize replaces the default viewer size of 1920×1080. The display is made with these
  // 2560×1600 pixels, and the scale of 2 asks for hiDPI.
  AgentStateTestAccess::apply(*s, AgentEvent::Resize{2560, 1600, 2.0});
  s->setVirtualDisplay(true);
  EXPECT_EQ(s->virtualDisplayStatus(), QStringLiteral("已创建 2560×1600"));
  EXPECT_EQ(rig_.integration->only({"createVirtualDisplay"}),
            std::vector<std::string>{"createVirtualDisplay(2560x1600,hiDPI)"});
  // Off first, so that the next switch on makes a new display and meets the error set below.
  s->setVirtualDisplay(false);
  EXPECT_EQ(s->virtualDisplay(), nullptr);
  rig_.integration->displayError = "no room for another monitor";
  s->setVirtualDisplay(true);
  EXPECT_EQ(s->virtualDisplayStatus(), QStringLiteral("创建失败：no room for another monitor"));
  // A failed creation leaves the switch on and stored, so a new state comes up with it enabled.
  EXPECT_TRUE(rig_.make()->virtualDisplayEnabled());
}
}  // namespace
