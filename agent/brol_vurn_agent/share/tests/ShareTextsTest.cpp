// The share and booking sheets' pure rules: chips, tag texts, host facts, the creation
// request, candidate starts, the conflict rule, row states and the connect entry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cloud/CloudAPI.hpp"
#include "share/BookingTexts.hpp"
#include "share/HostFacts.hpp"
#include "share/ShareTexts.hpp"
#include "ui/Localization.hpp"
#include "ui/kit/SystemColors.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Time = CloudAPI::Time;

// A fixed instant instead of the system clock, so that a remaining time such as 3599 s lands
// exactly on the boundary a row tests, on every run.
const Time kNow = Time(1'700'000'000s);

// Switches the process-wide language for one block. The destructor resets it even when a failed
// ASSERT leaves the test early, so the choice can't leak into later tests. It resets to no
// language, not to the previous one, so a scope nested in another also ends the outer choice.
struct LangScope {
  explicit LangScope(std::optional<AgentLang> lang) { setCurrentAgentLang(lang); }
  ~LangScope() { setCurrentAgentLang(std::nullopt); }
};

// A baseline share with no expiry, price, use limit or account limit. Tests set just the fields
// they are about, so an extra chip in a result comes from the field under test.
CloudAPI::VurnShareInfo share() {
  CloudAPI::VurnShareInfo s;
  s.code = "ABCDEFGHIJKLMNOP";
  s.tessikshare = "tessikshare://ABCDEFGHIJKLMNOP";
  s.maxConcurrent = 0;
  return s;
}

TEST(ShareChips, StatusFollowsTheRemainingTimeInBothLanguages) {
  struct Row {
    std::optional<std::chrono::seconds> remaining;
    bool revoked;
    const char* zh;
    const char* en;
    QColor tint;
  };
  // The rows sit on both sides of each unit change. Units are cut down, not rounded: 3599 s is 59
  // minutes and 86399 s is 23 hours. Below a minute the text still says 1, zero seconds left
  // already counts as expired, and revoked wins over both an expired and a permanent share.
  const Row rows[] = {
      {30s, false, "剩 1 分钟", "1m left", SystemColor::green()},
      {3599s, false, "剩 59 分钟", "59m left", SystemColor::green()},
      {3600s, false, "剩 1 小时", "1h left", SystemColor::green()},
      {86399s, false, "剩 23 小时", "23h left", SystemColor::green()},
      {86400s, false, "剩 1 天", "1d left", SystemColor::green()},
      {0s, false, "已过期", "Expired", SystemColor::red()},
      {-5s, false, "已过期", "Expired", SystemColor::red()},
      {std::nullopt, false, "永久（直到撤销）", "Permanent (until revoked)", SystemColor::green()},
      {-5s, true, "已撤销", "Revoked", SystemColor::red()},
      {std::nullopt, true, "已撤销", "Revoked", SystemColor::red()},
  };
  for (const Row& row : rows) {
    auto s = share();
    s.revoked = row.revoked;
    // A row without a remaining time leaves expiresAt unset, which is what makes the share
    // permanent.
    if (row.remaining) s.expiresAt = kNow + *row.remaining;
    // No language selects the Chinese column and en the English one. The tint must be the same in
    // both.
    for (auto lang : {std::optional<AgentLang>(), std::optional<AgentLang>(AgentLang::en)}) {
      LangScope scope(lang);
      const auto chip = ShareTexts::statusChip(s, kNow);
      EXPECT_EQ(chip.text, QString::fromUtf8(lang ? row.en : row.zh));
      EXPECT_EQ(chip.tint, row.tint) << row.zh;
    }
  }
}

TEST(ShareChips, OptionalChipsAppearInOrderUnderTheirConditions) {
  LangScope scope(std::nullopt);
  auto texts = [](const CloudAPI::VurnShareInfo& s) {
    QStringList out;
    for (const auto& c : ShareTexts::shareChips(s, kNow)) out << c.text;
    return out;
  };
  auto s = share();
  EXPECT_EQ(texts(s), QStringList{"永久（直到撤销）"});
  // The price is in cents and the chip shows whole units, cut down: 1099 gives 10, and the 50 used
  // further on gives 0 but keeps its chip.
  s.hourlyPriceCents = 1099;
  s.viewOnly = true;
  s.maxConcurrent = 2;
  s.maxUses = 5;
  // Zero is a real limit here. The chip depends on whether the count is present, so 0 gives a chip
  // and only the reset below removes it.
  s.allowedAccountCount = 0;
  EXPECT_EQ(texts(s), (QStringList{"永久（直到撤销）", "出租 10/时", "仅观看", "同时在线 ≤ 2", "已兑换 0/5", "限 0 个账号"}));
  s.hourlyPriceCents = 50;
  // Without a maximum the use chip changes from "used/max" to the bare count. With a maximum it
  // shows even at 0 uses, as 0/5; without one, a count of 0 hides it.
  s.maxUses.reset();
  s.useCount = 3;
  s.viewOnly = false;
  s.maxConcurrent = 0;
  s.allowedAccountCount.reset();
  EXPECT_EQ(texts(s), (QStringList{"永久（直到撤销）", "出租 0/时", "已兑换 3"}));
  s.useCount = 0;
  s.hourlyPriceCents.reset();
  EXPECT_EQ(texts(s), QStringList{"永久（直到撤销）"});
  // Overrides the Chinese scope above for the rest of the test. The share is reused, so the three
  // fields set next add to its permanent expiry chip.
  LangScope en(AgentLang::en);
  s.hourlyPriceCents = 1099;
  s.maxConcurrent = 2;
  s.allowedAccountCount = 3;
  EXPECT_EQ(texts(s), (QStringList{"Permanent (until revoked)", "Rental 10/h", "Concurrent ≤ 2", "Limited to 3 account(s)"}));
}

TEST(ShareTags, LabelsAndValues) {
  LangScope scope(std::nullopt);
  using Tag = CloudAPI::VurnShareTag;
  struct Row {
    Tag tag;
    const char* label;
    const char* value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Memory is cut down to whole GB (15.9 gives 15), and bandwidth changes to G only for whole
  // thousands, so 2500 stays in M. Unknown network types and unknown keys pass through unchanged,
  // while a network type holding a number gives an empty text. For the infinite, NaN and 1e30 rows
  // the value column isn't compared; the loop checks them against display().
  const Row rows[] = {
      {Tag{"mem_gb", std::nullopt, 15.9}, "内存", "15 GB"},
      {Tag{"mem_gb", "lots", std::nullopt}, "内存", "lots"},
      {Tag{"mem_gb", std::nullopt, inf}, "内存", "inf"},
      {Tag{"mem_gb", std::nullopt, 1e30}, "内存", "1e+30"},
      {Tag{"bandwidth_mbps", std::nullopt, 1000}, "上行带宽", "1G"},
      {Tag{"bandwidth_mbps", std::nullopt, 2500}, "上行带宽", "2500M"},
      {Tag{"bandwidth_mbps", std::nullopt, std::nan("")}, "上行带宽", "nan"},
      {Tag{"network_type", "office", std::nullopt}, "网络类型", "办公网络"},
      {Tag{"network_type", "satellite", std::nullopt}, "网络类型", "satellite"},
      {Tag{"network_type", std::nullopt, 3}, "网络类型", ""},
      {Tag{"cpu_cores", std::nullopt, 16}, "CPU 核数", "16"},
      {Tag{"chip", "m2pro", std::nullopt}, "芯片", "m2pro"},
      {Tag{"region", "cn-hz", std::nullopt}, "地区", "cn-hz"},
      {Tag{"timezone", "Asia/Tokyo", std::nullopt}, "时区", "Asia/Tokyo"},
      {Tag{"x-gpu", std::nullopt, 4090}, "x-gpu", "4090"},
      {Tag{"X-Foo", "bar", std::nullopt}, "X-Foo", "bar"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ShareTexts::localizedTagKey(QString::fromStdString(row.tag.key)), QString::fromUtf8(row.label));
    // Non-finite numbers show the tag's own display text, whatever form it takes.
    if (row.tag.num && !std::isfinite(*row.tag.num))
      EXPECT_EQ(ShareTexts::localizedTagValue(row.tag), QString::fromStdString(row.tag.display()));
    else if (row.tag.num && std::fabs(*row.tag.num) > 1e20)
      EXPECT_EQ(ShareTexts::localizedTagValue(row.tag), QString::fromStdString(row.tag.display())) << row.tag.key;
    else
      EXPECT_EQ(ShareTexts::localizedTagValue(row.tag), QString::fromUtf8(row.value)) << row.tag.key;
  }
  // The unit depends on divisibility by 1000 as well as size: 999 stays in M, 3000 becomes 3G.
  EXPECT_EQ(ShareTexts::bandwidthLabel(100), "100M");
  EXPECT_EQ(ShareTexts::bandwidthLabel(999), "999M");
  EXPECT_EQ(ShareTexts::bandwidthLabel(3000), "3G");
  EXPECT_EQ(ShareTexts::localizedNetworkType("home"), "家庭网络");
}

TEST(HostFacts, BrandTextsReduceToAChip) {
  struct Row {
    const char* brand;
    std::optional<QString> chip;
  };
  // The Apple prefix is matched without regard to case, then the rest is lowercased and loses its
  // whitespace, so "Apple  M4   Pro" gives m4pro. That check comes before the Intel one, which is
  // why "apple intel hybrid" gives intelhybrid. A bare "Apple" leaves nothing over and gives no
  // chip, as do brands that are neither.
  const Row rows[] = {
      {"Apple M2 Pro", QStringLiteral("m2pro")},
      {"Apple  M4   Pro", QStringLiteral("m4pro")},
      {"  Apple M1\n", QStringLiteral("m1")},
      {"Apple", std::nullopt},
      {"Apple ", std::nullopt},
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", QStringLiteral("Intel")},
      {"apple intel hybrid", QStringLiteral("intelhybrid")},
      {"AMD Ryzen 9 7950X 16-Core Processor", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(HostFacts::chipFromBrand(row.brand), row.chip) << row.brand;
  // The first "model name" line wins and its trailing spaces are trimmed; vendor_id is not used in
  // its place.
  EXPECT_EQ(HostFacts::brandFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)  \n"
                                        "model name\t: other\n"),
            "Intel(R) Xeon(R)");
  EXPECT_EQ(HostFacts::brandFromCpuinfo("processor : 0\nBogoMIPS : 50\n"), std::nullopt);
  // Real values of the machine running the test, so only lower bounds can be checked.
  EXPECT_GE(HostFacts::cpuCores(), 1);
  EXPECT_GE(HostFacts::memGB(), 0);
  // Comparing addresses shows that both calls return a reference to the same object, not a fresh
  // result per call.
  EXPECT_EQ(&HostFacts::chip(), &HostFacts::chip());
}

// ---- the creation request ----

const ShareTexts::HostFactValues kFacts{QStringLiteral("m2pro"), 12, 32, QStringLiteral("Asia/Shanghai")};

// Runs the whole path from form to request to body text and parses it back, so comparisons don't
// depend on key order. EXPECT doesn't end the function, so both failure cases return a null Json
// themselves instead of reading a missing result.
Json requestJSON(const ShareTexts::ShareForm& form, const ShareTexts::HostFactValues& facts = kFacts) {
  auto r = ShareTexts::shareRequest(form, QStringLiteral("room-1"), facts);
  EXPECT_TRUE(r) << (r ? "" : r.error().toStdString());
  if (!r) return {};
  auto body = CloudAPI::shareCreationBody(r->room, r->maxConcurrent, r->viewOnly, r->expiresInSecs, r->allowedAccounts,
                                          r->booking, r->tags);
  EXPECT_TRUE(body);
  return body ? Json::parse(*body) : Json();
}

TEST(ShareRequest, FormStatesGiveTheExactBody) {
  LangScope scope(std::nullopt);
  // An array, so the order of the tags is part of the check: chip, cores, memory, timezone.
  const Json factTags = Json::array({{{"key", "chip"}, {"value", "m2pro"}},
                                     {{"key", "cpu_cores"}, {"value", 12}},
                                     {{"key", "mem_gb"}, {"value", 32}},
                                     {{"key", "timezone"}, {"value", "Asia/Shanghai"}}});
  ShareTexts::ShareForm defaults;
  EXPECT_EQ(requestJSON(defaults), (Json{{"room", "room-1"}, {"max_concurrent", 1}, {"view_only", false},
                                         {"expires_in_secs", 86400}, {"tags", factTags}}));
  // No chip known: no chip tag.
  auto noChip = kFacts;
  noChip.chip.reset();
  EXPECT_EQ(requestJSON(defaults, noChip)["tags"].size(), 3u);

  ShareTexts::ShareForm permanent;
  // Choice 4 means no expiry, and expires_in_secs is then left out of the body. In the same way,
  // no tags at all leaves out the "tags" key instead of sending an empty array. Most later forms
  // copy this one to keep their expected bodies short.
  permanent.expiryChoice = 4;
  permanent.includeChip = permanent.includeCores = permanent.includeMem = permanent.includeTimezone = false;
  EXPECT_EQ(requestJSON(permanent), (Json{{"room", "room-1"}, {"max_concurrent", 1}, {"view_only", false}}));

  // Bookings off: the price text is ignored, whatever it holds.
  ShareTexts::ShareForm off = permanent;
  // With rentals on, this same text is refused, as the price table shows.
  off.rentalPriceText = QStringLiteral("-1");
  EXPECT_FALSE(requestJSON(off).contains("hourly_price_cents"));

  struct PriceRow {
    const char* text;
    std::optional<int64_t> cents;  // none: refused
  };
  // Surrounding spaces are trimmed and fractions of a cent cut: 12.345 becomes 1234.5 and then
  // 1234. Text that isn't a number counts as 0, including "\n5", since a newline isn't trimmed
  // here. Negative, infinite and NaN prices are refused, and so are those whose cents don't fit
  // int64_t: 9.3e16 would be 9.3e18 cents, above about 9.22e18. Hexadecimal is read too, so 0x10
  // is 16 and gives 1600.
  const PriceRow prices[] = {{"10", 1000},         {" 12.345 ", 1234}, {"", 0},        {"abc", 0},  {"1,5", 0},
                             {"\n5", 0},           {"-1", std::nullopt}, {"1e400", std::nullopt}, {"1e300", std::nullopt},
                             {"inf", std::nullopt}, {"nan", std::nullopt}, {"9.3e16", std::nullopt}, {"0x10", 1600}};
  for (const auto& p : prices) {
    ShareTexts::ShareForm on = permanent;
    on.rentalEnabled = true;
    on.maxConcurrent = 5;
    on.rentalPriceText = QString::fromUtf8(p.text);
    auto r = ShareTexts::shareRequest(on, QStringLiteral("room-1"), kFacts);
    if (!p.cents) {
      ASSERT_FALSE(r) << p.text;
      EXPECT_EQ(r.error(), "请输入有效的每小时价格");
      continue;
    }
    ASSERT_TRUE(r) << p.text;
    // max_hours is never set on the form, so 8 is what a rental gets by default.
    EXPECT_EQ(requestJSON(on), (Json{{"room", "room-1"}, {"max_concurrent", 5}, {"view_only", false},
                                     {"hourly_price_cents", *p.cents}, {"max_hours", 8}}))
        << p.text;
  }

  ShareTexts::ShareForm accounts = permanent;
  accounts.allowedAccountsText = QStringLiteral("a,b，c、d;e f\ng\th");
  // ASCII and Chinese commas, the enumeration comma, semicolons, spaces and newlines separate
  // accounts. A tab does not, so "g\th" stays one entry.
  EXPECT_EQ(requestJSON(accounts)["allowed_accounts"], (Json{"a", "b", "c", "d", "e", "f", "g\th"}));
  accounts.allowedAccountsText = QStringLiteral(" ,;，、\n ");
  // Nothing but separators yields no accounts, and the key is then omitted instead of sent as an
  // empty list.
  EXPECT_FALSE(requestJSON(accounts).contains("allowed_accounts"));

  ShareTexts::ShareForm tags = permanent;
  tags.networkType = QStringLiteral("office");
  tags.bandwidth = 2500;
  tags.region = QStringLiteral("  cn-hz\n");
  // Keys are trimmed and get an "x-" prefix unless they have one. That check is case-sensitive, so
  // "X-ram" becomes "x-X-ram". Both x-gpu entries survive, as duplicates aren't merged, and a
  // blank key or value drops the entry. Values that parse as numbers are sent as numbers.
  tags.customTags = {{QUuid::createUuid(), " gpu ", "4090"},
                     {QUuid::createUuid(), "x-gpu", "RTX 4090"},
                     {QUuid::createUuid(), "X-ram", "12.5"},
                     {QUuid::createUuid(), "  ", "1"},
                     {QUuid::createUuid(), "empty", " \n"}};
  EXPECT_EQ(requestJSON(tags)["tags"], (Json::array({{{"key", "network_type"}, {"value", "office"}},
                                                     {{"key", "bandwidth_mbps"}, {"value", 2500}},
                                                     {{"key", "region"}, {"value", "cn-hz"}},
                                                     {{"key", "x-gpu"}, {"value", 4090}},
                                                     {{"key", "x-gpu"}, {"value", "RTX 4090"}},
                                                     {{"key", "x-X-ram"}, {"value", 12.5}}})));
  // A whole number goes without a fraction.
  auto r = ShareTexts::shareRequest(tags, QStringLiteral("room-1"), kFacts);
  auto body = CloudAPI::shareCreationBody(r->room, r->maxConcurrent, r->viewOnly, r->expiresInSecs, r->allowedAccounts,
                                          r->booking, r->tags);
  // Searches the raw text because parsed Json treats 4090 and 4090.0 as equal.
  EXPECT_NE(body->find(R"({"key":"x-gpu","value":4090})"), std::string::npos) << *body;

  // A custom value that reads as infinity or NaN fails before anything is sent.
  for (const char* bad : {"inf", "NaN", "-infinity", "1e999"}) {
    ShareTexts::ShareForm f = permanent;
    f.customTags = {{QUuid::createUuid(), "k", QString::fromUtf8(bad)}};
    auto req = ShareTexts::shareRequest(f, QStringLiteral("room-1"), kFacts);
    // The form stage accepts these values; it is building the body that fails, with a JSON error
    // naming the prefixed key.
    ASSERT_TRUE(req);
    auto b = CloudAPI::shareCreationBody(req->room, req->maxConcurrent, req->viewOnly, req->expiresInSecs,
                                         req->allowedAccounts, req->booking, req->tags);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(b.error().isJSON());
    EXPECT_NE(b.error().description().find("x-k"), std::string::npos);
  }
}

// The parser itself trims nothing and rejects any leftover character, so callers that want to
// accept padded input, like the price field, must trim first.
TEST(ShareRequest, NumbersParseInTheCLocaleWithTheWholeTextConsumed) {
  EXPECT_EQ(ShareTexts::parseNumber("12.5"), 12.5);
  EXPECT_EQ(ShareTexts::parseNumber("+3"), 3.0);
  EXPECT_EQ(ShareTexts::parseNumber("1e3"), 1000.0);
  EXPECT_FALSE(ShareTexts::parseNumber("12,5"));
  EXPECT_FALSE(ShareTexts::parseNumber("12 "));
  EXPECT_FALSE(ShareTexts::parseNumber(" 12"));
  EXPECT_FALSE(ShareTexts::parseNumber(""));
  EXPECT_FALSE(ShareTexts::parseNumber("4090x"));
}

// ---- bookings ----

CloudAPI::VurnBooking booking(Time start, Time end, std::string status = "confirmed") {
  // The link to connect with is left unset; tests that need it add it themselves.
  CloudAPI::VurnBooking b;
  b.id = 1;
  b.startAt = start;
  b.endAt = end;
  b.status = std::move(status);
  return b;
}

Time at(int hour, int minute = 0, int second = 0) {
  // 2023-11-15 00:00:00 UTC is 1700006400.
  return Time(std::chrono::seconds(1'700'006'400 + hour * 3600 + minute * 60 + second));
}

// A time exactly on the hour is itself the first candidate; anything later moves to the next hour.
// The 72 starts are an hour apart, so the last is 71 hours after the first.
TEST(BookingRules, CandidateStartsAreWholeUTCHours) {
  auto exact = BookingTexts::candidateStarts(at(10));
  ASSERT_EQ(exact.size(), 72u);
  EXPECT_EQ(exact.front(), at(10));
  EXPECT_EQ(exact.back(), at(10) + 71h);
  auto later = BookingTexts::candidateStarts(at(10, 0, 1));
  EXPECT_EQ(later.front(), at(11));
  // One millisecond past the hour is enough to round up, so the time must not be cut to seconds
  // first.
  EXPECT_EQ(BookingTexts::candidateStarts(at(10) + 1ms).front(), at(11));
}

// Bookings include their start but not their end. Against 12:00 to 14:00, two hours from 10:00 end
// just as it begins and fit, three overlap it, and a start at 14:00 is free. Unknown availability
// and cancelled bookings give no conflict.
TEST(BookingRules, ConflictsAroundAConfirmedBooking) {
  CloudAPI::VurnBookingAvailability a;
  a.hourlyPriceCents = 100;
  a.busy = {booking(at(12), at(14))};
  EXPECT_FALSE(BookingTexts::conflictsBusy(std::nullopt, at(12), 1));
  EXPECT_FALSE(BookingTexts::conflictsBusy(a, at(10), 2));
  EXPECT_TRUE(BookingTexts::conflictsBusy(a, at(10), 3));
  EXPECT_TRUE(BookingTexts::conflictsBusy(a, at(13), 1));
  EXPECT_FALSE(BookingTexts::conflictsBusy(a, at(14), 4));
  a.busy[0].status = "cancelled";
  EXPECT_FALSE(BookingTexts::conflictsBusy(a, at(10), 3));
}

TEST(BookingRules, RowStatusDimmingAndButton) {
  LangScope scope(std::nullopt);
  using BookingTexts::RowButton;
  using BookingTexts::Status;
  struct Row {
    CloudAPI::VurnBooking b;
    bool link;
    Status status;
    bool dimmed;
    RowButton button;
  };
  const Time now = at(12, 30);
  // At 12:30 a booking ending at 12:30 has already ended. Connect needs a running confirmed
  // booking with a link, and cancel needs a confirmed one still ahead. Pending or unknown statuses
  // count as not started, even within their time slot, and get no button.
  const Row rows[] = {
      {booking(at(12), at(14)), true, Status::inProgress, false, RowButton::connect},
      {booking(at(12), at(14)), false, Status::inProgress, false, RowButton::none},
      {booking(at(10), at(12)), true, Status::ended, true, RowButton::none},
      {booking(at(10), at(12, 30)), true, Status::ended, true, RowButton::none},
      {booking(at(13), at(14)), true, Status::notStarted, false, RowButton::cancel},
      {booking(at(13), at(14), "cancelled"), true, Status::cancelled, true, RowButton::none},
      {booking(at(12), at(14), "pending"), true, Status::notStarted, false, RowButton::none},
      {booking(at(13), at(14), "weird"), true, Status::notStarted, false, RowButton::none},
  };
  // Copies each row, since the array is const and the link is added here.
  for (auto row : rows) {
    if (row.link) row.b.tessikshare = "tessikshare://ABCDEFGHIJKLMNOP";
    EXPECT_EQ(BookingTexts::status(row.b, now), row.status) << row.b.status;
    EXPECT_EQ(BookingTexts::dimmed(row.b, now), row.dimmed);
    EXPECT_EQ(BookingTexts::rowButton(row.b, now), row.button) << row.b.status;
  }
  EXPECT_EQ(BookingTexts::statusLabel(Status::inProgress), "进行中");
  EXPECT_EQ(BookingTexts::statusLabel(Status::notStarted), "未开始");
  EXPECT_EQ(BookingTexts::statusColor(Status::inProgress, Qt::gray), SystemColor::green());
  EXPECT_EQ(BookingTexts::statusColor(Status::notStarted, Qt::gray), SystemColor::blue());
  // The colour passed in is the fallback and shows for ended bookings; the two states above ignore
  // it.
  EXPECT_EQ(BookingTexts::statusColor(Status::ended, Qt::gray), QColor(Qt::gray));
}

TEST(BookingRules, DateLabelsInTheInjectedZoneAndLocale) {
  LangScope scope(std::nullopt);
  const QTimeZone shanghai("Asia/Shanghai");
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  // 12:00 UTC is 20:00 in Shanghai.
  const QString date = us.toString(QDate(2023, 11, 15), QLocale::ShortFormat);
  // Expected texts come from the same QLocale calls, so the test doesn't depend on the exact short
  // formats of the installed Qt.
  const QString t20 = us.toString(QTime(20, 0), QLocale::ShortFormat);
  const QString t22 = us.toString(QTime(22, 0), QLocale::ShortFormat);
  EXPECT_EQ(BookingTexts::slotLabel(at(12), at(14), us, shanghai), date + " " + t20 + " – " + t22);
  EXPECT_EQ(BookingTexts::startLabel(at(12), std::nullopt, us, shanghai), date + " " + t20);
  EXPECT_EQ(BookingTexts::startLabel(at(12), shanghai, us, shanghai), date + " " + t20);
  // The host's time is added only when its zone differs from the viewer's. Tokyo is UTC+9, so
  // 12:00 UTC is 21:00 there, written in 24-hour form even with the US locale.
  EXPECT_EQ(BookingTexts::startLabel(at(12), QTimeZone("Asia/Tokyo"), us, shanghai),
            date + " " + t20 + "（对方 21:00）");
  const QLocale cn(QLocale::Chinese, QLocale::China);
  EXPECT_EQ(BookingTexts::slotLabel(at(12), at(14), cn, shanghai),
            cn.toString(QDate(2023, 11, 15), QLocale::ShortFormat) + " " + cn.toString(QTime(20, 0), QLocale::ShortFormat) +
                " – " + cn.toString(QTime(22, 0), QLocale::ShortFormat));
}

TEST(BookingRules, ConnectEntryOfAnEightCharacterCode) {
  LangScope scope(std::nullopt);
  const auto e = BookingTexts::connectEntry("tessikshare://ABCD1234", "ABCD1234");
  // The id uses the full code but the name only its first six characters, so ABCD1234 shows as
  // ABCD12.
  EXPECT_EQ(e.id, "tessikshare-ABCD1234");
  EXPECT_EQ(e.name, "共享桌面 ABCD12");
  EXPECT_EQ(e.endpoint, "共享预约");
  EXPECT_EQ(e.pairing, "tessikshare://ABCD1234");
  EXPECT_EQ(e.connectionPairings(), std::vector<std::string>{"tessikshare://ABCD1234"});
  // Without a code the whole link takes its place in the id, which keeps ids of different links
  // apart, and the name ends after its space.
  const auto noCode = BookingTexts::connectEntry("tessikshare://ABCD1234", std::nullopt);
  EXPECT_EQ(noCode.id, "tessikshare-tessikshare://ABCD1234");
  EXPECT_EQ(noCode.name, "共享桌面 ");
}

}  // namespace
