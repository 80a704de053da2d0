/*
 * Checks the text encodings against fixed tables: base64 in its URL-safe and padded forms, hex,
 * and UTF-8 validation, repair and decoding. Encoders are compared with exact output, while strict
 * decoders must return an empty result for malformed input. The UTF-8 repair and scalar decoding
 * never refuse; they put U+FFFD in place of bad bytes, and the tests hold the two to the same
 * replacement rule.
 */
#include "brolvane/common/encoding.hpp"

#include <gtest/gtest.h>

using namespace brolvane::common;

namespace {
// The braces pick the vector's iterator-pair constructor, which converts each char to uint8_t, so
// bytes above 0x7f compare correctly with decoder output.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(Base64Url, RoundTripsEveryTailLength) {
  // RFC 4648 test vectors, URL-safe and without padding.
  struct Case { std::string_view plain, encoded; };
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more: one leftover byte gives two
  // characters, two give three.
  const Case cases[] = {{"", ""},          {"f", "Zg"},         {"fo", "Zm8"},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.encoded);
    auto d = base64url_decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(*d, bytes(c.plain));
  }
  // The 24 bits split into the sextets 62, 63, 63, 62, the two values where the URL-safe alphabet
  // has - and _ instead of + and /.
  const std::vector<uint8_t> high = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_encode(high), "-__-");
}

TEST(Base64Url, RefusesMalformedText) {
  // "Zh" has a legal length and alphabet, but its last character carries leftover bits that are
  // not zero; the only accepted spelling of that byte is "Zg".
  for (std::string_view bad : {"Zg==", "Zm8=", "Z", "Zm9v+", "Zm9v/", "Zh", "a b"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Base64Std, PaddedRoundTrip) {
  EXPECT_EQ(base64_encode(as_bytes("fo")), "Zm8=");
  EXPECT_EQ(*base64_decode("Zm8="), bytes("fo"));
  EXPECT_FALSE(base64_decode("Zm8").has_value());
}

TEST(Hex, LowerCaseOutAndStrictIn) {
  const std::vector<uint8_t> v = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(v), "00abff10");
  EXPECT_EQ(*hex_decode("00ABff10"), v);
  // An odd number of digits fails, as does a character that is no hex digit.
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_valid_utf8("Hello, w\xc3\xb6rld \xf0\x9f\x98\x80"));
  for (std::string_view bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Row {
    std::string_view in, out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"w\xc3\xb6rld \xf0\x9f\x98\x80", "w\xc3\xb6rld \xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_valid_utf8(row.in), row.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(row.in)));
    // Scalars read the same way: a replacement character for each byte that starts no
    // sequence.
    EXPECT_EQ(encode_utf8(decode_utf8(row.in)), row.out);
  }
}

TEST(Utf8, DecodesScalarsUpToALimit) {
  struct Row {
    std::string_view in;
    size_t limit;
    std::u32string_view out;
  };
  // The limit counts scalars produced, not bytes read: with a limit of 1 the four-byte sequence is
  // decoded whole and the z is left out. The literal "a\xff" "b\xc3" is split because a hex escape
  // takes in every hex digit that follows, including the b.
  const Row rows[] = {
      {"w\xc3\xb6rld \xf0\x9f\x98\x80", 100, U"w\u00F6rld \U0001F600"},
      {"a\xff" "b\xc3", 100, U"a\uFFFDb\uFFFD"},
      {"\xed\xa0\x80", 100, U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xc0\xaf", 100, U"\uFFFD\uFFFD"},              // an overlong
      {"\xf4\x90\x80\x80", 100, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"abc", 2, U"ab"},
      {"\xff\xff\xff", 2, U"\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\x80z", 1, U"\U0001F600"},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_utf8(row.in, row.limit), row.out) << row.in;
}
