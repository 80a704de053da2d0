// The self-deployed proxy, self-hosted relay and own TURN key pages, and the relay tab of
// the connection block.
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include "CloudTestRig.hpp"
#include "panel/CloudflareConfigPage.hpp"
#include "panel/PairingBlock.hpp"
#include "panel/RelayConfigPage.hpp"
#include "panel/SecretField.hpp"
#include "panel/SelfProxyPage.hpp"
#include "ui/kit/KitLabels.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// Runs once with no language set, where the Chinese title is expected, and once in English. Each
// pass builds its own rig, whose destructor sets the language back to none, so the first test
// after this one starts clean.
TEST(SelfProxyPage, LeadsToTheTwoWaysAndBack) {
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    SelfProxyPage page(r.make(), r.services());
    EXPECT_TRUE(shows(page, lang ? QStringLiteral("Self-deployed proxy") : QStringLiteral("自部署代理")));
    // A spy records from its construction on, so both must exist before the first click.
    QSignalSpy open(&page, &PanelPart::openRequested), close(&page, &PanelPart::closeRequested);
    click(child<QAbstractButton>(page, "openCloudflareConfig"));
    click(child<QAbstractButton>(page, "openRelayConfig"));
    click(child<QAbstractButton>(page, "back"));
    // Asserted rather than expected, because the next two lines index into the list and a shorter
    // one would be read past its end.
    ASSERT_EQ(open.size(), 2);
    EXPECT_EQ(open[0][0].value<PanelPage>(), PanelPage::cloudflareConfig);
    EXPECT_EQ(open[1][0].value<PanelPage>(), PanelPage::relayConfig);
    EXPECT_EQ(close.size(), 1);
  }
}

// Three pages are opened in turn over one state, so what each leaves in the settings is what the
// next one loads: first a cancelled edit, then a trimmed save, then a save of empty fields.
TEST(RelayConfigPage, LoadsWhenOpenedKeepsTypingWhileShownAgainCancelDiscardsSaveTrimsAll) {
  PanelRig r;
  AgentState& s = r.make();
  s.saveRelayConfig("relay.example:4433", "AA:BB", "https://relay.example.com", "stored-secret");
  {
    // The constructor alone fills the fields from the state: they are checked here before
    // panelAppeared() has been called. The block ends this page's life, so the next one has to
    // load afresh.
    RelayConfigPage page(s, r.services());
    EXPECT_EQ(page.addrField()->text(), QStringLiteral("relay.example:4433"));
    EXPECT_EQ(page.secretField()->text(), QStringLiteral("stored-secret"));
    type(page.addrField(), "edited:1");
    type(page.secretField()->lineEdit(), "typed-secret");
    // The panel hidden and shown again: what was typed is still there.
    page.panelAppeared();
    EXPECT_EQ(page.addrField()->text(), QStringLiteral("edited:1"));
    EXPECT_EQ(page.secretField()->text(), QStringLiteral("typed-secret"));
    QSignalSpy close(&page, &PanelPart::closeRequested);
    click(child<QAbstractButton>(page, "cancel"));
    EXPECT_EQ(close.size(), 1);
    // The state still holds the address saved at the top, so neither typing nor Cancel wrote
    // "edited:1" into it.
    EXPECT_EQ(s.relayAddr(), QStringLiteral("relay.example:4433"));
  }
  // Opened again after Cancel: the saved settings.
  RelayConfigPage page(s, r.services());
  EXPECT_EQ(page.addrField()->text(), QStringLiteral("relay.example:4433"));
  EXPECT_EQ(page.secretField()->text(), QStringLiteral("stored-secret"));

  // Blanks and tabs at both ends go on Save: " new.example:443\t" is stored as "new.example:443".
  // The secret is left untouched here and must come through the same Save unchanged.
  type(page.addrField(), " new.example:443\t");
  type(page.fingerprintField(), " CC:DD ");
  type(page.websocketField(), "");
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "save"));
  EXPECT_EQ(close.size(), 1);
  EXPECT_EQ(s.relayAddr(), QStringLiteral("new.example:443"));
  EXPECT_EQ(s.relayFingerprint(), QStringLiteral("CC:DD"));
  EXPECT_EQ(s.relayWebsocketURL(), QString());
  EXPECT_EQ(s.relaySharedSecret(), QStringLiteral("stored-secret"));
  // Looks past the state into the settings store itself, so a value kept only in memory would
  // fail.
  EXPECT_EQ(r.rig->defaults->string("relayAddr"), QStringLiteral("new.example:443"));

  // All four empty: four empty settings, no relay configured.
  RelayConfigPage emptied(s, r.services());
  // The three plain fields are found by object name; the secret sits inside a SecretField, so its
  // inner line edit is emptied separately below.
  for (const char* name : {"relayAddrInput", "relayFpInput", "relayWsURLInput"}) type(child<QLineEdit>(emptied, name), "");
  type(emptied.secretField()->lineEdit(), "");
  click(child<QAbstractButton>(emptied, "save"));
  EXPECT_FALSE(s.relayConfigured());
  EXPECT_EQ(s.relaySharedSecret(), QString());
}

// The host uses wss://, ws://, https:// and http:// relay URLs (and takes a bare
// host[:port] as ws://); any other scheme would never reach the relay, and the page says so.
TEST(RelayConfigPage, SaysWhenTheWebsocketUrlHasAnotherScheme) {
  const std::pair<const char*, bool> rows[] = {
      {"wss://relay.example.org", false}, {"ws://127.0.0.1:8080", false}, {"https://relay.example.com/base", false},
      {"http://10.0.0.2", false},         {"relay.example.org:443", false}, {"", false},
      {" wss://relay.example.org\t", false}, {"quic://relay.example.org:4433", true}, {"ftp://relay", true},
      {"WSS://relay.example.org", true},
  };
  for (const auto& [url, note] : rows)
    EXPECT_EQ(RelayConfigPage::websocketSchemeUnusable(QString::fromUtf8(url)), note) << url;
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    AgentState& s = r.make();
    // The bad URL is stored before the page is built, so the note has to come from the loaded
    // value as well as from typing, which is tried further down.
    s.saveRelayConfig("", "", "quic://relay.example.org", "stored-secret");
    RelayConfigPage page(s, r.services());
    page.panelAppeared();
    auto* shown = child<QLabel>(page, "relayWsSchemeNote");
    // The page itself is never shown in this test, so isVisible() would be false whatever the note
    // does. isVisibleTo(&page) asks whether the label would be seen if the page were.
    EXPECT_TRUE(shown->isVisibleTo(&page));
    EXPECT_EQ(shown->text(), lang ? QStringLiteral("This is not a wss://, ws://, https:// or http:// address — the host "
                                                   "can't reach the relay with it.")
                                  : QStringLiteral("此地址不是 wss://、ws://、https:// 或 http:// 地址，主机无法通过它连接中继。"));
    // The note follows every edit without a Save: a good scheme hides it, and the bad one typed
    // next brings it back.
    type(page.websocketField(), "wss://relay.example.org");
    EXPECT_FALSE(shown->isVisibleTo(&page));
    type(page.websocketField(), "ftp://relay.example.org");
    EXPECT_TRUE(shown->isVisibleTo(&page));
    // The page tells; it does not refuse.
    click(child<QAbstractButton>(page, "save"));
    EXPECT_EQ(s.relayWebsocketURL(), QStringLiteral("ftp://relay.example.org"));
  }
}

// Drawn evenly from 62 characters, each one carries about 5.95 bits, so 43 of them make roughly
// 256 bits. A shorter secret or a smaller alphabet would lower that.
TEST(RelayConfigPage, GeneratedSecretsAre43AlphanumericsAndShowFreely) {
  PanelRig r;
  RelayConfigPage page(r.make(), r.services());
  page.panelAppeared();
  click(child<QAbstractButton>(page, "generateSecret"));
  const QString first = page.secretField()->text();
  click(child<QAbstractButton>(page, "generateSecret"));
  const QString second = page.secretField()->text();
  EXPECT_NE(first, second);
  for (const QString& secret : {first, second}) {
    ASSERT_EQ(secret.size(), 43);
    // toLatin1() gives 0 for a character outside Latin-1, which lies in neither letter range.
    for (QChar c : secret) EXPECT_TRUE(c.isDigit() || (c.toLatin1() >= 'A' && c.toLatin1() <= 'Z') ||
                                       (c.toLatin1() >= 'a' && c.toLatin1() <= 'z'))
        << qPrintable(secret);
  }
  // Made here: the eye shows it without asking the owner.
  page.secretField()->toggleReveal();
  EXPECT_TRUE(page.secretField()->revealed());
  // The fake owner check counts how often it was asked; a secret generated on this page must not
  // add to that count.
  EXPECT_EQ(r.owner->questions(), 0);
  // Across many draws every character of the alphabet turns up.
  QSet<QChar> seen;
  // 200 secrets of 43 characters are 8600 draws, about 139 for each of the 62 characters. Missing
  // one by chance is so unlikely that a failure here means the generator leaves characters out.
  for (int i = 0; i < 200; ++i)
    for (QChar c : RelayConfigPage::generatedRelaySecret()) seen.insert(c);
  // 26 capitals, 26 small letters and 10 digits.
  EXPECT_EQ(seen.size(), 62);
}

TEST(RelayConfigPage, StoredSecretShowsOnlyAfterTheOwnerConfirmed) {
  using O = OwnerCheck::Outcome;
  // The outcomes that reveal the secret are allowed and notRequired; the other three must leave it
  // masked.
  const std::pair<O, bool> rows[] = {{O::allowed, true},   {O::refused, false},    {O::cancelled, false},
                                     {O::unavailable, false}, {O::notRequired, true}};
  for (auto [outcome, shown] : rows) {
    SCOPED_TRACE(static_cast<int>(outcome));
    PanelRig r;
    AgentState& s = r.make();
    // Saved before the page exists, so the page loads the secret as a stored one. A secret typed
    // or generated on the page would be shown without any question, and the table would test
    // nothing.
    s.saveRelayConfig("a:1", "f", "", "stored-secret");
    r.owner->setOutcome(outcome);
    RelayConfigPage page(s, r.services());
    page.panelAppeared();
    EXPECT_EQ(page.secretField()->lineEdit()->echoMode(), QLineEdit::Password);
    click(page.secretField()->eyeButton());
    EXPECT_EQ(page.secretField()->revealed(), shown);
    EXPECT_EQ(page.secretField()->lineEdit()->echoMode(), shown ? QLineEdit::Normal : QLineEdit::Password);
    // With the check unavailable the owner is never asked, so the count stays 0. The other four
    // outcomes, notRequired among them, count one question.
    EXPECT_EQ(r.owner->questions(), outcome == O::unavailable ? 0 : 1);
  }
  // No owner check at all: stays masked.
  PanelRig r;
  AgentState& s = r.make();
  s.saveRelayConfig("a:1", "f", "", "stored-secret");
  PanelServices services = r.services();
  // services() returns a fresh value, so dropping the pointer here takes the check from this page
  // and leaves the rig's own in place.
  services.ownerCheck.reset();
  RelayConfigPage page(s, services);
  page.panelAppeared();
  click(page.secretField()->eyeButton());
  EXPECT_FALSE(page.secretField()->revealed());
}

// Signed in, the relay tab waits for the server-managed link only while something can
// give one (the cloud's relay, a self-hosted one); without any it says that the cloud
// offers no relay, and leads to the self-deployed proxy, in both forms of the block.
TEST(ScanConnectBlock, SignedInWithoutARelayTheRelayTabSaysTheCloudOffersNone) {
  // The settings of a row are what tells the cases apart: a stream relay is given by URL and
  // secret, a QUIC one by address and fingerprint, and the cloud's relay by cfToken.
  const struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool waits;  // "Generating the connection QR code…"
  } rows[] = {
      {"no relay", {}, false},
      {"the cloud's relay", {{"cfToken", "account-token"}}, true},
      {"a self-hosted stream relay", {{"relayWebsocketURL", "wss://relay.example"}, {"relaySharedSecret", "s"}}, true},
      {"a self-hosted QUIC relay", {{"relayAddr", "relay.example:4433"}, {"relayFingerprint", "ab"}}, true},
  };
  const QString none = QStringLiteral("The cloud offers no relay for this computer, so there is no relay QR code.");
  const QString generating = QStringLiteral("Generating the connection QR code…");
  for (const Row& row : rows) {
    for (PanelVariant variant : {PanelVariant::menu, PanelVariant::window}) {
      SCOPED_TRACE(::testing::Message() << row.name << (variant == PanelVariant::menu ? ", menu" : ", window"));
      PanelRig r(AgentLang::en);
      // The sign-in and the row's settings go into the store before r.make(), so the state finds
      // them there when it is built.
      for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
               {"cloudToken", "account-token"}, {"cloudUsername", "ada"}, {"cfBase", "https://cloud.example"}})
        r.rig->defaults->set(QString::fromLatin1(key), QString::fromLatin1(value));
      for (const auto& [key, value] : row.settings)
        r.rig->defaults->set(QString::fromLatin1(key), QString::fromLatin1(value));
      r.rig->defaults->set("offerDirect", true);
      r.rig->defaults->set("offerRelay", true);
      AgentState& s = r.make();
      // Stops here if the stored sign-in was not taken up; the texts checked below are those for a
      // signed-in owner.
      ASSERT_TRUE(s.cloudLoggedIn());
      ScanConnectBlock block(variant, s, r.services());
      block.panelAppeared();  // the menu form shows the relay first to a signed-in owner
      block.show();
      settle();
      // The relay is index 1 in both forms, but the menu form reports it through pairingMode() and
      // the window form through qrTab(). On another tab the text checks below would prove nothing.
      ASSERT_EQ(variant == PanelVariant::menu ? block.pairingMode() : block.qrTab(), 1);
      // The two texts exclude each other: a waiting row shows the first and not the second, and
      // the row without a relay the reverse. shows() compares whole texts, so a changed wording
      // fails too.
      EXPECT_EQ(shows(block, generating), row.waits);
      EXPECT_EQ(shows(block, none), !row.waits);
      if (row.waits) continue;
      QSignalSpy open(&block, &PanelPart::openRequested);
      click(child<QAbstractButton>(block, "selfProxyButton"));
      ASSERT_EQ(open.size(), 1);
      EXPECT_EQ(open[0][0].value<PanelPage>(), PanelPage::selfProxy);
    }
  }
}

TEST(CloudflareConfigPage, SignedOutOffersOnlyTheWayToSignIn) {
  PanelRig r(AgentLang::en);
  CloudflareConfigPage page(r.make(), r.services());
  page.panelAppeared();
  EXPECT_TRUE(shows(page, QStringLiteral("Sign in to your Brolvane account first; the server proxy is then available (free).")));
  // The input exists but is hidden: child() fails the test if no widget has that name, so absence
  // cannot pass for hiding.
  EXPECT_FALSE(child<QWidget>(page, "turnKeyIDInput")->isVisibleTo(&page));
  QSignalSpy open(&page, &PanelPart::openRequested);
  click(child<QAbstractButton>(page, "signIn"));
  ASSERT_EQ(open.size(), 1);
  EXPECT_EQ(open[0][0].value<PanelPage>(), PanelPage::cloudAccount);
}

TEST(CloudflareConfigPage, SaveSendsTheKeyThenSavesTheProxySettingsAndCloses) {
  CloudRig c(true);
  AgentState& s = c.state();
  CloudflareConfigPage page(s, c.panel.services());
  page.show();
  page.panelAppeared();
  ASSERT_TRUE(c.idle());
  // This proves just that the request reached the fake cloud, not that the page has handled the
  // answer, hence the further wait before typing.
  EXPECT_TRUE(state_test::waitUntil([&] { return !c.cloud.requests_to("/v1/turn-key").empty(); }));
  state_test::pump(300ms);  // the refresh's answer is in
  EXPECT_TRUE(page.keyIDField()->isVisible());
  type(page.keyIDField(), "  kid-1 ");
  type(page.tokenField()->lineEdit(), "api-token-xyz");
  // Typed here: shown without the owner.
  click(page.tokenField()->eyeButton());
  EXPECT_TRUE(page.tokenField()->revealed());
  EXPECT_EQ(c.panel.owner->questions(), 0);
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "save"));
  // The page closes once the server has answered, not on the click, so the test has to wait for
  // the signal before it looks at the request and the settings.
  ASSERT_TRUE(state_test::waitUntil([&] { return close.size() == 1; }, 20s));
  settle();
  const auto puts = c.bodies("PUT", "/v1/turn-key");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["key_id"], "kid-1");
  EXPECT_EQ(puts[0]["api_token"], "api-token-xyz");
  EXPECT_EQ(s.turnKeyID(), QStringLiteral("kid-1"));
  // Saving the key also puts the account's token into cfToken, the setting by which the relay
  // tab's test above marks the cloud's relay.
  EXPECT_EQ(s.cfToken(), s.cloudToken().value_or(QString()));
  EXPECT_TRUE(child<QWidget>(page, "configuredKey")->isVisibleTo(&page));
  EXPECT_FALSE(child<QWidget>(page, "turnKeyIDInput")->isVisibleTo(&page));

  // Opened again with a key configured the fields are hidden: Save makes no key request.
  CloudflareConfigPage again(s, c.panel.services());
  again.show();
  ASSERT_TRUE(c.idle());
  state_test::pump(300ms);
  QSignalSpy closeAgain(&again, &PanelPart::closeRequested);
  click(child<QAbstractButton>(again, "save"));
  // Checked straight after the click with no waiting: with no key to send, Save closes the page at
  // once.
  EXPECT_EQ(closeAgain.size(), 1);
  // The count runs over the whole test, so 1 is still the first page's request.
  EXPECT_EQ(c.bodies("PUT", "/v1/turn-key").size(), 1u);
  // Removal.
  click(child<QAbstractButton>(again, "clearTurnKey"));
  // The removal has to reach both sides: the state drops the key ID first awaited here, and the
  // fake cloud's record for the account is checked next.
  ASSERT_TRUE(state_test::waitUntil([&] { return !s.turnKeyID().has_value(); }, 20s));
  EXPECT_EQ(c.model.turnKeyID("ada"), std::nullopt);
}

TEST(CloudflareConfigPage, RefusedKeyKeepsThePageOpenWithTheMessage) {
  CloudRig c(true, AgentLang::en);
  CloudflareConfigPage page(c.state(), c.panel.services());
  page.show();
  page.panelAppeared();
  ASSERT_TRUE(c.idle());
  type(page.keyIDField(), "kid-only");  // no token: the server refuses
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "save"));
  ASSERT_TRUE(c.idle());
  state_test::pump(100ms);
  settle();
  EXPECT_EQ(close.size(), 0);
  // The request did go out, so the refusal comes from the server's answer and not from a check on
  // the page.
  EXPECT_EQ(c.bodies("PUT", "/v1/turn-key").size(), 1u);
  auto* status = child<QLabel>(page, "cloudStatus");
  EXPECT_TRUE(status->isVisibleTo(&page));
  EXPECT_TRUE(status->text().startsWith(QStringLiteral("Operation failed: "))) << qPrintable(status->text());
  // What was typed survives the refusal, so the owner can add the token without entering the ID
  // again.
  EXPECT_EQ(page.keyIDField()->text(), QStringLiteral("kid-only"));
}

TEST(CloudflareConfigPage, ALateSaveDoesNotCloseThePageTheOwnerMovedTo) {
  CloudRig c(true);
  CloudflareConfigPage page(c.state(), c.panel.services());
  page.show();
  page.panelAppeared();
  ASSERT_TRUE(c.idle());
  // The answer is held back for 600 ms and has to be scripted before the click, so that the page
  // is already hidden when it arrives.
  fake_cloud::Reply slow = fake_cloud::Reply::json(200, {{"ok", true}});
  slow.delay = 600ms;
  c.model.scriptNext("PUT", "/v1/turn-key", slow);
  type(page.keyIDField(), "kid-2");
  type(page.tokenField()->lineEdit(), "tok-2");
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "save"));
  // No events are processed between the click and this call, so the page cannot have handled the
  // answer yet.
  page.hide();  // the owner opened another page meanwhile
  ASSERT_TRUE(c.idle());
  state_test::pump(100ms);
  settle();
  // No close signal would also be seen if the save had never finished; the key ID checked next
  // rules that out.
  EXPECT_EQ(close.size(), 0);
  EXPECT_EQ(c.state().turnKeyID(), QStringLiteral("kid-2"));  // the save itself went through
}

}  // namespace
