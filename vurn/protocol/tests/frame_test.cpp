/*
 * Checks how message bodies are wrapped into frames, a four-byte little-endian length followed by
 * the body, and how they are taken out again. The tests sit on both sides of the 8 MiB body limit
 * when writing and when reading, then cover partial input, consecutive frames and bodies that are
 * already encoded.
 */
#include <gtest/gtest.h>

#include <array>

#include "vurn_proto/frame.hpp"

using namespace vurn_proto;
using Bytes = std::vector<uint8_t>;

namespace {

// A LoupeTile whose body is exactly `body_len` bytes (index, 4-byte length, payload).
AgentMsg tile_with_body(size_t body_len) { return AgentMsg::LoupeTile{Bytes(body_len - 5, 0x42)}; }

TEST(Frame, BodyOfExactlyEightMiBIsFramed) {
  auto msg = tile_with_body(kMaxFrameBody);
  // Confirms the arithmetic of tile_with_body: the payload is 8388603 bytes, and its length takes
  // four varint bytes, as any length from 2097152 to 268435455 does. A much smaller body_len would
  // need fewer and miss its target.
  ASSERT_EQ(encoded_size(msg), kMaxFrameBody);
  auto frame = encode_frame(msg);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), size_t(kMaxFrameBody) + 4);
  EXPECT_EQ(frame->capacity(), frame->size());  // one allocation of exactly n + 4
  EXPECT_EQ((Bytes(frame->begin(), frame->begin() + 4)), (Bytes{0x00, 0x00, 0x80, 0x00}));
}

TEST(Frame, BodyOneByteOverTheLimitFails) {
  auto frame = encode_frame(tile_with_body(kMaxFrameBody + 1));
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), ProtoError(ProtoError::FrameTooLarge{8388609}));
  EXPECT_EQ(frame.error().to_string(), "frame too large: 8388609 bytes");
}

// The same buffer goes through a failed and then a successful call. The failure must not leave a
// length prefix behind, and the success appends 1, 0, 0, 0 and the body 7 after the old bytes.
TEST(Frame, EncodeFrameIntoLeavesOutputUntouchedOnFailure) {
  Bytes out = {1, 2};
  auto r = encode_frame_into(tile_with_body(kMaxFrameBody + 1), out);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(out, (Bytes{1, 2}));
  ASSERT_TRUE(encode_frame_into(ClientMsg(ClientMsg::RequestKeyframe{}), out).has_value());
  EXPECT_EQ(out, (Bytes{1, 2, 1, 0, 0, 0, 7}));
}

TEST(Frame, LengthLimitChecksBeforeAllocation) {
  // A length of 2^32 does not fit the reported 32-bit number and must show as 4294967295, not wrap
  // to 0. The shift needs a 64-bit size_t.
  EXPECT_EQ(check_frame_len(size_t(1) << 32).error(), ProtoError(ProtoError::FrameTooLarge{0xFFFFFFFFu}));
  EXPECT_TRUE(check_frame_len(kMaxFrameBody).has_value());
}

struct PrefixCase {
  std::array<uint8_t, 4> prefix;
  std::optional<uint32_t> len;  // nullopt: FrameTooLarge with the announced length
  // Read only in the cases that must fail.
  uint32_t announced;
};

// The prefix 01 00 80 00 is 1 + 0x80 * 65536 = 8388609, one over the limit. A length of zero is
// accepted.
TEST(Frame, ReadFrameLenAppliesTheLimit) {
  const PrefixCase cases[] = {
      {{0, 0, 0, 0}, 0u, 0},
      {{0x01, 0, 0, 0}, 1u, 1},
      {{0x00, 0x00, 0x80, 0x00}, 8388608u, 8388608},
      {{0x01, 0x00, 0x80, 0x00}, std::nullopt, 8388609},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    auto r = read_frame_len(std::span<const uint8_t, 4>(c.prefix));
    if (c.len) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.len);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ProtoError(ProtoError::FrameTooLarge{c.announced}));
      EXPECT_EQ(r.error().to_string(), "frame too large: " + std::to_string(c.announced) + " bytes");
    }
  }
}

TEST(Frame, SplitFrameWaitsForWholeFrames) {
  Bytes stream = *encode_frame(ClientMsg(ClientMsg::SetMic{true}));
  auto more = *encode_frame(ClientMsg(ClientMsg::RequestKeyframe{}));
  stream.insert(stream.end(), more.begin(), more.end());

  // SetMic takes 4 + 2 = 6 bytes, so any shorter input is incomplete. That is a successful result
  // holding no frame, distinct from an error.
  for (size_t n = 0; n < 6; ++n) {
    auto r = split_frame(std::span(stream).first(n));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << n;
  }
  auto first = split_frame(stream);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->consumed, 6u);
  EXPECT_EQ(*decode_body<ClientMsg>((*first)->body), ClientMsg(ClientMsg::SetMic{true}));
  // consumed counts the prefix too, so the next frame starts exactly there.
  auto second = split_frame(std::span(stream).subspan(6));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(*decode_body<ClientMsg>((*second)->body), ClientMsg(ClientMsg::RequestKeyframe{}));

  // The four prefix bytes alone must be refused at once, without waiting for a body.
  const Bytes too_big = {0x01, 0x00, 0x80, 0x00};
  auto r = split_frame(too_big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProtoError(ProtoError::FrameTooLarge{8388609}));
}

TEST(Frame, VideoFrameRoundTripsThroughAFrame) {
  VideoFrame f{123456, true, Bytes(1000, 0x11), 2};
  auto frame = encode_frame(f);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->capacity(), frame->size());
  auto split = split_frame(*frame);
  ASSERT_TRUE(split.has_value() && split->has_value());
  EXPECT_EQ(*decode_body<VideoFrame>((*split)->body), f);
}

TEST(Frame, FrameBodyWrapsEncodedBytes) {
  Bytes body = {0x0E, 0x01};
  EXPECT_EQ(*frame_body(body), (Bytes{2, 0, 0, 0, 0x0E, 0x01}));
}

}  // namespace
