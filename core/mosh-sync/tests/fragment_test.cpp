/*
 * Tests splitting data into numbered fragments, putting them back together in any order, and zlib
 * compression. frag() builds raw fragments by hand so the reassembler is tested apart from
 * Fragmenter, and one round trip joins the two. A reassembler result has two layers: an outer
 * error for a fragment too short to parse, and an inner empty value while pieces are still
 * missing.
 */
#include <gtest/gtest.h>

#include "brolvane/common/encoding.hpp"
#include "mosh_sync/compress.hpp"
#include "mosh_sync/fragment.hpp"

namespace {

using namespace mosh_sync::fragment;
using Bytes = std::vector<uint8_t>;

// Gives 20 hex digits, 16 for the id and 4 for the number word, hence substr(16) in the tests. The
// fragment must have at least ten bytes.
std::string header(const Bytes& f) { return brolvane::common::hex_encode(std::span(f).first(10)); }

// Layout: the id in eight big-endian bytes, then a 16-bit word with the final flag in its top bit
// and the number below it. Number 1, final, gives 80 01.
Bytes frag(uint64_t id, uint16_t number, bool final, Bytes contents) {
  Bytes f;
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(id >> (8 * i)));
  const uint16_t w = static_cast<uint16_t>(number | (final ? 0x8000 : 0));
  f.push_back(static_cast<uint8_t>(w >> 8));
  f.push_back(static_cast<uint8_t>(w));
  f.insert(f.end(), contents.begin(), contents.end());
  return f;
}

bool incomplete(const std::expected<Reassembler::Result, FragmentTooShort>& r) {
  return r.has_value() && !r->has_value();
}
Bytes data_of(const std::expected<Reassembler::Result, FragmentTooShort>& r) { return r.value().value(); }

TEST(Fragmenter, IdsCountUpEvenAcrossFailures) {
  Fragmenter f(1);
  EXPECT_EQ(header(f.fragment(Bytes{1})->at(0)), "00000000000000008000");
  EXPECT_EQ(header(f.fragment(Bytes{1})->at(0)), "00000000000000018000");
  // One content byte per fragment makes this need one fragment too many. The refused call still
  // uses up id 2, so the next id is 3.
  Bytes huge(kMaxFragments + 1, 0);
  EXPECT_FALSE(f.fragment(huge).has_value());
  EXPECT_EQ(header(f.fragment(Bytes{1})->at(0)), "00000000000000038000");
  EXPECT_TRUE(Fragmenter(1).fragment(Bytes(kMaxFragments, 0)).has_value());
}

TEST(Fragmenter, ChunkBoundaries) {
  Fragmenter f;
  // 1194 content bytes plus the 10-byte header make 1204; one more byte starts a second fragment,
  // and no data still gives one header-only final fragment.
  auto one = *f.fragment(Bytes(1194, 7));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(header(one[0]), "00000000000000008000");
  EXPECT_EQ(one[0].size(), 1204u);
  auto two = *f.fragment(Bytes(1195, 7));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(header(two[0]).substr(16), "0000");
  EXPECT_EQ(header(two[1]).substr(16), "8001");
  EXPECT_EQ(two[0].size() - 10, 1194u);
  EXPECT_EQ(two[1].size() - 10, 1u);
  auto empty = *f.fragment({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size(), 10u);
  EXPECT_EQ(header(empty[0]).substr(16), "8000");
}

TEST(Reassembler, OutOfOrderCompletes) {
  Reassembler r;
  EXPECT_TRUE(incomplete(r.ingest(frag(3, 1, true, {'b'}))));
  EXPECT_EQ(data_of(r.ingest(frag(3, 0, false, {'a'}))), (Bytes{'a', 'b'}));
  EXPECT_EQ(r.collected(), 0u);
}

// Only one id is collected at a time, and a lower id displaces a higher one too.
TEST(Reassembler, OtherIdDiscardsCollection) {
  Reassembler r;
  EXPECT_TRUE(incomplete(r.ingest(frag(5, 0, false, {'x'}))));
  EXPECT_EQ(data_of(r.ingest(frag(4, 0, true, {'y'}))), (Bytes{'y'}));
  EXPECT_EQ(r.collected(), 0u);
}

// Final number 2 implies three fragments, and three are held, but they are 0, 2 and 3. A count
// alone would complete this wrongly, as 1 is missing.
TEST(Reassembler, GapOrExtraNumberIsIncomplete) {
  Reassembler r;
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 0, false, {}))));
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 3, false, {}))));
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 2, true, {}))));
  EXPECT_EQ(r.collected(), 3u);
}

TEST(Reassembler, DuplicateReplacesAndCompletedIdStartsFresh) {
  Reassembler r;
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 0, false, {'a'}))));
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 0, false, {'A'}))));
  EXPECT_EQ(data_of(r.ingest(frag(1, 1, true, {'b'}))), (Bytes{'A', 'b'}));
  // Completion forgot id 1, so this late copy begins a new collection.
  EXPECT_TRUE(incomplete(r.ingest(frag(1, 1, true, {'b'}))));
}

TEST(Reassembler, ShortFragmentRefusedAndCollectionKept) {
  Reassembler r;
  EXPECT_TRUE(incomplete(r.ingest(frag(2, 1, true, {'b'}))));
  auto bad = r.ingest(Bytes(9, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().length, 9u);
  EXPECT_EQ(data_of(r.ingest(frag(2, 0, false, {'a'}))), (Bytes{'a', 'b'}));
  // Exactly ten bytes is a valid fragment with no contents, so the result is complete but empty
  // data.
  EXPECT_EQ(data_of(r.ingest(frag(9, 0, true, {}))), Bytes{});
}

TEST(Reassembler, RoundTripThroughFragmenterInAnyOrder) {
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Fragmenter f;
  auto frags = *f.fragment(data);
  // Four full chunks take 4776 bytes and the fifth the last 224.
  ASSERT_EQ(frags.size(), 5u);
  Reassembler r;
  for (int i : {4, 2, 0, 3}) EXPECT_TRUE(incomplete(r.ingest(frags[i])));
  EXPECT_EQ(data_of(r.ingest(frags[1])), data);
}

TEST(Compress, RoundTrips) {
  namespace cz = mosh_sync::compress;
  for (const Bytes& x : {Bytes{}, Bytes{1, 2, 3}, Bytes(100000, 'z')}) {
    auto back = cz::decompress(cz::compress(x));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, x);
  }
  EXPECT_EQ(cz::compress(Bytes{})[0], 0x78);
}

TEST(Compress, EmptyTruncatedTrailingAndCorrupt) {
  namespace cz = mosh_sync::compress;
  EXPECT_EQ(cz::decompress({}).value(), Bytes{});
  auto bad = cz::decompress(Bytes{0x78, 0x9C, 0xFF});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "corrupt deflate stream");

  Bytes text(3000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>((i * i) >> 3);
  auto z = cz::compress(text);
  auto trailing = z;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(cz::decompress(trailing).value(), text);
  // A truncated stream counts as success and returns the prefix decoded so far, so success alone
  // does not mean the data is complete.
  auto cut = cz::decompress(std::span(z).first(z.size() / 2));
  ASSERT_TRUE(cut.has_value());
  EXPECT_LT(cut->size(), text.size());
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), text.begin()));
  auto bad_sum = z;
  // A zlib stream ends in its Adler-32 checksum, so a flipped bit there must be caught even though
  // the data itself inflates fully.
  bad_sum.back() ^= 1;
  EXPECT_FALSE(cz::decompress(bad_sum).has_value());
}

// One output buffer through streams of every kind: the results of fresh calls, and a
// buffer grown by an earlier stream never lets one through above the limit.
TEST(Compress, ReusedOutputMatchesFreshCalls) {
  namespace cz = mosh_sync::compress;
  Bytes text(3000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>((i * i) >> 3);
  const auto z = cz::compress(text);
  const std::vector<std::pair<Bytes, std::size_t>> streams = {
      {cz::compress(Bytes(100000, 'z')), cz::kMaxDecompressedSize},
      {cz::compress(Bytes{1, 2, 3}), cz::kMaxDecompressedSize},
      {Bytes{}, cz::kMaxDecompressedSize},
      {Bytes{0x78, 0x9C, 0xFF}, cz::kMaxDecompressedSize},
      {Bytes(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(z.size() / 2)), cz::kMaxDecompressedSize},
      {cz::compress(Bytes(5000, 'a')), 5000},
      {cz::compress(Bytes(5001, 'a')), 5000},
      {cz::compress(Bytes(100000, 'z')), 5000},
      {z, cz::kMaxDecompressedSize},
  };
  // Carries its size and contents from one stream to the next, starting with 100000 bytes, so
  // leftovers would show up as a mismatch with the fresh call.
  Bytes out;
  for (const auto& [s, limit] : streams) {
    const auto fresh = cz::decompress(s, limit);
    const auto reused = cz::decompress_into(s, out, limit);
    ASSERT_EQ(reused.has_value(), fresh.has_value());
    if (fresh) {
      EXPECT_EQ(out, *fresh);
    } else {
      EXPECT_EQ(reused.error(), fresh.error());
    }
  }
  // A buffer already larger than the limit.
  ASSERT_TRUE(cz::decompress_into(cz::compress(Bytes(100000, 'z')), out).has_value());
  // 5001 bytes would fit the existing 100000-byte buffer, so the limit has to be checked against
  // the output, not against buffer growth.
  auto over = cz::decompress_into(cz::compress(Bytes(5001, 'a')), out, 5000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "decompressed instruction too large");
  ASSERT_TRUE(cz::decompress_into(cz::compress(Bytes(5000, 'a')), out, 5000).has_value());
  EXPECT_EQ(out, Bytes(5000, 'a'));
}

TEST(Compress, InflationAboveTheLimitIsRefused) {
  namespace cz = mosh_sync::compress;
  Bytes big(cz::kMaxDecompressedSize + 1, 'a');
  auto bomb = cz::decompress(cz::compress(big));
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().message, "decompressed instruction too large");
  Bytes exact(cz::kMaxDecompressedSize, 'a');
  EXPECT_EQ(cz::decompress(cz::compress(exact)).value().size(), cz::kMaxDecompressedSize);
}

}  // namespace
