// Share links end to end: the host state on loopback (service on, relay offered, signed
// in to the fake cloud), the share sheet creating and revoking links, the booking sheet
// of a second account, and our viewer redeeming the links through the cloud room.
#include "ShareE2ESupport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace share_e2e;
using Json = nlohmann::json;
using state_test::waitUntil;

TEST_F(ShareE2E, CreatedLinksAreRedeemedThroughTheRoomWithTheirLimitsAndRevocation) {
  openSheet();
  // The share secret stays in its owner-only file in an owner-only folder.
  struct stat st {};
  const QString secretFile = home_.q("data/brol-vurn/share-secret");
  ASSERT_EQ(::stat(secretFile.toUtf8().constData(), &st), 0) << secretFile.toStdString();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.q("data/brol-vurn").toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One viewer at a time, for bob only, view-only.
  const std::string link = createShare([](ShareTexts::ShareForm& f) {
    f.maxConcurrent = 1;
    f.viewOnly = true;
    f.allowedAccountsText = QStringLiteral("bob");
    f.includeChip = f.includeCores = f.includeMem = f.includeTimezone = false;
  });
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(model_.shareRequests().size(), 1u);
  EXPECT_EQ(model_.shareRequests()[0], (Json{{"room", room_}, {"max_concurrent", 1}, {"view_only", true},
                                             {"expires_in_secs", 86400}, {"allowed_accounts", {"bob"}}}));

  auto bob = redeem(link, base(), "bob-token", "bob");
  ASSERT_NE(bob->handle, nullptr) << bob->error;
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().size() == 1; }, 30s));
  // The host serves one relayed viewer at a time: while bob is served, a second guest
  // through the room is not answered and runs into its time limit (the link's own limit
  // is checked below, with a first guest that came directly). carol is not on the list.
  auto bobAgain = redeem(link, base(), "bob-token", "bob-2", 15);
  EXPECT_EQ(bobAgain->handle, nullptr);
  EXPECT_EQ(bobAgain->error, "timeout");
  auto carol = redeem(link, base(), "carol-token", "carol");
  EXPECT_EQ(carol->handle, nullptr);
  EXPECT_TRUE(carol->error.starts_with("rejected (11)")) << carol->error;

  // "撤销" in the list ends the live session at once (not at the next minute's poll).
  QSignalSpy reloads(sheet_.get(), &ShareManagerSheet::requestFinished);
  sheet_->reload();
  ASSERT_TRUE(waitUntil([&] { return reloads.count() >= 1; }, 20s));
  state_test::pump(100ms);  // the new cards show
  QPushButton* revoke = nullptr;
  for (auto* b : sheet_->findChildren<QPushButton*>(QStringLiteral("revokeButton")))
    if (b->isVisibleTo(sheet_.get())) revoke = b;
  ASSERT_NE(revoke, nullptr) << sheet_->shares().size() << " " << sheet_->errorText().value_or("").toStdString() << " "
                            << int(sheet_->mode());
  const auto revokedAt = std::chrono::steady_clock::now();
  revoke->click();
  // The viewer hears of its end through its events.
  ASSERT_TRUE(waitUntil([&] {
    vurn_agent_free_string(vurn_viewer_poll_event(bob->handle, 10));
    return vurn_viewer_is_closed(bob->handle) && state_->guestSessions().empty();
  }, 5s)) << state_->guestSessions().size() << " " << cloud_.requests_to("/v1/vurn/agent/revoked-links").size();
  EXPECT_LT(std::chrono::steady_clock::now() - revokedAt, 5s);
  ASSERT_TRUE(waitUntil([&] { return sheet_->shares().size() == 1 && sheet_->shares()[0].revoked; }, 10s));
  QWidget* card = sheet_->findChild<QWidget*>(QStringLiteral("shareCard"));
  ASSERT_TRUE(waitUntil([&] {
    card = nullptr;
    for (auto* c : sheet_->findChildren<QWidget*>(QStringLiteral("shareCard")))
      if (c->isVisibleTo(sheet_.get())) card = c;
    return card != nullptr;
  }));
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_DOUBLE_EQ(effect->opacity(), 0.55);
  bool revokedChip = false;
  for (auto* l : card->findChildren<QLabel*>(QStringLiteral("chip"))) revokedChip |= l->text() == "已撤销";
  EXPECT_TRUE(revokedChip);
  // The guest's session was reported once.
  ASSERT_TRUE(waitUntil([&] { return model_.usageEvents().size() == 1; }, 10s));
  EXPECT_EQ(model_.usageEvents()[0]["room"], room_);
  state_test::pump(300ms);
  EXPECT_EQ(model_.usageEvents().size(), 1u);

  // A "1 小时" link is refused once the cloud's clock passes its expiry.
  const std::string hour = createShare([](ShareTexts::ShareForm& f) { f.expiryChoice = 0; });
  EXPECT_EQ(model_.shareRequests().back()["expires_in_secs"], 3600);
  clock_->offset = 3601s;
  auto late = redeem(hour, base(), "carol-token", "carol");
  EXPECT_EQ(late->handle, nullptr);
  EXPECT_TRUE(late->error.starts_with("rejected (8)")) << late->error;
}

TEST_F(ShareE2E, AOneViewerLinkRefusesASecondGuestWithCode10UntilTheFirstHasGone) {
  openSheet();
  const std::string link = createShare([](ShareTexts::ShareForm& f) {
    f.maxConcurrent = 1;
    f.includeChip = f.includeCores = f.includeMem = f.includeTimezone = false;
  });
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(model_.shareRequests().back()["max_concurrent"], 1);

  // bob redeems the link and comes directly, with the link's guest ticket in place of
  // the connection key: a direct viewer leaves the relay listeners free.
  auto invite = vurn_client::webrtc_session::redeem_vurn_share(link, base(), "bob-token", 60);
  ASSERT_TRUE(invite) << invite.error().to_string();
  EXPECT_EQ(invite->room, room_);
  ASSERT_TRUE(state_->pairing());
  auto direct = vurn_proto::Pairing::parse(state_->pairing()->toStdString());
  ASSERT_TRUE(direct);
  direct->token = invite->token;
  auto bob = std::make_unique<Guest>();
  {
    auto r = vurn_viewer_open(direct->to_string().c_str(), "bob", 1280, 720, 60, nullptr, nullptr, nullptr, 1.0f);
    bob->handle = r.handle;
    bob->error = relay_test::take_text(r.error_message);
  }
  ASSERT_NE(bob->handle, nullptr) << bob->error;
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().size() == 1; }, 30s));

  // carol, through the room, is one viewer too many.
  auto carol = redeem(link, base(), "carol-token", "carol");
  EXPECT_EQ(carol->handle, nullptr);
  EXPECT_TRUE(carol->error.starts_with("rejected (10)")) << carol->error;
  EXPECT_EQ(state_->guestSessions().size(), 1u);

  // Once bob has gone the link admits her.
  bob.reset();
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().empty(); }, 30s));
  auto again = redeem(link, base(), "carol-token", "carol");
  ASSERT_NE(again->handle, nullptr) << again->error;
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().size() == 1; }, 30s));
}

TEST_F(ShareE2E, ABookedSlotIsRedeemableOnlyWhileItRuns) {
  // The sheet offers whole hours from the next one on. Our clock stands in the middle of an
  // hour, so that the hour booked has not begun when the early attempt is made (with the
  // wall clock, a run that loaded the offer just before an hour struck booked that hour).
  const auto intoTheHour =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) % 3600s;
  clock_->offset = 1800s - intoTheHour;
  openSheet();
  const std::string link = createShare([](ShareTexts::ShareForm& f) {
    f.rentalEnabled = true;
    f.rentalPriceText = QStringLiteral("12");
    f.rentalMaxHours = 2;
  });
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(model_.shareRequests().back()["hourly_price_cents"], 1200);

  // bob books the first offered hour in his booking sheet.
  rig_.defaults->set("cloudToken", QStringLiteral("bob-token"));
  auto bobServices = rig_.services();
  bobServices.integration = std::make_shared<AgentIntegration>();
  AgentState bob(bobServices);
  std::vector<CloudAPI::VurnHostEntry> opened;
  VurnBookingSheet::Services bs;
  bs.clock = clock_;
  auto sheet = std::make_unique<VurnBookingSheet>(bob, [&](const CloudAPI::VurnHostEntry& e) { opened.push_back(e); }, bs);
  {
    QSignalSpy spy(sheet.get(), &VurnBookingSheet::requestFinished);
    sheet->show();
    ASSERT_TRUE(waitUntil([&] { return spy.count() >= 1; }, 20s));
    sheet->setLinkText(QString::fromStdString(link));
    sheet->loadAvailability();
    ASSERT_TRUE(waitUntil([&] { return spy.count() >= 2; }, 20s));
    ASSERT_TRUE(sheet->availability() && sheet->availability()->hourlyPriceCents);
    sheet->book();
    ASSERT_TRUE(waitUntil([&] { return !sheet->booking() && spy.count() >= 3; }, 20s));
    ASSERT_EQ(sheet->bookings().size(), 1u) << sheet->errorText().value_or("").toStdString();
  }
  const auto slot = sheet->bookings()[0];

  // Before the slot: refused with the booking code.
  auto early = redeem(link, base(), "bob-token", "bob");
  EXPECT_EQ(early->handle, nullptr);
  EXPECT_TRUE(early->error.starts_with("rejected (13)")) << early->error;

  // In the slot the sheet offers "连接"; the entry it hands over is redeemed.
  clock_->offset = std::chrono::duration_cast<std::chrono::seconds>(slot.startAt - std::chrono::system_clock::now()) + 60s;
  {
    QSignalSpy spy(sheet.get(), &VurnBookingSheet::requestFinished);
    sheet->reloadBookings();
    ASSERT_TRUE(waitUntil([&] { return spy.count() >= 1; }, 20s));
    state_test::pump(100ms);  // the new rows show
  }
  QPushButton* connect = nullptr;
  for (auto* b : sheet->findChildren<QPushButton*>(QStringLiteral("connectButton")))
    if (b->isVisibleTo(sheet.get())) connect = b;
  ASSERT_NE(connect, nullptr) << sheet->bookings().size() << " " << sheet->bookings()[0].status << " "
                             << sheet->bookings()[0].tessikshare.value_or("-");
  connect->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].connectionPairings(), std::vector<std::string>{link});
  auto guest = redeem(opened[0].pairing, base(), "bob-token", "bob");
  ASSERT_NE(guest->handle, nullptr) << guest->error;
  ASSERT_TRUE(waitUntil([&] { return state_->guestSessions().size() == 1; }, 30s));
}

}  // namespace
