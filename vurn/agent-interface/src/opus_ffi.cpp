// vurn_agent_opus_*: an Opus encoder with a timestamped packet queue.
#include <opus/opus.h>

#include <cstring>
#include <deque>
#include <vector>

#include "vurn_agent.h"
#include "vurn_opus/encoder.hpp"

namespace vurn_agent_ffi {

// Finished packets wait in the queue with their timestamps until the caller fetches them one by
// one. Nothing here locks, so calls on one handle must not overlap.
struct VurnOpusEncoder {
  bool base_pts_set = false;
  std::uint64_t base_pts = 0;
  vurn_opus::BufferedEncoder encoder;
  std::deque<std::pair<std::vector<std::uint8_t>, std::uint64_t>> queue;
  std::uint64_t packets_produced = 0;
  std::uint64_t packet_duration_ms = 20;

  explicit VurnOpusEncoder(vurn_opus::BufferedEncoder enc) : encoder(std::move(enc)) {}
};

}  // namespace vurn_agent_ffi

namespace {
vurn_agent_ffi::VurnOpusEncoder* from(VurnOpusEncoder* h) {
  return reinterpret_cast<vurn_agent_ffi::VurnOpusEncoder*>(h);
}
}  // namespace

extern "C" {

VurnOpusEncoder* vurn_agent_opus_encoder_new(uint32_t sample_rate, uint8_t channels,
                                             int32_t voice) noexcept {
  auto buffered = vurn_opus::BufferedEncoder::create(sample_rate, channels, voice ^ 1);
  if (!buffered) return nullptr;
  auto& enc = buffered->encoder();
  // Setter failures leave libopus' defaults in place; the encoder still works.
  (void)enc.set_inband_fec(true);
  (void)enc.set_dtx(true);
  (void)enc.set_packet_loss_perc(10);
  (void)enc.set_complexity(5);
  (void)enc.set_signal(voice != 0 ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC);
  (void)enc.set_bitrate(voice != 0 ? 24000 : 64000);
  // The caller owns the handle and must give it back to vurn_agent_opus_encoder_free.
  auto* h = new vurn_agent_ffi::VurnOpusEncoder(std::move(*buffered));
  return reinterpret_cast<VurnOpusEncoder*>(h);
}

int32_t vurn_agent_opus_encode_push(VurnOpusEncoder* handle, const float* samples, size_t count,
                                    uint64_t pts) noexcept {
  auto* e = from(handle);
  if (e == nullptr || (samples == nullptr && count != 0)) return 1;
  // Only the first push's pts is used, and packet times are counted from it: a base of 1000 gives
  // 1000, 1020, 1040. Later pts values, and gaps between pushes, do not shift them.
  if (!e->base_pts_set) {
    e->base_pts_set = true;
    e->base_pts = pts;
  }
  std::span<const float> in;
  if (count != 0) in = std::span<const float>(samples, count);
  auto r = e->encoder.push(in, [e](std::span<const std::uint8_t> packet) {
    e->queue.emplace_back(std::vector<std::uint8_t>(packet.begin(), packet.end()),
                          e->base_pts + e->packets_produced * e->packet_duration_ms);
    e->packets_produced += 1;
  });
  return r ? 0 : 3;
}

// Returns the packet's length, 0 when none is waiting, and -1 for a null argument or a buffer that
// is too small. In that last case the packet stays at the front, so the caller can try again with
// more room.
int64_t vurn_agent_opus_encode_next(VurnOpusEncoder* handle, uint8_t* out, size_t capacity,
                                    uint64_t* pts_out) noexcept {
  auto* e = from(handle);
  if (e == nullptr || out == nullptr || pts_out == nullptr) return -1;
  if (e->queue.empty()) return 0;
  auto& [bytes, pts] = e->queue.front();
  if (bytes.size() > capacity) return -1;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *pts_out = pts;
  // bytes refers into the queue's front element, so the length is taken before the pop destroys
  // it.
  auto len = static_cast<int64_t>(bytes.size());
  e->queue.pop_front();
  return len;
}

void vurn_agent_opus_encoder_free(VurnOpusEncoder* handle) noexcept { delete from(handle); }

}  // extern "C"
