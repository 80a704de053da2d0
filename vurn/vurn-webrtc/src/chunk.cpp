/*
 * Splits a payload into chunks that each repeat the frame's header, and rebuilds payloads from
 * chunks that arrive in order. The reassembler holds one frame at a time: chunk 0 starts it, and a
 * gap or foreign id drops it until another chunk 0 comes. Only the low 4 bits of the tag travel,
 * so restore_display_id looks up the full id afterwards.
 */
#include "vurn_webrtc/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace vurn_webrtc {

namespace {

template <class U>
void put_le(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <class U>
U get_le(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::vector<Chunk> encode_payload_chunks(uint32_t id, uint32_t tag, uint64_t timestamp, bool keyframe,
                                         std::span<const uint8_t> payload) {
  // Rounds up; an empty payload still yields one header-only chunk.
  size_t count = std::max<size_t>(1, (payload.size() + kChunkPayloadSize - 1) / kChunkPayloadSize);
  std::vector<Chunk> chunks;
  // An oversized payload gives an empty vector, not a truncated frame.
  if (count > kMaxChunks) return chunks;
  chunks.reserve(count);
  // Tag 0x12 with id 5 gives 0x20000005; ids wrap at 28 bits.
  uint32_t word = ((tag & 0xFu) << 28) | (id & 0x0FFFFFFFu);
  for (size_t i = 0; i < count; ++i) {
    size_t begin = i * kChunkPayloadSize;
    size_t end = std::min(begin + kChunkPayloadSize, payload.size());
    Chunk c(kChunkHeaderSize + (end - begin));
    put_le<uint32_t>(c.data(), word);
    put_le<uint16_t>(c.data() + 4, static_cast<uint16_t>(i));
    put_le<uint16_t>(c.data() + 6, static_cast<uint16_t>(count));
    put_le<uint64_t>(c.data() + 8, timestamp);
    c[16] = keyframe ? 1 : 0;
    if (end > begin) std::memcpy(c.data() + kChunkHeaderSize, payload.data() + begin, end - begin);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

std::optional<ReassembledFrame> FrameReassembler::push(std::span<const uint8_t> chunk) {
  // A chunk without a full header, or with count 0, leaves the frame in progress untouched.
  if (chunk.size() < kChunkHeaderSize) return std::nullopt;
  const uint8_t* p = chunk.data();
  uint32_t word = get_le<uint32_t>(p);
  uint16_t index = get_le<uint16_t>(p + 4);
  uint16_t count = get_le<uint16_t>(p + 6);
  if (count == 0) return std::nullopt;
  auto piece = chunk.subspan(kChunkHeaderSize);
  if (piece.size() > kChunkPayloadSize) {
    // No sender cuts pieces this long: the frame cannot be one of ours.
    active_ = false;
    return std::nullopt;
  }
  // Chunk 0 replaces any unfinished frame; keyframe flag, tag and timestamp come from it alone.
  if (index == 0) {
    active_ = true;
    count_ = count;
    keyframe_ = p[16] != 0;
    id_ = word & 0x0FFFFFFFu;
    tag_ = word >> 28;
    timestamp_ = get_le<uint64_t>(p + 8);
    buffer_.clear();
  } else if (!active_ || (word & 0x0FFFFFFFu) != id_ || index != next_) {
    active_ = false;
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());
  next_ = static_cast<uint16_t>(index + 1);
  if (next_ != count_) return std::nullopt;
  active_ = false;
  ReassembledFrame out;
  out.payload = std::move(buffer_);
  buffer_ = {};
  out.timestamp = timestamp_;
  out.tag = tag_;
  out.keyframe = keyframe_;
  return out;
}

// Tag 2 with seen ids 0x12 and 0x31 gives 0x12; with 0x12 and 0x22 it stays 2. Repeated ids are
// not ambiguous.
uint32_t restore_display_id(uint32_t tag, std::span<const uint32_t> seen) noexcept {
  std::optional<uint32_t> match;
  for (uint32_t id : seen) {
    if ((id & 0xF) != (tag & 0xF) || (match && *match == id)) continue;
    if (match) return tag;  // ambiguous
    match = id;
  }
  return match.value_or(tag);
}

}  // namespace vurn_webrtc
