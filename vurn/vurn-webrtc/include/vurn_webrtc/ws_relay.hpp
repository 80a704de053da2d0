#pragma once
// The WebSocket stream relay: both ends connect to "/v1/vurn/rooms/<room>/stream" and
// exchange one vurn_proto::WsRelayFrame per binary message, optionally sealed end to end
// with ChaCha20-Poly1305.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "vurn_webrtc/ws_frame.hpp"

namespace vurn_webrtc {

// Host end of one relayed viewer session.
class WebsocketAgent {
 public:
  // Connects as "agent" and returns once a viewer is present. `secret` is the host's
  // connection token when frames may be sealed. `connected`, when given, runs once the
  // relay has taken the connection (before the wait for a viewer).
  static boost::asio::awaitable<Result<WebsocketAgent>> accept(std::string base, std::string room, std::string token,
                                                               std::optional<std::string> secret,
                                                               std::function<void()> connected = {});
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
  // How long since the last frame of the agent's came through the relay.
  std::chrono::steady_clock::duration silent_for() const;

  struct Impl;
  explicit WebsocketViewer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_webrtc
