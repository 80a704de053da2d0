#pragma once
// Length-prefixed frames on QUIC streams: a 4-byte little-endian body length, then one
// encoded message. Bodies over 8 MiB are refused before anything is allocated.
#include "vurn_net/quic.hpp"
#include "vurn_proto/frame.hpp"
#include "vurn_proto/messages.hpp"

namespace vurn_net {

// One frame decoded as T (ClientMsg, AgentMsg, RelayMsg, VideoFrame, AudioFrame).
// Errors: Protocol(FrameTooLarge) for a length above 8 MiB, PeerClosed for any read
// failure (including a stream that ends early), Protocol(Decode) for a body that does
// not decode.
template <class T>
Task<Result<T>> read_frame(RecvStream& stream);

extern template Task<Result<vurn_proto::ClientMsg>> read_frame<vurn_proto::ClientMsg>(RecvStream&);
extern template Task<Result<vurn_proto::AgentMsg>> read_frame<vurn_proto::AgentMsg>(RecvStream&);
extern template Task<Result<vurn_proto::RelayMsg>> read_frame<vurn_proto::RelayMsg>(RecvStream&);
extern template Task<Result<vurn_proto::VideoFrame>> read_frame<vurn_proto::VideoFrame>(RecvStream&);
extern template Task<Result<vurn_proto::AudioFrame>> read_frame<vurn_proto::AudioFrame>(RecvStream&);

// The reader of the host's control stream after the handshake: like read_frame, but a
// body that does not decode is skipped (debug line "skipping undecodable control frame
// ({} bytes): {}") and the next frame is read.
Task<Result<vurn_proto::ClientMsg>> read_control_frame(RecvStream& stream);

// Encodes one message as a frame and writes all of it. Errors: Protocol (encoding),
// Quic (the stream's error text).
Task<Result<void>> write_frame(SendStream& stream, const vurn_proto::ClientMsg& msg);
Task<Result<void>> write_frame(SendStream& stream, const vurn_proto::AgentMsg& msg);
Task<Result<void>> write_frame(SendStream& stream, const vurn_proto::RelayMsg& msg);
Task<Result<void>> write_frame(SendStream& stream, const vurn_proto::VideoFrame& msg);
Task<Result<void>> write_frame(SendStream& stream, const vurn_proto::AudioFrame& msg);
// A frame that is already encoded (vurn_proto::encode_frame).
Task<Result<void>> write_encoded_frame(SendStream& stream, std::span<const uint8_t> frame);

}  // namespace vurn_net
