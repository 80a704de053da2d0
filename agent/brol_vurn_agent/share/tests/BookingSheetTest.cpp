// The booking sheet offscreen against the fake cloud: the sign-in notice, availability,
// booking with the conflict rule, the rows of the account's bookings, cancel and the
// connect entry handed to the presenter.
#include "ShareSheetTestRig.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

using namespace share_test;
using namespace panel_test;

namespace {

// Tests that drive a real sheet over a simulated cloud, with time under the test's control.
// BookingRig seeds two shares of the account olga, one rented by the hour and one not, and keeps
// the sheet's clock and the cloud model's clock in step through setNow. A test first arranges
// bookings and time, then calls open(), then sends its requests through run(), which waits for
// requestFinished before anything is checked. Entries handed over by the connect button collect in
// `opened`.
constexpr const char* kRental = "RENTRENTRENTRENTRENT";
constexpr const char* kPlain = "PLAINPLAINPLAINPLAIN";
// 2023-11-15 10:00:00 UTC.
const CloudAPI::Time kTen = CloudAPI::Time(std::chrono::seconds(1'700'042'400));

// The member order matters: members are destroyed in reverse, so the sheet goes before the cloud
// whose state it holds by reference.
struct BookingRig {
  CloudRig cloud;
  std::vector<CloudAPI::VurnHostEntry> opened;
  std::unique_ptr<VurnBookingSheet> sheet;
  int64_t nowSecs = 1'700'042'400;

  explicit BookingRig(bool signedIn = true, std::optional<AgentLang> lang = std::nullopt) : cloud(signedIn, lang) {
    // Half an hour before the first offered start, 10:00.
    setNow(kTen - std::chrono::minutes(30));
    // The lambda reads nowSecs on each call, so a later setNow moves the model's time too. It
    // captures `this`, so the rig has to stay where it was built.
    cloud.model.setClock([this] { return nowSecs; });
    cloud.model.addAccount("olga", "pw");
    cloud.model.addShare("olga", shareObject(kRental, {{"hourly_price_cents", 1000},
                                                       {"max_hours", 4},
                                                       {"tags", Json::array({{{"key", "timezone"}, {"value", "Asia/Tokyo"}}})}}));
    cloud.model.addShare("olga", shareObject(kPlain));
  }
  // Sets both clocks together; were they to differ, sheet and cloud model could disagree on
  // whether a slot has started or ended.
  void setNow(CloudAPI::Time t) {
    cloud.panel.rig->clock->t = t;
    nowSecs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Builds and shows a new sheet, with a fixed locale and UTC so labels don't depend on the
  // machine. A second call destroys the previous sheet, so references to that one dangle
  // afterwards.
  VurnBookingSheet& open() {
    VurnBookingSheet::Services s;
    s.clock = cloud.panel.rig->clock;
    s.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    s.timeZone = QTimeZone("UTC");
    sheet = std::make_unique<VurnBookingSheet>(
        cloud.state(), [this](const CloudAPI::VurnHostEntry& e) { opened.push_back(e); }, s);
    // The spy exists before show(), so the signal of the first load can't be missed.
    QSignalSpy spy(sheet.get(), &VurnBookingSheet::requestFinished);
    sheet->show();
    // Signed out, the sheet sends no request, and waiting for a signal would fail the test.
    if (cloud.state().cloudLoggedIn()) {
      EXPECT_TRUE(finished(*sheet, spy));
    }
    settle();
    return *sheet;
  }
  // Runs an action that must end in requestFinished. An action that sends nothing would fail here,
  // so such calls are made directly and followed by a pump.
  void run(const std::function<void()>& action) {
    QSignalSpy spy(sheet.get(), &VurnBookingSheet::requestFinished);
    action();
    EXPECT_TRUE(finished(*sheet, spy));
    settle();
  }
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> out;
    // isVisibleTo leaves out rows hidden inside the sheet, yet doesn't require the sheet itself to
    // be on screen.
    for (auto* w : sheet->findChildren<QWidget*>(QStringLiteral("bookingRow")))
      if (w->isVisibleTo(sheet.get())) out.push_back(w);
    return out;
  }
  QPushButton* visibleButton(const char* name) {
    for (auto* b : sheet->findChildren<QPushButton*>(QString::fromLatin1(name)))
      if (b->isVisibleTo(sheet.get())) return b;
    return nullptr;
  }
  // Books a slot of the rental share for another account.
  void bookAs(const std::string& user, CloudAPI::Time start, int64_t hours) {
    // Goes through the client and the HTTP server rather than straight into the model, so this
    // POST also appears in the recorded requests.
    CloudAPI api{cloud.cloud.base_url(), cloud.model.issueToken(user)};
    auto b = api.createVurnBooking(kRental, start, hours);
    // ASSERT leaves just this helper, not the calling test, which carries on after a failure.
    ASSERT_TRUE(b) << b.error().description();
  }
};

TEST(BookingSheet, SignedOutShowsOnlyTheNoticeAndSendsNothing) {
  BookingRig r(false);
  auto& s = r.open();
  EXPECT_TRUE(shows(s, "请先登录账号，预约需要云端记录时段。"));
  EXPECT_EQ(s.findChild<QLineEdit*>(QStringLiteral("linkField")), nullptr);
  // Both operations are called directly, past the missing controls, to show that they refuse by
  // themselves while signed out.
  s.loadAvailability();
  s.reloadBookings();
  state_test::pump(200ms);
  EXPECT_TRUE(r.cloud.cloud.requests().empty());
  EXPECT_EQ(s.minimumSize(), QSize(520, 560));
  EXPECT_EQ(s.size(), QSize(560, 660));
  EXPECT_EQ(s.windowModality(), Qt::WindowModal);
  EXPECT_TRUE(shows(s, "共享预约"));
  EXPECT_TRUE(shows(s, "预约出租时段，时段内独占连接"));
}

TEST(BookingSheet, BooksASlotWithTheConflictRuleAndListsIt) {
  BookingRig r;
  // Someone else holds 12:00-14:00.
  r.bookAs("olga", kTen + std::chrono::hours(2), 2);
  auto& s = r.open();
  EXPECT_TRUE(shows(s, "暂无预约。粘贴对方的分享链接即可查看可预约时段。"));
  auto* view = child<QPushButton>(s, "viewSlotsButton");
  EXPECT_FALSE(view->isEnabled());
  // The code is found in the link's fragment even when the name comes before it.
  child<QLineEdit>(s, "linkField")->setText(QString::fromLatin1(CloudAPI::kSharePageOrigin) + "/s/#n=Olga&s=" + kRental);
  EXPECT_TRUE(view->isEnabled());
  r.run([&] { click(view); });
  ASSERT_TRUE(s.availability());
  EXPECT_EQ(s.availabilityCode(), kRental);
  // The clock stands at 9:30, so the first start offered, and the one preselected, is 10:00.
  EXPECT_EQ(s.slotStart(), kTen);
  EXPECT_EQ(s.hours(), 1);
  EXPECT_TRUE(shows(s, "10/时"));
  EXPECT_TRUE(shows(s, "对方时区: Asia/Tokyo"));
  auto* picker = child<QComboBox>(s, "startPicker");
  ASSERT_EQ(picker->count(), 72);
  // 10:00 UTC is 19:00 in Tokyo.
  EXPECT_TRUE(picker->itemText(0).endsWith("（对方 19:00）")) << picker->itemText(0).toStdString();
  EXPECT_EQ(s.findChildren<QLabel*>(QStringLiteral("busyLine")).size(), 1);

  // Three hours from 10:00 reach into the busy slot: refused here; two do not.
  auto* hours = child<QSpinBox>(s, "hoursStepper");
  // The limit comes from the share's max_hours of 4.
  EXPECT_EQ(hours->maximum(), 4);
  // 10:00 plus 3 hours ends at 13:00, past the busy start at 12:00. With 2 hours the slot ends
  // exactly at 12:00, and touching is no conflict.
  hours->setValue(3);
  EXPECT_TRUE(child<QLabel>(s, "conflictText")->isVisibleTo(&s));
  EXPECT_FALSE(child<QPushButton>(s, "bookButton")->isEnabled());
  hours->setValue(2);
  EXPECT_FALSE(child<QLabel>(s, "conflictText")->isVisibleTo(&s));
  ASSERT_TRUE(child<QPushButton>(s, "bookButton")->isEnabled());
  r.run([&] { click(child<QPushButton>(s, "bookButton")); });
  EXPECT_FALSE(s.booking());
  EXPECT_EQ(s.errorText(), std::nullopt);
  const auto posted = r.cloud.bodies("POST", std::string("/v1/vurn/shares/") + kRental + "/bookings");
  ASSERT_EQ(posted.size(), 2u);  // olga's, then ours
  // The start travels as whole Unix seconds, here the value of kTen.
  EXPECT_EQ(posted[1], (Json{{"start_at", 1'700'042'400}, {"hours", 2}}));
  // Listed, not started yet, with a cancel button; the availability now shows two.
  ASSERT_EQ(r.rows().size(), 1u);
  EXPECT_TRUE(shows(s, "未开始"));
  EXPECT_TRUE(shows(s, "20"));  // 2 h at 10.00
  EXPECT_NE(r.visibleButton("cancelButton"), nullptr);
  EXPECT_EQ(s.findChildren<QLabel*>(QStringLiteral("busyLine")).size(), 2);

  // The slot is taken now (the button is disabled); the server refuses it too: its error
  // shows, nothing else changes.
  EXPECT_FALSE(child<QPushButton>(s, "bookButton")->isEnabled());
  // Calls book() past the disabled button, so the request does reach the server and its refusal
  // can be checked.
  r.run([&] { s.book(); });
  EXPECT_EQ(s.errorText(), "slot already booked");
  EXPECT_TRUE(shows(s, "slot already booked"));
  EXPECT_EQ(r.rows().size(), 1u);

  // Cancel: listed as cancelled, dimmed, no button.
  r.run([&] { click(r.visibleButton("cancelButton")); });
  ASSERT_EQ(r.rows().size(), 1u);
  EXPECT_TRUE(shows(s, "已取消"));
  EXPECT_DOUBLE_EQ(opacityOf(r.rows()[0]), 0.55);
  EXPECT_EQ(r.visibleButton("cancelButton"), nullptr);
  // The successful cancel has also cleared the earlier "slot already booked".
  EXPECT_EQ(s.errorText(), std::nullopt);
}

TEST(BookingSheet, ConnectInTheSlotHandsTheEntryAndCloses) {
  BookingRig r;
  // Booked for ada, the signed-in account, so it shows among the sheet's own rows. The clock then
  // moves from 9:30 to 10:30, inside the slot of 10:00 to 12:00.
  r.bookAs("ada", kTen, 2);
  r.setNow(kTen + std::chrono::minutes(30));
  auto& s = r.open();
  ASSERT_EQ(r.rows().size(), 1u);
  EXPECT_TRUE(shows(s, "进行中"));
  EXPECT_DOUBLE_EQ(opacityOf(r.rows()[0]), 1.0);
  auto* connect = r.visibleButton("connectButton");
  ASSERT_NE(connect, nullptr);
  click(connect);
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(r.opened[0].id, std::string("tessikshare-") + kRental);
  // The name ends in the first six characters of the share code.
  EXPECT_EQ(r.opened[0].name, "共享桌面 RENTRE");
  EXPECT_EQ(r.opened[0].pairing, std::string("tessikshare://") + kRental);
  EXPECT_FALSE(r.opened[0].directPairing);
  EXPECT_FALSE(s.isVisible());
  EXPECT_EQ(s.result(), QDialog::Accepted);
  // After its end: ended, dimmed, no button.
  r.setNow(kTen + std::chrono::hours(3));
  // Replaces the sheet, so `s` is dangling from here on and the checks go through r.sheet.
  r.open();
  EXPECT_TRUE(shows(*r.sheet, "已结束"));
  EXPECT_DOUBLE_EQ(opacityOf(r.rows()[0]), 0.55);
  EXPECT_EQ(r.visibleButton("connectButton"), nullptr);
}

TEST(BookingSheet, NotRentableAndUnknownShares) {
  BookingRig r;
  auto& s = r.open();
  // This share has no hourly price, so the answer is an explanation instead of a booking form.
  s.setLinkText(QString("tessikshare://") + kPlain);
  r.run([&] { s.loadAvailability(); });
  EXPECT_TRUE(shows(s, "这个分享未开启按小时出租，无需预约，直接连接即可。"));
  EXPECT_EQ(s.findChild<QPushButton*>(QStringLiteral("bookButton")), nullptr);
  s.setLinkText(QStringLiteral("UNKNOWNUNKNOWNUNKNOWN"));
  r.run([&] { s.loadAvailability(); });
  // The failed lookup also removes the availability left from the previous share, so no stale
  // slots stay on offer.
  EXPECT_FALSE(s.availability());
  EXPECT_FALSE(s.availabilityCode());
  EXPECT_EQ(s.errorText(), "not found");
  // Not a code at all: nothing is asked.
  const size_t before = r.cloud.cloud.requests().size();
  s.setLinkText(QStringLiteral("short"));
  s.loadAvailability();
  state_test::pump(100ms);
  EXPECT_EQ(r.cloud.cloud.requests().size(), before);
}

TEST(BookingSheet, EnglishTexts) {
  BookingRig r(true, AgentLang::en);
  auto& s = r.open();
  EXPECT_TRUE(shows(s, "Shared Bookings"));
  EXPECT_TRUE(shows(s, "My Bookings"));
  EXPECT_TRUE(shows(s, "New Booking"));
  EXPECT_TRUE(shows(s, "View Slots"));
}

}  // namespace
