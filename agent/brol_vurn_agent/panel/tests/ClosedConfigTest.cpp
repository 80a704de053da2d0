// The service-off content: port grammar, debounced saves, the relay status rows, the
// network row and public-address detection.
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>

#include "HttpStub.hpp"
#include "PanelTestRig.hpp"
#include "panel/ClosedConfigView.hpp"
#include "ui/kit/KitLabels.hpp"

using namespace panel_test;
using namespace std::chrono_literals;

namespace {

// Exercises ClosedConfigView on the state of a PanelRig. Text typed into the port and host fields
// is saved by Return, by apply() or by a timer that restarts at each edit, and the tests compare
// the saved settings with what the fields show afterwards. Relay and network rows run the other
// way: the test changes the state and reads which widgets the view shows for it. Detection does
// both, as its answer arrives later from a local HTTP stub and ends up in the field and in the
// state. A row here gives a typed port, the port then saved and the text left in the field.
struct PortCase {
  const char* typed;
  std::optional<uint16_t> saved;  // none: refused with the warning
  const char* shownAfter;
};

TEST(ClosedConfig, PortFieldAcceptsOnlyPortsFrom1024To65535) {
  PanelRig r;
  AgentState& s = r.make();
  ClosedConfigView view(s, r.services());
  // Refused text stays in the field as typed, while an accepted port is rewritten as the bare
  // number: "+8080" becomes "8080". Blanks are dropped around the number but not accepted inside
  // it, and an empty field saves 4859.
  const PortCase cases[] = {
      {"1023", std::nullopt, "1023"},
      {"0", std::nullopt, "0"},
      {"-0", std::nullopt, "-0"},
      {"-5000", std::nullopt, "-5000"},
      {"65536", std::nullopt, "65536"},
      {"80a", std::nullopt, "80a"},
      {"8 080", std::nullopt, "8 080"},
      {"+", std::nullopt, "+"},
      {"123456789012345678901234567890", std::nullopt, "123456789012345678901234567890"},
      {"１０２４", std::nullopt, "１０２４"},  // full-width digits are not ASCII
      {"1024", 1024, "1024"},
      {"65535", 65535, "65535"},
      {"+8080", 8080, "8080"},
      {" \t8081  ", 8081, "8081"},
      {"", 4859, "4859"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each row starts from a saved 5000, the value a refused port must leave in place.
    // syncInputs() then brings the field back in line, so the text of the row before does not
    // carry over.
    s.saveServiceConfig(5000, QString());
    view.syncInputs();
    type(view.portField(), QString::fromUtf8(c.typed));
    QTest::keyClick(view.portField(), Qt::Key_Return);
    EXPECT_EQ(view.portInvalid(), !c.saved.has_value());
    EXPECT_EQ(child<QLabel>(view, "servicePortInvalid")->isVisibleTo(&view), !c.saved.has_value());
    EXPECT_EQ(s.listenPort(), c.saved.value_or(5000));
    EXPECT_EQ(view.portField()->text(), QString::fromUtf8(c.shownAfter));
  }
}

TEST(ClosedConfig, ReenteringTheSavedPortClearsTheWarning) {
  PanelRig r;
  AgentState& s = r.make();
  s.saveServiceConfig(5000, QString());
  ClosedConfigView view(s, r.services());
  type(view.portField(), "80a");
  view.apply();
  ASSERT_TRUE(view.portInvalid());
  // The port equals the saved one again, so there is nothing to save. The warning has to go all
  // the same; clearing it only as part of a save would leave it standing.
  type(view.portField(), "5000");
  view.apply();  // nothing differs from the saved settings
  EXPECT_FALSE(view.portInvalid());
  EXPECT_FALSE(child<QLabel>(view, "servicePortInvalid")->isVisibleTo(&view));
  EXPECT_EQ(s.listenPort(), 5000);
}

TEST(ClosedConfig, FourQuickEditsGiveOneSave650msAfterTheLast) {
  PanelRig r;
  AgentState& s = r.make();
  s.setLockScreenEnabled(true);  // each save that changes something rewrites the helper's configuration
  ClosedConfigView view(s, r.services());
  view.show();
  for (const char* t : {"h", "ho", "hos", "host.example"}) {
    type(view.hostField(), QString::fromUtf8(t));
    state_test::pump(120ms);
  }
  // The edits are 120 ms apart. After this wait about 470 ms have passed since the last one, less
  // than the pause of 650 ms, but about 830 ms since the first, so a timer that did not restart
  // would have saved by now.
  state_test::pump(350ms);
  EXPECT_EQ(r.rig->integration->count("syncHelperConfig"), 0) << "saved before the pause";
  EXPECT_TRUE(state_test::waitUntil([&] { return r.rig->integration->count("syncHelperConfig") > 0; }, 2s));
  // Another 900 ms is longer than the pause, so a timer left over from an earlier edit would show
  // up here as a second save.
  state_test::pump(900ms);
  EXPECT_EQ(r.rig->integration->count("syncHelperConfig"), 1);
  EXPECT_EQ(s.advertiseCustomHost(), QStringLiteral("host.example"));
  // Return saves at once; the pending apply then finds nothing changed.
  type(view.hostField(), "  other.example ");
  QTest::keyClick(view.hostField(), Qt::Key_Return);
  EXPECT_EQ(s.advertiseCustomHost(), QStringLiteral("other.example"));
  // The blanks typed around the host are dropped in the field as well as in the saved value.
  EXPECT_EQ(view.hostField()->text(), QStringLiteral("other.example"));
  state_test::pump(900ms);
  EXPECT_EQ(r.rig->integration->count("syncHelperConfig"), 2);
}

TEST(ClosedConfig, LeavingTheBlockDropsThePendingSave) {
  PanelRig r;
  AgentState& s = r.make();
  ClosedConfigView view(s, r.services());
  view.show();
  type(view.hostField(), "gone.example");
  view.hide();
  // The wait outlasts the pause of 650 ms, so an empty host afterwards means the save was dropped
  // and is not merely late.
  state_test::pump(900ms);
  EXPECT_EQ(s.advertiseCustomHost(), QString());
}

// One expected status row: mode, readiness and language go in; the text, the button's caption and
// the page it opens come out. Where the caption is "" the value of opens is not looked at.
struct RelayRow {
  AgentState::RelayMode mode;
  bool ready;
  std::optional<AgentLang> lang;
  const char* text;
  const char* button;  // "" : none
  PanelPage opens;
};

TEST(ClosedConfig, RelayStatusRowFollowsModeAndReadiness) {
  using M = AgentState::RelayMode;
  const RelayRow rows[] = {
      {M::platform, false, std::nullopt, "登录后即可使用免费默认转发", "登录", PanelPage::cloudAccount},
      {M::platform, true, std::nullopt, "已登录，使用免费默认转发", "", PanelPage::cloudAccount},
      {M::selfHosted, false, std::nullopt, "自部署代理还没有配置", "配置", PanelPage::selfProxy},
      {M::selfHosted, true, std::nullopt, "自部署代理已配置", "配置", PanelPage::selfProxy},
      {M::platform, false, AgentLang::en, "Sign in to use the free default forwarding", "Sign in", PanelPage::cloudAccount},
      {M::selfHosted, true, AgentLang::en, "Self-deployed proxy configured", "Configure", PanelPage::selfProxy},
  };
  for (const RelayRow& row : rows) {
    SCOPED_TRACE(row.text);
    PanelRig r(row.lang);
    // The two kinds of readiness are set up at different times: the token goes into the defaults
    // before make() builds the state, the self-hosted relay is saved through the state afterwards.
    if (row.ready && row.mode == M::platform) r.rig->defaults->set("cloudToken", QStringLiteral("tok"));
    AgentState& s = r.make();
    s.setRelayMode(row.mode);
    if (row.ready && row.mode == M::selfHosted) s.saveRelayConfig("relay.example:4433", "ab:cd", "", "");
    ClosedConfigView view(s, r.services());
    view.panelAppeared();
    // The click toggles. When a relay is configured the disclosure is already open, and a click
    // would close it and hide the row under test.
    if (!view.relayAllowed()) click(child<QAbstractButton>(view, "relayAllowed"));
    EXPECT_TRUE(shows(view, QString::fromUtf8(row.text))) << qPrintable(visibleTexts(view));
    auto* button = child<QPushButton>(view, "relayStatusButton");
    // This looks at the first character, not at the pointer: "" starts with the terminating 0, so
    // the button has to be hidden.
    EXPECT_EQ(button->isVisibleTo(&view), *row.button != 0);
    if (*row.button) {
      EXPECT_EQ(button->text(), QString::fromUtf8(row.button));
      QSignalSpy spy(&view, &PanelPart::openRequested);
      click(button);
      ASSERT_EQ(spy.size(), 1);
      EXPECT_EQ(spy[0][0].value<PanelPage>(), row.opens);
    }
  }
}

TEST(ClosedConfig, RelayDisclosureOpensWhenARelayIsConfiguredAndOnlyHides) {
  PanelRig r;
  AgentState& s = r.make();
  ClosedConfigView view(s, r.services());
  view.panelAppeared();
  EXPECT_FALSE(view.relayAllowed());
  EXPECT_FALSE(child<QWidget>(view, "relayMode")->isVisibleTo(&view));
  s.saveRelayConfig("relay.example:4433", "ab:cd", "", "");
  view.panelAppeared();
  EXPECT_TRUE(view.relayAllowed());
  // Choosing a mode stores it; switching the disclosure off changes no setting.
  auto* picker = child<QWidget>(view, "relayMode");
  // Three quarters of the width lies in the picker's right half, which stands for selfHosted.
  QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() * 3 / 4, picker->height() / 2));
  EXPECT_EQ(s.relayMode(), AgentState::RelayMode::selfHosted);
  click(child<QAbstractButton>(view, "relayAllowed"));
  EXPECT_FALSE(view.relayAllowed());
  EXPECT_EQ(s.relayMode(), AgentState::RelayMode::selfHosted);
  EXPECT_TRUE(s.relayConfigured());
}

TEST(ClosedConfig, NetworkRowShowsPickerCustomHostOrAllInterfaces) {
  PanelRig r;
  AgentState& s = r.make();
  s.refreshInterfaces();
  ClosedConfigView view(s, r.services());
  auto* picker = child<QComboBox>(view, "networkPicker");
  ASSERT_TRUE(picker->isVisibleTo(&view));
  // Entry 0 stands for all addresses, so three entries mean two interfaces, at index 1 and 2.
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), QStringLiteral("全部网卡地址"));
  EXPECT_EQ(picker->itemText(1), QStringLiteral("eth0  192.168.1.20"));
  // QComboBox sends activated() only for a choice made by the user, not for setCurrentIndex(). The
  // test therefore emits it itself, for entry 0 as well, which saves an empty address.
  picker->setCurrentIndex(2);
  emit picker->activated(2);
  EXPECT_EQ(s.advertiseIP(), QStringLiteral("172.17.0.1"));
  picker->setCurrentIndex(0);
  emit picker->activated(0);
  EXPECT_EQ(s.advertiseIP(), QString());

  s.saveServiceConfig(s.listenPort(), "<b>my.example.org</b>");
  settle();
  EXPECT_FALSE(picker->isVisibleTo(&view));
  auto* custom = child<ElidedLabel>(view, "customHostLabel");
  EXPECT_TRUE(custom->isVisibleTo(&view));
  EXPECT_EQ(custom->text(), QStringLiteral("<b>my.example.org</b>"));  // plain text, never markup

  s.saveServiceConfig(s.listenPort(), "");
  settle();
  // With the custom host emptied and one interface left there is nothing to choose, so a plain
  // label takes the picker's place.
  r.rig->interfaces = {{"eth0", "192.168.1.20"}};
  s.refreshInterfaces();
  settle();
  EXPECT_FALSE(picker->isVisibleTo(&view));
  EXPECT_TRUE(child<QLabel>(view, "allInterfacesLabel")->isVisibleTo(&view));
}

TEST(ClosedConfig, DetectionFillsAndSavesOrWarns) {
  PanelRig r(AgentLang::en);
  HttpStub echo;
  // The answer ends in a line break that must not reach the saved host.
  echo.route("/", {200, "203.0.113.9\n"});
  auto services = r.rig->services();
  services.publicIPEchoURL = QString::fromStdString(echo.url("/"));
  AgentState& s = r.make(services);
  s.saveCloudflareConfig(" ", "");
  ClosedConfigView view(s, r.services());
  auto* detect = child<QPushButton>(view, "detectPublicIP");
  EXPECT_EQ(detect->text(), QStringLiteral("Detect"));
  click(detect);
  EXPECT_TRUE(view.detecting());
  // The button is locked while a request runs, so a second detection cannot be started beside it.
  EXPECT_FALSE(detect->isEnabled());
  ASSERT_TRUE(state_test::waitUntil([&] { return !view.detecting(); }, 20s));
  EXPECT_EQ(s.advertiseCustomHost(), QStringLiteral("203.0.113.9"));
  EXPECT_EQ(view.hostField()->text(), QStringLiteral("203.0.113.9"));
  EXPECT_FALSE(view.detectFailed());

  // A failed detection only sets the mark and the warning; the address found before stays saved.
  echo.route("/", {500, ""});
  click(detect);
  ASSERT_TRUE(state_test::waitUntil([&] { return !view.detecting(); }, 20s));
  EXPECT_TRUE(view.detectFailed());
  EXPECT_TRUE(shows(view, QStringLiteral("Couldn't detect the public address — check the network and retry.")));
  EXPECT_EQ(s.advertiseCustomHost(), QStringLiteral("203.0.113.9"));
  // Bringing the fields back in line with the state also takes the failure mark away.
  view.syncInputs();
  EXPECT_FALSE(view.detectFailed());
}

}  // namespace
