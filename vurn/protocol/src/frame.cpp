/*
 * Puts a length prefix in front of message bodies and takes it off again. The encode_frame and
 * encode_frame_into overloads go through the templates frame and frame_into, which measure the
 * message, check the size, then write prefix and body; frame_body does the same for bytes already
 * encoded. On the receiving side split_frame reads the prefix through read_frame_len and cuts one
 * frame from the front of a buffer. Both directions enforce kMaxFrameBody.
 */
#include "vurn_proto/frame.hpp"

#include <cstring>
#include <limits>

namespace vurn_proto {
namespace {

// Least significant byte first, matching read_frame_len: a length of 300 is written as 2C 01 00
// 00.
void put_len(std::vector<uint8_t>& out, uint32_t n) {
  uint8_t prefix[kFrameHeaderLen] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), prefix, prefix + kFrameHeaderLen);
}

template <class T>
std::expected<void, ProtoError> frame_into(const T& v, std::vector<uint8_t>& out) {
  // The prefix is written before the body and not corrected later, so encoded_size must equal the
  // number of bytes write appends.
  const size_t n = encoded_size(v);
  // Checked before out is touched, so an oversized message leaves the bytes already collected
  // there unchanged.
  if (auto ok = check_frame_len(n); !ok) return ok;
  out.reserve(out.size() + kFrameHeaderLen + n);
  put_len(out, static_cast<uint32_t>(n));
  Writer w(out);
  write(w, v);
  return {};
}

template <class T>
std::expected<std::vector<uint8_t>, ProtoError> frame(const T& v) {
  std::vector<uint8_t> out;
  if (auto ok = frame_into(v, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

std::expected<void, ProtoError> check_frame_len(size_t body_len) noexcept {
  // The error carries a 32-bit length, so larger sizes are reported as the 32-bit maximum. A plain
  // cast would turn 2^32 + 5 into 5.
  if (body_len > std::numeric_limits<uint32_t>::max())
    return std::unexpected(ProtoError(ProtoError::FrameTooLarge{std::numeric_limits<uint32_t>::max()}));
  if (body_len > kMaxFrameBody)
    return std::unexpected(ProtoError(ProtoError::FrameTooLarge{static_cast<uint32_t>(body_len)}));
  return {};
}

std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const ClientMsg& v) { return frame(v); }
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const AgentMsg& v) { return frame(v); }
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const RelayMsg& v) { return frame(v); }
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const VideoFrame& v) { return frame(v); }
std::expected<std::vector<uint8_t>, ProtoError> encode_frame(const AudioFrame& v) { return frame(v); }

std::expected<void, ProtoError> encode_frame_into(const ClientMsg& v, std::vector<uint8_t>& out) {
  return frame_into(v, out);
}
std::expected<void, ProtoError> encode_frame_into(const AgentMsg& v, std::vector<uint8_t>& out) {
  return frame_into(v, out);
}
std::expected<void, ProtoError> encode_frame_into(const RelayMsg& v, std::vector<uint8_t>& out) {
  return frame_into(v, out);
}
std::expected<void, ProtoError> encode_frame_into(const VideoFrame& v, std::vector<uint8_t>& out) {
  return frame_into(v, out);
}
std::expected<void, ProtoError> encode_frame_into(const AudioFrame& v, std::vector<uint8_t>& out) {
  return frame_into(v, out);
}

std::expected<std::vector<uint8_t>, ProtoError> frame_body(std::span<const uint8_t> body) {
  if (auto ok = check_frame_len(body.size()); !ok) return std::unexpected(ok.error());
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + body.size());
  put_len(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<uint32_t, ProtoError> read_frame_len(std::span<const uint8_t, kFrameHeaderLen> prefix) noexcept {
  // Each byte is widened to uint32_t before shifting; otherwise it would be promoted to int, and a
  // top byte of 0x80 or more would shift into the sign bit.
  const uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
                     uint32_t(prefix[3]) << 24;
  if (n > kMaxFrameBody) return std::unexpected(ProtoError(ProtoError::FrameTooLarge{n}));
  return n;
}

// An empty optional means more bytes are needed, while an error means the announced length is over
// the limit, reported as soon as the header is present.
std::expected<std::optional<SplitFrame>, ProtoError> split_frame(std::span<const uint8_t> buffer) noexcept {
  if (buffer.size() < kFrameHeaderLen) return std::optional<SplitFrame>{};
  auto n = read_frame_len(buffer.first<kFrameHeaderLen>());
  if (!n) return std::unexpected(n.error());
  // The subtraction cannot wrap because the header check came first. With a length of 5 and 8
  // bytes after the header, the result holds 5 body bytes and a total of kFrameHeaderLen + 5; the
  // other 3 belong to the next frame.
  if (buffer.size() - kFrameHeaderLen < *n) return std::optional<SplitFrame>{};
  return std::optional<SplitFrame>(SplitFrame{buffer.subspan(kFrameHeaderLen, *n), kFrameHeaderLen + *n});
}

}  // namespace vurn_proto
