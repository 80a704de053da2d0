// The account pane against the fake cloud, and the about pane with its update check.
#include <QApplication>
#include <QDateTime>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <functional>

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "CloudTestRig.hpp"
#include "cloud/UpdateChecker.hpp"
#include "helper/BuildInfo.hpp"
#include "panel/LanguageMenu.hpp"
#include "mainwindow/AboutPane.hpp"
#include "mainwindow/AccountPane.hpp"
#include "ui/kit/GlassCard.hpp"
#include "ui/kit/SegmentedControl.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// The button looks only at whether both texts are non-empty as typed, so blanks count as text: "
// " with "pw" enables it although no request will follow. The same table runs in both modes of the
// form, and the last part checks the button while a request is under way.
TEST(AccountSettingsView, SubmitIsEnabledByTheFieldsAsTypedAndWhileNoRequestRuns) {
  CloudRig c(false);
  AccountSettingsView view(c.state());
  struct Case {
    const char* username;
    const char* password;
    bool enabled;
  };
  for (int mode : {0, 1}) {
    view.modePicker()->setCurrentIndex(mode);
    // The signal is emitted by hand so that the view hears of the mode change whether or not the
    // setter announces it.
    emit view.modePicker()->currentChanged(mode);
    for (const Case& k : {Case{"", "", false}, Case{"ada", "", false}, Case{"", "pw", false}, Case{"ada", "pw", true},
                          Case{"   ", "pw", true}, Case{"ada", " ", true}}) {
      // Names the failing row by its inputs and mode, for example "ada|pw|1".
      SCOPED_TRACE(std::string(k.username) + "|" + k.password + "|" + std::to_string(mode));
      type(view.usernameField(), QString::fromUtf8(k.username));
      type(view.passwordField(), QString::fromUtf8(k.password));
      EXPECT_EQ(view.submitButton()->isEnabled(), k.enabled);
    }
  }
  // Blank user name: the button works, the operation ignores it.
  view.modePicker()->setCurrentIndex(0);
  emit view.modePicker()->currentChanged(0);
  type(view.usernameField(), QStringLiteral("   "));
  type(view.passwordField(), QStringLiteral("pw"));
  click(view.submitButton());
  // The enabled button has been clicked, yet the state is not busy and the fake cloud has received
  // no login body: the blank name is dropped before a request is made.
  EXPECT_FALSE(c.state().cloudBusy());
  EXPECT_TRUE(c.bodies("POST", "/v1/login").empty());
  // A running request disables it.
  type(view.usernameField(), QStringLiteral("ada"));
  click(view.submitButton());
  EXPECT_TRUE(c.state().cloudBusy());
  settle();
  EXPECT_FALSE(view.submitButton()->isEnabled());
  ASSERT_TRUE(c.idle());
}

// One view goes through a refused sign-in, a successful one and a sign-out, because what the form
// keeps or drops between these steps is the point. The order matters: the second attempt types
// only the password and relies on the username having survived the first.
TEST(AccountSettingsView, SignsInAndOutAgainstTheCloudAndForgetsThePassword) {
  CloudRig c(false, AgentLang::en);
  AccountSettingsView view(c.state());
  view.show();
  EXPECT_FALSE(view.showsSignedIn());
  EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
  // A failed sign-in keeps both fields and shows the message.
  type(view.usernameField(), QStringLiteral("ada"));
  type(view.passwordField(), QStringLiteral("wrong"));
  click(view.submitButton());
  ASSERT_TRUE(c.idle());
  settle();
  EXPECT_TRUE(c.state().cloudStatus().value_or("").startsWith(QStringLiteral("Sign-in failed: ")));
  EXPECT_TRUE(shows(view, *c.state().cloudStatus()));
  EXPECT_EQ(view.usernameField()->text(), QStringLiteral("ada"));
  EXPECT_EQ(view.passwordField()->text(), QStringLiteral("wrong"));
  // Success: the signed-in card, the address after the account refresh.
  type(view.passwordField(), QStringLiteral("correct horse"));
  click(view.submitButton());
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  // The address is waited for separately: being signed in and no longer busy does not yet mean
  // that it has arrived.
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudEmail().has_value(); }, 20s));
  settle();
  EXPECT_TRUE(view.showsSignedIn());
  EXPECT_TRUE(shows(view, QStringLiteral("ada")));
  EXPECT_TRUE(shows(view, QStringLiteral("ada@example.org")));
  EXPECT_TRUE(view.passwordField()->text().isEmpty()) << "the password leaves the form once signed in";
  // "Sign out" goes back to the sign-in card.
  EXPECT_EQ(view.syncButton()->text(), QStringLiteral("Sync current config"));
  click(view.signOutButton());
  settle();
  EXPECT_FALSE(view.showsSignedIn());
  // The name stays for the next sign-in while the password is gone, so the form comes back half
  // filled.
  EXPECT_EQ(view.usernameField()->text(), QStringLiteral("ada"));
  EXPECT_TRUE(view.passwordField()->text().isEmpty()) << "nobody signs in again with the old password";
}

// Registers two accounts through the same form, the first with the e-mail field untouched and the
// second with an address, then compares the request bodies the cloud received. No language is
// passed to the rig, and the label checked below is the Chinese one.
TEST(AccountSettingsView, RegistrationPassesTheEmailOnlyWhenNotEmpty) {
  CloudRig c(false);
  AccountSettingsView view(c.state());
  view.show();
  view.modePicker()->setCurrentIndex(1);
  emit view.modePicker()->currentChanged(1);
  settle();
  EXPECT_TRUE(view.emailField()->isVisibleTo(&view));
  EXPECT_EQ(view.submitButton()->text(), QStringLiteral("注册"));
  type(view.usernameField(), QStringLiteral("bob"));
  type(view.passwordField(), QStringLiteral("12345678"));
  click(view.submitButton());
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  // Signing out through the state brings the form back for the second account. The mode is not
  // picked again: the form is still registering, which the two bodies sent to /v1/accounts
  // confirm.
  c.state().cloudLogout();
  settle();
  type(view.usernameField(), QStringLiteral("carol"));
  type(view.passwordField(), QStringLiteral("abcdefgh"));
  type(view.emailField(), QStringLiteral("carol@example.org"));
  click(view.submitButton());
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  const auto accounts = c.bodies("POST", "/v1/accounts");
  // Stops the test before the indexing below if a request is absent. The bodies are in sending
  // order, so 0 is bob and 1 is carol.
  ASSERT_EQ(accounts.size(), 2u);
  // The key itself must be absent; an empty string under "email" would fail here.
  EXPECT_FALSE(accounts[0].contains("email"));
  EXPECT_EQ(accounts[1]["email"], "carol@example.org");
  // Back to sign in: the e-mail field hides and keeps its text.
  c.state().cloudLogout();
  view.modePicker()->setCurrentIndex(0);
  emit view.modePicker()->currentChanged(0);
  settle();
  // isVisibleTo asks whether the field would show within the view, so it detects the field's own
  // hiding and does not depend on the window being on screen.
  EXPECT_FALSE(view.emailField()->isVisibleTo(&view));
  EXPECT_EQ(view.emailField()->text(), QStringLiteral("carol@example.org"));
}

// Here the sign-out comes from the state and not from the pane's button, so the card has to switch
// by following the state. The width is measured before and after, since both cards must fill the
// same column: 480 less 20 on each side gives 440.
TEST(AccountSettingsView, ASignOutElsewhereSwitchesTheCardAndTheCardIs440Wide) {
  CloudRig c(true);
  AccountPane pane(c.state(), {});
  pane.resize(900, 600);
  pane.show();
  settle();
  AccountSettingsView* view = pane.settingsView();
  EXPECT_TRUE(view->showsSignedIn());
  EXPECT_EQ(view->card()->width(), AccountSettingsView::kMaxWidth - 40) << "at most 480 with 20 of padding";
  c.state().cloudLogout();  // as the host panel does
  settle();
  EXPECT_FALSE(view->showsSignedIn());
  EXPECT_EQ(view->card()->width(), AccountSettingsView::kMaxWidth - 40);
  // A pane 400 wide is below the 480 limit, so the card has to shrink with it and end up under
  // 440.
  pane.resize(400, 600);
  settle();
  EXPECT_LT(view->card()->width(), AccountSettingsView::kMaxWidth - 40) << "narrower than the column when it must";
}

// When the state's clock says the last sync ended, as the line shows it.
QString lastSyncedLine(const PanelRig& panel) {
  // Reads the rig's settable clock instead of the real time, which makes the expected text exact.
  // That holds as long as nobody has moved the clock since the sync ended. The prefix is English,
  // so the rig must be too, while the date follows the system locale.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(panel.rig->clock->t.time_since_epoch());
  return QStringLiteral("Last synced: ") +
         QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms.count()), QLocale::ShortFormat);
}

// The state of `panel`, signed in as "ada" with `token` to the cloud at `base`.
AgentState& signedInAs(PanelRig& panel, const QString& base, const std::string& token) {
  // The address, token and name have to be in the defaults before make() builds the state, because
  // the tests expect a signed-in card at once. The returned reference points at the state kept by
  // the panel, so it must not be used after the panel is gone.
  panel.rig->defaults->set("cfBase", base);
  panel.rig->defaults->set("cloudToken", QString::fromStdString(token));
  panel.rig->defaults->set("cloudUsername", QStringLiteral("ada"));
  auto services = panel.rig->services();
  services.integration = std::make_shared<AgentIntegration>();
  return panel.make(services);
}

// The signed-in card's line of the configuration sync, against the fake cloud: after the
// sync button and after a sync that sign-in started, when it last synced or why it could
// not. The state's own coordinator syncs, as in the application.
TEST(AccountSettingsView, SaysWhenTheConfigurationLastSyncedOrWhyItCouldNot) {
  // Each kind of cloud leads to one outcome of the sync: a time, a refusal of the token, a
  // connection error or a timeout. The error text of a failed connection varies, so that row
  // compares only the beginning of the line.
  enum class Cloud { answers, rejectsTheToken, unreachable, silent };
  struct Case {
    const char* name;
    Cloud cloud;
    const char* line;  // the whole line (none: the time of the sync), or its beginning when `prefixOnly`
    bool prefixOnly;
  };
  for (const Case& k : {Case{"success", Cloud::answers, nullptr, false},
                        Case{"401", Cloud::rejectsTheToken, "Sync failed: unauthorized (token expired)", false},
                        Case{"unreachable", Cloud::unreachable, "Sync failed: ", true},
                        Case{"no answer", Cloud::silent, "Sync failed: the cloud did not answer within 60 s", false}}) {
    SCOPED_TRACE(k.name);
    // The state (in the rig) goes before the cloud it talks to.
    fake_cloud::FakeCloud cloud;
    fake_cloud::CloudApiModel model{cloud};
    PanelRig panel(AgentLang::en);
    state_test::RefusingPort dead;
    model.addAccount("ada", "correct horse");
    // The model never issued "expired-token", so it refuses it, whereas the other rows use a token
    // it knows. The card still starts out signed in, since the state takes the stored token
    // without having asked the cloud.
    const std::string token = k.cloud == Cloud::rejectsTheToken ? "expired-token" : model.issueToken("ada");
    AgentState& state = signedInAs(
        panel, k.cloud == Cloud::unreachable ? dead.base() : QString::fromStdString(cloud.base_url()), token);
    AccountSettingsView view(state);
    view.show();
    settle();
    ASSERT_TRUE(view.showsSignedIn());
    EXPECT_FALSE(view.syncStatusLabel()->isVisibleTo(&view)) << "nothing to say before a sync";

    // Scripted after the view has settled and right before the click, so that the request which
    // gets no answer is the one the button starts.
    if (k.cloud == Cloud::silent) model.scriptNext("GET", "/v1/config", fake_cloud::Reply::hang());
    click(view.syncButton());
    CloudConfigSyncCoordinator& sync = state.configSync();
    // A silent cloud is given up on after the request's 60 s.
    ASSERT_TRUE(state_test::waitUntil([&] { return !sync.isSyncing() && (sync.lastSyncedAt() || sync.lastError()); }, 90s));
    settle();
    const QString line = view.syncStatusLabel()->text();
    EXPECT_TRUE(view.syncStatusLabel()->isVisibleTo(&view));
    EXPECT_TRUE(shows(view, line));
    if (!k.line) {
      EXPECT_EQ(line, lastSyncedLine(panel));
    } else if (k.prefixOnly) {
      EXPECT_TRUE(line.startsWith(QString::fromUtf8(k.line))) << qPrintable(line);
      // A reason must follow the prefix: "Sync failed: " has 13 characters, so the line needs at
      // least 14. The prefix is plain ASCII, which makes its byte count equal to its length as a
      // QString.
      EXPECT_GT(line.size(), qsizetype(std::strlen(k.line))) << qPrintable(line);
    } else {
      EXPECT_EQ(line, QString::fromUtf8(k.line));
    }
    if (k.cloud == Cloud::answers) {
      // Shows that the time on the card comes from a sync that did reach the cloud.
      EXPECT_NE(cloud.requests_to("/v1/config").size(), 0u);
    }
    // Lets remaining requests finish before this round's view, state and cloud are destroyed.
    ASSERT_TRUE(state_test::waitUntil([&] { return !state.cloudBusy(); }, 20s));
  }
}

// A sync waiting on a cloud that does not answer says so on the signed-in card from the
// moment it starts, and keeps saying so while the request waits (within its time limit).
TEST(AccountSettingsView, SaysThatASyncIsRunningWhileTheCloudDoesNotAnswer) {
  // Declared first and therefore destroyed last. The test ends with a request still waiting, so
  // the state that sent it has to go before the cloud does.
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  PanelRig panel(AgentLang::en);
  model.addAccount("ada", "correct horse");
  AgentState& state = signedInAs(panel, QString::fromStdString(cloud.base_url()), model.issueToken("ada"));
  AccountSettingsView view(state);
  view.show();
  settle();
  ASSERT_TRUE(view.showsSignedIn());
  model.scriptNext("GET", "/v1/config", fake_cloud::Reply::hang());

  click(view.syncButton());
  CloudConfigSyncCoordinator& sync = state.configSync();
  // Waits until the request has arrived at the cloud. From then on the sync hangs, so the checks
  // below see it in the middle of its wait and not before it was sent.
  ASSERT_TRUE(state_test::waitUntil([&] { return !cloud.requests_to("/v1/config").empty(); }, 20s));
  settle();
  EXPECT_TRUE(sync.isSyncing());
  EXPECT_TRUE(view.syncStatusLabel()->isVisibleTo(&view));
  EXPECT_EQ(view.syncStatusLabel()->text(), QStringLiteral("Syncing…"));
  EXPECT_TRUE(shows(view, QStringLiteral("Syncing…")));
  // A second press while it waits starts nothing and leaves the line as it is.
  click(view.syncButton());
  settle();
  // Still one request after two presses: the second neither queued another sync nor restarted the
  // first.
  EXPECT_EQ(cloud.requests_to("/v1/config").size(), 1u);
  EXPECT_EQ(view.syncStatusLabel()->text(), QStringLiteral("Syncing…"));
}

// The sign-in form keeps the last username; when the field takes the focus (by a click or
// by the keyboard) its text is selected, so that a new name typed replaces it.
TEST(AccountSettingsView, ATypedUsernameReplacesTheKeptOne) {
  PanelRig panel(AgentLang::en);
  AgentState& state = panel.make(panel.rig->services());
  AccountSettingsView view(state);
  view.show();
  // A widget gets the keyboard focus only in the active window; without this the hasFocus check
  // below could fail for a reason unrelated to the field.
  QApplication::setActiveWindow(&view);
  settle();
  QLineEdit* field = view.usernameField();
  ASSERT_TRUE(field);
  struct Case {
    const char* name;
    std::function<void()> focus;
  };
  // The ways in differ within Qt: a line edit selects its text by itself when reached with Tab,
  // but a mouse press places the cursor. Each route is tried because the selection must be there
  // after all three.
  const Case cases[] = {
      {"click", [&] { QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center()); }},
      {"tab", [&] { field->setFocus(Qt::TabFocusReason); }},
      {"other", [&] { field->setFocus(Qt::OtherFocusReason); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the focus away first makes each case a real focus change, as focusing a field that
    // already has it does nothing. The deselect below ensures that a selection found later was
    // made by the focus and is not left over from the previous case.
    view.passwordField()->setFocus();
    field->setText(QStringLiteral("bob"));
    field->deselect();
    settle();
    c.focus();
    settle();
    ASSERT_TRUE(field->hasFocus());
    QTest::keyClicks(field, QStringLiteral("alice"));
    // Without the selection the typed text would join the kept one, for example as "bobalice".
    EXPECT_EQ(field->text(), QStringLiteral("alice"));
  }
}

// The first sync is started by the sign-in and fails, the second by the button and succeeds. The
// card must show the failure although nobody pressed the sync button, and must then replace it
// with the time.
TEST(AccountSettingsView, ASyncThatSignInStartedShowsHowItWent) {
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  PanelRig panel(AgentLang::en);
  model.addAccount("ada", "correct horse");
  panel.rig->defaults->set("cfBase", QString::fromStdString(cloud.base_url()));
  auto services = panel.rig->services();
  services.integration = std::make_shared<AgentIntegration>();
  AgentState& state = panel.make(services);
  AccountSettingsView view(state);
  view.show();
  // The account is taken, but its documents refuse the token this once.
  model.scriptNext("GET", "/v1/config", fake_cloud::Reply::json(401, {{"error", "unauthorized"}}));
  type(view.usernameField(), QStringLiteral("ada"));
  type(view.passwordField(), QStringLiteral("correct horse"));
  click(view.submitButton());
  CloudConfigSyncCoordinator& sync = state.configSync();
  // Both conditions together: the refusal of the configuration request is reported as a sync error
  // and leaves the user signed in.
  ASSERT_TRUE(state_test::waitUntil([&] { return state.cloudLoggedIn() && sync.lastError().has_value(); }, 20s));
  EXPECT_TRUE(shows(view, QStringLiteral("Sync failed: unauthorized (token expired)")));
  // The next sync goes through, a day later; the line says so.
  ASSERT_TRUE(state_test::waitUntil([&] { return !state.cloudBusy() && !sync.isSyncing(); }, 20s));
  // With the clock a day further on, a line built from a time read earlier, such as when the state
  // was made, would show the wrong date.
  panel.rig->clock->t += std::chrono::hours(24);
  click(view.syncButton());
  ASSERT_TRUE(state_test::waitUntil([&] { return !sync.isSyncing() && sync.lastSyncedAt().has_value(); }, 20s));
  EXPECT_TRUE(shows(view, lastSyncedLine(panel)));
  EXPECT_FALSE(visibleTexts(view).contains(QStringLiteral("Sync failed")));
  ASSERT_TRUE(state_test::waitUntil([&] { return !state.cloudBusy(); }, 20s));
}

// The UI language is chosen on the account pane, signed in and signed out alike, and on
// the about pane: the card names the current choice, and a choice is stored and takes
// effect at once.
TEST(LanguageCard, OnTheAccountPaneSignedInOrOutAndOnTheAboutPane) {
  // Four passes in all: two panes, each signed out and signed in. Every pass changes the language
  // and must put it back, since the next one expects the English texts again.
  for (const bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn ? "signed in" : "signed out");
    CloudRig c(signedIn, AgentLang::en);
    AccountPane account(c.state(), {});
    AboutPane about(c.panel.services(), &c.state());
    // The casts give both panes one pointer type, which the braced list needs to deduce its
    // element type.
    for (QWidget* pane : {static_cast<QWidget*>(&account), static_cast<QWidget*>(&about)}) {
      pane->resize(800, 700);
      pane->show();
      settle();
      EXPECT_EQ(account.settingsView()->showsSignedIn(), signedIn);
      auto* card = child<QWidget>(*pane, "languageCard");
      ASSERT_TRUE(card->isVisible());
      EXPECT_TRUE(shows(*card, QStringLiteral("Display language")));
      auto* menu = card->findChild<LanguageMenu*>();
      ASSERT_NE(menu, nullptr);
      EXPECT_EQ(menu->accessibleName(), QStringLiteral("Display language"));
      // The rig sets the current language to English without storing a choice, so the menu still
      // names the system setting.
      EXPECT_EQ(menu->text(), QStringLiteral("Follow system"));
      click(menu);
      // The entry is found by the language code in its data, so the wording of its label does not
      // matter.
      QAction* german = nullptr;
      for (QAction* a : menu->menu()->actions())
        if (a->data().toString() == QStringLiteral("de")) german = a;
      ASSERT_NE(german, nullptr);
      german->trigger();
      // Triggering an action from code does not close the popup, so it is hidden by hand.
      menu->menu()->hide();
      // The choice must arrive in four places: the state, the stored defaults, the lookup of
      // translated texts and the menu's own label.
      EXPECT_EQ(c.state().uiLanguage(), QStringLiteral("de"));
      EXPECT_EQ(c.panel.rig->defaults->string("agent.uiLanguage"), QStringLiteral("de"));
      EXPECT_EQ(L("界面语言"), QStringLiteral("Anzeigesprache"));
      EXPECT_EQ(menu->text(), QStringLiteral("Deutsch"));
      // An empty choice returns to following the system, whose language may be anything, so
      // English is set again afterwards. In the opposite order the system's language could win.
      c.state().setUiLanguage(QString());
      setCurrentAgentLang(AgentLang::en);
      pane->hide();
    }
  }
}

TEST(AboutPane, ThePhaseTableWithTheIdleHintAndTheHttpsRule) {
  CloudRig c(false, AgentLang::en);
  // Points the update check at the fake cloud, before the pane that will use it is built.
  c.panel.rig->defaults->set("updateFeedURL", QString::fromStdString(c.cloud.base_url() + "/v1/vurn/agent/latest"));
  AboutPane pane(c.panel.services());
  pane.show();
  EXPECT_TRUE(shows(pane, QStringLiteral("Tap the button below to check for a newer version.")));
  // Runs one check from click to result. The disabled button and the progress text are read before
  // any waiting, while the check is in flight; the button must be usable again afterwards, whether
  // the check succeeded or failed.
  auto checkOnce = [&] {
    click(pane.checkButton());
    EXPECT_FALSE(pane.checkButton()->isEnabled());
    // Split into lines because the progress text has to be a whole line of its own, not a part of
    // a longer one.
    EXPECT_TRUE(visibleTexts(pane).split('\n').contains(QStringLiteral("Checking for updates…")));
    EXPECT_TRUE(state_test::waitUntil(
        [&] { return !std::holds_alternative<UpdatePhase::Checking>(pane.updater().phase()); }, 20s));
    settle();
    EXPECT_TRUE(pane.checkButton()->isEnabled());
  };
  checkOnce();
  EXPECT_TRUE(shows(pane, QStringLiteral("Up to date")));
  c.model.setFeed(fake_cloud::Reply::json(503, {{"error", "x"}}));
  checkOnce();
  EXPECT_TRUE(shows(pane, QStringLiteral("Update check failed: HTTP 503")));
  // Each row offers version 1.0.0, which is newer than the running 0.9.0, so the address alone
  // decides the outcome. Of the four only the https one becomes an offer; a plain http address is
  // turned down like a file path or a custom scheme.
  for (const auto& [url, opens] : std::vector<std::pair<std::string, bool>>{
           {"file:///usr/bin/xterm", false},
           {"x-custom:run", false},
           {"http://downloads.example.com/brol.tar.gz", false},
           {"https://downloads.example.com/brol.tar.gz", true}}) {
    SCOPED_TRACE(url);
    c.model.setFeed(fake_cloud::Reply::json(200, {{"version", "1.0.0"}, {"url", url}}));
    checkOnce();
    // Forgets what earlier rows opened, so that the count below belongs to this row.
    c.panel.urls->opened.clear();
    auto* download = pane.findChild<QAbstractButton*>(QStringLiteral("download"));
    if (!opens) {
      // Such an address never reaches the pane as an offer to open.
      EXPECT_TRUE(download == nullptr || !download->isVisibleTo(&pane));
      EXPECT_TRUE(std::holds_alternative<UpdatePhase::Failed>(pane.updater().phase()));
      // Called directly, past the absent or hidden button: after a refused address the operation
      // itself must open nothing either.
      pane.download();
      EXPECT_TRUE(c.panel.urls->opened.empty());
      continue;
    }
    EXPECT_TRUE(shows(pane, QStringLiteral("New version available: 1.0.0")));
    ASSERT_NE(download, nullptr);
    click(download);
    ASSERT_EQ(c.panel.urls->opened.size(), 1u);
    EXPECT_EQ(c.panel.urls->opened[0].toString().toStdString(), url);
  }
}

// Covers the copy button in both languages. The label carries the word for "version", but the
// copied text leaves it out: with a build of "abc" the button reads "Version 0.9.0 (abc)" and the
// clipboard receives "0.9.0 (abc)".
TEST(AboutPane, CopiesExactlyTheVersionAndBuildUntilShownAgain) {
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    r.make();
    AboutPane pane(r.services());
    pane.show();
    const QString build = QString::fromLatin1(build_info::identifier());
    EXPECT_EQ(pane.versionButton()->text(), (lang ? QStringLiteral("Version 0.9.0 (") : QStringLiteral("版本 0.9.0 (")) + build + ")");
    EXPECT_EQ(pane.versionButton()->property("symbol").toString(), QStringLiteral("doc.on.doc"));
    // An older entry is put on the clipboard first, so the text read after the click can only
    // match if the click added a new one.
    r.clipboard->copied.push_back(QStringLiteral("old"));
    click(pane.versionButton());
    EXPECT_EQ(r.clipboard->text(), QStringLiteral("0.9.0 (") + build + ")");
    EXPECT_TRUE(pane.copiedBuild());
    EXPECT_EQ(pane.versionButton()->property("symbol").toString(), QStringLiteral("checkmark"));
    EXPECT_EQ(pane.versionButton()->toolTip(), lang ? QStringLiteral("Copied") : QStringLiteral("已复制"));
    // Hiding alone keeps the checkmark; it is the next show that resets both the flag and the
    // symbol.
    pane.hide();
    EXPECT_TRUE(pane.copiedBuild()) << "until the pane is shown again";
    pane.show();
    EXPECT_FALSE(pane.copiedBuild());
    EXPECT_EQ(pane.versionButton()->property("symbol").toString(), QStringLiteral("doc.on.doc"));
  }
}

// Checks the pane's geometry against its constants, so a change to the spacing or the width limit
// is followed here, while the icon size, the margins and the font size are fixed numbers.
TEST(AboutPane, StackSpacingIconSizeAndTextsThatStayEmpty) {
  PanelRig r(AgentLang::en);
  r.make();
  AboutPane pane(r.services());
  pane.resize(800, 700);
  pane.show();
  settle();
  EXPECT_EQ(pane.icon()->iconRect().size(), QSize(96, 96));
  EXPECT_EQ(pane.icon()->iconRect().top(), AppIconView::kTopPadding);
  EXPECT_EQ(pane.column()->width(), AboutPane::kMaxWidth);
  EXPECT_EQ(pane.column()->layout()->spacing(), AboutPane::kSpacing);
  EXPECT_EQ(pane.column()->layout()->contentsMargins(), QMargins(24, 24, 24, 24));
  // Icon, name and version, description, section: 18 apart.
  QWidget* name = child<QWidget>(pane, "productName");
  QWidget* section = child<QWidget>(pane, "updateSection");
  QWidget* description = child<QWidget>(pane, "description");
  // QRect::bottom() is the last row inside the rectangle, hence the extra 1. For an icon covering
  // rows 0 to 95 and a name starting at 114, the gap is 114 - 95 - 1 = 18.
  EXPECT_EQ(name->geometry().top() - pane.icon()->geometry().bottom() - 1, AboutPane::kSpacing);
  EXPECT_EQ(section->geometry().top() - description->geometry().bottom() - 1, AboutPane::kSpacing);
  EXPECT_EQ(child<QLabel>(pane, "productName")->text(), QStringLiteral("Brolvane Vurn"));
  EXPECT_EQ(child<QLabel>(pane, "productName")->font().pixelSize(), 26);
  EXPECT_TRUE(child<QLabel>(pane, "productName")->font().bold());
  EXPECT_TRUE(child<QLabel>(pane, "description")->text().isEmpty());
  EXPECT_TRUE(child<QLabel>(pane, "closingLine")->text().isEmpty());
}

}  // namespace
