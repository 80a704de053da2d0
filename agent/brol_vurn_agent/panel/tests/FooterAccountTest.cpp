// The compact footer with its update row, the about page, the language menu and the
// cloud account forms.
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

#include "CloudTestRig.hpp"
#include "cloud/UpdateChecker.hpp"
#include "helper/BuildInfo.hpp"
#include "panel/AboutPage.hpp"
#include "panel/CloudAccountPage.hpp"
#include "panel/ContentView.hpp"
#include "panel/ControlSections.hpp"
#include "ui/kit/GlassToggleRow.hpp"
#include "panel/LanguageMenu.hpp"
#include "panel/MenuBarView.hpp"
#include "panel/PanelFooter.hpp"
#include "ui/kit/KitLabels.hpp"
#include "ui/kit/SwitchToggle.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// Runs the footer, the pages and the menus on a PanelRig, whose fakes record what is stored,
// called, copied and opened, or on a CloudRig, whose state talks to a fake cloud. The tests find
// widgets by object name, click or type, and compare the widgets with AgentState and those
// records. Changes of the state may reach the widgets only through the event loop, hence settle()
// before many checks. Cloud requests end later still, so the tests wait for the state or the page
// to report the result, and only then read the form shown or the bodies the cloud received.
TEST(PanelFooter, SwitchesFollowTheStateAndTheirRules) {
  PanelRig r;
  AgentState& s = r.make();
  int opened = 0;
  s.openMainWindow = [&] { ++opened; };
  PanelFooter footer(PanelVariant::menu, s, r.services());
  EXPECT_FALSE(child<QWidget>(footer, "micSwitch")->isVisibleTo(&footer));  // no driver bundled
  EXPECT_FALSE(child<QWidget>(footer, "keepAwakeSwitch")->isEnabled());     // service off
  EXPECT_FALSE(child<QWidget>(footer, "lidSwitch")->isEnabled());
  EXPECT_FALSE(child<QWidget>(footer, "lidWarning")->isVisibleTo(&footer));
  click(child<QAbstractButton>(footer, "openMainWindow"));
  EXPECT_EQ(opened, 1);
  // The control picker writes allowControl; the prompt shows only while control is on
  // and input is not granted.
  auto* picker = child<QWidget>(footer, "controlPicker");
  // A quarter of the width lies in the picker's left half, which allows viewing only; the click at
  // three quarters further down allows control.
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() / 4, picker->height() / 2));
  EXPECT_FALSE(s.allowControl());
  // Neither condition for the prompt holds yet: control is off and input is granted. The
  // permission is taken away next and control comes on last, and only then does the prompt show.
  EXPECT_FALSE(child<QWidget>(footer, "accessibilityPrompt")->isVisibleTo(&footer));
  r.rig->permissions->input = false;
  // Changing the fake is not enough; the state has to be told to read the permissions again.
  s.refreshPermissions();
  settle();
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() * 3 / 4, picker->height() / 2));
  EXPECT_TRUE(s.allowControl());
  settle();
  EXPECT_TRUE(child<QWidget>(footer, "accessibilityPrompt")->isVisibleTo(&footer));
  // Keep-awake: the state's order of effects.
  r.rig->defaults->set("serviceEnabled", true);
  s.setServiceEnabled(true);
  settle();
  ASSERT_TRUE(child<QWidget>(footer, "keepAwakeSwitch")->isEnabled());
  // Switching the service on may have recorded calls of its own. They are dropped so that the list
  // below belongs to the keep-awake click.
  r.rig->integration->calls.clear();
  click(child<QAbstractButton>(footer, "keepAwakeSwitch"));
  EXPECT_TRUE(s.keepAwake());
  EXPECT_EQ(r.rig->defaults->boolObject("keepAwake"), std::optional<bool>(true));
  // The order is part of the check: keep-awake is applied first, the lid is reconciled after it
  // and the grace check is scheduled last.
  EXPECT_EQ(r.rig->integration->only({"applyKeepAwake", "reconcileLid", "scheduleGraceReconcile"}),
            (std::vector<std::string>{"applyKeepAwake(true)", "reconcileLid", "scheduleGraceReconcile"}));
  // Access row and bottom row.
  QSignalSpy open(&footer, &PanelPart::openRequested);
  click(child<QAbstractButton>(footer, "accessControlRow"));
  click(child<QAbstractButton>(footer, "about"));
  ASSERT_EQ(open.size(), 2);
  EXPECT_EQ(open[0][0].value<PanelPage>(), PanelPage::accessControl);
  EXPECT_EQ(open[1][0].value<PanelPage>(), PanelPage::about);
  click(child<QAbstractButton>(footer, "quit"));
  EXPECT_EQ(r.quits, 1);
  EXPECT_EQ(child<QLabel>(footer, "versionLabel")->text(), QStringLiteral("v0.9.0"));
  // The window variant has no main-window button.
  PanelFooter window(PanelVariant::window, s, r.services());
  // In this variant the button does not exist at all, it is not just hidden, so code that looks it
  // up has to expect null.
  EXPECT_EQ(window.findChild<QWidget*>("openMainWindow"), nullptr);
}

// A desktop that casts its screen but takes no input: the host page and the tray's panel
// say that it allows viewing but not control, in either control mode, and ask for no
// permission; a missing input permission is still told as such.
TEST(PanelFooter, AViewOnlyDesktopIsSaidInEitherModeAndNoPermissionIsAskedFor) {
  PanelRig r;
  AgentState& s = r.make();
  r.rig->defaults->set("serviceEnabled", true);
  s.setServiceEnabled(true);
  // Input stays refused for every row. What differs is whether the desktop itself lacks control,
  // and that alone decides which of the two messages is right.
  r.rig->permissions->input = false;
  // A desktop without control takes precedence over the missing permission and is told in both
  // modes. The missing permission matters only while control is allowed, which is why the last row
  // expects no warning.
  const struct {
    DesktopLack lack;
    bool control;
    QString words;  // empty: no warning
  } rows[] = {
      {DesktopLack::control, true, AgentState::desktopViewOnlyText()},
      {DesktopLack::control, false, AgentState::desktopViewOnlyText()},
      {DesktopLack::nothing, true, L("未授予辅助功能权限，远程将无法控制（仅能查看）")},
      {DesktopLack::nothing, false, QString()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(row.lack) << " control " << row.control);
    r.rig->permissions->lack = row.lack;
    // The state learns of the changed lack only through this call, so it comes before the views
    // are built.
    s.refreshPermissions();
    s.setAllowControl(row.control);
    for (PanelVariant variant : {PanelVariant::menu, PanelVariant::window}) {
      ContentView view(variant, s, r.services());
      view.show();
      settle();
      auto* box = child<QWidget>(view, "inputWarningBox");
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->isVisibleTo(&view), !row.words.isEmpty());
      if (!row.words.isEmpty()) {
        // The box can hold more than one label. The expected words need to be one of them, and a
        // failure prints them all.
        QStringList texts;
        for (auto* label : box->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains(row.words)) << texts.join(u'|').toStdString();
      }
      // A view-only desktop has no permission to ask for.
      for (const char* prompt : {"accessibilityPrompt", "inputPrompt"})
        if (auto* p = view.findChild<QWidget*>(QString::fromLatin1(prompt)); p && row.lack == DesktopLack::control) {
          EXPECT_FALSE(p->isVisibleTo(&view)) << prompt;
        }
    }
  }
}

// Both panels offer the virtual display only where the X server can have one, as the
// host's integration tells; where it cannot, the switch is off limits and the line
// under it says what the server lacks; where it can, the line shows the display's status.
TEST(PanelFooter, TheVirtualDisplaySwitchSaysWhyTheServerCannotHaveOne) {
  PanelRig r(AgentLang::en);
  AgentState& s = r.make();
  PanelServices services = r.services();  // no override: the state's integration decides
  const QString reason = QStringLiteral("Not supported by this X server (RandR 1.5 missing)");
  {
    PanelFooter footer(PanelVariant::menu, s, services);
    SystemSection section(s, services);
    EXPECT_FALSE(child<QWidget>(footer, "virtualDisplaySwitch")->isEnabled());
    EXPECT_TRUE(section.row("virtualDisplayRow")->rowDisabled());
    for (QWidget* root : {static_cast<QWidget*>(&footer), static_cast<QWidget*>(&section)}) {
      auto* note = child<QLabel>(*root, "virtualDisplayStatus");
      EXPECT_TRUE(note->isVisibleTo(root));
      EXPECT_EQ(note->text(), reason);
      // The reason is the accessible name too, so a screen reader tells why the switch is off
      // limits.
      EXPECT_EQ(note->accessibleName(), reason);
    }
  }
  // Support changes only after the first footer and section are gone. The pair built below
  // therefore meets the new answer from its construction on.
  r.rig->integration->displaySupported = true;
  PanelFooter footer(PanelVariant::menu, s, services);
  SystemSection section(s, services);
  EXPECT_TRUE(child<QWidget>(footer, "virtualDisplaySwitch")->isEnabled());
  EXPECT_FALSE(section.row("virtualDisplayRow")->rowDisabled());
  // With support but no display there is nothing to report, so the line is hidden. It comes back
  // with the size once the switch has created one, and goes again when the display is switched
  // off.
  EXPECT_FALSE(child<QWidget>(footer, "virtualDisplayStatus")->isVisibleTo(&footer));
  EXPECT_FALSE(child<QWidget>(section, "virtualDisplayStatus")->isVisibleTo(&section));
  click(child<QAbstractButton>(footer, "virtualDisplaySwitch"));
  EXPECT_TRUE(s.virtualDisplayEnabled());
  settle();
  // The footer is read after settle() alone, while the section is refreshed by hand before its
  // line is compared.
  section.refresh();
  EXPECT_EQ(child<QLabel>(footer, "virtualDisplayStatus")->text(), QStringLiteral("Created 1920×1080"));
  EXPECT_TRUE(child<QWidget>(footer, "virtualDisplayStatus")->isVisibleTo(&footer));
  EXPECT_EQ(child<QLabel>(section, "virtualDisplayStatus")->text(), QStringLiteral("Created 1920×1080"));
  click(child<QAbstractButton>(footer, "virtualDisplaySwitch"));
  settle();
  EXPECT_FALSE(child<QWidget>(footer, "virtualDisplayStatus")->isVisibleTo(&footer));
}

TEST(PanelFooter, UpdateRowShowsEachPhaseAndDownloadsOnlyOverHttps) {
  CloudRig c(false, AgentLang::en);
  c.panel.rig->defaults->set("updateFeedURL", QString::fromStdString(c.cloud.base_url() + "/v1/vurn/agent/latest"));
  PanelFooter footer(PanelVariant::menu, c.state(), c.panel.services());
  auto* text = child<QLabel>(footer, "updateText");
  auto* check = child<QAbstractButton>(footer, "checkUpdates");
  EXPECT_FALSE(text->isVisibleTo(&footer));
  // Runs one whole check. The click must lock the button and show the progress text at once,
  // before an answer can be handled; the button has to work again when the phase has left
  // Checking, whatever the result was.
  auto checkOnce = [&] {
    click(check);
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(text->text(), QStringLiteral("Checking for updates…"));
    EXPECT_TRUE(state_test::waitUntil(
        [&] { return !std::holds_alternative<UpdatePhase::Checking>(footer.updater().phase()); }, 20s));
    settle();
    EXPECT_TRUE(check->isEnabled());
  };
  checkOnce();  // 404: up to date
  EXPECT_EQ(text->text(), QStringLiteral("Up to date"));
  // Unlike the 404 before, which counts as nothing newer, any other error such as this 500 must be
  // told with its status.
  c.model.setFeed(fake_cloud::Reply::json(500, {{"error", "x"}}));
  checkOnce();
  EXPECT_EQ(text->text(), QStringLiteral("Update check failed: HTTP 500"));
  // The feeds differ in nothing but the URL, and the first and last only in its scheme, so the
  // scheme alone decides whether a download is offered.
  for (const auto& [url, opens] : std::vector<std::pair<std::string, bool>>{
           {"http://downloads.example.com/brol.tar.gz", false},
           {"javascript:alert(1)", false},
           {"https://downloads.example.com/brol.tar.gz", true}}) {
    SCOPED_TRACE(url);
    c.model.setFeed(fake_cloud::Reply::json(200, {{"version", "<b>9.9.9</b>"}, {"url", url}}));
    checkOnce();
    // Dropping what earlier rows opened makes the count below belong to this row.
    c.panel.urls->opened.clear();
    EXPECT_EQ(child<QWidget>(footer, "download")->isVisibleTo(&footer), opens);
    if (opens) {
      EXPECT_FALSE(text->isVisibleTo(&footer));
      EXPECT_EQ(child<QLabel>(footer, "updateAvailable")->text(), QStringLiteral("New version available: <b>9.9.9</b>"));
      // The version text comes from the feed. As plain text its <b> is printed as written and not
      // rendered as markup.
      EXPECT_EQ(child<QLabel>(footer, "updateAvailable")->textFormat(), Qt::PlainText);
    }
    // The click is sent in the refused rows too, where the button is hidden. No URL may be opened
    // then, so hiding the button is not the only thing that prevents it.
    click(child<QAbstractButton>(footer, "download"));
    ASSERT_EQ(c.panel.urls->opened.size(), opens ? 1u : 0u);
    if (opens) { EXPECT_EQ(c.panel.urls->opened[0].toString().toStdString(), url); }
  }
  // The page's own rule, whatever the feed passes on.
  EXPECT_TRUE(PanelFooter::downloadAllowed("https://example.com/x"));
  for (const char* url : {"http://example.com/x", "file:///etc/passwd", "https://", "HTTPS:/x", "ftp://example.com/x", ""})
    EXPECT_FALSE(PanelFooter::downloadAllowed(QString::fromUtf8(url))) << url;
}

TEST(AboutPage, CopiesVersionAndBuildAndResetsTheMarkWhenShownAgain) {
  for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
    PanelRig r(lang);
    AboutPage page(r.make(), r.services());
    page.panelAppeared();
    // Taking the identifier from build_info lets the expected texts follow whatever build is being
    // tested.
    const QString build = QString::fromLatin1(build_info::identifier());
    EXPECT_EQ(page.versionButton()->text(),
              (lang ? QStringLiteral("Version 0.9.0 (") : QStringLiteral("版本 0.9.0 (")) + build + ")");
    // An older copy lies on the fake clipboard first, so the comparison passes only if the click
    // puts a newer one there.
    r.clipboard->copied.push_back(QStringLiteral("old"));
    click(page.versionButton());
    EXPECT_EQ(r.clipboard->text(), QStringLiteral("0.9.0 (") + build + ")");
    EXPECT_TRUE(page.copiedBuild());
    EXPECT_EQ(page.versionButton()->toolTip(), lang ? QStringLiteral("Copied") : QStringLiteral("已复制"));
    // Appearing again is what takes the mark away, even though the page object is the same.
    page.panelAppeared();
    EXPECT_FALSE(page.copiedBuild());
    QSignalSpy close(&page, &PanelPart::closeRequested);
    click(child<QAbstractButton>(page, "ok"));
    EXPECT_EQ(close.size(), 1);
  }
}

TEST(LanguageMenu, EntriesWriteTheirValuesAndSwitchTheLanguageAtOnce) {
  PanelRig r;
  AgentState& s = r.make();
  LanguageMenu menu(s);
  click(&menu);
  const auto actions = menu.menu()->actions();
  QStringList texts, values;
  // Texts and values are collected in step, without the separators, so entry n of one list belongs
  // to entry n of the other.
  for (QAction* a : actions)
    if (!a->isSeparator()) texts << a->text(), values << a->data().toString();
  // Each language is listed under its own name whatever language is shown. Only the first entry is
  // translated, as its English text further down shows.
  EXPECT_EQ(texts, QStringList({"跟随系统", "简体中文", "English", "日本語", "Deutsch", "Français", "Español"}));
  EXPECT_EQ(values, QStringList({"", "zh", "en", "ja", "de", "fr", "es"}));
  for (QAction* a : actions)
    if (a->data().toString() == "en") a->trigger();
  EXPECT_EQ(s.uiLanguage(), QStringLiteral("en"));
  EXPECT_EQ(r.rig->defaults->string("agent.uiLanguage"), QStringLiteral("en"));
  // No events are processed between the trigger and this check, so the language must have changed
  // within the call.
  EXPECT_EQ(L("界面语言"), QStringLiteral("Display language"));
  menu.menu()->hide();
  // The menu is opened a second time and its actions are fetched anew, because the texts and check
  // marks have to match the language chosen just now.
  click(&menu);
  QAction* follow = nullptr;
  for (QAction* a : menu.menu()->actions()) {
    if (a->isSeparator()) continue;
    EXPECT_EQ(a->isChecked(), a->data().toString() == "en") << qPrintable(a->text());
    // An empty value identifies the entry that follows the system, whose text changes with the
    // language.
    if (a->data().toString().isEmpty()) follow = a;
  }
  ASSERT_NE(follow, nullptr);
  EXPECT_EQ(follow->text(), QStringLiteral("Follow system"));
  follow->trigger();
  EXPECT_EQ(r.rig->defaults->string("agent.uiLanguage"), QString());  // the empty string, not "system"
  menu.menu()->hide();
}

// The panels offer the language too: the compact footer's bottom row and the tray icon's
// panel (by its version), a globe each whose menu switches at once.
TEST(LanguageMenu, InBothFooters) {
  PanelRig r(AgentLang::en);
  AgentState& s = r.make();
  PanelFooter footer(PanelVariant::menu, s, r.services());
  MenuBarView panel(s, r.services());
  for (QWidget* w : {static_cast<QWidget*>(&footer), static_cast<QWidget*>(&panel)}) {
    auto* menu = w->findChild<LanguageMenu*>(QStringLiteral("languageMenu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->toolTip(), QStringLiteral("Display language"));
    EXPECT_EQ(menu->accessibleName(), QStringLiteral("Display language"));
    click(menu);
    for (QAction* a : menu->menu()->actions())
      if (a->data().toString() == QStringLiteral("ja")) a->trigger();
    menu->menu()->hide();
    EXPECT_EQ(s.uiLanguage(), QStringLiteral("ja"));
    EXPECT_EQ(L("关于"), QStringLiteral("情報")) << "at once";
    // Both widgets share this state, and the tool tip of the second is compared in English, so the
    // language has to go back first.
    s.setUiLanguage(QStringLiteral("en"));
  }
}

// ---- cloud account forms ----

QPushButton* submit(CloudAccountPage& page, const char* name) { return child<QPushButton>(page, name); }

TEST(CloudAccountPage, SubmitRulesCountUserPerceivedCharacters) {
  PanelRig r;
  CloudAccountPage page(r.make(), r.services());
  page.panelAppeared();
  auto* user = child<QLineEdit>(page, "cloudUserInput");
  auto* pass = child<QLineEdit>(page, "cloudPassInput");
  auto* go = submit(page, "authSubmit");
  EXPECT_FALSE(go->isEnabled());
  type(user, "ada");
  EXPECT_FALSE(go->isEnabled());
  type(pass, "x");
  // A user name and one character of password are enough here. The minimum of eight applies to
  // registration, where the same fields are checked again under the stricter rule.
  EXPECT_TRUE(go->isEnabled());  // sign-in takes any non-empty password
  page.setForm(CloudAccountPage::CloudForm::registerAccount);
  EXPECT_EQ(go->text(), QStringLiteral("注册"));
  const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");  // one character, four UTF-16 units
  // The user name typed above stays in the field, and the empty e-mail does not block the button.
  // Seven thumbs are 28 UTF-16 units and still too short, so units are not what is counted; seven
  // of the Chinese characters are 21 bytes in UTF-8 and too short as well, so bytes are not
  // either.
  const struct {
    QString password;
    bool enabled;
  } rows[] = {{"1234567", false}, {"12345678", true}, {QString(7, QChar(u'密')), false}, {QString(8, QChar(u'密')), true},
              {thumb.repeated(7), false}, {thumb.repeated(8), true}};
  for (const auto& row : rows) {
    type(pass, row.password);
    EXPECT_EQ(go->isEnabled(), row.enabled) << qPrintable(row.password);
  }
  EXPECT_FALSE(child<QWidget>(page, "forgotPassword")->isVisibleTo(&page));
  EXPECT_TRUE(child<QWidget>(page, "cloudEmailInput")->isVisibleTo(&page));
}

TEST(CloudAccountPage, SignInClearsThePasswordAtOnceAndShowsTheSignedInView) {
  CloudRig c(false, AgentLang::en);
  CloudAccountPage page(c.state(), c.panel.services());
  // The page has to be shown because isVisible(), used below for the status line, is false for a
  // widget in a hidden window.
  page.show();
  page.panelAppeared();
  type(child<QLineEdit>(page, "cloudUserInput"), "ada");
  type(child<QLineEdit>(page, "cloudPassInput"), "wrong password");
  click(submit(page, "authSubmit"));
  // The field is emptied on submit, before the result is known, so it is also empty after a failed
  // attempt. The password must have been taken over for the request by then, as the login bodies
  // checked below show.
  EXPECT_TRUE(child<QLineEdit>(page, "cloudPassInput")->text().isEmpty());
  EXPECT_EQ(submit(page, "authSubmit")->text(), QStringLiteral("Signing in…"));
  ASSERT_TRUE(c.idle());
  settle();
  EXPECT_TRUE(c.state().cloudStatus().value_or("").startsWith(QStringLiteral("Sign-in failed: ")));
  EXPECT_TRUE(child<QLabel>(page, "cloudStatus")->isVisible());
  // Only the password is typed again: the failed attempt leaves the user name in its field, and
  // the second login must carry it.
  type(child<QLineEdit>(page, "cloudPassInput"), "correct horse");
  click(submit(page, "authSubmit"));
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  const auto logins = c.bodies("POST", "/v1/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["username"], "ada");
  EXPECT_EQ(logins[1]["password"], "correct horse");
  // The e-mail may arrive after the sign-in itself, so it gets its own wait before the signed-in
  // view is read.
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudEmail().has_value(); }, 20s));
  settle();
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudSignedInView"));
  EXPECT_EQ(child<QLabel>(page, "cloudUsername")->text(), QStringLiteral("ada"));
  EXPECT_EQ(child<ElidedLabel>(page, "cloudEmail")->text(), QStringLiteral("ada@example.org"));
  EXPECT_EQ(child<QLabel>(page, "verifiedBadge")->text(), QStringLiteral("Not verified"));
  EXPECT_TRUE(child<QWidget>(page, "verifyEmail")->isVisibleTo(&page));
  EXPECT_EQ(child<QPushButton>(page, "emailButton")->text(), QStringLiteral("Change email"));

  // Bind and verify: the form opens with the current address and no code field.
  click(child<QAbstractButton>(page, "verifyEmail"));
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudBindEmailForm"));
  EXPECT_EQ(child<QLineEdit>(page, "bindEmailInput")->text(), QStringLiteral("ada@example.org"));
  EXPECT_FALSE(child<QWidget>(page, "bindCodeInput")->isVisibleTo(&page));
  type(child<QLineEdit>(page, "bindEmailInput"), " Ada@Example.org ");
  click(child<QAbstractButton>(page, "bindSend"));
  ASSERT_TRUE(state_test::waitUntil([&] { return page.codeSent(); }, 20s));
  settle();
  EXPECT_EQ(c.bodies("PUT", "/v1/email").back()["email"], "ada@example.org");
  // The code is read from the fake cloud in place of a mailbox. The test stops here if none was
  // sent, since the next line dereferences it.
  ASSERT_TRUE(c.model.lastMailedCode().has_value());
  type(child<QLineEdit>(page, "bindCodeInput"), QString::fromStdString(*c.model.lastMailedCode()));
  click(submit(page, "verifySubmit"));
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudEmailVerified() == true; }, 20s));
  settle();
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudSignedInView"));
  EXPECT_EQ(child<QLabel>(page, "verifiedBadge")->text(), QStringLiteral("Verified"));
  EXPECT_FALSE(child<QWidget>(page, "verifyEmail")->isVisibleTo(&page));

  // Change the password.
  click(child<QAbstractButton>(page, "changePassword"));
  type(child<QLineEdit>(page, "cloudCurPassInput"), "correct horse");
  type(child<QLineEdit>(page, "cloudNewPassInput"), "battery staple");
  click(submit(page, "changeSubmit"));
  // form() goes back to signIn once the change has succeeded. signIn is also the form while an
  // account is signed in, as after the login above; whether the sign-in fields or the signed-in
  // view appear is told by shownForm().
  ASSERT_TRUE(state_test::waitUntil([&] { return page.form() == CloudAccountPage::CloudForm::signIn; }, 20s));
  EXPECT_EQ(c.model.password("ada"), std::optional<std::string>("battery staple"));
  EXPECT_EQ(c.bodies("POST", "/v1/password").back()["current_password"], "correct horse");

  // Done keeps the user name, drops the passwords; sign out shows the sign-in form.
  QSignalSpy close(&page, &PanelPart::closeRequested);
  click(child<QAbstractButton>(page, "done"));
  EXPECT_EQ(close.size(), 1);
  click(child<QAbstractButton>(page, "signOut"));
  settle();
  EXPECT_FALSE(c.state().cloudLoggedIn());
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudAuthForm"));
  EXPECT_EQ(child<QLineEdit>(page, "cloudUserInput")->text(), QStringLiteral("ada"));
  EXPECT_TRUE(child<QLineEdit>(page, "cloudPassInput")->text().isEmpty());
}

TEST(CloudAccountPage, RegistrationSendsTheEmailOnlyWhenGivenAndSignsIn) {
  CloudRig c(false);
  CloudAccountPage page(c.state(), c.panel.services());
  page.panelAppeared();
  page.setForm(CloudAccountPage::CloudForm::registerAccount);
  type(child<QLineEdit>(page, "cloudUserInput"), "bob");
  type(child<QLineEdit>(page, "cloudPassInput"), "12345678");
  click(submit(page, "authSubmit"));
  // Nothing here signs in after registering, so this wait ends only if the registration does so by
  // itself.
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  auto accounts = c.bodies("POST", "/v1/accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["username"], "bob");
  // An e-mail left empty is missing from the body altogether; it is not sent as an empty string.
  EXPECT_FALSE(accounts[0].contains("email"));
  c.state().cloudLogout();
  // setForm() is not called again. The page must have stayed on registration through sign-in and
  // logout, or this submit would not create a second account.
  type(child<QLineEdit>(page, "cloudUserInput"), "carol");
  type(child<QLineEdit>(page, "cloudEmailInput"), "carol@example.org");
  type(child<QLineEdit>(page, "cloudPassInput"), "abcdefgh");
  click(submit(page, "authSubmit"));
  ASSERT_TRUE(state_test::waitUntil([&] { return c.state().cloudLoggedIn() && !c.state().cloudBusy(); }, 20s));
  accounts = c.bodies("POST", "/v1/accounts");
  // bodies() returns everything sent so far, so the second registration is at index 1.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1]["email"], "carol@example.org");
}

// The panel builds the page at each visit and keeps what the page keeps between visits:
// the user name and the e-mail; the form, passwords and codes start over.
TEST(CloudAccountPage, ThePanelKeepsTheUserNameAndEmailBetweenVisits) {
  PanelRig r;
  AgentState& s = r.make();
  ContentView view(PanelVariant::window, s, r.services());
  // The page is looked up at each use and not held in a variable, because leaving it removes it
  // from the view and the next visit builds another.
  auto page = [&] { return qobject_cast<CloudAccountPage*>(view.currentPage()); };
  view.setPage(PanelPage::cloudAccount);
  ASSERT_NE(page(), nullptr);
  type(child<QLineEdit>(*page(), "cloudUserInput"), "ada");
  type(child<QLineEdit>(*page(), "cloudPassInput"), "secret words");
  page()->setForm(CloudAccountPage::CloudForm::registerAccount);
  type(child<QLineEdit>(*page(), "cloudEmailInput"), "ada@example.org");
  page()->setForm(CloudAccountPage::CloudForm::forgot);
  type(child<QLineEdit>(*page(), "forgotCodeInput"), "123456");
  type(child<QLineEdit>(*page(), "forgotNewPassInput"), "new secret words");
  // The page is left on a form other than signIn, so finding signIn at the next visit proves that
  // the form starts over and was not merely unchanged.
  page()->setForm(CloudAccountPage::CloudForm::registerAccount);
  click(child<QPushButton>(*page(), "cancel"));
  EXPECT_EQ(view.page(), std::nullopt);
  EXPECT_EQ(view.currentPage(), nullptr);
  settle();

  view.setPage(PanelPage::cloudAccount);
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(page()->form(), CloudAccountPage::CloudForm::signIn);
  EXPECT_FALSE(page()->codeSent());
  EXPECT_EQ(page()->shownForm()->objectName(), QStringLiteral("cloudAuthForm"));
  EXPECT_EQ(child<QLineEdit>(*page(), "cloudUserInput")->text(), QStringLiteral("ada"));
  EXPECT_TRUE(child<QLineEdit>(*page(), "cloudPassInput")->text().isEmpty());
  EXPECT_EQ(child<QLineEdit>(*page(), "cloudEmailInput")->text(), QStringLiteral("ada@example.org"));
  // One e-mail is kept for both forms: it was typed into the registration field only, yet it fills
  // the recovery field too.
  EXPECT_EQ(child<QLineEdit>(*page(), "forgotEmailInput")->text(), QStringLiteral("ada@example.org"));
  EXPECT_TRUE(child<QLineEdit>(*page(), "forgotCodeInput")->text().isEmpty());
  EXPECT_TRUE(child<QLineEdit>(*page(), "forgotNewPassInput")->text().isEmpty());
  // With the user name kept, a password alone enables the sign-in.
  EXPECT_FALSE(child<QPushButton>(*page(), "authSubmit")->isEnabled());
  type(child<QLineEdit>(*page(), "cloudPassInput"), "x");
  EXPECT_TRUE(child<QPushButton>(*page(), "authSubmit")->isEnabled());

  // Another panel keeps its own.
  ContentView other(PanelVariant::menu, s, r.services());
  // This view uses the same state as the first. Its empty user name shows that the kept values
  // belong to the view and not to the state they share.
  other.setPage(PanelPage::cloudAccount);
  ASSERT_NE(other.currentPage(), nullptr);
  EXPECT_TRUE(child<QLineEdit>(*other.currentPage(), "cloudUserInput")->text().isEmpty());
}

TEST(CloudAccountPage, RecoveryShowsCodeFieldsAfterASendAndResets) {
  CloudRig c(false, AgentLang::en);
  CloudAccountPage page(c.state(), c.panel.services());
  page.panelAppeared();
  click(child<QAbstractButton>(page, "forgotPassword"));
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudForgotForm"));
  EXPECT_FALSE(child<QWidget>(page, "forgotCodeInput")->isVisibleTo(&page));
  // Without an address there is nowhere to send a code, so the button stays locked until one is
  // typed.
  EXPECT_FALSE(child<QWidget>(page, "forgotSend")->isEnabled());
  type(child<QLineEdit>(page, "forgotEmailInput"), "ada@example.org");
  EXPECT_EQ(child<QPushButton>(page, "forgotSend")->text(), QStringLiteral("Send code"));
  click(child<QAbstractButton>(page, "forgotSend"));
  ASSERT_TRUE(state_test::waitUntil([&] { return page.codeSent(); }, 20s));
  settle();
  EXPECT_EQ(child<QPushButton>(page, "forgotSend")->text(), QStringLiteral("Resend code"));
  EXPECT_EQ(c.state().cloudStatus(), QStringLiteral("Code sent — check your inbox."));
  ASSERT_TRUE(c.model.lastMailedCode().has_value());
  type(child<QLineEdit>(page, "forgotCodeInput"), QString::fromStdString(*c.model.lastMailedCode()));
  type(child<QLineEdit>(page, "forgotNewPassInput"), "1234567");
  // The reset asks for eight characters as registration does: with the code filled in, seven still
  // lock the button and eight release it.
  EXPECT_FALSE(submit(page, "resetSubmit")->isEnabled());
  type(child<QLineEdit>(page, "forgotNewPassInput"), "12345678");
  click(submit(page, "resetSubmit"));
  // Success leads back to the sign-in form and does not sign in; the message therefore asks for a
  // sign-in with the new password.
  ASSERT_TRUE(state_test::waitUntil([&] { return page.form() == CloudAccountPage::CloudForm::signIn; }, 20s));
  EXPECT_EQ(c.model.password("ada"), std::optional<std::string>("12345678"));
  EXPECT_EQ(page.shownForm()->objectName(), QStringLiteral("cloudAuthForm"));
  EXPECT_TRUE(shows(page, QStringLiteral("Password reset. Sign in with the new password.")));
}

}  // namespace
