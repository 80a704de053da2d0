#pragma once
// The two ends of the WebRTC transport. The viewer offers and opens the data channels
// "control" (reliable), "video" and "audio" (ordered, 800 ms packet lifetime); the host
// answers and accepts them by label.
//
// serve_one, connect and close race waits against time limits inside: await them from a
// coroutine on a strand (or on an io_context run by one thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <vurn_proto/messages.hpp>

#include "vurn_webrtc/chunk.hpp"
#include "vurn_webrtc/close_signal.hpp"
#include "vurn_webrtc/error.hpp"
#include "vurn_webrtc/ice_config.hpp"
#include "vurn_webrtc/peer.hpp"
#include "vurn_webrtc/poll.hpp"
#include "vurn_webrtc/signaling.hpp"

namespace vurn_webrtc {

// Chunks of one video frame (tag = its display) and of one audio frame (tag 0).
std::vector<Chunk> encode_frame_chunks(uint32_t frame_id, const vurn_proto::VideoFrame& frame);
std::vector<Chunk> encode_audio_chunks(uint32_t frame_id, const vurn_proto::AudioFrame& frame);

// Host end of one connected viewer.
class WebrtcAgent {
 public:
  // Waits for one viewer's offer (up to offer_timeout), answers it and waits for the
  // viewer's "control" and "video" channels (up to connect_timeout from the answer).
  static boost::asio::awaitable<Result<WebrtcAgent>> serve_one(Signaling& signaling, std::string room, IceConfig ice,
                                                               std::chrono::milliseconds offer_timeout,
                                                               std::chrono::milliseconds connect_timeout);

  WebrtcAgent() = default;  // empty; for result slots
  WebrtcAgent(WebrtcAgent&&) noexcept;
  WebrtcAgent& operator=(WebrtcAgent&&) noexcept;
  ~WebrtcAgent();

  boost::asio::awaitable<Result<void>> send_agent_msg(const vurn_proto::AgentMsg& msg);
  boost::asio::awaitable<Result<void>> send_frame(const vurn_proto::VideoFrame& frame);
  // Dropped without error while the viewer has no "audio" channel.
  boost::asio::awaitable<Result<void>> send_audio_frame(const vurn_proto::AudioFrame& frame);
  // The next message of the viewer; none once the peer connection is gone.
  boost::asio::awaitable<std::optional<vurn_proto::ClientMsg>> recv_client_msg();
  // Completes when the close signal has fired.
  boost::asio::awaitable<void> closed();
  const CloseSignal& close_signal() const;
  // Closes the peer connection (the end of the session).
  boost::asio::awaitable<void> close();

  struct Impl;
  explicit WebrtcAgent(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Viewer end of one connection.
class WebrtcViewer {
 public:
  // Offers through the room and waits until the control channel is open; `timeout`
  // bounds everything from posting the offer on.
  static boost::asio::awaitable<Result<WebrtcViewer>> connect(Signaling& signaling, std::string room, IceConfig ice,
                                                              std::chrono::milliseconds timeout);

  WebrtcViewer() = default;  // empty; for result slots
  WebrtcViewer(WebrtcViewer&&) noexcept;
  WebrtcViewer& operator=(WebrtcViewer&&) noexcept;
  // Fires the close signal and stops the writer.
  ~WebrtcViewer();

  // Queues a copy for the writer; dropped once the session is closed.
  void send_client_msg(const vurn_proto::ClientMsg& msg);
  boost::asio::awaitable<std::optional<vurn_proto::AgentMsg>> recv_agent_msg();
  boost::asio::awaitable<std::optional<vurn_proto::VideoFrame>> recv_frame();
  boost::asio::awaitable<std::optional<vurn_proto::AudioFrame>> recv_audio_frame();
  boost::asio::awaitable<std::optional<std::vector<uint8_t>>> recv_loupe_tile();
  // The same receives, blocking an ordinary thread until `deadline`. A frame's display
  // is restored from the chunk tag and the display ids of the StreamConfig messages seen.
  Polled<vurn_proto::AgentMsg> poll_agent_msg(Deadline deadline);
  Polled<vurn_proto::VideoFrame> poll_frame(Deadline deadline);
  Polled<vurn_proto::AudioFrame> poll_audio_frame(Deadline deadline);
  Polled<std::vector<uint8_t>> poll_loupe_tile(Deadline deadline);
  bool is_closed() const;
  // How long since anything of the agent's came on any of the three channels.
  std::chrono::steady_clock::duration silent_for() const;
  const CloseSignal& close_signal() const;
  // Fires the close signal, stops the writer, then closes the peer connection.
  boost::asio::awaitable<void> close();

  struct Impl;
  explicit WebrtcViewer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_webrtc
