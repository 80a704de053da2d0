#pragma once
// The frames of the WebSocket stream relay: one vurn_proto::WsRelayFrame per binary
// message, optionally sealed end to end with ChaCha20-Poly1305, and the relay's text
// messages. Plain code without the network stack, shared by both ends and the fuzzers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vurn_proto/messages.hpp>

namespace vurn_webrtc {

// A room as one URL path segment: the characters of fingerprints and room codes
// ([A-Za-z0-9_-]) as they are, every other byte of its UTF-8 text percent-encoded.
std::string room_path_segment(std::string_view room);

// base without trailing "/"; "https://" becomes "wss://" and "http://" "ws://", a
// "ws://" or "wss://" base is kept as it is, and any other text gets "ws://" in front;
// then "/v1/vurn/rooms/" + room (percent-encoded, room_path_segment) + "/stream?role=" +
// ("viewer" | "agent").
std::string ws_stream_url(std::string_view base, std::string_view room, bool is_viewer);

// The label that names the sealing scheme in the key derivation.
inline constexpr std::string_view kWsSealingLabel = "brol-vurn-wss-e2ee-v1";

// The frame key of one connection; immutable.
class WsFrameCrypto {
 public:
  // Key = SHA-256(label || room || secret); none when room or secret is empty.
  static std::optional<WsFrameCrypto> make(std::string_view room, std::string_view secret, bool is_viewer);

  // Seals the encoding of `frame` under the send byte and `counter`.
  std::optional<vurn_proto::WsRelayFrame> encrypt(uint64_t counter, const vurn_proto::WsRelayFrame& frame) const;
  // Opens ciphertext+tag sealed by the other end under `counter`.
  std::optional<std::vector<uint8_t>> open(uint64_t counter, std::span<const uint8_t> sealed) const;

  // The nonce of a frame sealed under direction byte `dir` (1 viewer, 2 host) and
  // `counter`: byte 0 the direction, bytes 1..3 zero, bytes 4..11 the counter big-endian.
  static std::array<uint8_t, 12> nonce(uint8_t dir, uint64_t counter);

  const std::array<uint8_t, 32>& key() const noexcept { return key_; }
  uint8_t send_byte() const noexcept { return send_; }
  uint8_t recv_byte() const noexcept { return recv_; }

 private:
  std::array<uint8_t, 32> key_{};
  uint8_t send_ = 0;
  uint8_t recv_ = 0;
};

// Decodes one relay message, opening a sealed frame with `key`; the flag tells whether it
// arrived sealed. None for undecodable bytes, a sealed frame without key or whose tag does
// not verify.
std::optional<std::pair<vurn_proto::WsRelayFrame, bool>> decode_ws_relay_frame_with_mode(std::span<const uint8_t> bytes,
                                                                                      const WsFrameCrypto* key);
std::optional<vurn_proto::WsRelayFrame> decode_ws_relay_frame(std::span<const uint8_t> bytes, const WsFrameCrypto* key);

// The receive rules of one connection on top of the decoder: once a sealed frame of the
// peer has been opened, plain frames are refused, and a sealed frame is opened only when
// its counter is the one after the last opened (the first is 0).
class WsFrameReceiver {
 public:
  explicit WsFrameReceiver(std::optional<WsFrameCrypto> key) : key_(std::move(key)) {}
  std::optional<std::pair<vurn_proto::WsRelayFrame, bool>> accept(std::span<const uint8_t> bytes);
  bool has_key() const noexcept { return key_.has_value(); }
  bool peer_seals() const noexcept { return peer_seals_; }

 private:
  std::optional<WsFrameCrypto> key_;
  bool peer_seals_ = false;
  uint64_t next_counter_ = 0;
};

// {"t":"hello","peer_present":true} or {"t":"peer-joined"}.
bool ws_peer_present(std::string_view text);

}  // namespace vurn_webrtc
