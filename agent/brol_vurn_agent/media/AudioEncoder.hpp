#pragma once
// Encodes captured PCM for the viewers, as AAC-LC (libavcodec's encoder: 1024-frame raw
// packets, announced with the 2-byte AudioSpecificConfig) or as Opus (the host agent
// runtime's buffered encoder at 48 kHz stereo). The encoder is made on the first chunk
// and the configuration announced once; reset() drops both, so that the next chunk
// announces again. One thread at a time.
#include <cstdint>
#include <memory>
#include <span>

#include "media/AudioTypes.hpp"

// Interleaved 32-bit float PCM and the time its first frame was captured, in ms of the
// steady clock (the video's clock); earlier than the clock's origin is negative.
struct PcmChunk {
  std::span<const float> samples;
  int sampleRate = 48000;
  int channels = 2;
  int64_t captureMs = 0;
};

class AudioEncoder {
 public:
  AudioEncoder(bool useOpus, SystemAudioCapture::ConfigCallback onConfig, SystemAudioCapture::EncodedCallback onEncoded);
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // AAC-LC: each packet the chunk completes is stamped t + trunc(i x 1024 / rate x 1000),
  // i counting the packets of this chunk and t the chunk's capture time (0 at least).
  // Opus: the chunk is pushed with time t and every finished packet delivered with the
  // encoder's time (20 ms apart from the first chunk's), moved back where a later chunk's
  // time shows it ahead of the sound; times never run backwards. A chunk whose encoder
  // cannot be made is dropped.
  void encode(const PcmChunk& chunk);
  void reset();

 private:
  struct Aac;
  struct Opus;
  void encodeAac(const PcmChunk& chunk, uint64_t t);
  void encodeOpus(const PcmChunk& chunk, uint64_t t);

  bool useOpus_;
  SystemAudioCapture::ConfigCallback onConfig_;
  SystemAudioCapture::EncodedCallback onEncoded_;
  bool announced_ = false;
  std::unique_ptr<Aac> aac_;
  std::unique_ptr<Opus> opus_;
};
