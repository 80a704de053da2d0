#pragma once
// Length-prefixed frames on byte streams: a u32 little-endian body length, then the body.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vurn_proto/error.hpp"
#include "vurn_proto/messages.hpp"

namespace vurn_proto {

inline constexpr size_t kFrameHeaderLen = 4;
// Largest body a frame may carry (8 MiB, inclusive).
inline constexpr uint32_t kMaxFrameBody = 8u * 1024 * 1024;

// The frame of one value: exactly one allocation of body length + 4.
// Fails with FrameTooLarge when the body exceeds kMaxFrameBody.
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const ClientMsg& v);
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const AgentMsg& v);
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const RelayMsg& v);
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const VideoFrame& v);
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const AudioFrame& v);

// Appends the frame of one value to out (one reservation); out is unchanged on failure.
std::expected<void, ProtoError> encode_frame_into(const ClientMsg& v, std::vector<uint8_t>& out);
std::expected<void, ProtoError> encode_frame_into(const AgentMsg& v, std::vector<uint8_t>& out);
std::expected<void, ProtoError> encode_frame_into(const RelayMsg& v, std::vector<uint8_t>& out);
std::expected<void, ProtoError> encode_frame_into(const VideoFrame& v, std::vector<uint8_t>& out);
std::expected<void, ProtoError> encode_frame_into(const AudioFrame& v, std::vector<uint8_t>& out);

// Frames a body that is already encoded.
std::expected<std::vector<uint8_t>, ProtoError> frame_body(std::span<const uint8_t> body);

// Checks a body length against the limit: FrameTooLarge carries the length, or
// 4294967295 when it does not fit 32 bits.
std::expected<void, ProtoError> check_frame_len(size_t body_len) noexcept;

// The body length announced by a 4-byte prefix, checked against the limit before the
// caller allocates anything for the body.
std::expected<uint32_t, ProtoError> read_frame_len(std::span<const uint8_t, kFrameHeaderLen> prefix) noexcept;

// One complete frame at the start of a stream buffer.
struct SplitFrame {
  std::span<const uint8_t> body;
  size_t consumed = 0;  // prefix + body
};
// nullopt while the buffer does not yet hold a whole frame; FrameTooLarge as soon as
// the prefix announces too much.
std::expected<std::optional<SplitFrame>, ProtoError> split_frame(std::span<const uint8_t> buffer) noexcept;

}  // namespace vurn_proto
