/*
 * Builds the share, booking and signed-in account widgets over a fake cloud that runs in this
 * process. The first maker to call demo() sets up the accounts, shares, bookings and the
 * application state; all makers then use that one instance, so what one of them changes is there
 * for the next. The sheets get their data through requests answered while events are processed, so
 * a maker shows its sheet and has waitFor process events until the answers are in. The clock,
 * locale, time zone and machine facts are fixed, which keeps the pictures the same on every
 * computer. The returned widgets have no parent and belong to the caller.
 */
#include "ShareShots.hpp"

#include "DemoServices.hpp"
#include "PanelShots.hpp"

#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>

#include "BrolvaneSync/CloudConfigSyncCoordinator.hpp"
#include "cloud_api_model.hpp"
#include "fake_cloud.hpp"
#include "host/AgentState.hpp"
#include "panel/PanelPages.hpp"
#include "platform/owner/FakeOwnerCheck.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/permissions/AccessPermissions.hpp"
#include "platform/settings/UserDefaults.hpp"
#include "share/ShareManagerSheet.hpp"
#include "share/VurnBookingSheet.hpp"
#include "ui/Alerts.hpp"

namespace {

using Json = nlohmann::json;

// 2025-10-09 08:53:20 UTC.
constexpr int64_t kDemoNow = 1'760'000'000;

// Formats a time the given number of seconds from the demo's now, in UTC whatever the machine's
// zone: at(5400) gives 2025-10-09T10:23:20Z. The text takes 20 characters and its terminator, well
// within the buffer.
std::string at(int64_t offset) {
  std::time_t t = static_cast<std::time_t>(kDemoNow + offset);
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Members are initialised in the order they are declared, so cloud exists before the model built
// on it, and home before the constructor body places folders and settings inside it.
struct ShareDemo {
  QTemporaryDir home;
  fake_cloud::FakeCloud cloud;
  fake_cloud::CloudApiModel model{cloud};
  std::shared_ptr<DemoClock> clock = [] {
    auto c = std::make_shared<DemoClock>();
    c->t = Clock::TimePoint(std::chrono::seconds(kDemoNow));
    return c;
  }();
  std::unique_ptr<AgentState> state;

  ShareDemo() {
    // The cloud gets the same fixed time as the application's clock. On the machine's own time,
    // expiry dates computed by at() would not match what the sheets display.
    model.setClock([] { return kDemoNow; });
    model.addAccount("ada", "pw");
    model.addAccount("olga", "pw");
    for (const char* sub : {"config", "data", "state"}) QDir(home.path()).mkpath(QString::fromLatin1(sub));
    ::setenv("HOME", qPrintable(home.path()), 1);
    ::setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    ::setenv("XDG_STATE_HOME", qPrintable(home.path() + "/state"), 1);
    // HOME and the XDG folders point into the temporary directory before the settings and
    // AgentState are created, so code that looks them up does not reach the files of the person
    // running the program.
    auto defaults = UserDefaults::open(home.path() + "/config/brol-vurn/brol-vurn.json");
    // The cloud's address, the token and the user name are stored before AgentState is
    // constructed, so it has a signed-in account in its settings from the start.
    defaults->set("cfBase", QString::fromStdString(cloud.base_url()));
    defaults->set("cloudToken", QString::fromStdString(model.issueToken("ada")));
    defaults->set("cloudUsername", QStringLiteral("ada"));
    AgentState::Services s;
    s.defaults = defaults;
    s.alerts = std::make_shared<DemoAlerts>();
    s.permissions = std::make_shared<DemoPermissions>();
    s.clock = clock;
    // A fixed interface and host name, so that the pictures do not depend on the machine.
    s.interfaces = [] { return std::vector<NetInterface>{{"eth0", "192.168.1.20"}}; };
    s.hostName = [] { return QStringLiteral("studio"); };
    s.connectionLogFolder = home.path() + "/data/log";
    s.supportFolder = SupportFolder(home.path() + "/state/brol-vurn");
    state = std::make_unique<AgentState>(std::move(s));
    state->setLockScreenEnabled(true);
    state->setOfferRelay(true);
    state->setServiceEnabled(true);
    // The pairing names demo-room, the same room that share() below writes into ada's shares. The
    // rental of the other account uses a different one.
    state->setHelperPairings(std::nullopt, std::nullopt, QStringLiteral("vurnpair:1:c:demo-room:tok"), std::nullopt);

    const Json tags = Json::array({{{"key", "chip"}, {"value", "Intel"}},
                                   {{"key", "cpu_cores"}, {"value", 16}},
                                   {{"key", "mem_gb"}, {"value", 32}},
                                   {{"key", "network_type"}, {"value", "home"}},
                                   {{"key", "bandwidth_mbps"}, {"value", 1000}}});
    // Starts from common values and lets extra override them key by key: the first share passes
    // max_concurrent 2, which replaces the default 1.
    auto share = [&](const std::string& code, Json extra) {
      Json s{{"code", code}, {"tessikshare", "tessikshare://" + code}, {"room", "demo-room"}, {"max_concurrent", 1}};
      for (auto& [k, v] : extra.items()) s[k] = v;
      model.addShare("ada", s);
    };
    // Expires in 6 days and 2 hours (518400 + 7200 seconds), on 2025-10-15 at 10:53:20 UTC.
    share("Q7mX2pLk9RtV4wZc8NbH", {{"expires_at", at(86400 * 6 + 7200)}, {"max_concurrent", 2}, {"tags", tags}});
    // Has 90 minutes left and one of its three uses spent.
    share("Hc3Jd8sKq1PzW5yTn6Lf", {{"expires_at", at(5400)}, {"view_only", true}, {"allowed_account_count", 2},
                                   {"use_count", 1}, {"max_uses", 3}});
    share("Vb9Rt2Nm7Xc4Kq8Wz1Pd", {{"hourly_price_cents", 1500}, {"max_hours", 6},
                                   {"tags", Json::array({{{"key", "timezone"}, {"value", "Asia/Tokyo"}},
                                                         {{"key", "x-gpu"}, {"value", "RTX 4090"}}})}});
    // Both revoked and an hour past its expiry.
    share("Lk4Fw8Zs2Yh6Tq3Nm9Bc", {{"revoked", true}, {"expires_at", at(-3600)}});
    // The booking sheet's account books a rental share of another account.
    Json rental{{"code", "Rn5Tk8Wq2Zm4Xp7Lc3Vb"}, {"tessikshare", "tessikshare://Rn5Tk8Wq2Zm4Xp7Lc3Vb"},
                {"room", "other-room"}, {"max_concurrent", 1}, {"hourly_price_cents", 1000}, {"max_hours", 4},
                {"tags", Json::array({{{"key", "timezone"}, {"value", "Asia/Tokyo"}}})}};
    model.addShare("olga", rental);
    CloudAPI ada{cloud.base_url(), defaults->string("cloudToken").value_or(QString()).toStdString()};
    CloudAPI olga{cloud.base_url(), model.issueToken("olga")};
    // The integer division drops the part of the hour already gone: 1760000000 / 3600 is 488888,
    // so hour(0) is 08:00 and not 08:53:20. The bookings below thus start at 08:00 and 04:00 the
    // next day for ada, and at 12:00 for olga.
    const auto hour = [](int64_t h) {
      return CloudAPI::Time(std::chrono::seconds((kDemoNow / 3600 + h) * 3600));
    };
    (void)ada.createVurnBooking("Rn5Tk8Wq2Zm4Xp7Lc3Vb", hour(0), 2);
    (void)ada.createVurnBooking("Rn5Tk8Wq2Zm4Xp7Lc3Vb", hour(20), 3);
    (void)olga.createVurnBooking("Rn5Tk8Wq2Zm4Xp7Lc3Vb", hour(4), 2);
  }
};

// Created on the first call, and that is also when the process's HOME and XDG variables change.
// Later calls return the same object.
ShareDemo& demo() {
  static ShareDemo* d = new ShareDemo;  // lives to the end of the program
  return *d;
}

// Counts only the signals emitted after it connects, so call it right after the step that starts
// the request, before events are processed again. It gives up after 10 seconds without an error,
// and the sheet is then used as it stands.
template <class Sheet>
void waitFor(Sheet* sheet, int count) {
  int seen = 0;
  const auto counting = QObject::connect(sheet, &Sheet::requestFinished, sheet, [&seen] { ++seen; });
  QElapsedTimer t;
  t.start();
  while (seen < count && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Later answers must not reach the counter once it has gone.
  QObject::disconnect(counting);
}

// The language is set before the sheet is constructed, so its texts are created in it. On return
// the answer to the sheet's opening request has been waited for.
ShareManagerSheet* shareSheet(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  ShareManagerSheet::Services s;
  s.clipboard = std::make_shared<DemoClipboard>();
  s.clock = demo().clock;
  s.hostName = [] { return QStringLiteral("studio"); };
  s.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  s.timeZone = QTimeZone("UTC");
  s.hostFacts = [] { return ShareTexts::HostFactValues{QStringLiteral("Intel"), 16, 32, QStringLiteral("Europe/Berlin")}; };
  auto* sheet = new ShareManagerSheet(*demo().state, s);
  sheet->show();
  waitFor(sheet, 1);
  return sheet;
}

}  // namespace

QWidget* makeShareListShot(std::optional<AgentLang> lang) { return shareSheet(lang); }

QWidget* makeShareFormShot(std::optional<AgentLang> lang) {
  auto* sheet = shareSheet(lang);
  // Must stay a reference: a copy would leave the sheet's own form empty.
  auto& form = sheet->form();
  form.rentalEnabled = true;
  form.networkType = QStringLiteral("home");
  form.bandwidth = 1000;
  form.customTags = {{QUuid::createUuid(), QStringLiteral("gpu"), QStringLiteral("4090")}};
  sheet->setMode(ShareManagerSheet::Mode::create);
  return sheet;
}

QWidget* makeShareCreatedShot(std::optional<AgentLang> lang) {
  auto* sheet = shareSheet(lang);
  sheet->setMode(ShareManagerSheet::Mode::create);
  sheet->create();
  // The opening request was already counted inside shareSheet; this second wait starts again from
  // zero and is for the answer to create().
  waitFor(sheet, 1);
  return sheet;
}

QWidget* makeBookingShot(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  VurnBookingSheet::Services s;
  s.clock = demo().clock;
  s.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  s.timeZone = QTimeZone("UTC");
  auto* sheet = new VurnBookingSheet(*demo().state, [](const CloudAPI::VurnHostEntry&) {}, s);
  sheet->show();
  waitFor(sheet, 1);
  // The code after "#s=" is that of olga's rental share, so the sheet finds the bookings made in
  // ShareDemo. The two must be changed together.
  sheet->setLinkText(QStringLiteral("https://share.brolvane.com/s/#s=Rn5Tk8Wq2Zm4Xp7Lc3Vb"));
  sheet->loadAvailability();
  waitFor(sheet, 1);
  return sheet;
}

QWidget* makeSignedInAccountShot(std::optional<AgentLang> lang) {
  AgentState& state = *demo().state;
  CloudConfigSyncCoordinator& sync = state.configSync();
  // Only the first successful call syncs. The demo state keeps its sync time, so calls for further
  // languages go straight to the window.
  if (!sync.lastSyncedAt()) {
    state.syncConfigNow();
    QElapsedTimer t;
    t.start();
    // Waits until no sync is running and a time has been recorded. A sync that fails records none,
    // so the loop then runs its full 10 seconds before the error below is printed.
    while ((sync.isSyncing() || !sync.lastSyncedAt()) && t.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!sync.lastSyncedAt()) {
    std::fprintf(stderr, "brol-vurn-screenshots: the demo account's configuration did not sync: %s\n",
                 sync.lastError().value_or("no answer").c_str());
    return nullptr;
  }
  PanelServices panel;
  panel.clipboard = std::make_shared<DemoClipboard>();
  panel.alerts = std::make_shared<DemoAlerts>();
  panel.clock = demo().clock;
  panel.ownerCheck = std::make_shared<FakeOwnerCheck>();
  panel.virtualDisplaySupported = [] { return true; };
  panel.quit = [] {};
  return makeMainWindowShot(state, panel, lang, "account");
}
