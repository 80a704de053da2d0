/*
 * Converts an instruction to and from its numbered wire fields. Encoding leaves out zero numbers
 * and empty byte fields, and decoding restores them by starting from those same defaults.
 */
#include "mosh_sync/instruction.hpp"

namespace mosh_sync::instruction {

std::vector<uint8_t> Instruction::encode() const {
  std::vector<uint8_t> out;
  out.reserve(32 + diff.size() + filler.size());
  wire::encode_varint_field(1, version, out);
  // Only the version is written unconditionally, because decode refuses a message without it.
  if (base_num) wire::encode_varint_field(2, base_num, out);
  if (target_num) wire::encode_varint_field(3, target_num, out);
  if (ack_num) wire::encode_varint_field(4, ack_num, out);
  if (prune_num) wire::encode_varint_field(5, prune_num, out);
  if (!diff.empty()) wire::encode_length_delimited(6, diff, out);
  if (!filler.empty()) wire::encode_length_delimited(7, filler, out);
  return out;
}

std::expected<Instruction, wire::DecodeError> Instruction::decode(std::span<const uint8_t> bytes) {
  Instruction inst;
  // Clears the default of 2, so that a missing version field is refused and not taken for the
  // current version.
  inst.version = 0;
  std::span<const uint8_t> diff;
  std::span<const uint8_t> filler;
  const bool ok = wire::walk(bytes, [&](const wire::Field& f) {
    if (f.wire_type == wire::kVarint) {
      switch (f.number) {
        case 1:
          // Without this test, 2^32 + 2 would narrow to 2 and pass the version check.
          if (f.varint > UINT32_MAX) return false;
          inst.version = static_cast<uint32_t>(f.varint);
          break;
        case 2: inst.base_num = f.varint; break;
        case 3: inst.target_num = f.varint; break;
        case 4: inst.ack_num = f.varint; break;
        case 5: inst.prune_num = f.varint; break;
        default: break;
      }
    } else {
      // Only the range is noted here; the bytes are copied once the whole message has been
      // accepted, and a repeated field counts with its last value.
      if (f.number == 6) diff = f.bytes;
      if (f.number == 7) filler = f.bytes;
    }
    return true;
  });
  if (!ok || inst.version != kProtocolVersion) return std::unexpected(wire::DecodeError{});
  inst.diff.assign(diff.begin(), diff.end());
  inst.filler.assign(filler.begin(), filler.end());
  return inst;
}

}  // namespace mosh_sync::instruction
