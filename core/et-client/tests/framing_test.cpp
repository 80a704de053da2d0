// Handshake frames (read_proto, write_proto) and packet frames (FrameAssembler).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "et_client/framing.hpp"

using namespace et_client;
using namespace et_client::framing;

namespace {

// Serves `data` in reads of at most `chunk` bytes (then end of stream, or more bytes
// of `fill` up to `virtual_size`), and records what was written.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::vector<uint8_t> data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}

  // Beyond the stored bytes, produce zero bytes until `total` have been read.
  void extend_with_zeros(uint64_t total) { virtual_size_ = total; }

  std::expected<size_t, IoError> read_some(std::span<uint8_t> buf) override {
    largest_request = std::max(largest_request, buf.size());
    size_t n = std::min(buf.size(), chunk_);
    if (pos_ < data_.size()) {
      n = std::min(n, data_.size() - pos_);
      std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    } else if (pos_ < virtual_size_) {
      n = static_cast<size_t>(std::min<uint64_t>(n, virtual_size_ - pos_));
      std::fill_n(buf.begin(), n, 0);
    } else {
      return 0;
    }
    pos_ += n;
    return n;
  }
  std::expected<void, IoError> write_all(std::span<const uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  std::vector<std::vector<uint8_t>> writes;
  size_t largest_request = 0;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  uint64_t pos_ = 0;
  uint64_t virtual_size_ = 0;
};

std::vector<uint8_t> le64(uint64_t n) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

std::vector<uint8_t> frame(uint32_t len, std::vector<uint8_t> rest) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(EtHandshakeFrames, WriteProto) {
  MemoryStream s({});
  ASSERT_TRUE(write_proto(s, proto::SequenceHeader{5}));
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[0], le64(2));
  EXPECT_EQ(s.writes[1], (std::vector<uint8_t>{0x08, 0x05}));
  // A message that encodes to nothing is the length alone.
  MemoryStream empty({});
  ASSERT_TRUE(write_proto(empty, proto::CatchupBuffer{}));
  ASSERT_EQ(empty.writes.size(), 1u);
  EXPECT_EQ(empty.writes[0], le64(0));
}

TEST(EtHandshakeFrames, ReadProto) {
  MemoryStream ok(cat(le64(4), {0x08, 0x02, 0x12, 0x00}), 1);
  auto r = read_proto<proto::ConnectResponse>(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (proto::ConnectResponse{2, ""}));

  MemoryStream zero(le64(0));
  EXPECT_EQ(read_proto<proto::ConnectResponse>(zero).value(), proto::ConnectResponse{});

  struct Case {
    uint64_t length;
    std::string text;
  };
  for (const Case& c : {Case{134217729, "invalid proto length: 134217729"}, Case{~0ULL, "invalid proto length: -1"},
                        Case{0x8000000000000000ULL, "invalid proto length: -9223372036854775808"}}) {
    MemoryStream s(cat(le64(c.length), {0x08, 0x01}));
    auto e = read_proto<proto::SequenceHeader>(s);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, c.text);
    EXPECT_EQ(e.error().kind, IoError::Kind::InvalidData);
  }

  MemoryStream bad(cat(le64(2), {0x08, 0x80}));
  EXPECT_EQ(read_proto<proto::SequenceHeader>(bad).error().message,
            "proto decode: failed to decode Protobuf message: SequenceHeader.sequence_number: invalid varint");

  MemoryStream short_length({1, 0, 0});
  EXPECT_EQ(read_proto<proto::SequenceHeader>(short_length).error().kind, IoError::Kind::UnexpectedEof);
  MemoryStream short_body(cat(le64(3), {0x08}));
  EXPECT_EQ(read_proto<proto::SequenceHeader>(short_body).error().kind, IoError::Kind::UnexpectedEof);
}

TEST(EtHandshakeFrames, AnnouncedLengthAllocatesOnlyWithTheBytes) {
  // 2^27 announced, ten bytes sent: the reads never ask for more than a step ahead.
  MemoryStream s(cat(le64(134217728), std::vector<uint8_t>(10, 0)));
  EXPECT_EQ(read_proto<proto::CatchupBuffer>(s).error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_LE(s.largest_request, 64u * 1024);
}

TEST(EtHandshakeFrames, LengthOfExactlyTwoToTheTwentySeventhIsRead) {
  // One unknown length-delimited field filling the whole 2^27 bytes.
  const uint64_t n = 134217728;
  std::vector<uint8_t> head = {0x2a};  // field 5, length-delimited
  const uint64_t inner = n - 1 - 4;
  for (uint64_t v = inner; v >= 0x80; v >>= 7) head.push_back(static_cast<uint8_t>(v | 0x80));
  head.push_back(static_cast<uint8_t>(inner >> 21));
  ASSERT_EQ(head.size(), 5u);
  MemoryStream s(cat(le64(n), head));
  s.extend_with_zeros(8 + n);
  auto r = read_proto<proto::CatchupBuffer>(s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->buffer.empty());
}

TEST(EtPacketFrames, TakesOneFrameAtATime) {
  FrameAssembler a;
  EXPECT_EQ(a.try_take().value(), std::nullopt);
  // Two frames in one read come out of two calls.
  a.append(cat(frame(3, {1, 7, 0xaa}), frame(2, {0, 0})));
  EXPECT_EQ(a.try_take().value(), (Packet{{0xaa}, true, 7}));
  EXPECT_EQ(a.try_take().value(), (Packet{{}, false, 0}));
  EXPECT_EQ(a.try_take().value(), std::nullopt);

  // A frame split over three reads comes out once, after the third.
  auto f = frame(5, {2, 1, 'a', 'b', 'c'});
  a.append(std::span(f).subspan(0, 2));
  EXPECT_EQ(a.try_take().value(), std::nullopt);
  a.append(std::span(f).subspan(2, 4));
  EXPECT_EQ(a.try_take().value(), std::nullopt);
  a.append(std::span(f).subspan(6));
  // A flag byte of 2 counts as encrypted.
  EXPECT_EQ(a.try_take().value(), (Packet{{'a', 'b', 'c'}, true, 1}));
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(EtPacketFrames, BadLengths) {
  for (uint32_t len : {0u, 1u}) {
    FrameAssembler a;
    a.append(cat(frame(len, std::vector<uint8_t>(len, 1)), frame(2, {1, 1})));
    auto e = a.try_take();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "packet shorter than 2-byte header");
    // The short frame is consumed; the next one is still readable.
    EXPECT_EQ(a.try_take().value(), (Packet{{}, true, 1}));
  }
  FrameAssembler big;
  big.append(frame(134217729, {1, 1, 1}));
  for (int i = 0; i < 3; ++i) {
    auto e = big.try_take();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "invalid packet length: 134217729");
  }
  big.clear();
  EXPECT_EQ(big.try_take().value(), std::nullopt);
  // The largest allowed length only waits for its bytes.
  FrameAssembler max;
  max.append(frame(134217728, {1, 1}));
  EXPECT_EQ(max.try_take().value(), std::nullopt);
  FrameAssembler huge;
  huge.append(frame(0xffffffff, {}));
  EXPECT_EQ(huge.try_take().error().message, "invalid packet length: 4294967295");
}
