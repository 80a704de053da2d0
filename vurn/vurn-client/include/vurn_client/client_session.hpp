#pragma once
// The viewer's session over QUIC, directly to the host agent or through a QUIC relay.
//
// open() connects, exchanges Hello and HelloAck within its time limit and leaves four
// tasks running on the session's own two-thread runtime: a writer for the control
// stream, a reader turning the agent's control messages into events and loupe tiles,
// and acceptors for the agent's video stream (its first unidirectional stream) and
// audio stream (its second). Callers poll the four queues with time limits and send
// messages through the unbounded control queue; every operation but open() may be
// called from any thread, concurrently. Polls and close() block the calling thread and
// must not be called from a task of an Asio runtime.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vurn_client/session.hpp"
#include "vurn_proto/messages.hpp"

namespace vurn_client {

class ClientSession : public SendOperations<ClientSession> {
 public:
  // Video and audio frames waiting beyond these are dropped as they arrive; so are
  // loupe tiles. Events and outgoing messages are never dropped.
  static constexpr size_t kFrameQueue = 64;
  static constexpr size_t kAudioQueue = 64;
  static constexpr size_t kLoupeQueue = 8;

  // The pairing's token is sent in the Hello; when it has none, the connection key is,
  // also an empty one (without either the open fails before any network use). timeout_secs covers
  // the connection, the relay's join and the handshake together.
  static std::expected<std::unique_ptr<ClientSession>, SessionError> open(
      std::string_view pairing, std::string client_name, uint32_t width, uint32_t height, uint64_t timeout_secs,
      std::optional<std::string> connection_key, float scale, uint64_t session_key);

  // Releasing the session stops its runtime; tasks still running are abandoned.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Each waits at most timeout_ms for the next item of its kind; an item already waiting
  // is returned even with 0. A queue whose producer has ended gives nothing at once once
  // drained. The event queue delivers SessionEvent::Closed once when the control stream
  // ends.
  std::optional<SessionEvent> poll_event(uint64_t timeout_ms);
  std::optional<vurn_proto::VideoFrame> poll_frame(uint64_t timeout_ms);
  std::optional<vurn_proto::AudioFrame> poll_audio(uint64_t timeout_ms);
  std::optional<std::vector<uint8_t>> poll_loupe(uint64_t timeout_ms);

  // The send operations (SendOperations) queue one message each and return at once;
  // once the writer has ended the message is dropped without a word.
  void send(vurn_proto::ClientMsg msg);

  // True once closed by close() or by the end of the writer, the reader or the video
  // stream. Never blocks.
  bool is_closed() const noexcept;

  // Closes the connection with application code 0 and reason "bye" and waits until it
  // reports itself closed, at most 300 ms. Does nothing when the session has already
  // ended. The runtime keeps running until the session is released.
  void close();

  // The caps of the agent's HelloAck.
  uint64_t agent_caps() const noexcept;

  struct Impl;

 private:
  explicit ClientSession(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vurn_client
