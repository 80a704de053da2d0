// The cloud client's pure parts: share-code texts, timestamps, records, reply readers.
#include <gtest/gtest.h>

#include "cloud/CloudAPI.hpp"
#include "cloud/UpdateChecker.hpp"

namespace {

using Json = nlohmann::json;
using Reply = CloudAPI::Reply;

// Twenty letters and digits, inside the accepted length of 16 to 64; the mixed case shows that a
// code is returned with its case unchanged.
const std::string kCode20 = "AbCdEfGhIj0123456789";

TEST(CloudShareCode, AcceptsTheThreeFormsAndRejectsTheRest) {
  // The runs of 15, 16, 64 and 65 letters mark both ends of the accepted length. The code with a
  // hyphen has 18 characters, so it fails for the hyphen and not its length. The https scheme is
  // matched in either case, the app's own scheme only in lower case.
  struct Case {
    std::string input;
    std::optional<std::string> code;
  } cases[] = {
      {"tessikshare://" + kCode20, kCode20},
      {"  " + kCode20 + "/\n", kCode20},
      {kCode20 + "?x=1", kCode20},
      {"/" + kCode20 + "#frag", kCode20},
      {"https://share.brolvane.com/s/#n=Mac&s=" + kCode20, kCode20},
      {"HTTPS://share.brolvane.com/s/#s=" + kCode20, kCode20},
      {"https://x/s/#s=" + kCode20 + "=tail", std::nullopt},  // the value is everything after the first "="
      {"https://x/s/#s=bad-code&s=" + kCode20, std::nullopt},  // the first "s" decides
      {"https://x/s/#n=only", std::nullopt},
      {"https://x/s/" + kCode20, std::nullopt},  // https without "#": the path form fails on "/"s inside
      {std::string(15, 'a'), std::nullopt},
      {std::string(16, 'a'), std::string(16, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"abcdefghij-klmnopq", std::nullopt},
      {"TESSIKSHARE://" + kCode20, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudAPI::shareCode(c.input), c.code) << c.input;
}

TEST(CloudShareCode, WebLinkCarriesTheEncodedName) {
  const std::string base = std::string(CloudAPI::kSharePageOrigin) + "/s/#s=" + kCode20;
  // Text that holds no share code comes back unchanged instead of as an error.
  EXPECT_EQ(CloudAPI::httpsShareLink("not a code", "Mac"), "not a code");
  EXPECT_EQ(CloudAPI::httpsShareLink(kCode20, "  Studio Mac \n"), base + "&n=Studio%20Mac");
  // A name of nothing but white space counts as no name, so no "&n=" is added. The scheme form is
  // reduced to its code first and gives the same link.
  EXPECT_EQ(CloudAPI::httpsShareLink("tessikshare://" + kCode20, " \t "), base);
  // Escapes stand for UTF-8 bytes, three for each of these characters.
  EXPECT_EQ(CloudAPI::httpsShareLink(kCode20, "书房"), base + "&n=%E4%B9%A6%E6%88%BF");
  // "&" and "=" must be escaped because they separate the pairs and values in the link's fragment.
  EXPECT_EQ(CloudAPI::encodeQueryValue("a&b=c d"), "a%26b%3Dc%20d");
}

TEST(CloudTimestamps, FormsOfRFC3339) {
  using namespace std::chrono;
  // Builds the expected time from Unix seconds plus nanoseconds, cast to the clock's own
  // resolution so that the comparison is exact.
  const auto at = [](int64_t s, int64_t ns = 0) { return CloudAPI::Time(duration_cast<CloudAPI::Time::duration>(seconds(s) + nanoseconds(ns))); };
  // 14:00 at +02:00 is 12:00 UTC, hence the same second as the first case. An empty fraction
  // counts as none, but a missing zone or a space in place of the "T" rejects the text. February
  // 29 passes in 2024 and fails in 2023, which is no leap year.
  struct Case {
    std::string text;
    std::optional<CloudAPI::Time> t;
  } cases[] = {
      {"2024-03-01T12:00:00Z", at(1709294400)},
      {"2024-03-01T12:00:00.250Z", at(1709294400, 250'000'000)},
      {"2024-03-01T14:00:00+02:00", at(1709294400)},
      {"2024-03-01T12:00:00.1234567891234Z", at(1709294400)},  // a fraction too long is dropped
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-03-01 12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01T12:00:00.Z", at(1709294400)},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"6024-03-01T12:00:00.12345GGGG6Z", std::nullopt},  // beyond the clock's range
      {"2200-01-01T00:00:00Z", at(7258118400)},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudAPI::parseRFC3339(c.text), c.t) << c.text;
}

TEST(CloudRecords, ShareInfoDefaultsAndRejections) {
  Json share{{"code", kCode20}, {"tessikshare", "tessikshare://" + kCode20}, {"room", "r1"},
             {"hourly_price_cents", 250.9}, {"expires_at", "2024-03-01T12:00:00.123456789012Z"},
             {"tags", Json::array({{{"key", "cpu"}, {"value", 12}}, {{"value", "x"}}, {{"key", "ram"}, {"value", 2.5}},
                                   {{"key", "chip"}, {"value", "M2"}}, {{"key", "bad"}, {"value", true}}})}};
  auto s = CloudAPI::VurnShareInfo::parse(share);
  ASSERT_TRUE(s);
  // The fraction is cut off, not rounded: 250.9 becomes 250.
  EXPECT_EQ(s->hourlyPriceCents, 250);
  EXPECT_TRUE(s->expiresAt);
  EXPECT_EQ(s->useCount, 0);
  EXPECT_EQ(s->maxConcurrent, 1);
  EXPECT_EQ(s->maxHours, 8);
  // Five tags go in and three remain: the one without a key and the one with a boolean value are
  // dropped, without failing the share.
  ASSERT_EQ(s->tags.size(), 3u);
  EXPECT_EQ(s->tags[0].display(), "12");
  EXPECT_EQ(s->tags[1].display(), "2.5");
  EXPECT_EQ(s->tags[2].display(), "M2");

  // These three fields are required; leaving out any one of them rejects the whole share.
  for (const char* drop : {"room", "code", "tessikshare"}) {
    Json j = share;
    j.erase(drop);
    EXPECT_FALSE(CloudAPI::VurnShareInfo::parse(j)) << drop;
  }
  Json numericCode = share;
  numericCode["code"] = 5;
  EXPECT_FALSE(CloudAPI::VurnShareInfo::parse(numericCode));
  // Amounts outside the 64-bit range and strings are mistyped.
  for (Json price : {Json(1e300), Json("250"), Json(-1e300)}) {
    Json j = share;
    j["hourly_price_cents"] = price;
    // An unusable price leaves the share valid with no price, unlike a mistyped code, which
    // rejects it.
    EXPECT_EQ(CloudAPI::VurnShareInfo::parse(j)->hourlyPriceCents, std::nullopt) << price;
  }
}

TEST(CloudRecords, BookingsAvailabilityAndTimeZone) {
  Json booking{{"id", 42}, {"start_at", "2024-03-01T12:00:00Z"}, {"end_at", "2024-03-01T13:00:00Z"}};
  auto b = CloudAPI::VurnBooking::parse(booking);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->mine);
  EXPECT_EQ(b->status, "confirmed");
  EXPECT_EQ(b->hours, 1);
  // An end time that cannot be read rejects the whole booking instead of leaving a gap in it.
  booking["end_at"] = "soon";
  EXPECT_FALSE(CloudAPI::VurnBooking::parse(booking));

  // Availability has no required field: even an empty object gives a record, filled with defaults.
  auto empty = CloudAPI::VurnBookingAvailability::parse(Json::object());
  EXPECT_EQ(empty.hourlyPriceCents, std::nullopt);
  EXPECT_EQ(empty.minHours, 1);
  EXPECT_EQ(empty.maxHours, 8);
  EXPECT_TRUE(empty.busy.empty());
  EXPECT_FALSE(empty.hostTimeZone());

  auto zoned = CloudAPI::VurnBookingAvailability::parse(
      Json{{"tags", Json::array({{{"key", "timezone"}, {"value", "Europe/Paris"}}, {{"key", "timezone"}, {"value", "Asia/Tokyo"}}})}});
  ASSERT_TRUE(zoned.hostTimeZone());
  EXPECT_EQ(zoned.hostTimeZone()->id(), "Europe/Paris");
  // The first timezone tag decides even when its value is unusable; the valid one after it is not
  // tried.
  auto numeric = CloudAPI::VurnBookingAvailability::parse(
      Json{{"tags", Json::array({{{"key", "timezone"}, {"value", 1}}, {{"key", "timezone"}, {"value", "Asia/Tokyo"}}})}});
  EXPECT_FALSE(numeric.hostTimeZone());
}

TEST(CloudRecords, HostEntries) {
  Json minimal{{"host", {{"id", "abc"}, {"name", "Mac"}}}, {"pairing", "P"}};
  auto e = CloudAPI::VurnHostEntry::parse(minimal);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connectionPairings(), std::vector<std::string>{"P"});
  EXPECT_EQ(e->endpoint, "");

  Json mixed = minimal;
  // An empty pairing text counts as absent, so relay stays unset. Once "pairings" holds a usable
  // one, the plain "P" is no longer among those to connect with.
  mixed["pairings"] = {{"relay", ""}, {"direct", "D"}};
  e = CloudAPI::VurnHostEntry::parse(mixed);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->directPairing, "D");
  EXPECT_EQ(e->relayPairing, std::nullopt);
  EXPECT_EQ(e->connectionPairings(), std::vector<std::string>{"D"});

  // Fallbacks: the endpoint stands in for a missing name, and the websocket pairing for an empty
  // "pairing".
  Json noName{{"host", {{"id", "abc"}, {"endpoint", "1.2.3.4:5"}}}, {"pairing", ""}, {"pairings", {{"websocket", "W"}}}};
  e = CloudAPI::VurnHostEntry::parse(noName);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "1.2.3.4:5");
  EXPECT_EQ(e->pairing, "W");

  // Without a single non-empty pairing there is no way to connect, so no entry results.
  Json none{{"host", {{"id", "abc"}}}, {"pairing", ""}, {"pairings", {{"direct", ""}}}};
  EXPECT_FALSE(CloudAPI::VurnHostEntry::parse(none));
  EXPECT_FALSE(CloudAPI::VurnHostEntry::parse(Json{{"host", {{"id", 5}}}, {"pairing", "P"}}));
}

TEST(CloudReplies, ReadersJudgeBodies) {
  // errorMessage: only a string under "error" of an object.
  EXPECT_EQ(CloudAPI::errorMessage(R"({"error":""})"), "");
  EXPECT_EQ(CloudAPI::errorMessage(R"({"error":5})"), std::nullopt);
  EXPECT_EQ(CloudAPI::errorMessage("not json"), std::nullopt);

  // login: "bad login response" unless an object with a token text.
  EXPECT_EQ(CloudAPI::readLogin({R"({"token":"t"})", 200}, "typed")->username, "typed");
  auto withAccount = CloudAPI::readLogin({R"({"token":"t","account":{"username":"real","plan":"pro"}})", 201}, "typed");
  EXPECT_EQ(withAccount->username, "real");
  EXPECT_EQ(withAccount->plan, "pro");
  // An array is valid JSON of the wrong shape and gets the login message; a body that is no JSON
  // at all gives a JSON error instead.
  EXPECT_EQ(CloudAPI::readLogin({R"([1])", 200}, "u").error().description(), "bad login response");
  EXPECT_TRUE(CloudAPI::readLogin({"<html>", 200}, "u").error().isJSON());

  // me: e-mail only inside "account", verification only at the top.
  auto me = CloudAPI::readMe({R"({"account":{"email":"a@b","email_verified":true}})", 200});
  EXPECT_EQ(me->email, "a@b");
  // The flag inside "account" is ignored, so the address counts as unverified.
  EXPECT_FALSE(me->emailVerified);

  // revoked ids: only whole numbers in the unsigned range.
  auto ids = CloudAPI::readRevokedIDs({R"({"revoked_link_ids":[5,-1,7.5,"9",18446744073709551615,3.0]})", 200});
  // 3.0 is whole and kept as 3, while 7.5, -1 and the string are skipped. The largest 64-bit value
  // must come through exactly, which a detour through a double would not allow.
  EXPECT_EQ(*ids, (std::vector<uint64_t>{5, 18446744073709551615ull, 3}));
  // A missing list is an error, not an empty list, so a caller can tell "nothing revoked" from a
  // reply it could not read.
  EXPECT_EQ(CloudAPI::readRevokedIDs({R"({"ids":[]})", 200}).error().description(), "HTTP 200");

  // a list with one non-object fails as for a bad status.
  EXPECT_EQ(CloudAPI::readShares({R"({"shares":[1]})", 200}).error().description(), "HTTP 200");
  EXPECT_TRUE(CloudAPI::readShares({R"({"shares":[]})", 200})->empty());

  // createVurnLink's name goes after "#n=".
  EXPECT_EQ(*CloudAPI::readVurnLink({R"({"tessiklink":"https://l/#x"})", 201}, "Mac"), "https://l/#x#n=Mac");
  EXPECT_EQ(*CloudAPI::readVurnLink({R"({"tessiklink":"https://l"})", 201}, ""), "https://l");

  // configuration documents.
  EXPECT_EQ(*CloudAPI::readConfig({"", 404}), std::nullopt);
  auto doc = CloudAPI::readConfig({R"({"version":3.9,"data":{"a":1}})", 200});
  EXPECT_EQ((*doc)->version, 3);
  EXPECT_EQ((*doc)->data, R"({"a":1})");
  // Data that is a string is replaced by an empty array's text, and the missing version does not
  // fail the reply.
  EXPECT_EQ((*CloudAPI::readConfig({R"({"data":"x"})", 200}))->data, "[]");
  EXPECT_EQ(CloudAPI::readConfig({R"({"error":"gone"})", 500}).error().description(), "gone");
}

TEST(CloudReplies, MalformedBodiesSayWhatAndWhere) {
  // The 300 brackets are balanced, so only the nesting depth can fail this body; the message has
  // to name the limit of 256.
  auto deep = CloudAPI::parseBody(std::string(300, '[') + std::string(300, ']'));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().isJSON());
  EXPECT_NE(deep.error().description().find("256"), std::string::npos);
  // Brackets inside strings do not count.
  EXPECT_TRUE(CloudAPI::parseBody("[\"" + std::string(300, '[') + "\"]"));
  auto cut = CloudAPI::parseBody(R"({"a":)");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().description().find("column"), std::string::npos);
  // A bare number is valid JSON, but a body must be an object or an array.
  EXPECT_FALSE(CloudAPI::parseBody("5"));
}

TEST(CloudHostList, NonObjectElementsAreKeptButNeverListed) {
  auto list = CloudAPI::readHostList(R"([7,{"host":{"id":"a","name":"A"},"pairing":"P"},"x"])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a");
  // A document that is not an array reads as an empty list, with no error to handle.
  EXPECT_TRUE(CloudAPI::readHostList(R"({"host":{}})").empty());
  // Ids are put in upper case, here and when publishing, so the same id written in either case
  // matches.
  EXPECT_EQ(CloudAPI::entryID(Json{{"host", {{"id", "ab-c"}}}}), "AB-C");
  EXPECT_EQ(CloudAPI::entryID(Json(7)), std::nullopt);
}

TEST(CloudHostList, PublishedEntryShape) {
  CloudAPI::HostPublication h;
  h.id = "12345678-9abc-def0-1234-56789abcdef0";
  h.name = "Mac";
  h.endpoint = "1.2.3.4:4859";
  h.pairing = "P";
  EXPECT_EQ(CloudAPI::hostEntry(h),
            Json::parse(R"({"host":{"id":"12345678-9ABC-DEF0-1234-56789ABCDEF0","name":"Mac","endpoint":"1.2.3.4:4859"},"pairing":"P"})"));
  // Set but empty differs from unset: an empty lanIP is written as "", while the unset one above
  // left no key at all. Likewise "pairings" lists only the pairing that was given.
  h.lanIP = "";
  h.relayPairing = "R";
  auto e = CloudAPI::hostEntry(h);
  EXPECT_EQ(e["host"]["lanIP"], "");
  EXPECT_EQ(e["pairings"], Json::parse(R"({"relay":"R"})"));
}

TEST(UpdateVersions, DottedComparison) {
  for (const char* newer : {"0.9.1", "0.10", "1", "0.9.0.1", "1.0-beta"})
    EXPECT_TRUE(UpdateChecker::isNewer(newer, "0.9.0")) << newer;
  // A part that is no number or too large counts as 0, so "v1.0" compares as 0.0 and is older.
  for (const char* older : {"0.9.0", "0.9", "0.9.0.0", "0.8.99", "v1.0", "99999999999999999999999.0", "", "0..9"})
    EXPECT_FALSE(UpdateChecker::isNewer(older, "0.9.0")) << older;
  // Empty parts are dropped, not read as zero: "1..2" compares as 1.2 and beats 1.1, where 1.0.2
  // would not. In the same way "0..9" above equals 0.9.
  EXPECT_TRUE(UpdateChecker::isNewer("1..2", "1.1"));
  EXPECT_FALSE(UpdateChecker::isNewer(QString::fromUtf8("١.0"), "0.9.0"));  // not an ASCII digit: 0
}

TEST(UpdateVersions, FeedReplies) {
  using P = UpdateChecker::Phase;
  // A 404 means there is no update to offer, whatever the body says.
  EXPECT_EQ(UpdateChecker::decide(404, "anything"), P(UpdatePhase::UpToDate{}));
  EXPECT_EQ(UpdateChecker::decide(500, ""), P(UpdatePhase::Failed{"HTTP 500"}));
  // No version to compare with is passed in, so these cases hold only while the one decide uses is
  // at least 0.9.0 and older than 1.0.
  EXPECT_EQ(UpdateChecker::decide(200, R"({"version":"1.0","url":"https://dl/x"})"),
            P(UpdatePhase::Available{"1.0", "https://dl/x"}));
  EXPECT_EQ(UpdateChecker::decide(200, R"({"version":"0.9.0","url":"https://dl/x"})"), P(UpdatePhase::UpToDate{}));
  // A newer version without a link is a failure, not "up to date"; the next two cases show that a
  // link other than https fails too.
  EXPECT_TRUE(std::holds_alternative<UpdatePhase::Failed>(UpdateChecker::decide(200, R"({"version":"1.0"})")));
  EXPECT_TRUE(std::holds_alternative<UpdatePhase::Failed>(
      UpdateChecker::decide(200, R"({"version":"1.0","url":"http://dl/x"})")));
  // The raw string needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_TRUE(std::holds_alternative<UpdatePhase::Failed>(
      UpdateChecker::decide(200, R"j({"version":"1.0","url":"javascript:alert(1)"})j")));
}

}  // namespace
