/*
 * Exercises the relay's tickets from both ends, plus the small helpers around them. Guest tickets
 * ("gt1.") are built here: claims_json writes the claims, sign_guest encodes and signs them, and
 * the verifier under test judges the result for a room at a fixed time. Relay tickets ("v1.") go
 * the other way: the code under test signs them, and open_relay_ticket checks the MAC and gives
 * back the JSON to inspect. The remaining tests pin error texts, a known MAC value, fingerprint
 * length, session key numbering and the clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brolvane/common/encoding.hpp"
#include "vurn_proto/tickets.hpp"

using namespace vurn_proto;
using brolvane::common::as_bytes;
using brolvane::common::base64url_decode;
using brolvane::common::base64url_encode;

namespace {

// Passed as the current time to the functions ending in _at, so expiry results do not depend on
// when the tests run.
constexpr uint64_t kNow = 1'700'000'000;
const std::string kSecret = "share-secret";

// The room is inserted without escaping, so it must hold no quotes or backslashes. Text in extra
// lands just before the closing brace and therefore has to start with a comma.
std::string claims_json(uint64_t exp, std::string_view room = "room1", std::string_view extra = "") {
  return "{\"typ\":\"guest\",\"room\":\"" + std::string(room) + "\",\"exp\":" + std::to_string(exp) +
         ",\"jti\":\"j1\",\"link_id\":42,\"guest_account_id\":\"acct\",\"view_only\":true,"
         "\"max_concurrent\":3,\"max_seconds\":3600" +
         std::string(extra) + "}";
}

// The JSON is not checked, so a malformed document still gets a correct MAC. That lets a test
// reach the claims reader instead of stopping at the signature.
std::string sign_guest(std::string_view secret, std::string_view json) {
  std::string part = base64url_encode(as_bytes(json));
  // The MAC covers the encoded text, not the JSON behind it, so the very characters that travel in
  // the ticket are signed.
  auto mac = guest_ticket_mac(secret, part);
  return "gt1." + part + "." + base64url_encode(*mac);
}

std::string guest_ticket(uint64_t exp, std::string_view room = "room1") {
  return sign_guest(kSecret, claims_json(exp, room));
}

// The dot belongs to the prefix: "gt1." passes with nothing after it, while "gt1" does not.
TEST(GuestTicket, PrefixCheck) {
  EXPECT_TRUE(is_guest_ticket("gt1.x"));
  EXPECT_TRUE(is_guest_ticket("gt1."));
  EXPECT_FALSE(is_guest_ticket("gt1"));
  EXPECT_FALSE(is_guest_ticket("gt2.x"));
  EXPECT_FALSE(is_guest_ticket("v1.abc.def"));
  EXPECT_FALSE(is_guest_ticket(""));
}

// The ASSERT ends the test on failure, because reading claims through r-> is undefined when it
// holds an error.
TEST(GuestTicket, ValidTicketGivesItsClaims) {
  auto r = verify_guest_ticket_at(kSecret, guest_ticket(kNow + 60), "room1", kNow);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->typ, "guest");
  EXPECT_EQ(r->room, "room1");
  EXPECT_EQ(r->exp, kNow + 60);
  EXPECT_EQ(r->jti, "j1");
  EXPECT_EQ(r->link_id, 42u);
  EXPECT_EQ(r->guest_account_id, "acct");
  EXPECT_TRUE(r->view_only);
  EXPECT_EQ(r->max_concurrent, 3);
  EXPECT_EQ(r->max_seconds, 3600u);
}

// The 600 seconds leave ample room for the clock to advance between building the ticket and
// verifying it.
TEST(GuestTicket, WallClockVariantAcceptsAFreshTicket) {
  EXPECT_TRUE(verify_guest_ticket(kSecret, guest_ticket(unix_now() + 600), "room1").has_value());
}

struct VerifyCase {
  // Becomes the last part of the test's name, so it must be unique in the list and use letters,
  // digits and underscores.
  const char* name;
  std::string secret;
  std::string ticket;
  std::string room;
  RelayTicketError expected;
};

std::vector<VerifyCase> verify_cases() {
  const std::string good = guest_ticket(kNow + 60);
  // The base64url alphabet has no dot, so a good ticket has exactly two. With d1 = 3 the claims
  // begin at index 4 and run for d2 - 4 characters.
  const auto d1 = good.find('.');
  const auto d2 = good.rfind('.');
  const std::string claims_part = good.substr(d1 + 1, d2 - d1 - 1);
  const std::string sig_part = good.substr(d2 + 1);
  std::string wrong_sig = sig_part;
  // The first character carries six bits of the MAC, so swapping it is sure to change the decoded
  // bytes. The last of the 43 characters has two unused bits and would be a poorer choice.
  wrong_sig[0] = wrong_sig[0] == 'A' ? 'B' : 'A';
  const RelayTicketError invalid = RelayTicketError::Invalid{};

  // A ticket signed with another secret over text that is not even JSON: an Invalid
  // answer proves the claims were never read.
  const std::string garbage_part = base64url_encode(as_bytes(std::string_view("not json")));

  // Rows signed by sign_guest with kSecret carry a correct MAC and so test the claims alone. Their
  // literal exp of 1800000000 is 100,000,000 seconds after kNow, which rules out expiry as the
  // cause. Cutting the signature to 40 characters leaves 30 bytes instead of 32. The exp_fraction
  // row swaps the 7 characters "exp":1 for "exp":1.5. A ticket for room2 that is also expired must
  // report the wrong room, which fixes the order of those two checks.
  return {
      {"four_parts", kSecret, good + ".x", "room1", invalid},
      {"two_parts", kSecret, "gt1." + claims_part, "room1", invalid},
      {"first_part_v1", kSecret, "v1." + claims_part + "." + sig_part, "room1", invalid},
      {"empty_secret", "", good, "room1", invalid},
      {"padded_signature", kSecret, good + "=", "room1", invalid},
      {"signature_not_base64", kSecret, "gt1." + claims_part + ".!!!", "room1", invalid},
      {"short_signature", kSecret, "gt1." + claims_part + "." + sig_part.substr(0, 40), "room1", invalid},
      {"wrong_signature", kSecret, "gt1." + claims_part + "." + wrong_sig, "room1", invalid},
      {"wrong_secret", "other", good, "room1", invalid},
      {"bad_sig_over_garbage", kSecret, "gt1." + garbage_part + "." + sig_part, "room1", invalid},
      {"signed_garbage", kSecret, sign_guest(kSecret, "not json"), "room1", invalid},
      {"missing_link_id", kSecret,
       sign_guest(kSecret, "{\"typ\":\"guest\",\"room\":\"room1\",\"exp\":1800000000,\"jti\":\"j\","
                           "\"guest_account_id\":\"a\",\"view_only\":false,\"max_concurrent\":1,\"max_seconds\":1}"),
       "room1", invalid},
      {"max_concurrent_70000", kSecret,
       sign_guest(kSecret, "{\"typ\":\"guest\",\"room\":\"room1\",\"exp\":1800000000,\"jti\":\"j\",\"link_id\":1,"
                           "\"guest_account_id\":\"a\",\"view_only\":false,\"max_concurrent\":70000,"
                           "\"max_seconds\":1}"),
       "room1", invalid},
      {"exp_negative", kSecret,
       sign_guest(kSecret, "{\"typ\":\"guest\",\"room\":\"room1\",\"exp\":-1,\"jti\":\"j\",\"link_id\":1,"
                           "\"guest_account_id\":\"a\",\"view_only\":false,\"max_concurrent\":1,\"max_seconds\":1}"),
       "room1", invalid},
      {"exp_fraction", kSecret, sign_guest(kSecret, claims_json(1).replace(claims_json(1).find("\"exp\":1"), 7,
                                                                           "\"exp\":1.5")),
       "room1", invalid},
      {"repeated_key", kSecret, sign_guest(kSecret, claims_json(kNow + 60, "room1", ",\"jti\":\"again\"")), "room1",
       invalid},
      {"view_only_as_number", kSecret,
       sign_guest(kSecret, "{\"typ\":\"guest\",\"room\":\"room1\",\"exp\":1800000000,\"jti\":\"j\",\"link_id\":1,"
                           "\"guest_account_id\":\"a\",\"view_only\":1,\"max_concurrent\":1,\"max_seconds\":1}"),
       "room1", invalid},
      {"trailing_text", kSecret, sign_guest(kSecret, claims_json(kNow + 60) + " x"), "room1", invalid},
      {"array_document", kSecret, sign_guest(kSecret, "[" + claims_json(kNow + 60) + "]"), "room1", invalid},
      {"other_room", kSecret, guest_ticket(kNow + 60, "room2"), "room1", RelayTicketError::WrongRoomOrRole{}},
      {"other_room_and_expired", kSecret, guest_ticket(kNow - 100, "room2"), "room1",
       RelayTicketError::WrongRoomOrRole{}},
      {"other_type", kSecret,
       sign_guest(kSecret, "{\"typ\":\"host\",\"room\":\"room1\",\"exp\":1800000000,\"jti\":\"j\",\"link_id\":1,"
                           "\"guest_account_id\":\"a\",\"view_only\":false,\"max_concurrent\":1,\"max_seconds\":1}"),
       "room1", RelayTicketError::WrongRoomOrRole{}},
      {"expired_one_second", kSecret, guest_ticket(kNow - 1), "room1", RelayTicketError::Expired{}},
  };
}

class GuestVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(GuestVerify, FailsAsListed) {
  const auto& c = GetParam();
  auto r = verify_guest_ticket_at(c.secret, c.ticket, c.room, kNow);
  // Calling error() on a result that holds a value is undefined, so the test has to stop here if
  // verification succeeds.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
}

// The generator names each test after its row, for example
// Edge/GuestVerify.FailsAsListed/four_parts.
INSTANTIATE_TEST_SUITE_P(Edge, GuestVerify, ::testing::ValuesIn(verify_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The expiry bound is inclusive: exp equal to now still passes, while kNow - 1 in the
// expired_one_second row fails.
TEST(GuestTicket, ValidInTheSecondItsExpNames) {
  EXPECT_TRUE(verify_guest_ticket_at(kSecret, guest_ticket(kNow), "room1", kNow).has_value());
}

// Marks the limit of the reader's strictness: unknown keys with nested values and outer white
// space pass, whereas a repeated key or trailing text is refused in the table above.
TEST(GuestTicket, UnknownKeysAndSurroundingSpaceAreAccepted) {
  auto t = sign_guest(kSecret, " \n" + claims_json(kNow, "room1", ",\"extra\":{\"a\":[1,-2,3.5,null]}") + "\t");
  EXPECT_TRUE(verify_guest_ticket_at(kSecret, t, "room1", kNow).has_value());
}

TEST(TicketErrors, Texts) {
  EXPECT_EQ(RelayTicketError(RelayTicketError::Invalid{}).to_string(), "invalid relay ticket");
  EXPECT_EQ(RelayTicketError(RelayTicketError::Expired{}).to_string(), "relay ticket expired");
  EXPECT_EQ(RelayTicketError(RelayTicketError::WrongRoomOrRole{}).to_string(),
            "relay ticket is for a different room or role");
  EXPECT_EQ(RelayTicketError(RelayTicketError::Crypto{"x"}).to_string(), "relay ticket crypto error: x");
}

// Splits "v1.<claims>.<mac>" and checks the MAC; returns the claims JSON.
std::string open_relay_ticket(std::string_view key, const std::string& ticket) {
  // ASSERT macros need a function returning void, so EXPECT is used here; a mismatch is recorded
  // and the helper carries on.
  EXPECT_TRUE(ticket.starts_with("v1."));
  auto d2 = ticket.rfind('.');
  // Skips the three characters of "v1.". For "v1.abc.def" the last dot is at 6, so the part is
  // substr(3, 3), "abc".
  std::string part = ticket.substr(3, d2 - 3);
  auto mac = relay_ticket_mac(key, part);
  EXPECT_EQ(base64url_encode(*mac), ticket.substr(d2 + 1));
  auto json = base64url_decode(part);
  return std::string(json->begin(), json->end());
}

TEST(RelayTicket, StandaloneTicketHasExactlyFiveKeys) {
  auto t = sign_standalone_relay_ticket_at("relay-secret", "room9", TicketRole::Agent, 90, kNow);
  ASSERT_TRUE(t.has_value());
  std::string json = open_relay_ticket("relay-secret", *t);
  // ordered_json keeps the keys as written; the plain json type sorts them and would hide a change
  // of order.
  auto doc = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"typ", "room", "role", "exp", "nonce"}));
  EXPECT_EQ(doc["typ"], "standalone");
  EXPECT_EQ(doc["room"], "room9");
  EXPECT_EQ(doc["role"], "agent");
  EXPECT_EQ(doc["exp"].get<uint64_t>(), kNow + 90);
  // The nonce differs from ticket to ticket, so its length is what can be pinned.
  EXPECT_EQ(doc["nonce"].get<std::string>().size(), 22u);
  // No value in this ticket needs a space, so one found here would be white space between tokens.
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// A lifetime of 0 is raised to 1. For UINT64_MAX a plain sum would wrap round to kNow - 1, an
// already expired ticket, so exp has to stop at the maximum.
TEST(RelayTicket, TtlZeroMeansOneSecondAndExpSaturates) {
  auto json = open_relay_ticket("k", *sign_standalone_relay_ticket_at("k", "r", TicketRole::Viewer, 0, kNow));
  EXPECT_EQ(nlohmann::json::parse(json)["exp"].get<uint64_t>(), kNow + 1);
  EXPECT_EQ(nlohmann::json::parse(json)["role"], "viewer");
  json = open_relay_ticket("k", *sign_standalone_relay_ticket_at("k", "r", TicketRole::Agent, UINT64_MAX, kNow));
  EXPECT_EQ(nlohmann::json::parse(json)["exp"].get<uint64_t>(), UINT64_MAX);
}

TEST(RelayTicket, EmptyKeyOrRoomIsInvalid) {
  EXPECT_EQ(sign_standalone_relay_ticket("k", "", TicketRole::Agent, 90).error(),
            RelayTicketError(RelayTicketError::Invalid{}));
  EXPECT_EQ(sign_standalone_relay_ticket("", "r", TicketRole::Agent, 90).error(),
            RelayTicketError(RelayTicketError::Invalid{}));
}

// Every input is the same, the second included, so the nonce is what must set the two tickets
// apart.
TEST(RelayTicket, NoncesDiffer) {
  auto a = sign_standalone_relay_ticket_at("k", "r", TicketRole::Agent, 1, kNow);
  auto b = sign_standalone_relay_ticket_at("k", "r", TicketRole::Agent, 1, kNow);
  EXPECT_NE(*a, *b);
}

TEST(RelayTicket, AllMembersInOrderWithEscaping) {
  RelayTicketClaims c;
  c.typ = "t";
  c.room = "a\"b\\c\n";
  c.role = TicketRole::Viewer;
  c.exp = 5;
  c.nonce = "n";
  c.relay_id = "r";
  c.account_id = "acc";
  c.jti = "j";
  c.max_bps = 1000;
  c.max_seconds = 60;
  // Compares the whole text, so member order, escaping and spacing are all fixed by this one
  // expectation.
  EXPECT_EQ(relay_claims_json(c),
            "{\"typ\":\"t\",\"room\":\"a\\\"b\\\\c\\n\",\"role\":\"viewer\",\"exp\":5,\"nonce\":\"n\","
            "\"relay_id\":\"r\",\"account_id\":\"acc\",\"jti\":\"j\",\"max_bps\":1000,\"max_seconds\":60}");
  // Members left unset disappear from the text, but role and exp are still written with their
  // defaults, "agent" and 0.
  RelayTicketClaims minimal;
  minimal.room = "r";
  minimal.nonce = "n";
  EXPECT_EQ(relay_claims_json(minimal), "{\"room\":\"r\",\"role\":\"agent\",\"exp\":0,\"nonce\":\"n\"}");
}

TEST(Mac, KnownHmacSha256Vector) {
  // RFC 4231 test case 2
  auto mac = relay_ticket_mac("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(brolvane::common::hex_encode(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Guest and relay tickets use the same function of key and text; neither mixes in its ticket
  // prefix.
  EXPECT_EQ(*guest_ticket_mac("Jefe", "what do ya want for nothing?"), *mac);
}

// 32 bytes are 256 bits, which at six bits a character need 43 characters; the "=" that would fill
// up to 44 is left off.
TEST(Fingerprint, ThirtyTwoBytesGiveFortyThreeUrlSafeCharacters) {
  std::vector<uint8_t> digest(32, 0xFB);  // 0xFB bytes would give "+" and "/" in plain base64
  std::string fp = fingerprint_b64(digest);
  EXPECT_EQ(fp.size(), 43u);
  EXPECT_EQ(fp.find_first_of("+/="), std::string::npos);
}

TEST(SessionKey, ConsecutiveWithFixedOddUpperHalf) {
  uint64_t a = next_session_key();
  uint64_t b = next_session_key();
  EXPECT_EQ(a >> 32, b >> 32);
  EXPECT_EQ(b, a + 1);
  // An odd upper half cannot be zero, which is why the next line can demand a key of at least
  // 2^32.
  EXPECT_EQ((a >> 32) & 1, 1u);
  EXPECT_GE(a, uint64_t(1) << 32);
}

TEST(SessionKey, FirstKeyOfAProcessHasLowerHalfOne) {
  // "threadsafe" re-executes the test binary, so the child starts with fresh state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Other tests may already have taken keys in this process, so the first one can be seen only in
  // a fresh child. The child reports through its exit code, and the empty pattern accepts whatever
  // it prints.
  EXPECT_EXIT(std::exit((next_session_key() & 0xFFFFFFFFu) == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// kNow serves as a lower bound in the past; the test sets no upper one.
TEST(Clock, UnixNowIsPlausible) { EXPECT_GT(unix_now(), kNow); }

}  // namespace
