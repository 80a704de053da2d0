// JSON value, host and script records, the shared coders and the list coder.
#include <gtest/gtest.h>

#include "BrolvaneSync/SyncRecords.hpp"

namespace {

// Works like a checked parse that lets the test go on: a failure prints the input and the parser's
// own message, and the caller gets a default-constructed value.
JSONValue parsed(std::string_view text) {
  auto v = JSONValue::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : JSONValue();
}

// Reads the text and writes it in the sync form, so a test can compare input and output as
// strings.
std::string roundTrip(std::string_view text) { return SyncCoding::encode(parsed(text)); }

// Other tests edit this text in place: they search for the port member with its value 22 and
// insert before the last character. Keep that spelling and the closing brace at the very end. The
// id is in lower case so that the change to upper case on writing can be seen.
const char* kHostMinimal = R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","hostname":"h","port":22,"user":"u"})";

TEST(JSONValueTest, DecodesEveryKindAndWritesTheSameText) {
  const std::string text = R"({"a":[1,2.5,"x",null,true,{"b":{}}]})";
  JSONValue v = parsed(text);
  const JSONArray& a = *v.asObject()->at("a").asArray();
  // ASSERT stops the test here, since the indexing below would run past the end of a shorter
  // array.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].kind(), JSONValue::Kind::integer);
  EXPECT_EQ(a[1].kind(), JSONValue::Kind::real);
  EXPECT_EQ(a[2].kind(), JSONValue::Kind::string);
  EXPECT_EQ(a[3].kind(), JSONValue::Kind::null);
  EXPECT_EQ(a[4].kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(a[5].asObject()->at("b").kind(), JSONValue::Kind::object);
  EXPECT_EQ(SyncCoding::encode(v), text);
}

TEST(JSONValueTest, NumbersTable) {
  struct Case {
    const char* text;
    JSONValue::Kind kind;
    const char* written;
  } cases[] = {
      {"5", JSONValue::Kind::integer, "5"},
      {"5.0", JSONValue::Kind::integer, "5"},
      {"1e3", JSONValue::Kind::integer, "1000"},
      {"-3", JSONValue::Kind::integer, "-3"},
      {"-0.0", JSONValue::Kind::integer, "0"},
      {"9223372036854775807", JSONValue::Kind::integer, "9223372036854775807"},
      {"-9223372036854775808", JSONValue::Kind::integer, "-9223372036854775808"},
      {"9223372036854775808", JSONValue::Kind::real, "9223372036854775808"},
      {"2.5", JSONValue::Kind::real, "2.5"},
      {"1e300", JSONValue::Kind::real, "1e+300"},
      {"0.1", JSONValue::Kind::real, "0.1"},
  };
  for (const auto& c : cases) {
    JSONValue v = parsed(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.dump(), c.written) << c.text;
    // Reading the written text again must give an equal value. As equality also looks at the kind,
    // a real must not come back as an integer.
    EXPECT_EQ(parsed(v.dump()), v) << c.text;
  }
  // 1e400 is beyond the range of a double, about 1.8e308. It is refused instead of turning into
  // infinity, also when it sits inside an array.
  EXPECT_FALSE(JSONValue::parse("1e400").has_value());
  EXPECT_FALSE(JSONValue::parse("[-1e400]").has_value());
}

TEST(JSONValueTest, EqualityAndHash) {
  // Integer and real values differ even when the numbers are the same. A value built from 1.0 in
  // code therefore differs from the parsed text 1.0, which the parser turns into an integer.
  EXPECT_NE(JSONValue(int64_t{1}), JSONValue(1.0));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  // Equal values must hash alike. The two zeros have different bit patterns, so hashing the raw
  // bits would break this.
  EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
  EXPECT_NE(JSONValue(JSONArray{}), JSONValue());
  EXPECT_NE(JSONValue(JSONObject{}), JSONValue());
  EXPECT_NE(JSONValue(JSONArray{}), JSONValue(JSONObject{}));
  EXPECT_NE(parsed("\"22\""), parsed("22"));
  // Canonically equivalent strings (precomposed and decomposed e-acute) are equal.
  JSONValue pre(std::string("caf\xC3\xA9")), dec(std::string("cafe\xCC\x81"));
  EXPECT_EQ(pre, dec);
  // The byte sequences differ, C3 A9 against 65 CC 81, so the hash has to treat equivalent forms
  // alike just as the comparison does.
  EXPECT_EQ(pre.hash(), dec.hash());
  // Member order does not matter.
  EXPECT_EQ(parsed(R"({"a":1,"b":[true]})"), parsed(R"({"b":[true],"a":1})"));
  // The hash must not depend on the order in which members were read, or equal objects could land
  // in different buckets.
  EXPECT_EQ(parsed(R"({"a":1,"b":[true]})").hash(), parsed(R"({"b":[true],"a":1})").hash());
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
}

TEST(JSONValueTest, SyncFormEscapesSlashesAndKeepsUtf8) {
  EXPECT_EQ(roundTrip(R"({"p":"/usr/local/bin/mosh-server"})"), R"({"p":"\/usr\/local\/bin\/mosh-server"})");
  // The escaped slash is read as a plain slash and escaped once on writing, so repeated round
  // trips do not pile up backslashes.
  EXPECT_EQ(roundTrip(R"(["a\/b"])"), R"(["a\/b"])");
  EXPECT_EQ(roundTrip("[\"\xE4\xBD\xA0\xE5\xA5\xBD\"]"), "[\"\xE4\xBD\xA0\xE5\xA5\xBD\"]");
  EXPECT_EQ(roundTrip(R"(["\u0001\n\"\\"])"), R"(["\u0001\n\"\\"])");
  // Members are written sorted by name at each level, which gives the same text for the same
  // content whatever order it arrived in.
  EXPECT_EQ(roundTrip(R"({"b":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(JSONValueTest, BadInputIsAnErrorThatSaysWhere) {
  // The inputs cover empty text, a cut array, a missing colon, a cut literal, text after the
  // value, a byte that is not valid UTF-8 and a misspelt literal.
  for (const char* bad : {"", "[1,", "{\"a\" 1}", "nul", "[1]x", "\"\xFF\"", "{\"a\":tru}"}) {
    auto v = JSONValue::parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_FALSE(v.error().message.empty());
  }
  auto v = JSONValue::parse("[1, 2, oops]");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().text().find("byte"), std::string::npos) << v.error().text();
  // The nesting limit is inclusive: 256 levels are accepted and 257 are refused, with the limit
  // named in the message.
  std::string deep(256, '[');
  deep += std::string(256, ']');
  EXPECT_TRUE(JSONValue::parse(deep).has_value());
  std::string deeper(257, '[');
  deeper += std::string(257, ']');
  auto d = JSONValue::parse(deeper);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().text().find("256"), std::string::npos);
  // A very deep input is refused without exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_FALSE(JSONValue::parse(huge).has_value());
}

// Only the hyphenated 8-4-4-4-12 form is accepted, in either case, and text() writes upper case.
// The refused inputs have braces, no hyphens, one digit too few, a letter that is not hexadecimal,
// a plus sign in place of a hyphen, or nothing at all.
TEST(SyncUuidTest, StrictTextForm) {
  auto id = SyncUuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(SyncUuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), id);
  for (const char* bad : {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810+9dad-11d1-80b4-00c04fd430c8", ""})
    EXPECT_FALSE(SyncUuid::parse(bad)) << bad;
  EXPECT_NE(SyncUuid::random(), SyncUuid::random());
}

TEST(SyncHostTest, MinimalObjectGetsDefaultsAndWritesThemBack) {
  auto h = SyncHost::decode(parsed(kHostMinimal));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->connectionMethod(), SyncHost::ConnectionMethod::ssh);
  EXPECT_EQ(h->predictionMode(), SyncHost::PredictionMode::adaptive);
  EXPECT_EQ(h->authMethod(), SyncHost::AuthMethod::password);
  EXPECT_EQ(h->passwordStorage(), SyncHost::PasswordStorage::save);
  EXPECT_EQ(h->platform(), HostPlatform::generic);
  EXPECT_TRUE(h->syncPassword);
  // Optional members that are absent stay empty and get no default. The encoded text below leaves
  // them out, while the defaulted settings are written in full.
  EXPECT_FALSE(h->moshServerPath || h->keyFileID || h->hostKeyFingerprint || h->scriptID || h->proxyJumpID);
  EXPECT_TRUE(h->unknownFields().empty());
  EXPECT_EQ(SyncCoding::encode(h->encode()),
            R"({"authMethod":"password","connectionMethod":"ssh","hostname":"h","id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
            R"("name":"n","passwordStorage":"save","platform":"generic","port":22,"predictionMode":"adaptive","syncPassword":true,"user":"u"})");
  // A blank host encodes the same members.
  SyncHost b = SyncHost::blank();
  b.name = "n";
  b.hostname = "h";
  b.user = "u";
  // Equality after a round trip shows that blank() starts from settings that decode gives back
  // unchanged.
  auto again = SyncHost::decode(b.encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, b);
}

// The host keeps the raw string of a setting beside its typed reading. An unknown value such as
// telnet reads as ssh but is written back as telnet, so a client that does not know a value does
// not erase it.
TEST(SyncHostTest, RawSettingsSurvive) {
  auto h = SyncHost::decode(parsed(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","hostname":"h","port":22,"user":"",)"
                                   R"("connectionMethod":"telnet","predictionMode":"","platform":"Plan9","moshServerPath":null,)"
                                   R"("hostKeyFingerprint":"SHA256:x","syncPassword":false,"Port":2222,)"
                                   R"("extra":"s","nested":{"k":[1,{"z":null}]}})"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->connectionMethodRaw(), "telnet");
  EXPECT_EQ(h->connectionMethod(), SyncHost::ConnectionMethod::ssh);
  EXPECT_EQ(h->predictionModeRaw(), "");
  EXPECT_EQ(h->platform(), HostPlatform::generic);
  EXPECT_FALSE(h->moshServerPath.has_value());
  EXPECT_FALSE(h->syncPassword);
  EXPECT_EQ(h->port, 22);
  // The three are Port, extra and nested. Member names are matched by exact case, so Port with
  // 2222 is an unknown member and does not touch the port, which stays 22.
  EXPECT_EQ(h->unknownFields().size(), 3u);
  EXPECT_EQ(*h->unknownFields().at("Port").asInt(), 2222);
  std::string text = SyncCoding::encode(h->encode());
  EXPECT_NE(text.find(R"("connectionMethod":"telnet")"), std::string::npos);
  EXPECT_NE(text.find(R"("predictionMode":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("nested":{"k":[1,{"z":null}]})"), std::string::npos);
  // A null in a known optional member counts as absent, and the member is dropped on writing.
  EXPECT_EQ(text.find("moshServerPath"), std::string::npos);
  // Writing the typed value just read replaces the raw string.
  SyncHost w = *h;
  // Not a no-op: the getter returns generic for Plan9, and the setter stores that reading as the
  // new raw string. Setting a value just read therefore loses an unknown one.
  w.setPlatform(w.platform());
  EXPECT_EQ(w.platformRaw(), "generic");
  EXPECT_NE(w, *h);
  // Decoding what was written gives the same host.
  auto again = SyncHost::decode(parsed(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h);
  EXPECT_EQ(again->hash(), h->hash());
}

// Each patch breaks one member and the error text must name it. Null is refused for the port
// because that member is required, unlike the optional ones.
TEST(SyncHostTest, DecodeFailuresNameTheMember) {
  struct Case {
    const char* patch;  // replaces the "port" member
    const char* member;
  } cases[] = {
      {R"("port":"22")", "port"},
      {R"("port":22,"syncPassword":1)", "syncPassword"},
      {R"("port":22,"connectionMethod":3)", "connectionMethod"},
      {R"("port":22,"keyFileID":"nope")", "keyFileID"},
      {R"("port":22.5)", "port"},
      {R"("port":null)", "port"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(kHostMinimal);
    // The length 9 is that of the replaced text, quotes included.
    text.replace(text.find(R"("port":22)"), 9, c.patch);
    auto h = SyncHost::decode(parsed(text));
    ASSERT_FALSE(h) << c.patch;
    EXPECT_NE(h.error().text().find(c.member), std::string::npos) << h.error().text();
  }
  // A missing user is an error, but the next line shows that empty strings are accepted. Decoding
  // checks presence and type, not whether the host can be used.
  EXPECT_FALSE(SyncHost::decode(parsed(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","hostname":"h","port":22})")));
  EXPECT_TRUE(SyncHost::decode(parsed(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"","hostname":"","port":22,"user":""})")));
  EXPECT_FALSE(SyncHost::decode(parsed("[]")));
}

TEST(SyncHostTest, EqualityCoversRawCaseAndUnknownMembers) {
  auto a = SyncHost::decode(parsed(kHostMinimal));
  std::string withPlatform = kHostMinimal;
  // The insertion point is just before the closing brace, so the new member joins the top-level
  // object.
  withPlatform.insert(withPlatform.size() - 1, R"(,"platform":"Generic")");
  auto b = SyncHost::decode(parsed(withPlatform));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->platform(), HostPlatform::generic);
  // Both hosts read as generic, but the raw strings differ in case, and equality compares those.
  EXPECT_NE(*a, *b);
  std::string withExtra = kHostMinimal;
  withExtra.insert(withExtra.size() - 1, R"(,"x":null)");
  auto c = SyncHost::decode(parsed(withExtra));
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
  // An unknown member holding null is kept and written back, whereas a null in a known optional
  // member is dropped.
  EXPECT_TRUE(c->unknownFields().at("x").isNull());
  EXPECT_NE(SyncCoding::encode(c->encode()).find(R"("x":null)"), std::string::npos);
}

TEST(ScriptTest, RoundTripsAndDates) {
  // This text is already in the written form, with sorted members, escaped slashes and an
  // upper-case id, so the encoded script can be compared with it as a whole.
  const char* text = R"({"content":"echo \"a\\b\"\nls \/tmp","createdAt":30.5,"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"","zz":{"n":1}})";
  auto s = Script::decode(parsed(text));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->content, "echo \"a\\b\"\nls /tmp");
  EXPECT_EQ(s->createdAt, 30.5);
  EXPECT_EQ(SyncCoding::encode(s->encode()), text);
  Script z(SyncUuid::random(), "", "", 0);
  // Zero and empty strings are real values here and must be written, because decoding refuses a
  // script without createdAt.
  EXPECT_NE(SyncCoding::encode(z.encode()).find(R"("createdAt":0)"), std::string::npos);
  auto zz = Script::decode(z.encode());
  ASSERT_TRUE(zz);
  EXPECT_EQ(*zz, z);
  // One third has no exact decimal form. The exact comparison below holds only if enough digits
  // are written to restore the same double.
  Script frac(SyncUuid::random(), "n", "c", 1.0 / 3.0);
  auto f = Script::decode(parsed(SyncCoding::encode(frac.encode())));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->createdAt, frac.createdAt);
  // The refused scripts have a date given as text, no createdAt at all, and an id that is not a
  // UUID.
  for (const char* bad : {R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"","content":"","createdAt":"2001-01-01T00:00:00Z"})",
                          R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"","content":""})",
                          R"({"id":"x","name":"","content":"","createdAt":1})"})
    EXPECT_FALSE(Script::decode(parsed(bad))) << bad;
  // Only a value nested inside an unknown member changes, and that is enough to make the scripts
  // unequal.
  std::string other = text;
  other.replace(other.find(R"("n":1)"), 5, R"("n":2)");
  EXPECT_NE(*Script::decode(parsed(other)), *s);
}

TEST(SyncCodingTest, ListsKeepBadElementsAndEncodeStably) {
  const std::string list = std::string("[") + kHostMinimal + R"(,{"id":"bad"},7,)" + kHostMinimal + "]";
  auto items = SyncCoding::decodeList<SyncHost>(list);
  ASSERT_TRUE(items);
  // An element that is not a valid host is kept as a plain JSON value in its own place, so bad
  // entries are neither lost nor moved. The host that appears twice is kept twice.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<SyncHost>((*items)[0]));
  EXPECT_TRUE(std::holds_alternative<JSONValue>((*items)[1]));
  EXPECT_TRUE(std::holds_alternative<JSONValue>((*items)[2]));
  std::string once = SyncCoding::encodeList<SyncHost>(*items);
  EXPECT_NE(once.find(R"({"id":"bad"},7,)"), std::string::npos);
  auto again = SyncCoding::decodeList<SyncHost>(once);
  ASSERT_TRUE(again);
  // The comparison is with the first encoding and not with the input, because that pass already
  // adds defaults and changes the id to upper case. From then on the text must stay the same.
  EXPECT_EQ(SyncCoding::encodeList<SyncHost>(*again), once);
  // A bad element is tolerated, but the outer value has to be a complete array, otherwise the
  // whole decode fails.
  EXPECT_FALSE(SyncCoding::decodeList<SyncHost>("{}"));
  EXPECT_FALSE(SyncCoding::decodeList<SyncHost>("null"));
  EXPECT_FALSE(SyncCoding::decodeList<SyncHost>("[1,"));
}

TEST(SyncNamespaceTest, RawValues) {
  EXPECT_EQ(allNamespaces(), (std::set<std::string>{"hosts", "scripts", "drives", "custom_templates", "settings", "vurn_hosts"}));
  // Lookup goes by the raw string in exact case, not by the enumerator's name, so customTemplates
  // and Hosts find nothing.
  EXPECT_EQ(fromRaw<SyncNamespace>("custom_templates"), SyncNamespace::customTemplates);
  EXPECT_FALSE(fromRaw<SyncNamespace>("customTemplates"));
  EXPECT_FALSE(fromRaw<SyncNamespace>("Hosts"));
  EXPECT_EQ(allCases<HostPlatform>().size(), 6u);
  EXPECT_EQ(fromRaw<SyncHost::AuthMethod>("keyboardInteractive"), SyncHost::AuthMethod::keyboardInteractive);
  EXPECT_FALSE(AnyCodingKey::fromInt(3));
}

}  // namespace

namespace {

// The direct writer and the value writer give the same bytes.
TEST(SyncCodingTest, DirectWritingMatchesTheValueForm) {
  // Fills the optional members that blank() may leave empty, and puts a slash and quotes in the
  // name so that both writers have to escape.
  SyncHost full = SyncHost::blank();
  full.name = "n/\"x\"";
  full.moshServerPath = "/usr/bin/mosh-server";
  full.keyFileID = SyncUuid::random();
  full.scriptID = SyncUuid::random();
  full.proxyJumpID = SyncUuid::random();
  full.hostKeyFingerprint = "SHA256:abc";
  // The unknown names are chosen to sort around the known ones: A and aa come before authMethod,
  // id2 right after id, p before passwordStorage and zzz after user. The direct writer has to
  // weave them in at the right places, and sort the members nested in zzz too.
  auto withUnknown = SyncHost::decode(JSONValue::parse(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","hostname":"h",)"
                                                       R"("port":22,"user":"u","A":1,"aa":[],"id2":null,"zzz":{"b":1,"a":2},"p":3})")
                                          .value());
  ASSERT_TRUE(withUnknown);
  for (const SyncHost& h : {SyncHost::blank(), full, *withUnknown}) {
    std::string direct;
    h.encodeTo(direct);
    EXPECT_EQ(direct, SyncCoding::encode(h.encode()));
  }
  // The same check for scripts: b sorts before content, createdAtX directly after createdAt, and
  // zz last.
  auto script = Script::decode(JSONValue::parse(R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"n","content":"c",)"
                                                R"("createdAt":12.75,"b":1,"createdAtX":2,"zz":[]})")
                                   .value());
  ASSERT_TRUE(script);
  // The dates 12.75 and 30 make both writers handle a fraction and a whole number held in a
  // double, which must come out as the same text.
  for (const Script& s : {*script, Script(SyncUuid::random(), "", "", 30)}) {
    std::string direct;
    s.encodeTo(direct);
    EXPECT_EQ(direct, SyncCoding::encode(s.encode()));
  }
}

}  // namespace
