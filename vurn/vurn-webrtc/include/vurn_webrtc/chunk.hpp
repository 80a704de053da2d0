#pragma once
// The chunk format of the "video" and "audio" data channels, and its reassembler.
//
// One chunk, integers little-endian:
//   0  u32 frame word: bits 0-27 frame id, bits 28-31 tag (display & 0xF; 0 for audio)
//   4  u16 chunk index (0-based)
//   6  u16 chunk count (at least 1)
//   8  u64 timestamp
//  16  u8  key-frame flag
//  17  up to 16384 payload bytes
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vurn_webrtc {

inline constexpr size_t kChunkHeaderSize = 17;
inline constexpr size_t kChunkPayloadSize = 16384;
inline constexpr size_t kMaxChunks = 65535;

using Chunk = std::vector<uint8_t>;

// A chunk's tag keeps only the low four bits of a display id. The full id is the one
// among `seen` (display ids the host announced) with those low bits; the tag itself when
// none or several match.
uint32_t restore_display_id(uint32_t tag, std::span<const uint32_t> seen) noexcept;

// Cuts one frame into its chunks, in index order. Payloads beyond 65535 chunks
// (1073725440 bytes) are refused with an empty list.
std::vector<Chunk> encode_payload_chunks(uint32_t id, uint32_t tag, uint64_t timestamp, bool keyframe,
                                         std::span<const uint8_t> payload);

struct ReassembledFrame {
  std::vector<uint8_t> payload;
  uint64_t timestamp = 0;
  uint32_t tag = 0;
  bool keyframe = false;
};

// Receive state of one chunked channel. Lost, repeated or reordered chunks abandon the
// frame being collected; memory is bounded by the chunk count one frame may announce.
class FrameReassembler {
 public:
  std::optional<ReassembledFrame> push(std::span<const uint8_t> chunk);

  bool active() const noexcept { return active_; }

 private:
  std::vector<uint8_t> buffer_;
  uint64_t timestamp_ = 0;
  uint32_t id_ = 0;
  uint32_t tag_ = 0;
  uint16_t next_ = 0;
  uint16_t count_ = 0;
  bool active_ = false;
  bool keyframe_ = false;
};

}  // namespace vurn_webrtc
