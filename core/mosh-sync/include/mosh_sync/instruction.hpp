/*
 * Carries one transmission as a plain value: the client's user stream fills one in, its host
 * stream reads one, and encode and decode turn it into wire bytes and back.
 */
#pragma once
// The envelope of every transmission: state numbers plus one difference.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "mosh_sync/wire.hpp"

namespace mosh_sync::instruction {

inline constexpr uint32_t kProtocolVersion = 2;

struct Instruction {
  uint32_t version = kProtocolVersion;
  uint64_t base_num = 0;
  uint64_t target_num = 0;
  uint64_t ack_num = 0;
  uint64_t prune_num = 0;
  std::vector<uint8_t> diff;
  std::vector<uint8_t> filler;

  std::vector<uint8_t> encode() const;
  // Fails on any version other than kProtocolVersion, even if the fields parse.
  static std::expected<Instruction, wire::DecodeError> decode(std::span<const uint8_t> bytes);

  bool operator==(const Instruction&) const = default;
};

}  // namespace mosh_sync::instruction

namespace mosh_sync {
using instruction::Instruction;
}
