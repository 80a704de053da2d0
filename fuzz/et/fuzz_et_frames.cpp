// What a server sends after the handshake, through the transport's read path: frame
// assembly, opening and the decoders of the packet payloads. The first byte chooses
// the form: raw bytes as they come off the socket (split into reads), or records
// sealed with the right nonces (then optionally damaged), so that payloads open and
// reach the decoders.
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "et_client/proto.hpp"
#include "et_client/transport.hpp"

namespace {

const char kFuzzKey[] = "0123456789abcdef0123456789abcdef";

std::vector<uint8_t> sealed_records(const uint8_t* data, size_t size) {
  // Records: header byte, length byte, plaintext; flag byte 0 sends it unsealed.
  std::vector<uint8_t> out;
  uint8_t nonce[24] = {0};
  nonce[23] = 1;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t flag = data[i], header = data[i + 1];
    size_t n = std::min<size_t>(data[i + 2], size - i - 3);
    const uint8_t* plain = data + i + 3;
    i += 3 + n;
    std::vector<uint8_t> stored = {flag, header};
    if (flag != 0) {
      sodium_increment(nonce, sizeof nonce);
      std::vector<uint8_t> sealed(n + 16);
      crypto_secretbox_easy(sealed.data(), plain, n, nonce, reinterpret_cast<const uint8_t*>(kFuzzKey));
      if (flag == 0xEE && !sealed.empty()) sealed[0] ^= 1;  // a damaged authenticator
      stored.insert(stored.end(), sealed.begin(), sealed.end());
    } else {
      stored.insert(stored.end(), plain, plain + n);
    }
    uint32_t len = static_cast<uint32_t>(stored.size());
    out.push_back(static_cast<uint8_t>(len >> 24));
    out.push_back(static_cast<uint8_t>(len >> 16));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), stored.begin(), stored.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static bool ready = sodium_init() >= 0;
  if (!ready) return 0;
  const bool seal = (data[0] & 1) != 0;
  std::vector<uint8_t> wire = seal ? sealed_records(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  auto t = et_client::transport::EtTransport::create("fuzz", 1, "XXXfuzz000000000", kFuzzKey,
                                                     et_client::transport::Socket(sv[0]));
  if (!t) __builtin_trap();
  t->read_timeout_ms = 0;
  // Small writes become separate reads more often than not.
  const size_t step = 1 + (data[0] >> 1) % 97;
  for (size_t off = 0; off < wire.size(); off += step) {
    size_t n = std::min(step, wire.size() - off);
    if (::send(sv[1], wire.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(n)) break;
  }
  ::shutdown(sv[1], SHUT_WR);
  for (size_t calls = 0; calls < wire.size() + 8; ++calls) {
    auto p = t->try_read_packet();
    if (!p) break;
    if (!*p) continue;
    const auto& payload = (*p)->payload;
    (void)et_client::proto::decode_terminal_buffer_view(payload);
    (void)et_client::proto::decode<et_client::proto::InitialResponse>(payload);
  }
  ::close(sv[1]);
  return 0;
}
