#pragma once
// The system's audio captured and encoded for the viewers: a source delivers PCM chunks
// on its own thread; they are encoded on the serial queue "brol-vurn.audio", which also
// runs both callbacks. The codec is chosen at creation; stop() releases the encoder, so
// a later start announces the configuration again.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/AudioEncoder.hpp"
#include "media/AudioTypes.hpp"
#include "runtime/SerialQueue.hpp"

// Where the PCM comes from (the sound server's monitor of the default output).
class SystemAudioSource {
 public:
  using ChunkCallback = std::function<void(const PcmChunk&)>;
  virtual ~SystemAudioSource() = default;
  // The callback runs on the source's thread; the chunk is valid for the call only.
  virtual std::expected<void, std::string> start(ChunkCallback onChunk) = 0;
  // Returns when the callback runs no more.
  virtual void stop() = 0;
};

class AudioCapture final : public SystemAudioCapture, public std::enable_shared_from_this<AudioCapture> {
 public:
  static std::shared_ptr<AudioCapture> create(bool useOpus, ConfigCallback onConfig, EncodedCallback onEncoded,
                                              std::unique_ptr<SystemAudioSource> source);
  ~AudioCapture() override;

  // The display plays no part: the source captures the whole system output.
  std::expected<void, std::string> start(const CaptureDisplay& display) override;
  void stop() override;

 private:
  AudioCapture(bool useOpus, ConfigCallback onConfig, EncodedCallback onEncoded,
               std::unique_ptr<SystemAudioSource> source);

  std::unique_ptr<SystemAudioSource> source_;
  bool running_ = false;
  AudioEncoder encoder_;                // on queue_
  SerialQueue queue_{"brol-vurn.audio"};  // last: goes first when destroyed
};
