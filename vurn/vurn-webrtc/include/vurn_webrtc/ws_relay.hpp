#pragma once
// The WebSocket stream relay: both ends connect to "/v1/vurn/rooms/<room>/stream" and
// exchange one vurn_proto::WsRelayFrame per binary message, optionally sealed end to end
// with ChaCha20-Poly1305.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vurn_proto/messages.hpp>

#include "vurn_webrtc/error.hpp"
#include "vurn_webrtc/poll.hpp"

namespace vurn_webrtc {

// base without trailing "/", scheme "wss://" for https, else "ws://", then
// "/v1/vurn/rooms/" + room + "/stream?role=" + ("viewer" | "agent").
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

// Host end of one relayed viewer session.
class WebsocketAgent {
 public:
  // Connects as "agent" and returns once a viewer is present. `secret` is the host's
  // connection token when frames may be sealed.
  static boost::asio::awaitable<Result<WebsocketAgent>> accept(std::string base, std::string room, std::string token,
                                                               std::optional<std::string> secret);
  WebsocketAgent() = default;  // empty; for result slots
  WebsocketAgent(WebsocketAgent&&) noexcept;
  WebsocketAgent& operator=(WebsocketAgent&&) noexcept;
  // Aborts both tasks at once; nothing more is sent.
  ~WebsocketAgent();

  Result<void> send_agent_msg(const vurn_proto::AgentMsg& msg);
  Result<void> send_frame(const vurn_proto::VideoFrame& frame);
  Result<void> send_audio_frame(const vurn_proto::AudioFrame& frame);
  boost::asio::awaitable<std::optional<vurn_proto::ClientMsg>> recv_client_msg();
  // Sends the farewell and a close frame.
  void close();
  bool is_closed() const;
  // Whether this end seals what it sends.
  bool seals() const;

  struct Impl;
  explicit WebsocketAgent(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Viewer end of one relayed session.
class WebsocketViewer {
 public:
  // Connects as "viewer"; seals every frame when `secret` is given (and the room is not empty).
  static boost::asio::awaitable<Result<WebsocketViewer>> connect(std::string base, std::string room, std::string token,
                                                                 std::optional<std::string> secret);
  WebsocketViewer() = default;  // empty; for result slots
  WebsocketViewer(WebsocketViewer&&) noexcept;
  WebsocketViewer& operator=(WebsocketViewer&&) noexcept;
  ~WebsocketViewer();

  Result<void> send_client_msg(const vurn_proto::ClientMsg& msg);
  boost::asio::awaitable<std::optional<vurn_proto::AgentMsg>> recv_agent_msg();
  boost::asio::awaitable<std::optional<vurn_proto::VideoFrame>> recv_frame();
  boost::asio::awaitable<std::optional<vurn_proto::AudioFrame>> recv_audio_frame();
  boost::asio::awaitable<std::optional<std::vector<uint8_t>>> recv_loupe_tile();
  // The same receives, blocking an ordinary thread until `deadline`.
  Polled<vurn_proto::AgentMsg> poll_agent_msg(Deadline deadline);
  Polled<vurn_proto::VideoFrame> poll_frame(Deadline deadline);
  Polled<vurn_proto::AudioFrame> poll_audio_frame(Deadline deadline);
  Polled<std::vector<uint8_t>> poll_loupe_tile(Deadline deadline);
  // Queues the farewell and a close frame for the writer.
  void close();
  bool is_closed() const;

  struct Impl;
  explicit WebsocketViewer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_webrtc
