/*
 * Checks the pairing text in both directions: parsing into a Pairing, and writing one back with
 * to_string. Small builders make the expected values for the direct, room and relay kinds, and a
 * table lists texts with the result or the refusal they must give. Accepted texts are also written
 * and parsed again, so the two directions have to agree. The last tests fix the exact output and
 * the port and host helpers.
 */
#include <gtest/gtest.h>

#include "vurn_proto/pairing.hpp"

using vurn_proto::Pairing;
using vurn_proto::ProtoError;

namespace {

Pairing direct(std::string host, uint16_t port, std::string fp, std::string tok) {
  Pairing p;
  p.host = std::move(host);
  p.port = port;
  p.fingerprint = std::move(fp);
  p.token = std::move(tok);
  return p;
}

// Sets at most one of the three flags, by the letter that stands after the version in the text.
// Host, port and fingerprint keep their defaults, which parse must leave alone for these kinds to
// compare equal.
Pairing room_kind(char kind, std::string room, std::string tok) {
  Pairing p;
  p.room = std::move(room);
  p.token = std::move(tok);
  p.cloudflare = kind == 'c';
  p.websocket = kind == 'w';
  p.unified = kind == 'u';
  return p;
}

// A relay pairing is a direct one that also has a room, with none of the flags set.
Pairing relay(std::string host, uint16_t port, std::string fp, std::string room, std::string tok) {
  Pairing p = direct(std::move(host), port, std::move(fp), std::move(tok));
  p.room = std::move(room);
  return p;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Pairing> expected;  // nullopt: invalid
};

// The expected results fit fields counted from the right: token, fingerprint and port come off the
// end, and the rest is the host. That is why fe80::1:4859:FP:tok works without brackets, and why
// the room in w:a:b:tok is a:b. An empty token is allowed, but an empty fingerprint or room is
// not.
std::vector<ParseCase> parse_cases() {
  // A port may have one plus sign and leading zeros, but must not exceed 65535. Brackets are
  // removed only as a pair, so "[x" stays as it is. They also allow a host called w, which would
  // otherwise be read as a kind letter, and "[]" gives an empty host where a plain empty field is
  // refused.
  return {
      {"direct_trimmed", "  vurnpair:1:192.0.2.7:4859:FP:tok\n", direct("192.0.2.7", 4859, "FP", "tok")},
      {"unicode_spaces_trimmed", "\u3000\u00A0vurnpair:1:h:1:FP:tok\u2029\u0085", direct("h", 1, "FP", "tok")},
      {"ipv6_bracketed", "vurnpair:1:[fe80::1]:4859:FP:tok", direct("fe80::1", 4859, "FP", "tok")},
      {"ipv6_bare", "vurnpair:1:fe80::1:4859:FP:tok", direct("fe80::1", 4859, "FP", "tok")},
      {"port_plus", "vurnpair:1:192.0.2.7:+4859:FP:tok", direct("192.0.2.7", 4859, "FP", "tok")},
      {"port_leading_zeros", "vurnpair:1:h:0004859:FP:tok", direct("h", 4859, "FP", "tok")},
      {"port_65535", "vurnpair:1:h:65535:FP:tok", direct("h", 65535, "FP", "tok")},
      {"port_65536", "vurnpair:1:192.0.2.7:65536:FP:tok", std::nullopt},
      {"port_negative", "vurnpair:1:192.0.2.7:-1:FP:tok", std::nullopt},
      {"port_empty", "vurnpair:1:192.0.2.7::FP:tok", std::nullopt},
      {"port_blank_inside", "vurnpair:1:192.0.2.7:48 59:FP:tok", std::nullopt},
      {"port_lone_plus", "vurnpair:1:192.0.2.7:+:FP:tok", std::nullopt},
      {"port_double_plus", "vurnpair:1:192.0.2.7:++1:FP:tok", std::nullopt},
      {"empty_fingerprint", "vurnpair:1:192.0.2.7:4859::tok", std::nullopt},
      {"empty_token", "vurnpair:1:192.0.2.7:4859:FP:", direct("192.0.2.7", 4859, "FP", "")},
      {"empty_host", "vurnpair:1::4859:FP:tok", std::nullopt},
      {"missing_host", "vurnpair:1:4859:FP:tok", std::nullopt},
      {"bracket_alone_kept", "vurnpair:1:[:1:FP:tok", direct("[", 1, "FP", "tok")},
      {"empty_brackets_empty_host", "vurnpair:1:[]:1:FP:tok", direct("", 1, "FP", "tok")},
      {"host_named_like_a_kind", "vurnpair:1:[w]:1:FP:tok", direct("w", 1, "FP", "tok")},
      {"relay_host_named_like_a_kind", "vurnpair:1:r:[r]:1:FP:room:tok", relay("r", 1, "FP", "room", "tok")},
      {"open_bracket_kept", "vurnpair:1:[x:1:FP:tok", direct("[x", 1, "FP", "tok")},
      {"version_2", "vurnpair:2:192.0.2.7:4859:FP:tok", std::nullopt},
      {"capital_prefix", "VURNPAIR:1:192.0.2.7:4859:FP:tok", std::nullopt},
      {"empty", "", std::nullopt},
      {"prefix_only", "vurnpair:1:", std::nullopt},
      {"c_empty_token", "vurnpair:1:c:room42:", room_kind('c', "room42", "")},
      {"c_empty_room", "vurnpair:1:c::tok", std::nullopt},
      {"c_no_second_colon", "vurnpair:1:c:tok", std::nullopt},
      {"w_room_with_colon", "vurnpair:1:w:a:b:tok", room_kind('w', "a:b", "tok")},
      {"u_room", "vurnpair:1:u:r1:t1", room_kind('u', "r1", "t1")},
      {"relay", "vurnpair:1:r:192.0.2.9:4433:RFP:room7:tok", relay("192.0.2.9", 4433, "RFP", "room7", "tok")},
      {"relay_ipv6", "vurnpair:1:r:[2001:db8::1]:4433:RFP:room7:tok",
       relay("2001:db8::1", 4433, "RFP", "room7", "tok")},
      {"relay_without_room", "vurnpair:1:r:192.0.2.9:4433:RFP:tok", std::nullopt},
      {"relay_empty_room", "vurnpair:1:r:192.0.2.9:4433:RFP::tok", std::nullopt},
      {"relay_empty_fingerprint", "vurnpair:1:r:192.0.2.9:4433::room7:tok", std::nullopt},
      {"relay_bad_port", "vurnpair:1:r:192.0.2.9:x:RFP:room7:tok", std::nullopt},
  };
}

class PairingParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PairingParse, GivesTheListedResult) {
  const auto& c = GetParam();
  auto r = Pairing::parse(c.text);
  if (!c.expected) {
    // The streamed text is built only if the assertion fails, and then r does hold a value.
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error(), ProtoError(ProtoError::InvalidPairing{}));
    EXPECT_EQ(r.error().to_string(), "invalid pairing string");
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, *c.expected);
  // Everything parse gives back with a host or a room survives a round trip.
  if (!r->host.empty() || r->room) {
    // The round trip compares values, not text: port 0004859 comes back as 4859. Of the accepted
    // cases only "[]" is left out, having neither host nor room.
    auto again = Pairing::parse(r->to_string());
    ASSERT_TRUE(again.has_value()) << r->to_string();
    EXPECT_EQ(*again, *r);
  }
}

INSTANTIATE_TEST_SUITE_P(Edge, PairingParse, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A host containing a colon gets brackets so that its end can be found, and one already in
// brackets does not get a second pair. The host w is bracketed as well, or the text would parse as
// another kind.
TEST(PairingText, WritesEachKind) {
  EXPECT_EQ(direct("192.0.2.7", 4859, "FP", "tok").to_string(), "vurnpair:1:192.0.2.7:4859:FP:tok");
  EXPECT_EQ(direct("fe80::1", 4859, "FP", "tok").to_string(), "vurnpair:1:[fe80::1]:4859:FP:tok");
  EXPECT_EQ(direct("[fe80::1]", 1, "FP", "t").to_string(), "vurnpair:1:[fe80::1]:1:FP:t");
  EXPECT_EQ(relay("2001:db8::1", 4433, "RFP", "room7", "tok").to_string(),
            "vurnpair:1:r:[2001:db8::1]:4433:RFP:room7:tok");
  EXPECT_EQ(direct("w", 1, "FP", "t").to_string(), "vurnpair:1:[w]:1:FP:t");
  EXPECT_EQ(room_kind('c', "r", "t").to_string(), "vurnpair:1:c:r:t");
  EXPECT_EQ(room_kind('w', "r", "t").to_string(), "vurnpair:1:w:r:t");
  EXPECT_EQ(room_kind('u', "r", "t").to_string(), "vurnpair:1:u:r:t");
}

TEST(PairingText, FlagPrecedenceAndMissingRoom) {
  Pairing both = room_kind('c', "room", "tok");
  both.websocket = true;
  // With two flags set, cloudflare wins over websocket.
  EXPECT_EQ(both.to_string(), "vurnpair:1:c:room:tok");

  // A flag without a room has no effect, and the pairing is written in its direct form.
  Pairing flag_no_room = direct("h", 7, "FP", "tok");
  flag_no_room.websocket = true;
  EXPECT_EQ(flag_no_room.to_string(), "vurnpair:1:h:7:FP:tok");
}

TEST(PairingParts, PortAndHostHelpers) {
  // Zero counts as a valid port here.
  EXPECT_EQ(*Pairing::parse_port("+0"), 0);
  EXPECT_FALSE(Pairing::parse_port("").has_value());
  // Twenty nines exceed even 64 bits, so the conversion has to detect overflow and not only
  // compare the result with 65535.
  EXPECT_FALSE(Pairing::parse_port("99999999999999999999").has_value());
  EXPECT_EQ(*Pairing::unwrap_host("[::1]"), "::1");
  // A single bracket is not a pair and is kept as the host.
  EXPECT_EQ(*Pairing::unwrap_host("["), "[");
  EXPECT_FALSE(Pairing::unwrap_host("").has_value());
}

}  // namespace
