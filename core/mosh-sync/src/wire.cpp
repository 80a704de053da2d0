/*
 * Reads and writes the two protobuf wire types used here, varints and length-delimited fields.
 * Encoders append to the caller's vector, while walk() decodes one field at a time with
 * decode_varint() and hands it to a visitor. Malformed input ends in an error or false, though
 * fields before it have already been visited.
 */
#include "mosh_sync/wire.hpp"

namespace mosh_sync::wire {

std::expected<std::pair<uint64_t, std::size_t>, DecodeError> decode_varint(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= bytes.size()) return std::unexpected(DecodeError{});
    const uint8_t b = bytes[i];
    if (i == 9) {
      if (b & 0x80) return std::unexpected(DecodeError{});
      // Nine bytes supply 63 bits, so the tenth can add only bit 63; its other payload bits are
      // dropped.
      value |= static_cast<uint64_t>(b & 0x01) << 63;
      return std::pair{value, std::size_t{10}};
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::pair{value, i + 1};
  }
  return std::unexpected(DecodeError{});
}

void encode_varint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the continuation flag: 150 gives 0x96, then 1 gives
    // 0x01.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void encode_key(uint32_t field, uint32_t wire_type, std::vector<uint8_t>& out) {
  encode_varint((static_cast<uint64_t>(field) << 3) | wire_type, out);
}

void encode_varint_field(uint32_t field, uint64_t value, std::vector<uint8_t>& out) {
  encode_key(field, kVarint, out);
  encode_varint(value, out);
}

void encode_length_delimited(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  encode_key(field, kLengthDelimited, out);
  encode_varint(bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool walk(std::span<const uint8_t> message, const std::function<bool(const Field&)>& visit) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    auto key = decode_varint(message.subspan(pos));
    if (!key) return false;
    pos += key->second;
    // Caps the field number at 2^32 - 1 once the three wire-type bits are shifted off.
    if (key->first > (uint64_t{1} << 35) - 1) return false;
    Field f{key->first >> 3, static_cast<uint32_t>(key->first & 7), 0, {}};
    if (f.wire_type == kVarint) {
      auto v = decode_varint(message.subspan(pos));
      if (!v) return false;
      pos += v->second;
      f.varint = v->first;
    } else if (f.wire_type == kLengthDelimited) {
      auto len = decode_varint(message.subspan(pos));
      if (!len) return false;
      pos += len->second;
      // pos never exceeds the size here, so the subtraction cannot wrap, whereas pos plus a huge
      // length could.
      if (len->first > message.size() - pos) return false;
      f.bytes = message.subspan(pos, static_cast<std::size_t>(len->first));
      pos += static_cast<std::size_t>(len->first);
    } else {
      return false;
    }
    if (!visit(f)) return false;
  }
  return true;
}

}  // namespace mosh_sync::wire
