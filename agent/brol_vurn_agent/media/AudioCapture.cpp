/*
 * Moves PCM from the source's thread to the queue that encodes it. The source's callback copies
 * each chunk and posts it, and the encoder is used only from the queue while capturing. Both steps
 * hold the capture weakly, so a callback kept by the source forms no ownership cycle with its
 * owner.
 */
#include "media/AudioCapture.hpp"

#include <vector>

// The constructor is private, which rules out make_shared; shared ownership is needed because
// start() calls weak_from_this().
std::shared_ptr<AudioCapture> AudioCapture::create(bool useOpus, ConfigCallback onConfig, EncodedCallback onEncoded,
                                                   std::unique_ptr<SystemAudioSource> source) {
  return std::shared_ptr<AudioCapture>(
      new AudioCapture(useOpus, std::move(onConfig), std::move(onEncoded), std::move(source)));
}

AudioCapture::AudioCapture(bool useOpus, ConfigCallback onConfig, EncodedCallback onEncoded,
                           std::unique_ptr<SystemAudioSource> source)
    : source_(std::move(source)), encoder_(useOpus, std::move(onConfig), std::move(onEncoded)) {}

AudioCapture::~AudioCapture() {
  if (running_ && source_) source_->stop();
}

std::expected<void, std::string> AudioCapture::start(const CaptureDisplay&) {
  if (!source_) return std::unexpected(std::string("no audio source"));
  if (running_) return {};
  std::weak_ptr<AudioCapture> weak = weak_from_this();
  auto started = source_->start([weak](const PcmChunk& chunk) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.post([weak, samples = std::vector<float>(chunk.samples.begin(), chunk.samples.end()),
                       rate = chunk.sampleRate, channels = chunk.channels, at = chunk.captureMs] {
      if (auto self = weak.lock()) self->encoder_.encode(PcmChunk{samples, rate, channels, at});
    });
  });
  if (!started) return started;
  running_ = true;
  return {};
}

void AudioCapture::stop() {
  if (running_ && source_) source_->stop();
  running_ = false;
  // Runs after the source has stopped delivering, and on the queue, so the reset cannot overlap an
  // encode() call.
  queue_.sync([this] { encoder_.reset(); });
}
