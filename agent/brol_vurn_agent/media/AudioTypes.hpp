#pragma once
// What the session controller needs for audio, as small interfaces: the system-audio
// capture it starts for viewers, the runtime's audio pushes, and the feed of the
// viewer's microphone into the virtual microphone.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/MediaTypes.hpp"

// Where the controller's audio goes: the host agent runtime's audio pushes.
class AudioPublisher {
 public:
  virtual ~AudioPublisher() = default;
  // codec: 0 AAC-LC, 1 Opus.
  virtual void pushAudioConfig(uint8_t codec, uint32_t sampleRate, uint8_t channels,
                               std::span<const uint8_t> config) = 0;
  virtual void pushAudioFrame(std::span<const uint8_t> frame, uint64_t ptsMs) = 0;
};

// The system's audio output, captured and encoded for the viewers.
class SystemAudioCapture {
 public:
  // codec (0 AAC-LC, 1 Opus), sample rate, channels, codec configuration bytes: once
  // per start, before the first packet.
  using ConfigCallback = std::function<void(uint8_t, int, int, std::span<const uint8_t>)>;
  // One encoded packet and its presentation time in ms.
  using EncodedCallback = std::function<void(std::span<const uint8_t>, uint64_t)>;
  virtual ~SystemAudioCapture() = default;
  virtual std::expected<void, std::string> start(const CaptureDisplay& display) = 0;
  // Returns when no callback runs any more.
  virtual void stop() = 0;
};

using SystemAudioFactory = std::function<std::shared_ptr<SystemAudioCapture>(
    bool useOpus, SystemAudioCapture::ConfigCallback onConfig, SystemAudioCapture::EncodedCallback onEncoded)>;

// The viewer's microphone into the virtual microphone. Every call returns at once.
class MicFeed {
 public:
  virtual ~MicFeed() = default;
  virtual void start(int sampleRate, int channels, std::vector<uint8_t> asc) = 0;
  virtual void feed(std::vector<uint8_t> packet) = 0;
  virtual void stop() = 0;
};

// None: no feed could be made.
using MicFeedFactory = std::function<std::shared_ptr<MicFeed>()>;
