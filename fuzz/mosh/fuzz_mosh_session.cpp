// Feeds datagrams into a mosh client session: some sealed with the session key (so they
// reach fragment reassembly, decompression and decoding), some arbitrary.
//
// Input: a sequence of records [op][len][len bytes]:
//   op % 4 == 0: the bytes are a raw fragment, sealed as a server datagram
//   op % 4 == 1: the bytes are an instruction body, compressed, fragmented and sealed
//   op % 4 == 2: the bytes are a host message diff for the next state, sent as an instruction
//                from the state before (from the one before that with bit 0x40 of op)
//   op % 4 == 3: the bytes are a datagram as it stands
// After each record the session is flushed and drained the way the application does it.
#include <cstddef>
#include <cstdint>

#include "brolvane.h"
#include "server_peer.hpp"

namespace {

void drain(BrolvaneSessionHandle s) {
  size_t n = 0;
  uint8_t* p = brolvane_session_drain_host_bytes(s, &n);
  brolvane_bytes_free(p, n);
  uint64_t* acks = brolvane_session_drain_echo_acks(s, &n);
  brolvane_u64_array_free(acks, n);
  uint32_t* req = brolvane_session_drain_session_requests(s, &n);
  brolvane_u32_array_free(req, n);
  while ((p = brolvane_session_take_prediction_overlay(s, &n)) != nullptr) brolvane_bytes_free(p, n);
  brolvane_session_flush_outgoing(s);
  while ((p = brolvane_session_take_next_outgoing(s, &n)) != nullptr) brolvane_bytes_free(p, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& key = mosh_test::test_key_bytes();
  BrolvaneSessionHandle s = brolvane_session_new(key.data(), key.size(), 0);
  mosh_test::ServerPeer server;
  uint64_t next_state = 1;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t op = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1] * 8u + (op >> 2), size - pos - 2);
    std::span<const uint8_t> body(data + pos + 2, len);
    pos += 2 + len;
    std::vector<std::vector<uint8_t>> datagrams;
    switch (op % 4) {
      case 0: datagrams.push_back(server.seal_fragment(body)); break;
      case 1: {
        auto frags = mosh_sync::fragment::Fragmenter().fragment(mosh_sync::compress::compress(body));
        for (auto& f : *frags) datagrams.push_back(server.seal_fragment(f));
        break;
      }
      case 2: {
        mosh_sync::Instruction inst;
        inst.base_num = next_state - 1 - ((op & 0x40) != 0 && next_state >= 2 ? 1 : 0);
        inst.target_num = next_state++;
        inst.ack_num = op >> 4;
        inst.diff.assign(body.begin(), body.end());
        datagrams = server.send(inst);
        break;
      }
      default: datagrams.emplace_back(body.begin(), body.end()); break;
    }
    for (const auto& d : datagrams) brolvane_session_ingest(s, d.data(), d.size());
    if (op & 0x80) {
      const uint8_t keys[] = {'a', 0x1E, '.', 'b'};
      brolvane_session_push_keystroke(s, keys, op & 3);
    }
    drain(s);
  }
  brolvane_session_free(s);
  return 0;
}
