/*
 * Plays the remote end of a connection over the same transport and sync code, with no socket:
 * datagrams are plain byte vectors that the caller carries across. Going out, an instruction is
 * encoded, compressed, split into fragments and sealed; coming in, the same steps run backwards.
 * The peer keeps no screen and no state numbers, so the caller picks base, target and
 * acknowledgement, including wrong ones.
 */
#pragma once
// The server's half of a mosh connection, enough to drive a client session in tests,
// fuzzing and benchmarks: seals host output as instructions and opens what the client sends.
#include <optional>
#include <string_view>
#include <vector>

#include "mosh_crypto/session_key.hpp"
#include "mosh_sync/compress.hpp"
#include "mosh_sync/fragment.hpp"
#include "mosh_sync/instruction.hpp"
#include "mosh_sync/wire.hpp"
#include "mosh_transport/session.hpp"

namespace mosh_test {

// Both ends must be built from these 16 bytes, or neither can open what the other seals.
inline const std::vector<uint8_t>& test_key_bytes() {
  static const std::vector<uint8_t> k{0x4d, 0x6f, 0x73, 0x68, 0x20, 0x74, 0x65, 0x73,
                                      0x74, 0x20, 0x6b, 0x65, 0x79, 0x21, 0x21, 0x21};
  return k;
}

// HostMessage entries.
inline void add_host_bytes(std::vector<uint8_t>& msg, std::string_view text) {
  // The message is built from the inside out, as each level needs the length of the one within.
  // For "a": 22 01 61, then 12 03 22 01 61, then 0a 05 12 03 22 01 61. The entry is appended, so
  // one diff can hold several.
  std::vector<uint8_t> inner, entry;
  mosh_sync::wire::encode_length_delimited(4, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, inner);
  mosh_sync::wire::encode_length_delimited(2, inner, entry);
  mosh_sync::wire::encode_length_delimited(1, entry, msg);
}
inline void add_echo_ack(std::vector<uint8_t>& msg, uint64_t n) {
  std::vector<uint8_t> inner, entry;
  // For n = 1 the entry is 0a 04 3a 02 40 01.
  mosh_sync::wire::encode_varint_field(8, n, inner);
  mosh_sync::wire::encode_length_delimited(7, inner, entry);
  mosh_sync::wire::encode_length_delimited(1, entry, msg);
}

class ServerPeer {
 public:
  ServerPeer() : transport_(*mosh_crypto::SessionKey::from_bytes(test_key_bytes()), true) {}

  // Datagrams carrying one instruction, each with `timestamp` (none: 0xFFFF).
  std::vector<std::vector<uint8_t>> send(const mosh_sync::Instruction& inst,
                                         std::optional<uint16_t> timestamp = std::nullopt) {
    std::vector<std::vector<uint8_t>> out;
    auto frags = fragmenter_.fragment(mosh_sync::compress::compress(inst.encode()));
    // Each fragment gets a datagram of its own, so a large instruction yields several, to be
    // delivered one by one.
    for (auto& f : *frags) out.push_back(*transport_.seal({f, timestamp, std::nullopt}));
    return out;
  }

  std::vector<std::vector<uint8_t>> send_output(uint64_t base, uint64_t target, std::string_view text,
                                                uint64_t ack = 0) {
    mosh_sync::Instruction inst;
    inst.base_num = base;
    inst.target_num = target;
    inst.ack_num = ack;
    add_host_bytes(inst.diff, text);
    return send(inst);
  }

  // A raw fragment sealed as it stands.
  std::vector<uint8_t> seal_fragment(std::span<const uint8_t> fragment) {
    return *transport_.seal({fragment, std::nullopt, std::nullopt});
  }

  // Opens and reassembles one client datagram; the instruction once complete.
  std::optional<mosh_sync::Instruction> receive(std::span<const uint8_t> datagram) {
    auto opened = transport_.open(datagram);
    if (!opened) return std::nullopt;
    auto data = reassembler_.ingest(opened->fragment());
    // No value means that fragments are still missing. The caller gets the same nullopt for that
    // as for a failure.
    if (!data || !data->has_value()) return std::nullopt;
    auto plain = mosh_sync::compress::decompress(**data);
    if (!plain) return std::nullopt;
    auto inst = mosh_sync::Instruction::decode(*plain);
    if (!inst) return std::nullopt;
    return *inst;
  }

  mosh_transport::session::Session& transport() { return transport_; }

 private:
  mosh_transport::session::Session transport_;
  mosh_sync::fragment::Fragmenter fragmenter_;
  mosh_sync::fragment::Reassembler reassembler_;
};

}  // namespace mosh_test
