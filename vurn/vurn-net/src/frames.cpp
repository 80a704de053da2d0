/*
 * Moves length-prefixed messages over QUIC streams as coroutines. Reading goes through read_body,
 * which takes the prefix and then exactly that many bytes, before the body is decoded; writing
 * encodes the whole frame first and sends it with write_encoded_frame. Failures come back as
 * NetError values.
 */
#include "vurn_net/frames.hpp"

#include "brolvane/common/log.hpp"

namespace vurn_net {

namespace {

// The body of one frame, or the error of read_frame.
Task<Result<std::vector<uint8_t>>> read_body(RecvStream& stream) {
  std::array<uint8_t, vurn_proto::kFrameHeaderLen> prefix{};
  // Whatever error read_exact gives, here or for the body below, is reported as PeerClosed.
  if (auto r = co_await stream.read_exact(prefix); !r) co_return std::unexpected(NetError::PeerClosed{});
  auto len = vurn_proto::read_frame_len(prefix);
  // A prefix that read_frame_len refuses ends the read before memory is allocated for a body.
  if (!len) co_return std::unexpected(NetError::Protocol{len.error()});
  std::vector<uint8_t> body(*len);
  // A zero length is a valid frame: the stream is not read again and an empty body goes to the
  // decoder.
  if (*len > 0) {
    if (auto r = co_await stream.read_exact(body); !r) co_return std::unexpected(NetError::PeerClosed{});
  }
  co_return body;
}

template <class T>
Task<Result<void>> write_msg(SendStream& stream, const T& msg) {
  auto frame = vurn_proto::encode_frame(msg);
  if (!frame) co_return std::unexpected(NetError::Protocol{frame.error()});
  // frame is a local that the write only views through a span, so the write must be awaited here,
  // not returned as a task.
  co_return co_await write_encoded_frame(stream, *frame);
}

}  // namespace

template <class T>
Task<Result<T>> read_frame(RecvStream& stream) {
  auto body = co_await read_body(stream);
  if (!body) co_return std::unexpected(body.error());
  auto v = vurn_proto::decode_body<T>(*body);
  if (!v) co_return std::unexpected(NetError::Protocol{v.error()});
  co_return std::move(*v);
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template Task<Result<vurn_proto::ClientMsg>> read_frame<vurn_proto::ClientMsg>(RecvStream&);
template Task<Result<vurn_proto::AgentMsg>> read_frame<vurn_proto::AgentMsg>(RecvStream&);
template Task<Result<vurn_proto::RelayMsg>> read_frame<vurn_proto::RelayMsg>(RecvStream&);
template Task<Result<vurn_proto::VideoFrame>> read_frame<vurn_proto::VideoFrame>(RecvStream&);
template Task<Result<vurn_proto::AudioFrame>> read_frame<vurn_proto::AudioFrame>(RecvStream&);

// Skips a body that does not decode and waits for the next frame. That works because read_body has
// already consumed the full body, leaving the stream at a frame boundary. A bad prefix or an ended
// stream still returns an error, since no boundary is known after it.
Task<Result<vurn_proto::ClientMsg>> read_control_frame(RecvStream& stream) {
  for (;;) {
    auto body = co_await read_body(stream);
    if (!body) co_return std::unexpected(body.error());
    auto v = vurn_proto::decode_body<vurn_proto::ClientMsg>(*body);
    if (v) co_return std::move(*v);
    brolvane::common::log::debug("quic", "skipping undecodable control frame ({} bytes): {}", body->size(),
                                 v.error().to_string());
  }
}

Task<Result<void>> write_encoded_frame(SendStream& stream, std::span<const uint8_t> frame) {
  auto r = co_await stream.write_all(frame);
  if (!r) {
    // A Quic error passes through unchanged; another kind is turned into a Quic error carrying its
    // text.
    if (auto* q = r.error().get_if<NetError::Quic>()) co_return std::unexpected(*q);
    co_return std::unexpected(NetError::quic(r.error().to_string()));
  }
  co_return Result<void>{};
}

Task<Result<void>> write_frame(SendStream& s, const vurn_proto::ClientMsg& m) { return write_msg(s, m); }
Task<Result<void>> write_frame(SendStream& s, const vurn_proto::AgentMsg& m) { return write_msg(s, m); }
Task<Result<void>> write_frame(SendStream& s, const vurn_proto::RelayMsg& m) { return write_msg(s, m); }
Task<Result<void>> write_frame(SendStream& s, const vurn_proto::VideoFrame& m) { return write_msg(s, m); }
Task<Result<void>> write_frame(SendStream& s, const vurn_proto::AudioFrame& m) { return write_msg(s, m); }

}  // namespace vurn_net
