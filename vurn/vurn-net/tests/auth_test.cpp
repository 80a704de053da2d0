/*
 * Checks the admission rules without any network: lock-out, tokens and guest tickets, refusal
 * texts, address lists, connection codes and capability bits. Times are passed in as arguments, so
 * lock-outs and expiry are tested without sleeping. guest_ticket() and claims() build the signed
 * tickets that the token table feeds to authenticate_token_at(). The capability tests change a
 * value shared by the whole process and put it back to 1983 at the end, which the next one relies
 * on.
 */
#include <gtest/gtest.h>

#include "brolvane/common/encoding.hpp"
#include "vurn_net/auth.hpp"
#include "vurn_proto/tickets.hpp"

using namespace vurn_net;
using namespace std::chrono_literals;

namespace {

// The MAC covers the base64url text of the claims, not the raw JSON. Signing with a different
// secret gives a well-formed but forged ticket.
std::string guest_ticket(const std::string& secret, const std::string& claims_json) {
  auto claims = brolvane::common::base64url_encode(brolvane::common::as_bytes(claims_json));
  auto mac = vurn_proto::guest_ticket_mac(secret, claims);
  return "gt1." + claims + "." + brolvane::common::base64url_encode(*mac);
}

// Only the room and the expiry, in Unix seconds, vary; the other claims stay fixed so that a
// refusal can be traced to one of these two.
std::string claims(const std::string& room, uint64_t exp) {
  return R"({"typ":"guest","room":")" + room + R"(","exp":)" + std::to_string(exp) +
         R"(,"jti":"j","link_id":7,"guest_account_id":"acc","view_only":false,"max_concurrent":2,"max_seconds":60})";
}

// Every fifth failure locks, and each lock lasts twice as long as the one before: 30, 60, 120,
// 240, 480 seconds. The sixth would be 960 and is cut to the cap of 600, where the seventh stays.
TEST(AuthThrottleTest, LockoutsGrowToTheCap) {
  AuthThrottle t;
  auto now = AuthThrottle::Clock::now();
  std::vector<std::chrono::seconds> seen;
  for (int round = 0; round < 7; ++round) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(t.allow_at(now));
      t.record_failure_at(now);
    }
    ASSERT_FALSE(t.allow_at(now));
    auto until = *t.locked_until();
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - now));
    // The lock still holds one millisecond before its end and is gone at the end itself.
    ASSERT_FALSE(t.allow_at(until - 1ms));
    now = until;
    ASSERT_TRUE(t.allow_at(now));  // the lock-out ends and the counts stay
  }
  std::vector<std::chrono::seconds> want{30s, 60s, 120s, 240s, 480s, 600s, 600s};
  EXPECT_EQ(seen, want);
  // A success also resets the growth: the next five failures lock for 30 seconds again, not 600.
  t.record_success();
  for (int i = 0; i < 5; ++i) t.record_failure_at(now);
  EXPECT_EQ(*t.locked_until() - now, 30s);
}

// Eight failures in all would pass the limit of five, but the success in the middle leaves only
// four on the count.
TEST(AuthThrottleTest, SuccessClearsTheCount) {
  AuthThrottle t;
  auto now = AuthThrottle::Clock::now();
  for (int i = 0; i < 4; ++i) t.record_failure_at(now);
  t.record_success();
  for (int i = 0; i < 4; ++i) t.record_failure_at(now);
  EXPECT_TRUE(t.allow_at(now));
  EXPECT_FALSE(t.locked_until());
}

TEST(AuthenticateToken, Table) {
  const std::string room = "ROOM";
  const uint64_t now = 1'700'000'000;
  std::optional<uint16_t> link_verdict;
  // The lambda captures link_verdict by reference, so the policy copies stored in the table all
  // read the value that the loop sets for each case.
  GuestPolicy policy([&](const vurn_proto::GuestTicketClaims&) { return link_verdict; });
  policy.set_secret("s3cret");
  GuestPolicy no_secret([](const vurn_proto::GuestTicketClaims&) { return std::optional<uint16_t>{}; });

  struct Case {
    const char* name;
    std::string presented, expected;
    std::optional<GuestPolicy> guest;
    std::optional<uint16_t> link;
    // The pair holds the refusal code and whether the refusal counts towards the lock-out.
    std::optional<AuthRefusal> refusal;  // nullopt: accepted
  };
  // The ticket expires exactly at now and is still valid; one with now - 1 is refused with code 8.
  // The expiry second itself is therefore included.
  auto good = guest_ticket("s3cret", claims(room, now));
  std::vector<Case> cases = {
      {"right token", "abc", "abc", std::nullopt, {}, std::nullopt},
      {"wrong token", "abd", "abc", std::nullopt, {}, AuthRefusal{2, true}},
      {"shorter token", "ab", "abc", std::nullopt, {}, AuthRefusal{2, true}},
      {"empty equals empty", "", "", std::nullopt, {}, std::nullopt},
      {"no token: refused, not counted", "", "abc", std::nullopt, {}, AuthRefusal{2, false}},
      {"ticket never compared with the token", "gt1.x", "gt1.x", std::nullopt, {}, AuthRefusal{2, true}},
      {"ticket without policy", good, "abc", std::nullopt, {}, AuthRefusal{2, true}},
      {"ticket without secret", good, "abc", no_secret, {}, AuthRefusal{2, true}},
      {"valid ticket", good, "abc", policy, {}, std::nullopt},
      {"ticket valid in its last second", guest_ticket("s3cret", claims(room, now)), "", policy, {}, std::nullopt},
      {"expired ticket", guest_ticket("s3cret", claims(room, now - 1)), "", policy, {}, AuthRefusal{8, false}},
      {"forged ticket", guest_ticket("other", claims(room, now)), "", policy, {}, AuthRefusal{2, true}},
      {"other room", guest_ticket("s3cret", claims("ELSE", now)), "", policy, {}, AuthRefusal{2, true}},
      {"revoked link", good, "", policy, uint16_t{9}, AuthRefusal{9, false}},
      {"link full", good, "", policy, uint16_t{10}, AuthRefusal{10, false}},
  };
  for (const auto& c : cases) {
    // Must be set before the call, because the policy asks for the verdict during it. A verdict of
    // 9 or 10 comes back unchanged as the refusal code.
    link_verdict = c.link;
    auto r = authenticate_token_at(c.presented, c.expected, room, c.guest, now);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      // Success carries an optional value that is filled for a guest ticket and empty for the
      // plain token.
      EXPECT_EQ(r->has_value(), vurn_proto::is_guest_ticket(c.presented)) << c.name;
    }
  }
}

// Codes without a text of their own, such as 0 and 3, fall back to the one for an invalid token.
TEST(RejectReason, Texts) {
  EXPECT_EQ(reject_reason(2), "invalid token");
  EXPECT_EQ(reject_reason(0), "invalid token");
  EXPECT_EQ(reject_reason(3), "invalid token");
  EXPECT_EQ(reject_reason(8), "share link expired");
  EXPECT_EQ(reject_reason(9), "share link revoked");
  EXPECT_EQ(reject_reason(10), "too many active viewers for this share link");
  EXPECT_EQ(reject_reason(11), "your account isn't allowed on this share link");
  EXPECT_EQ(unsupported_version_text(1), "unsupported version 1 (need \u2265 2)");
}

TEST(AllowList, ParseAndMatch) {
  auto net = AllowEntry::parse("10.1.2.3/8");
  ASSERT_TRUE(net);
  EXPECT_EQ(std::get<AllowEntry::Net>(net->value), (AllowEntry::Net{0x0a000000u, 0xff000000u}));
  EXPECT_TRUE(allow_match({*net}, *IpAddr::parse("10.200.0.1")));
  EXPECT_FALSE(allow_match({*net}, *IpAddr::parse("11.0.0.1")));
  // A /0 prefix has an empty mask, so every IPv4 address matches.
  EXPECT_TRUE(allow_match({*AllowEntry::parse("0.0.0.0/0")}, *IpAddr::parse("203.0.113.9")));
  // Each of these must yield no entry at all, not a wider network: a prefix above 32, a prefix on
  // IPv6, a missing address, a host name, blanks and signs.
  for (const char* bad : {"192.168.1.5/33", "fe80::/64", "/24", "example.com", "", "  ", "1.2.3.4/+", "1.2.3.4/-1"})
    EXPECT_FALSE(AllowEntry::parse(bad)) << bad;
  auto exact = AllowEntry::parse("  192.168.1.5 \t");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(allow_match({*exact}, *IpAddr::parse("192.168.1.5")));
  EXPECT_FALSE(allow_match({*exact}, *IpAddr::parse("192.168.1.6")));
  EXPECT_FALSE(allow_match({*exact}, *IpAddr::parse("::ffff:192.168.1.5")));  // mapped addresses stay IPv6
  EXPECT_TRUE(allow_match({*AllowEntry::parse("::1")}, *IpAddr::parse("::1")));
  // An empty list matches nobody here; that no list means everyone is decided by the caller in the
  // server.
  EXPECT_FALSE(allow_match({}, *IpAddr::parse("127.0.0.1")));
}

TEST(ConnectionCode, SixDigits) {
  // The code is random, so many draws are checked. The fixed length also means that leading zeros
  // must be kept, as in 000042.
  for (int i = 0; i < 200; ++i) {
    auto c = gen_connection_code();
    ASSERT_EQ(c.size(), 6u);
    for (char ch : c) ASSERT_TRUE(ch >= '0' && ch <= '9');
  }
}

TEST(Caps, DefaultAndReplace) {
  EXPECT_EQ(advertised_caps(), 1983u);
  set_advertised_caps(2047);
  EXPECT_EQ(advertised_caps(), 2047u);
  set_advertised_caps(1983);
}

// The microphone and the view-only desktop are set apart, each keeping the other.
TEST(Caps, BitsSetApart) {
  set_advertised_cap(kCapDesktopViewOnly, true);
  set_advertised_cap(kCapMicrophone, true);
  // Against the default of 1983 the microphone adds 64, which makes 2047; the view-only bit must
  // survive both changes to it.
  EXPECT_EQ(advertised_caps(), 2047u | kCapDesktopViewOnly);
  set_advertised_cap(kCapMicrophone, false);
  EXPECT_EQ(advertised_caps(), 1983u | kCapDesktopViewOnly);
  set_advertised_cap(kCapDesktopViewOnly, false);
  EXPECT_EQ(advertised_caps(), 1983u);
}

}  // namespace
