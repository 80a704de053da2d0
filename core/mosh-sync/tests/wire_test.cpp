/*
 * Checks the wire codecs against literal hex, mostly as parameter tables: varints, instructions,
 * user events going out and host events coming in. Each row gives a name, an input and the
 * expected result; the row's name becomes part of the test's name, so it must be unique within its
 * table and use only characters GoogleTest accepts. Together the tables pin down which malformed
 * input is refused and which unknown fields are skipped.
 */
#include <gtest/gtest.h>

#include "hex_support.hpp"
#include "mosh_sync/host_message.hpp"
#include "mosh_sync/instruction.hpp"
#include "mosh_sync/user_message.hpp"
#include "mosh_sync/wire.hpp"

namespace {

using namespace mosh_sync;
using Bytes = std::vector<uint8_t>;

using mosh_sync_test::hex;

struct VarintCase {
  const char* name;
  const char* input;
  // No value means the input must be refused; consumed is then not checked.
  std::optional<uint64_t> value;
  std::size_t consumed;
};

class Varints : public ::testing::TestWithParam<VarintCase> {};

TEST_P(Varints, Decode) {
  auto r = wire::decode_varint(hex(GetParam().input));
  if (!GetParam().value) {
    EXPECT_FALSE(r.has_value());
    return;
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, *GetParam().value);
  EXPECT_EQ(r->second, GetParam().consumed);
}

// The tenth byte supplies only bit 63: 01 and 7f both give UINT64_MAX, while 80 asks for an
// eleventh byte and is refused. 9601 reads as 22 plus 1 << 7, which is 150.
INSTANTIATE_TEST_SUITE_P(
    Table, Varints,
    ::testing::Values(VarintCase{"ZeroInOneByte", "00", 0, 1}, VarintCase{"OneHundredFiftyInTwoBytes", "9601", 150, 2},
                      VarintCase{"MaxInTenBytes", "ffffffffffffffffff01", UINT64_MAX, 10},
                      VarintCase{"BitsPastSixtyFourIgnored", "ffffffffffffffffff7f", UINT64_MAX, 10},
                      VarintCase{"TruncatedIsRefused", "ffff", std::nullopt, 0},
                      VarintCase{"EmptyIsRefused", "", std::nullopt, 0},
                      VarintCase{"ElevenBytesAreRefused", "ffffffffffffffffff80", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Varints, EncodeIsShortestForm) {
  // 127 and 128 sit on either side of the step from one byte to two. Comparing the consumed count
  // with the output size shows that no stray bytes follow.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{150}, UINT64_MAX}) {
    Bytes out;
    wire::encode_varint(v, out);
    auto back = wire::decode_varint(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, v);
    EXPECT_EQ(back->second, out.size());
  }
  Bytes out;
  wire::encode_varint(150, out);
  EXPECT_EQ(hex(out), "9601");
}

// Version 2 gives 08 02, the target 18 01 and the diff 32 03 with its bytes. The zero base, ack
// and prune numbers are absent, yet decoding returns an equal instruction because absent numbers
// read as zero.
TEST(InstructionCodec, EncodesOnlyNonZeroFields) {
  Instruction inst;
  inst.target_num = 1;
  inst.diff = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(hex(inst.encode()), "080218013203aabbcc");
  EXPECT_EQ(Instruction::decode(inst.encode()).value(), inst);
}

// Rows with ok set are also expected to have base 0 and an empty diff, so a new row carrying
// either needs the test body changed.
struct InstructionCase {
  const char* name;
  const char* input;
  bool ok;
  uint64_t ack;
};

class InstructionDecode : public ::testing::TestWithParam<InstructionCase> {};

TEST_P(InstructionDecode, Table) {
  auto r = Instruction::decode(hex(GetParam().input));
  ASSERT_EQ(r.has_value(), GetParam().ok);
  if (r) {
    EXPECT_EQ(r->ack_num, GetParam().ack);
    EXPECT_EQ(r->base_num, 0u);
    EXPECT_TRUE(r->diff.empty());
  }
}

// The version is judged after the whole message is read, so 3 followed by 2 passes. Field 1 sent
// as bytes does not count as a version and is skipped, like the unknown field 9. The key 80 80 80
// 80 80 01 is 2^35, which makes field number 2^32, one past the largest that walk() allows.
INSTANTIATE_TEST_SUITE_P(Table, InstructionDecode,
                         ::testing::Values(InstructionCase{"VersionTwo", "0802", true, 0},
                                           InstructionCase{"VersionThreeIsRefused", "0803", false, 0},
                                           InstructionCase{"NoVersionIsRefused", "1005", false, 0},
                                           InstructionCase{"EmptyIsRefused", "", false, 0},
                                           InstructionCase{"UnknownFieldSkipped", "080220074809", true, 7},
                                           InstructionCase{"Fixed32WireTypeIsRefused", "08021d00000000", false, 0},
                                           InstructionCase{"LastVersionWins", "08030802", true, 0},
                                           InstructionCase{"VersionAbove32BitsIsRefused", "088080808010", false, 0},
                                           InstructionCase{"LengthPastTheEndIsRefused", "08023205aabb", false, 0},
                                           InstructionCase{"FieldOneAsBytesSkipped", "0a0208020802", true, 0},
                                           InstructionCase{"FieldNumberTwoTo32IsRefused", "8080808080010802", false,
                                                           0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UserCase {
  const char* name;
  UserEvent event;
  const char* encoded;
};

class UserEncode : public ::testing::TestWithParam<UserCase> {};

TEST_P(UserEncode, Table) {
  std::vector<UserEvent> events{GetParam().event};
  EXPECT_EQ(hex(UserMessage::encode(events)), GetParam().encoded);
}

// 80x24 nests as 0a 06, 1a 04, then 28 50 for the width and 30 18 for the height. A 0x0 resize
// keeps its empty 1a 00 wrapper, so the event is not lost.
INSTANTIATE_TEST_SUITE_P(Table, UserEncode,
                         ::testing::Values(UserCase{"KeystrokeA", user_message::Keystroke{{0x61}},
                                                    "0a0512032201"
                                                    "61"},
                                           UserCase{"Resize80x24", user_message::Resize{80, 24}, "0a061a0428503018"},
                                           UserCase{"ResizeZero", user_message::Resize{0, 0}, "0a021a00"},
                                           UserCase{"EmptyKeystroke", user_message::Keystroke{{}}, "0a021200"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserEncode, EventsInOrderAndEmptyListIsEmpty) {
  EXPECT_TRUE(UserMessage::encode({}).empty());
  std::vector<UserEvent> events{user_message::Keystroke{{0x61}}, user_message::Resize{80, 24}};
  // The literals are joined before the comparison, so the split inside byte 61 has no effect; the
  // keystroke entry is followed directly by the resize entry.
  EXPECT_EQ(hex(UserMessage::encode(events)), "0a05120322016" "10a061a0428503018");
}

struct HostCase {
  const char* name;
  const char* input;
  // No value means decoding must fail, which differs from an empty list, the result for a message
  // with no entries.
  std::optional<std::vector<HostEvent>> events;
};

class HostDecode : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostDecode, Table) {
  auto r = HostMessage::decode(hex(GetParam().input));
  ASSERT_EQ(r.has_value(), GetParam().events.has_value());
  if (r) { EXPECT_EQ(*r, *GetParam().events); }
}

using host_message::EchoAck;
using host_message::HostBytes;
using HostResize = host_message::Resize;

// An entry must hold exactly one kind: none or two are refused, while the same kind repeated is
// allowed and the last one wins, so 41 then 42 yields 42. Unknown top-level fields are skipped. An
// inner length that runs past its end, 22 01 with nothing behind it, fails the whole message.
INSTANTIATE_TEST_SUITE_P(Table, HostDecode,
                         ::testing::Values(HostCase{"Empty", "", std::vector<HostEvent>{}},
                                           HostCase{"BytesA",
                                                    "0a0512032201"
                                                    "41",
                                                    std::vector<HostEvent>{HostBytes{{0x41}}}},
                                           HostCase{"EchoAck5", "0a043a024005", std::vector<HostEvent>{EchoAck{5}}},
                                           HostCase{"Resize80x24", "0a061a0428503018",
                                                    std::vector<HostEvent>{HostResize{80, 24}}},
                                           HostCase{"EmptyEntryIsRefused", "0a00", std::nullopt},
                                           HostCase{"TwoKindsInOneEntryAreRefused",
                                                    "0a07120322014"
                                                    "11a00",
                                                    std::nullopt},
                                           HostCase{"EmptyBytes", "0a021200", std::vector<HostEvent>{HostBytes{}}},
                                           HostCase{"RepeatedBytesLastWins",
                                                    "0a0a1203220141120322014"
                                                    "2",
                                                    std::vector<HostEvent>{HostBytes{{0x42}}}},
                                           HostCase{"UnknownTopLevelFieldsOnly",
                                                    "1001"
                                                    "2a00",
                                                    std::vector<HostEvent>{}},
                                           HostCase{"ResizeThenEchoAck",
                                                    "0a021a00"
                                                    "0a043a024007",
                                                    std::vector<HostEvent>{HostResize{0, 0}, EchoAck{7}}},
                                           HostCase{"InnerLengthPastTheEndIsRefused", "0a0412022201", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostDecode, ResizeKeepsLow32Bits) {
  // width = 2^32 + 3
  auto r = HostMessage::decode(hex("0a0a1a082883808080103002"));
  // The high bits are cut off, not refused, unlike an instruction's version above 32 bits.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], HostEvent(HostResize{3, 2}));
}

}  // namespace
