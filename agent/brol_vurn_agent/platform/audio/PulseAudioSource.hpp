#pragma once
// The system's audio output from the sound server (PulseAudio, or PipeWire's pulse
// server): records the monitor of the default output as 48 kHz stereo 32-bit float in
// fragments of about 10 ms, and moves to the new default's monitor when the user
// switches output. Each chunk is stamped with its capture time on the steady clock:
// the time it was read, less its own length and the stream's latency.
#include <memory>

#include "media/AudioCapture.hpp"

class PulseAudioSource final : public SystemAudioSource {
 public:
  PulseAudioSource();
  ~PulseAudioSource() override;

  // Fails with libpulse's text when no server can be reached (none is spawned) or the
  // recording cannot be set up, within a few seconds.
  std::expected<void, std::string> start(ChunkCallback onChunk) override;
  void stop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
