#pragma once
// Protocol-buffers wire primitives (varints, keys, length-delimited fields) and a field walker.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace mosh_sync::wire {

struct DecodeError {
  bool operator==(const DecodeError&) const = default;
};

inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kLengthDelimited = 2;

// (value, bytes consumed).
std::expected<std::pair<uint64_t, std::size_t>, DecodeError> decode_varint(std::span<const uint8_t> bytes);

void encode_varint(uint64_t value, std::vector<uint8_t>& out);
void encode_key(uint32_t field, uint32_t wire_type, std::vector<uint8_t>& out);
void encode_varint_field(uint32_t field, uint64_t value, std::vector<uint8_t>& out);
void encode_length_delimited(uint32_t field, std::span<const uint8_t> bytes, std::vector<uint8_t>& out);

// One field met by the walker: a varint value or a length-delimited byte range.
struct Field {
  uint64_t number;
  uint32_t wire_type;
  uint64_t varint;                // wire type 0
  std::span<const uint8_t> bytes;  // wire type 2
};

// Walks every field of one message. The visitor returns false to fail the walk.
// Fails on bad varints, keys of field 2^32 or above, wire types other than 0 and 2,
// and lengths that run past the end.
bool walk(std::span<const uint8_t> message, const std::function<bool(const Field&)>& visit);

}  // namespace mosh_sync::wire
