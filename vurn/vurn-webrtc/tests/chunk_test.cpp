#include <gtest/gtest.h>

#include <numeric>

#include "vurn_webrtc/chunk.hpp"
#include "vurn_webrtc/webrtc.hpp"

namespace vurn_webrtc {
namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

uint16_t index_of(const Chunk& c) { return c[4] | (c[5] << 8); }
uint16_t count_of(const Chunk& c) { return c[6] | (c[7] << 8); }
uint32_t word_of(const Chunk& c) { return c[0] | (c[1] << 8) | (c[2] << 16) | (uint32_t(c[3]) << 24); }

TEST(Chunks, SizesFollowTheSixteenKibibytePieces) {
  struct Case {
    size_t len;
    std::vector<size_t> pieces;
  };
  for (const auto& c : std::vector<Case>{{0, {0}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}}) {
    auto chunks = encode_payload_chunks(9, 0, 1, false, pattern(c.len));
    ASSERT_EQ(chunks.size(), c.pieces.size()) << c.len;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), kChunkHeaderSize + c.pieces[i]);
      EXPECT_EQ(index_of(chunks[i]), i);
      EXPECT_EQ(count_of(chunks[i]), chunks.size());
      EXPECT_EQ(word_of(chunks[i]), 9u);
    }
  }
}

TEST(Chunks, HeaderCarriesIdTagTimestampAndFlag) {
  vurn_proto::VideoFrame f{0x0102030405060708ull, true, pattern(5), 17};
  auto chunks = encode_frame_chunks((1u << 28) + 5, f);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(word_of(chunks[0]), (1u << 28) | 5u);  // tag 17 & 0xF = 1, id 5
  EXPECT_EQ(chunks[0][8], 0x08);
  EXPECT_EQ(chunks[0][15], 0x01);
  EXPECT_EQ(chunks[0][16], 1);
  auto audio = encode_audio_chunks(3, vurn_proto::AudioFrame{7, pattern(3)});
  EXPECT_EQ(word_of(audio[0]), 3u);
  EXPECT_EQ(audio[0][16], 0);
}

TEST(Reassembler, RoundTripsFramesOfEverySize) {
  FrameReassembler re;
  for (size_t len : {0, 1, 16384, 16385, 40000, 100000}) {
    auto data = pattern(len);
    auto chunks = encode_payload_chunks(static_cast<uint32_t>(len), 3, len + 1, len % 2 == 0, data);
    std::optional<ReassembledFrame> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
      out = re.push(chunks[i]);
      if (i + 1 < chunks.size()) { EXPECT_FALSE(out); }
    }
    ASSERT_TRUE(out) << len;
    EXPECT_EQ(out->payload, data);
    EXPECT_EQ(out->timestamp, len + 1);
    EXPECT_EQ(out->tag, 3u);
    EXPECT_EQ(out->keyframe, len % 2 == 0);
  }
}

TEST(Reassembler, GapsRestartsAndMalformedChunks) {
  auto a = encode_payload_chunks(1, 0, 0, false, pattern(4 * 16384));
  auto b = encode_payload_chunks(2, 0, 0, false, pattern(2 * 16384));
  FrameReassembler re;
  // 0, 1, 3: the gap abandons the frame.
  EXPECT_FALSE(re.push(a[0]));
  EXPECT_FALSE(re.push(a[1]));
  EXPECT_FALSE(re.push(a[3]));
  EXPECT_FALSE(re.active());
  // The next frame's chunk 0 starts afresh.
  EXPECT_FALSE(re.push(b[0]));
  EXPECT_TRUE(re.push(b[1]));
  // A chunk 0 in the middle of a frame discards the half frame.
  EXPECT_FALSE(re.push(a[0]));
  EXPECT_FALSE(re.push(b[0]));
  EXPECT_TRUE(re.push(b[1]));
  // A chunk of another frame id in the middle abandons.
  EXPECT_FALSE(re.push(a[0]));
  EXPECT_FALSE(re.push(b[1]));
  EXPECT_FALSE(re.active());
  // Too short, count 0, or an oversized piece: ignored or refused.
  EXPECT_FALSE(re.push(std::vector<uint8_t>(16, 0)));
  auto zero = b[0];
  zero[6] = zero[7] = 0;
  EXPECT_FALSE(re.push(zero));
  auto big = b[0];
  big.push_back(1);
  EXPECT_FALSE(re.push(big));
  EXPECT_FALSE(re.active());
}

TEST(Reassembler, StateUnchangedByIgnoredChunks) {
  auto a = encode_payload_chunks(1, 0, 0, false, pattern(2 * 16384));
  FrameReassembler re;
  EXPECT_FALSE(re.push(a[0]));
  EXPECT_FALSE(re.push(std::vector<uint8_t>(16, 0)));
  EXPECT_TRUE(re.push(a[1]));
}

// A chunk keeps the display's low four bits; the viewer end takes the full id back from
// the ids the host announced.
TEST(DisplayIds, RestoredFromTheAnnouncedIds) {
  struct Row {
    uint32_t tag;
    std::vector<uint32_t> seen;
    uint32_t id;
  };
  const Row rows[] = {
      {0xB, {0x1A2B}, 0x1A2B},
      {0xB, {0x1A2B, 0x1A2B}, 0x1A2B},
      {0xB, {0x1A2B, 0x3C4B}, 0xB},  // ambiguous
      {0xB, {0x1A2C}, 0xB},          // none matches
      {0x3, {}, 0x3},
      {0x0, {0, 0x1F0}, 0x0},
      {0x0, {0x1F0}, 0x1F0},
  };
  for (const auto& row : rows) EXPECT_EQ(restore_display_id(row.tag, row.seen), row.id) << row.tag;
  // The frame sent for a monitor atom carries only its low bits.
  vurn_proto::VideoFrame f{1, true, pattern(10), 0x1A2B};
  EXPECT_EQ(word_of(encode_frame_chunks(5, f)[0]) >> 28, 0xBu);
}

}  // namespace
}  // namespace vurn_webrtc
