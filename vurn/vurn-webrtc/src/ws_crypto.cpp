/*
 * Seals and opens relay frames with ChaCha20-Poly1305, and holds the URL and text-message helpers
 * that the relay needs. WsFrameCrypto::make derives one key from the room and secret, and gives
 * the two sides different direction bytes; encrypt and open combine that byte with a counter to
 * form the nonce. WsFrameReceiver adds the state that a connection needs: the next expected
 * counter and whether the peer has begun sealing. Bad input yields an empty result.
 */
#include <sodium.h>

#include <cstring>

#include "json_util.hpp"
#include "vurn_webrtc/ws_frame.hpp"

namespace vurn_webrtc {

// Byte 0 is the direction and bytes 1 to 3 stay zero. Direction 1 with counter 258 ends in the
// bytes 01 02. Both sides share a key, so the direction byte keeps their nonces apart when their
// counters are equal.
std::array<uint8_t, 12> WsFrameCrypto::nonce(uint8_t dir, uint64_t counter) {
  std::array<uint8_t, 12> n{};
  n[0] = dir;
  // Bytes 4..11: the counter, most significant byte first.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
  return n;
}

// Percent-encodes byte by byte, so "a b/c" becomes "a%20b%2Fc" and a slash in a room name cannot
// add a path segment. Dots are escaped too.
std::string room_path_segment(std::string_view room) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(room.size());
  for (char ch : room) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ws_stream_url(std::string_view base, std::string_view room, bool is_viewer) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https://")) out = "wss://" + std::string(base.substr(8));
  else if (base.starts_with("http://")) out = "ws://" + std::string(base.substr(7));
  else if (base.starts_with("ws://") || base.starts_with("wss://")) out = std::string(base);
  else out = "ws://" + std::string(base);
  out += "/v1/vurn/rooms/";
  out += room_path_segment(room);
  out += "/stream?role=";
  out += is_viewer ? "viewer" : "agent";
  return out;
}

std::optional<WsFrameCrypto> WsFrameCrypto::make(std::string_view room, std::string_view secret, bool is_viewer) {
  if (room.empty() || secret.empty()) return std::nullopt;
  // A repeated sodium_init returns 1, which is fine; a negative value means failure.
  if (sodium_init() < 0) return std::nullopt;
  WsFrameCrypto c;
  // Both ends must hash the label, room and secret in this order, or their keys differ and no
  // sealed frame opens.
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kWsSealingLabel.data()), kWsSealingLabel.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(room.data()), room.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  crypto_hash_sha256_final(&st, c.key_.data());
  // The roles mirror each other: what the viewer sends under 1, the agent opens under 1, and the
  // reverse for 2.
  c.send_ = is_viewer ? 1 : 2;
  c.recv_ = is_viewer ? 2 : 1;
  return c;
}

// The caller must pass a counter not yet used with this key and direction, because repeating a
// nonce breaks the cipher. The counter travels beside the ciphertext so that the other side can
// rebuild the nonce.
std::optional<vurn_proto::WsRelayFrame> WsFrameCrypto::encrypt(uint64_t counter,
                                                               const vurn_proto::WsRelayFrame& frame) const {
  auto plain = vurn_proto::encode(frame);
  const auto iv = nonce(send_, counter);
  vurn_proto::WsRelayFrame::Sealed s;
  s.counter = counter;
  // Leaves room for the 16-byte tag, so 100 plain bytes need 116.
  s.ciphertext.resize(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(s.ciphertext.data(), &n, plain.data(), plain.size(), nullptr, 0,
                                                nullptr, iv.data(), key_.data()) != 0)
    return std::nullopt;
  s.ciphertext.resize(n);
  return vurn_proto::WsRelayFrame(std::move(s));
}

std::optional<std::vector<uint8_t>> WsFrameCrypto::open(uint64_t counter, std::span<const uint8_t> sealed) const {
  // Without this check the subtraction below would wrap around for input shorter than the tag.
  if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  const auto iv = nonce(recv_, counter);
  std::vector<uint8_t> plain(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                iv.data(), key_.data()) != 0)
    return std::nullopt;
  plain.resize(n);
  return plain;
}

// Keeps no state and does not check counter order. The flag is true if the frame came sealed; a
// sealed frame without a key gives nothing.
std::optional<std::pair<vurn_proto::WsRelayFrame, bool>> decode_ws_relay_frame_with_mode(std::span<const uint8_t> bytes,
                                                                                      const WsFrameCrypto* key) {
  auto f = vurn_proto::decode_body<vurn_proto::WsRelayFrame>(bytes);
  if (!f) return std::nullopt;
  auto* s = f->get_if<vurn_proto::WsRelayFrame::Sealed>();
  if (!s) return std::pair{std::move(*f), false};
  if (!key) return std::nullopt;
  auto plain = key->open(s->counter, s->ciphertext);
  if (!plain) return std::nullopt;
  auto inner = vurn_proto::decode_body<vurn_proto::WsRelayFrame>(*plain);
  if (!inner) return std::nullopt;
  return std::pair{std::move(*inner), true};
}

std::optional<vurn_proto::WsRelayFrame> decode_ws_relay_frame(std::span<const uint8_t> bytes, const WsFrameCrypto* key) {
  auto r = decode_ws_relay_frame_with_mode(bytes, key);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

// Like the stateless decoder, but sealed frames must arrive in exact counter order, so a repeated
// or skipped one is refused.
std::optional<std::pair<vurn_proto::WsRelayFrame, bool>> WsFrameReceiver::accept(std::span<const uint8_t> bytes) {
  auto f = vurn_proto::decode_body<vurn_proto::WsRelayFrame>(bytes);
  if (!f) return std::nullopt;
  auto* s = f->get_if<vurn_proto::WsRelayFrame::Sealed>();
  if (!s) {
    if (peer_seals_) return std::nullopt;  // the peer seals everything: a plain frame is forged
    return std::pair{std::move(*f), false};
  }
  if (!key_ || s->counter != next_counter_) return std::nullopt;
  auto plain = key_->open(s->counter, s->ciphertext);
  if (!plain) return std::nullopt;
  // State changes only after the tag has been verified, so a forged frame cannot move the counter.
  // It changes before the inner decode because the sender has used up that counter even if the
  // content is unreadable.
  peer_seals_ = true;
  ++next_counter_;
  auto inner = vurn_proto::decode_body<vurn_proto::WsRelayFrame>(*plain);
  if (!inner) return std::nullopt;
  return std::pair{std::move(*inner), true};
}

// True for {"t":"hello","peer_present":true} and for {"t":"peer-joined"}. A hello without the flag
// is false, and a peer_present that is not a boolean rejects the message whatever its type.
bool ws_peer_present(std::string_view text) {
  auto v = detail::parse_object_unique(text);
  if (!v) return false;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return false;
  bool present = false;
  if (auto p = v->find("peer_present"); p != v->end()) {
    if (!p->is_boolean()) return false;
    present = p->get<bool>();
  }
  auto tv = t->get<std::string>();
  return (tv == "hello" && present) || tv == "peer-joined";
}

}  // namespace vurn_webrtc
