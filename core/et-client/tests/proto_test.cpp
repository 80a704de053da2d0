// The hand-written protocol-buffers codec: exact encodings and exact failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brolvane/common/encoding.hpp"
#include "et_client/proto.hpp"

using namespace et_client;
using namespace et_client::proto;

namespace {

// Spaces are dropped before hex_decode sees the string, so test inputs can be grouped by field, as
// in "0801 1203 616263".
std::vector<uint8_t> bytes_of_hex(const std::string& hex) {
  std::string compact;
  for (char c : hex) {
    if (c != ' ') compact.push_back(c);
  }
  return brolvane::common::hex_decode(compact).value();
}

std::string hex_of(const std::vector<uint8_t>& b) { return brolvane::common::hex_encode(b); }

// Returns the full error text of a failed decode. A decode that unexpectedly succeeds yields
// "(decoded)", which matches no expected text, so the test fails with a readable message instead
// of reading an error that does not exist.
template <typename M>
std::string decode_failure(const std::string& hex) {
  auto r = decode<M>(bytes_of_hex(hex));
  return r ? std::string("(decoded)") : r.error().display();
}

}  // namespace

TEST(EtProtoEncode, BytesOfTheProtocolTables) {
  InitialPayload ip;
  // Assigning false makes the field present, and a present field is written even at its default
  // value: tag 08, value 00.
  ip.jumphost = false;
  EXPECT_EQ(hex_of(encode(ip)), "0800");
  // Values from 128 up take two varint bytes, low seven bits first: 640 is 5 * 128 + 0, giving 80
  // 05, and 480 is 3 * 128 + 96, giving e0 03.
  EXPECT_EQ(hex_of(encode(TerminalInfo{24, 80, 640, 480})), "1018185020800528e003");
  EXPECT_EQ(hex_of(encode(TerminalInfo{0, 0, 0, 0})), "10001800200028" "00");
  // Present but empty encodes as a tag with length 0, while the absent buffer on the next line
  // encodes to nothing. The codec has to keep the two apart.
  EXPECT_EQ(hex_of(encode(TerminalBuffer{std::vector<uint8_t>{}})), "0a00");
  EXPECT_EQ(hex_of(encode(TerminalBuffer{})), "");
  EXPECT_EQ(hex_of(encode(TerminalBuffer{std::vector<uint8_t>{'h', 'i'}})), "0a026869");
  EXPECT_EQ(hex_of(encode(ConnectRequest{"XXXa", kProtocolVersion})), "0a045858586110" "06");
  // The same distinction for a scalar: an explicit 0 is written, an unset number is not.
  EXPECT_EQ(hex_of(encode(SequenceHeader{0})), "0800");
  EXPECT_EQ(hex_of(encode(SequenceHeader{})), "");
  // int32 values are sign-extended: a negative one takes ten bytes.
  EXPECT_EQ(hex_of(encode(SequenceHeader{-1})), "08ffffffffffffffffff01");
  // Each element of a repeated field gets its own tag and length, so the empty second element
  // still shows up as 0a00.
  EXPECT_EQ(hex_of(encode(CatchupBuffer{{{0x01, 0x01}, {}}})), "0a0201010a00");
  EXPECT_EQ(hex_of(encode(ConnectResponse{2, "x"})), "0802120178");
}

// Length prefixes are worked out from the inside: the endpoint takes 5 bytes (0a0161 1016), and
// with its own two-byte prefix and the 3 bytes of the variable the tunnel comes to 10, hence 120a.
TEST(EtProtoEncode, NestedMembersOfInitialPayload) {
  InitialPayload ip;
  ip.jumphost = true;
  PortForwardSourceRequest t;
  t.source = SocketEndpoint{"a", 22};
  t.environment_variable = "E";
  ip.reverse_tunnels.push_back(t);
  // The keys sort by byte value as "", "K" (4b), "k" (6b), which is the order of the three 1a
  // entries expected below.
  ip.environment = {{"K", "V"}, {"", "w"}, {"k", ""}};
  // map entries omit an empty key or value; entries come in key order
  EXPECT_EQ(hex_of(encode(ip)),
            "0801"
            "120a" "0a05" "0a0161" "1016" "1a0145"
            "1a03" "120177"
            "1a06" "0a014b" "120156"
            "1a03" "0a016b");
}

// Covers input the encoder would not produce itself, such as repeated scalars, unknown fields and
// overlong varints, besides plain messages.
TEST(EtProtoDecode, Messages) {
  auto cr = decode<ConnectResponse>(bytes_of_hex("0801 1203 616263"));
  ASSERT_TRUE(cr);
  EXPECT_EQ(*cr, (ConnectResponse{1, "abc"}));
  // Empty input: every field absent.
  EXPECT_EQ(decode<ConnectResponse>({}).value(), ConnectResponse{});
  // The last of a repeated scalar wins; repeated fields accumulate.
  EXPECT_EQ(decode<ConnectResponse>(bytes_of_hex("0801 0802")).value().status, 2);
  // Elements keep their input order, and the empty one in the middle is kept, not skipped.
  EXPECT_EQ(decode<CatchupBuffer>(bytes_of_hex("0a01aa 0a00 0a02bbcc")).value(),
            (CatchupBuffer{{{0xaa}, {}, {0xbb, 0xcc}}}));
  // Five bytes carry the unsigned value 0xffffffff; cutting it to 32 bits gives -1, the same
  // result as the ten-byte form below.
  EXPECT_EQ(decode<SequenceHeader>(bytes_of_hex("08ffffffff0f")).value().sequence_number, -1);
  // A ten-byte varint whose last byte is 1 still fits 64 bits.
  EXPECT_EQ(decode<SequenceHeader>(bytes_of_hex("08ffffffffffffffffff01")).value().sequence_number, -1);
  EXPECT_EQ(decode<InitialResponse>(bytes_of_hex("0a00")).value(), InitialResponse{""});
  // An empty field on the wire decodes to a present, empty buffer, the counterpart of the 0a00
  // case in the encoding test.
  EXPECT_EQ(decode<TerminalBuffer>(bytes_of_hex("0a00")).value(), TerminalBuffer{std::vector<uint8_t>{}});
  // Bytes fields that are not repeated are replaced, not joined: the result is "b", not "ab".
  EXPECT_EQ(decode<TerminalBuffer>(bytes_of_hex("0a0161 0a0162")).value(), TerminalBuffer{std::vector<uint8_t>{'b'}});
  // Unknown fields of every wire type are skipped, groups included.
  EXPECT_EQ(decode<InitialResponse>(bytes_of_hex("2805 2d01020304 290102030405060708 2a03616263 2b 3005 2c 0a0178"))
                .value(),
            InitialResponse{"x"});
  // Non-canonical varints are accepted.
  EXPECT_EQ(decode<SequenceHeader>(bytes_of_hex("088500")).value().sequence_number, 5);
}

TEST(EtProtoDecode, FailureTexts) {
  // Every failure text starts with this prefix. The message and field name follow only when the
  // error arose inside a known field; errors in tags or unknown fields stand without them.
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    std::string hex;
    std::string text;
  };
  // Some inputs worked out: in 8080808010 the last byte adds 16 << 28, which is 4294967296, one
  // more than a 32-bit key can hold. In 2b34 a group of field 5 is closed by the end tag of field
  // 6. Nine varint bytes carry 63 bits, so a tenth byte of 02 would set bit 64 and is refused.
  const Case connect_response[] = {
      {"0a00", "ConnectResponse.status: invalid wire type: LengthDelimited (expected Varint)"},
      {"0d00000000", "ConnectResponse.status: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"1000", "ConnectResponse.error: invalid wire type: Varint (expected LengthDelimited)"},
      {"1201ff", "ConnectResponse.error: invalid string value: data is not UTF-8 encoded"},
      {"1202c0af", "ConnectResponse.error: invalid string value: data is not UTF-8 encoded"},
      {"120561", "ConnectResponse.error: buffer underflow"},
      {"12", "ConnectResponse.error: invalid varint"},
      {"0880", "ConnectResponse.status: invalid varint"},
      {"08ffffffffffffffffff02", "ConnectResponse.status: invalid varint"},
      {"08ffffffffffffffffffff01", "ConnectResponse.status: invalid varint"},
      {"80", "invalid varint"},
      {"00", "invalid tag value: 0"},
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"8080808010", "invalid key value: 4294967296"},
      {"2c", "unexpected end group tag"},
      {"2b34", "unexpected end group tag"},
      {"2b", "invalid varint"},
      {"2d0102", "buffer underflow"},
      {"2a05", "buffer underflow"},
      {"2b2d01", "buffer underflow"},
  };
  for (const auto& c : connect_response) {
    // The hex input is streamed so that a failure names the row of the table.
    EXPECT_EQ(decode_failure<ConnectResponse>(c.hex), p + c.text) << c.hex;
  }
  EXPECT_EQ(decode_failure<InitialResponse>("0a01fe"),
            p + "InitialResponse.error: invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(decode_failure<TerminalBuffer>("0801"),
            p + "TerminalBuffer.buffer: invalid wire type: Varint (expected LengthDelimited)");
  // Three bytes are announced and one follows.
  EXPECT_EQ(decode_failure<TerminalBuffer>("0a0361"), p + "TerminalBuffer.buffer: buffer underflow");
  EXPECT_EQ(decode_failure<SequenceHeader>("0a00"),
            p + "SequenceHeader.sequence_number: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(decode_failure<CatchupBuffer>("0801"),
            p + "CatchupBuffer.buffer: invalid wire type: Varint (expected LengthDelimited)");
  // Bytes fields carry anything, UTF-8 or not.
  EXPECT_TRUE(decode<TerminalBuffer>(bytes_of_hex("0a01ff")));
}

TEST(EtProtoDecode, GroupsNestUpToOneHundredLevels) {
  // Builds depth start tags followed by as many matching end tags, so the input is well formed and
  // only its nesting can make it fail.
  auto nested = [](int depth) {
    std::vector<uint8_t> b(static_cast<size_t>(depth), 0x2b);  // start group, field 5
    b.insert(b.end(), static_cast<size_t>(depth), 0x2c);       // end group, field 5
    return b;
  };
  // The limit is inclusive: 100 open groups decode, and the 101st is refused.
  EXPECT_TRUE(decode<ConnectResponse>(nested(100)));
  auto deep = decode<ConnectResponse>(nested(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "failed to decode Protobuf message: recursion limit reached");
  // Far deeper input ends at the limit too, without exhausting the stack.
  EXPECT_FALSE(decode<CatchupBuffer>(nested(100000)));
}
