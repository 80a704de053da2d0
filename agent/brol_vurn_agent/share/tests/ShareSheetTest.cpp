// The share-link sheet offscreen against the fake cloud: the notice, the list with its
// cards, copy and revocation, the creation form's request and the created link.
#include "ShareSheetTestRig.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QThreadPool>

#include "panel/QrCode.hpp"
#include "share/ShareWidgets.hpp"
#include "ui/kit/KitLabels.hpp"

using namespace share_test;
using namespace panel_test;

namespace {

// Tests that drive the share manager sheet through its widgets and compare what it shows with what
// the simulated cloud received. ShareRig supplies fixed values for host name, clock, locale, time
// zone and hardware, so texts and requests can be compared exactly. A typical test adds shares to
// the model, gives the state a room, opens the sheet with openLoaded(), acts, waits on a fresh
// requestFinished spy and settles the widgets before checking. Scripted replies stand in for the
// model where a refusal, a malformed answer or a delay is needed.
constexpr const char* kCodeA = "AAAAAAAAAAAAAAAAAAAA";
constexpr const char* kCodeB = "BBBBBBBBBBBBBBBBBBBB";

// `cloud` has to be declared first: the clipboard is taken from it, and the sheet, declared last,
// is destroyed before the state it works on.
struct ShareRig {
  CloudRig cloud;
  std::shared_ptr<panel_test::RecordingClipboard> clipboard = cloud.panel.clipboard;
  std::unique_ptr<ShareManagerSheet> sheet;

  explicit ShareRig(bool signedIn = true, std::optional<AgentLang> lang = std::nullopt) : cloud(signedIn, lang) {}
  // Builds the sheet without showing it, so a test can change the state or set up a spy before the
  // first load starts.
  ShareManagerSheet& open() {
    ShareManagerSheet::Services s;
    s.clipboard = clipboard;
    s.clock = cloud.panel.rig->clock;
    s.hostName = [] { return QStringLiteral("Studio Mac"); };
    s.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    s.timeZone = QTimeZone("UTC");
    s.hostFacts = [] { return ShareTexts::HostFactValues{QStringLiteral("m2pro"), 12, 32, QStringLiteral("Asia/Shanghai")}; };
    sheet = std::make_unique<ShareManagerSheet>(cloud.state(), s);
    return *sheet;
  }
  // Opens the sheet and waits for its first list.
  ShareManagerSheet& openLoaded() {
    open();
    // Created before show(), which starts the load, so its signal can't be missed.
    QSignalSpy spy(sheet.get(), &ShareManagerSheet::requestFinished);
    sheet->show();
    EXPECT_TRUE(finished(*sheet, spy));
    settle();
    return *sheet;
  }
  std::vector<QWidget*> cards() {
    std::vector<QWidget*> out;
    // Cards hidden inside the sheet are skipped; the sheet itself need not be on screen for
    // isVisibleTo.
    for (auto* w : sheet->findChildren<QWidget*>(QStringLiteral("shareCard")))
      if (w->isVisibleTo(sheet.get())) out.push_back(w);
    return out;
  }
  QWidget* card(const char* code) {
    // Cards are told apart by their shareCode property, so the tests don't rely on list order.
    for (auto* c : cards())
      if (c->property("shareCode").toString() == QLatin1String(code)) return c;
    return nullptr;
  }
  std::string web(const char* code) {
    // The link the sheet is expected to build: everything after # is a fragment, and the space of
    // "Studio Mac" is percent-encoded.
    return std::string(CloudAPI::kSharePageOrigin) + "/s/#s=" + code + "&n=Studio%20Mac";
  }
};

// Gives an empty string both when the label is absent and when it is hidden, so "" means that no
// notice is shown.
QString noticeText(ShareManagerSheet& s) {
  auto* l = s.findChild<QLabel*>(QStringLiteral("noticeMessage"));
  return l && l->isVisibleTo(&s) ? l->text() : QString();
}

TEST(ShareSheet, NoticeUntilSignedInWithARoomAndNoRequestWhileSignedOut) {
  {
    ShareRig r(false);
    auto& s = r.open();
    s.show();
    settle();
    EXPECT_EQ(noticeText(s), "请先在「账号」页登录，分享链接需要通过云端签发访客凭据。");
    // Leaves time for a stray request to arrive; checking at once would prove little.
    state_test::pump(200ms);
    EXPECT_TRUE(r.cloud.cloud.requests().empty());
    EXPECT_EQ(s.minimumSize(), QSize(480, 540));
    EXPECT_EQ(s.size(), QSize(520, 620));
    EXPECT_EQ(s.windowModality(), Qt::WindowModal);
  }
  ShareRig r;
  r.cloud.model.addShare("ada", shareObject(kCodeA));
  AgentState& st = r.cloud.state();
  auto& s = r.open();
  // The conditions are met one by one, since the notice names the first one still unmet: service,
  // then relay, then room.
  EXPECT_EQ(noticeText(s), "请先打开「允许远程连接」，分享链接绑定当前服务的房间标识。");
  st.setLockScreenEnabled(true);
  st.setServiceEnabled(true);
  st.setOfferRelay(false);
  settle();
  EXPECT_EQ(noticeText(s), "请先开启「允许服务端中继」，访客通过云端房间找到这台电脑。");
  st.setOfferRelay(true);
  settle();
  EXPECT_EQ(noticeText(s), "云端房间尚未就绪，稍候片刻或重启服务后再试。");
  // The list loads in the background and shows as soon as the room is known.
  QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
  s.show();
  ASSERT_TRUE(finished(s, spy));
  // The share has been loaded although the notice still covers the list.
  EXPECT_EQ(s.shares().size(), 1u);
  // The pairing string carries room-7. With the room known, the card appears from the list already
  // loaded, with no further wait for a request.
  st.setHelperPairings(std::nullopt, std::nullopt, QStringLiteral("vurnpair:1:c:room-7:tok"), std::nullopt);
  settle();
  EXPECT_EQ(noticeText(s), "");
  EXPECT_EQ(r.cards().size(), 1u);
  // A room known but the service switched off: the list stays.
  st.setServiceEnabled(false);
  settle();
  EXPECT_EQ(r.cards().size(), 1u);
}

TEST(ShareSheet, CardsShowLinkChipsAndTagsAndCopyTheWebLink) {
  ShareRig r;
  auto& model = r.cloud.model;
  // This is 22:13:20 UTC, so the expiry at 23:13:20 lies exactly one hour ahead and gives the "1
  // hour left" chip.
  r.cloud.panel.rig->clock->t = CloudAPI::Time(std::chrono::seconds(1'700'000'000));
  model.addShare("ada", shareObject(kCodeA, {{"expires_at", "2023-11-14T23:13:20Z"},  // now + 3600
                                             {"hourly_price_cents", 1099},
                                             {"view_only", true},
                                             {"max_concurrent", 2},
                                             {"use_count", 0},
                                             {"max_uses", 5},
                                             {"allowed_account_count", 0},
                                             {"tags", Json::array({{{"key", "mem_gb"}, {"value", 15.9}},
                                                                   {{"key", "x-gpu"}, {"value", "4090"}}})}}));
  model.addShare("ada", shareObject(kCodeB, {{"revoked", true}, {"max_concurrent", 0}}));
  // Belongs to another account and must not be listed, hence two cards below and not three.
  model.addShare("someone-else", shareObject("CCCCCCCCCCCCCCCCCCCC"));
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  ASSERT_EQ(r.cards().size(), 2u);
  QWidget* a = r.card(kCodeA);
  QWidget* b = r.card(kCodeB);
  ASSERT_TRUE(a && b);
  // The price is cut to whole units, 1099 cents giving 10 and not 11. Zero counts still get their
  // chips: 0 of 5 uses, and a limit to 0 accounts.
  EXPECT_EQ(chipTexts(*a), (QStringList{"剩 1 小时", "出租 10/时", "仅观看", "同时在线 ≤ 2", "已兑换 0/5", "限 0 个账号"}));
  // The memory value is cut too, 15.9 giving 15 GB, and a key with the x- prefix is shown as it
  // is.
  EXPECT_EQ(chipTexts(*a, QStringLiteral("tagChip")), (QStringList{"内存: 15 GB", "x-gpu: 4090"}));
  // A revoked share shows this one chip, and its limits are left out.
  EXPECT_EQ(chipTexts(*b), QStringList{"已撤销"});
  EXPECT_TRUE(chipTexts(*b, QStringLiteral("tagChip")).isEmpty());
  EXPECT_DOUBLE_EQ(opacityOf(a), 1.0);
  EXPECT_DOUBLE_EQ(opacityOf(b), 0.55);
  EXPECT_NE(a->findChild<QPushButton*>(QStringLiteral("revokeButton")), nullptr);
  EXPECT_EQ(b->findChild<QPushButton*>(QStringLiteral("revokeButton")), nullptr);
  auto* link = a->findChild<ElidedLabel*>(QStringLiteral("shareLink"));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text().toStdString(), r.web(kCodeA));
  // Copy (also on a revoked card): the web link alone, each time.
  click(b->findChild<QPushButton*>(QStringLiteral("copyButton")));
  click(a->findChild<QPushButton*>(QStringLiteral("copyButton")));
  click(a->findChild<QPushButton*>(QStringLiteral("copyButton")));
  ASSERT_EQ(r.clipboard->copied.size(), 3u);
  EXPECT_EQ(r.clipboard->copied[0].toStdString(), r.web(kCodeB));
  // Index 2 is the second copy of the same link: a repeated click writes to the clipboard again.
  EXPECT_EQ(r.clipboard->copied[2].toStdString(), r.web(kCodeA));
  EXPECT_EQ(s.errorText(), std::nullopt);
}

// A tag row wider than the list goes on over further lines, every chip whole; the card
// keeps the list's width, so its revoke button stays in view.
TEST(ShareSheet, ALongTagRowWrapsItsChipsAndKeepsTheCardInView) {
  ShareRig r;
  Json tags = Json::array();
  // Six long chips, far too wide together for one line of the 520-pixel sheet.
  for (int i = 0; i < 6; ++i)
    tags.push_back({{"key", "x-capability-" + std::to_string(i)}, {"value", "a rather long capability value"}});
  r.cloud.model.addShare("ada", shareObject(kCodeA, {{"tags", tags}}));
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  // Pins the width, since where the chips wrap depends on it; in a wider sheet the test could pass
  // without any wrapping.
  ASSERT_EQ(s.size(), QSize(520, 620));
  QWidget* card = r.card(kCodeA);
  ASSERT_NE(card, nullptr);
  auto* area = s.findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  QWidget* viewport = area->viewport();
  auto* revoke = card->findChild<QPushButton*>(QStringLiteral("revokeButton"));
  ASSERT_NE(revoke, nullptr);
  // Mapped into the viewport's coordinates, so the button is compared with the part of the list
  // that can be seen, not with its own card.
  const QRect shown = QRect(revoke->mapTo(viewport, QPoint(0, 0)), revoke->size());
  EXPECT_GE(shown.left(), 0);
  EXPECT_LE(shown.right(), viewport->width()) << "revoke button at " << shown.right() << " of " << viewport->width();
  EXPECT_LE(card->width(), viewport->width());
  // Collects the distinct vertical positions of the chips; more than one means more than one line.
  QSet<int> lines;
  for (auto* chip : card->findChildren<ChipLabel*>(QStringLiteral("tagChip"))) {
    EXPECT_LE(chip->mapTo(viewport, QPoint(chip->width(), 0)).x(), viewport->width());
    // A chip narrower than its size hint would have its text cut.
    EXPECT_GE(chip->width(), chip->sizeHint().width()) << "cut: " << chip->text().toStdString();
    lines.insert(chip->mapTo(card, QPoint(0, 0)).y());
  }
  EXPECT_GT(lines.size(), 1) << "the tags go on over further lines";
}

TEST(ShareSheet, RevocationAppliesAtOnceAndAFailureKeepsTheList) {
  ShareRig r;
  r.cloud.model.addShare("ada", shareObject(kCodeA, {{"link_id", 41}}));
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  ASSERT_EQ(r.cards().size(), 1u);

  // The server refuses: the error shows, the card stays as it was.
  r.cloud.model.scriptNext("DELETE", std::string("/v1/vurn/shares/") + kCodeA, fake_cloud::Reply::json(500, {{"error", "down"}}));
  {
    QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
    click(r.card(kCodeA)->findChild<QPushButton*>(QStringLiteral("revokeButton")));
    ASSERT_TRUE(finished(s, spy));
  }
  settle();
  EXPECT_EQ(s.errorText(), "down");
  EXPECT_TRUE(shows(s, "down"));
  EXPECT_EQ(chipTexts(*r.card(kCodeA)), (QStringList{"永久（直到撤销）", "同时在线 ≤ 1"}));
  // A failed revocation must not make the host poll, since nothing has changed on the server.
  EXPECT_TRUE(r.cloud.cloud.requests_to("/v1/vurn/agent/revoked-links").empty());

  // Revoked: the host polls its revoked links at once, the list reloads and shows it.
  {
    // A new spy, so the signal of the failed attempt can't pass for this one.
    QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
    click(r.card(kCodeA)->findChild<QPushButton*>(QStringLiteral("revokeButton")));
    ASSERT_TRUE(finished(s, spy));
  }
  settle();
  EXPECT_EQ(s.errorText(), std::nullopt);
  EXPECT_FALSE(shows(s, "down"));
  EXPECT_EQ(chipTexts(*r.card(kCodeA)).front(), "已撤销");
  EXPECT_DOUBLE_EQ(opacityOf(r.card(kCodeA)), 0.55);
  // The poll is a separate request that may arrive after requestFinished, so it is waited for by
  // itself.
  ASSERT_TRUE(state_test::waitUntil([&] { return !r.cloud.cloud.requests_to("/v1/vurn/agent/revoked-links").empty(); }));
  EXPECT_EQ(r.cloud.cloud.requests_to("/v1/vurn/agent/revoked-links")[0].target, "/v1/vurn/agent/revoked-links?room=room-7");
}

TEST(ShareSheet, CreationSendsTheFormAndShowsTheLinkAsQRTextAndClipboard) {
  ShareRig r;
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  EXPECT_TRUE(shows(s, "还没有分享链接。新建一个，把这台电脑限时分享给其他账号。"));
  click(child<QPushButton>(s, "newShareButton"));
  settle();
  ASSERT_EQ(s.mode(), ShareManagerSheet::Mode::create);
  // The first entry is one hour, sent below as expires_in_secs 3600.
  child<QComboBox>(s, "expiryPicker")->setCurrentIndex(0);
  child<QSpinBox>(s, "maxConcurrentSpin")->setValue(5);
  click(child<QCheckBox>(s, "rentalSwitch"));
  settle();
  // While rented by the hour the form shows one viewer and keeps the stored five.
  EXPECT_EQ(child<QLabel>(s, "maxConcurrentValue")->text(), "1");
  EXPECT_FALSE(child<QSpinBox>(s, "maxConcurrentSpin")->isEnabled());
  // The spaces are trimmed and the fraction of a cent is dropped: 12.345 is sent as 1234 cents.
  child<QLineEdit>(s, "priceField")->setText(" 12.345 ");
  child<QSpinBox>(s, "maxHoursSpin")->setValue(3);
  EXPECT_EQ(child<QLabel>(s, "maxHoursValue")->text(), "3 小时");
  click(child<QCheckBox>(s, "viewOnlySwitch"));
  // The names are separated by a full-width comma, as typed on a Chinese keyboard, and still
  // become two accounts.
  child<QLineEdit>(s, "accountsField")->setText("bob，carol");
  // The host facts start switched on, so these clicks remove memory and chip. The request keeps
  // cpu_cores 12 and the time zone.
  click(child<QPushButton>(s, "memFact"));
  click(child<QPushButton>(s, "chipFact"));
  child<QComboBox>(s, "networkTypePicker")->setCurrentIndex(2);
  EXPECT_EQ(child<QComboBox>(s, "networkTypePicker")->currentText(), "办公网络");
  child<QComboBox>(s, "bandwidthPicker")->setCurrentIndex(4);
  EXPECT_EQ(child<QComboBox>(s, "bandwidthPicker")->currentText(), "1G");
  child<QLineEdit>(s, "regionField")->setText("cn-hz");
  click(child<QPushButton>(s, "addTagButton"));
  settle();
  // The key is sent with an x- prefix, as x-gpu, and the value, being numeric text, as the number
  // 4090.
  child<QLineEdit>(s, "tagKey")->setText("gpu");
  child<QLineEdit>(s, "tagValue")->setText("4090");

  QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
  click(child<QPushButton>(s, "createButton"));
  // Holds right after the click, because the request runs on a worker and its result is applied
  // later by the event loop.
  EXPECT_TRUE(s.creating());
  ASSERT_TRUE(finished(s, spy));
  settle();
  ASSERT_EQ(r.cloud.model.shareRequests().size(), 1u);
  // max_concurrent is the stored 5, although the form showed 1 while rental was on.
  EXPECT_EQ(r.cloud.model.shareRequests()[0],
            (Json{{"room", "room-7"},
                  {"max_concurrent", 5},
                  {"view_only", true},
                  {"expires_in_secs", 3600},
                  {"allowed_accounts", {"bob", "carol"}},
                  {"hourly_price_cents", 1234},
                  {"max_hours", 3},
                  {"tags", Json::array({{{"key", "cpu_cores"}, {"value", 12}},
                                        {{"key", "timezone"}, {"value", "Asia/Shanghai"}},
                                        {{"key", "network_type"}, {"value", "office"}},
                                        {{"key", "bandwidth_mbps"}, {"value", 1000}},
                                        {{"key", "region"}, {"value", "cn-hz"}},
                                        {{"key", "x-gpu"}, {"value", 4090}}})}}));
  ASSERT_EQ(s.mode(), ShareManagerSheet::Mode::created);
  ASSERT_TRUE(s.createdShare());
  const std::string code = s.createdShare()->code;
  // The code is made up by the server, so the expected link is built from the share it returned.
  const QString link = QString::fromStdString(r.web(code.c_str()));

  // The QR code, the text and the clipboard hold one string.
  auto* qr = child<QrView>(s, "createdQR");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->side(), 180);
  // Decodes the pixels as drawn, which also proves that the code is readable at its size of 180.
  EXPECT_EQ(decodeQr(grabWidget(*qr)), link);
  EXPECT_EQ(child<QLabel>(s, "createdLink")->text(), link);
  click(child<QPushButton>(s, "copyLinkButton"));
  ASSERT_FALSE(r.clipboard->copied.empty());
  EXPECT_EQ(r.clipboard->copied.back(), link);
  EXPECT_EQ(child<QLabel>(s, "expiryLine")->text().left(5), "有效期至 ");

  // Done: the list, reloaded, holds the new share; the form keeps its values.
  QSignalSpy reloads(&s, &ShareManagerSheet::requestFinished);
  click(child<QPushButton>(s, "doneButton"));
  ASSERT_TRUE(finished(s, reloads));
  settle();
  EXPECT_EQ(s.mode(), ShareManagerSheet::Mode::list);
  ASSERT_EQ(r.cards().size(), 1u);
  // Skips the first chip, the expiry, whose text depends on the time left. 1234 cents show as 12.
  EXPECT_EQ(chipTexts(*r.cards()[0]).mid(1, 2), (QStringList{"出租 12/时", "仅观看"}));
  EXPECT_EQ(s.form().maxConcurrent, 5);
  EXPECT_TRUE(s.form().rentalEnabled);
}

TEST(ShareSheet, FormRefusalsAndLimits) {
  ShareRig r;
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  s.setMode(ShareManagerSheet::Mode::create);
  settle();
  // Eight custom rows at most.
  for (int i = 0; i < 8; ++i) click(child<QPushButton>(s, "addTagButton"));
  settle();
  EXPECT_EQ(s.form().customTags.size(), 8u);
  // At the limit of eight the button is hidden; removing one row brings it back.
  EXPECT_FALSE(child<QPushButton>(s, "addTagButton")->isVisibleTo(&s));
  click(s.findChildren<QPushButton*>(QStringLiteral("removeTag")).front());
  settle();
  EXPECT_EQ(s.form().customTags.size(), 7u);
  EXPECT_TRUE(child<QPushButton>(s, "addTagButton")->isVisibleTo(&s));
  s.form().customTags.clear();

  // A negative or unrepresentable price: the message, nothing sent.
  s.form().rentalEnabled = true;
  // Each of these can be read as a number, yet is no usable price: one is below zero, one too
  // large for a count of cents, one not a number. create() refuses them before any request, so
  // there is no signal to wait for.
  for (const char* price : {"-1", "1e300", "nan"}) {
    s.form().rentalPriceText = QString::fromUtf8(price);
    s.create();
    EXPECT_FALSE(s.creating());
    EXPECT_EQ(s.errorText(), "请输入有效的每小时价格");
  }
  EXPECT_TRUE(shows(s, "请输入有效的每小时价格"));
  // A custom value that reads as infinity: the writer's error, nothing sent.
  s.form().rentalEnabled = false;
  // The text "inf" reads as a number that JSON can't hold. Unlike the price check, this failure
  // arrives through requestFinished, so it needs a spy.
  s.form().customTags = {{QUuid::createUuid(), "k", "inf"}};
  {
    QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
    s.create();
    ASSERT_TRUE(finished(s, spy));
  }
  // The message names the key in its sent form, x-k, so the user can tell which row is at fault.
  EXPECT_NE(s.errorText().value_or("").indexOf("x-k"), -1);
  s.form().customTags.clear();
  // The server's refusal; then a 2xx reply the parser rejects.
  r.cloud.model.scriptNext("POST", "/v1/vurn/shares", fake_cloud::Reply::json(400, {{"error", "room unknown"}}));
  r.cloud.model.scriptNext("POST", "/v1/vurn/shares", fake_cloud::Reply::json(201, {{"code", 5}}));
  for (const char* expected : {"room unknown", "HTTP 201"}) {
    QSignalSpy spy(&s, &ShareManagerSheet::requestFinished);
    s.create();
    ASSERT_TRUE(finished(s, spy));
    EXPECT_EQ(s.errorText(), QString::fromUtf8(expected));
    // After a failure the form stays open, so the entered values can be corrected and sent again.
    EXPECT_EQ(s.mode(), ShareManagerSheet::Mode::create);
  }
  // The scripted replies answered in place of the model, so it has recorded no creation.
  EXPECT_TRUE(r.cloud.model.shareRequests().empty());
  // Back to the list: the error stays.
  click(child<QPushButton>(s, "backButton"));
  settle();
  EXPECT_EQ(s.mode(), ShareManagerSheet::Mode::list);
  EXPECT_TRUE(shows(s, "HTTP 201"));
}

TEST(ShareSheet, AResultForAClosedSheetIsDropped) {
  ShareRig r;
  giveRoom(r.cloud.state());
  // The reply is held back for 300 ms, so it comes in when the sheet is already gone.
  r.cloud.model.scriptNext("GET", "/v1/vurn/shares", fake_cloud::Reply{200, R"({"shares":[]})", "application/json",
                                                                       fake_cloud::Reply::Mode::Normal, 300ms});
  r.open().show();
  // Destroys the sheet while its request is under way. openLoaded() would not do here, as it waits
  // for the result.
  r.sheet.reset();
  ASSERT_TRUE(state_test::waitUntil([&] { return r.cloud.cloud.requests_to("/v1/vurn/shares").size() == 1; }));
  // Outlasts the delay of the reply. Waiting for the pool and then processing events delivers
  // whatever the worker still had queued; the test passes if none of it touches the destroyed
  // sheet.
  state_test::pump(600ms);
  QThreadPool::globalInstance()->waitForDone(20000);
  QCoreApplication::processEvents();
}

TEST(ShareSheet, EnglishTexts) {
  ShareRig r(true, AgentLang::en);
  r.cloud.model.addShare("ada", shareObject(kCodeA, {{"hourly_price_cents", 500}}));
  giveRoom(r.cloud.state());
  auto& s = r.openLoaded();
  EXPECT_TRUE(shows(s, "Share This Computer"));
  EXPECT_TRUE(shows(s, "New Share Link"));
  EXPECT_TRUE(shows(s, "Revoke"));
  // 500 cents give 5 per hour. The other two chips come from the defaults of shareObject, which
  // sets no expiry and one concurrent viewer.
  EXPECT_EQ(chipTexts(*r.cards()[0]), (QStringList{"Permanent (until revoked)", "Rental 5/h", "Concurrent ≤ 1"}));
  s.setMode(ShareManagerSheet::Mode::create);
  EXPECT_TRUE(shows(s, "Create Share Link"));
  EXPECT_TRUE(shows(s, "Limits"));
}

}  // namespace
