#pragma once
// The session controller's output into a running host agent: every call passes its data
// with the core's handle to the runtime's push functions, which copy it and return at
// once. Their results are ignored.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/AgentCore.hpp"
#include "media/AudioTypes.hpp"
#include "media/MediaTypes.hpp"

class RuntimePublisher final : public VideoPublisher, public AudioPublisher {
 public:
  explicit RuntimePublisher(std::shared_ptr<AgentCore> core) : core_(std::move(core)) {}

  void pushDisplays(const std::string& json) override;
  void pushVideoConfig(uint32_t streamID, uint32_t width, uint32_t height) override;
  void pushVideoFrame(uint32_t streamID, std::span<const uint8_t> annexB, uint64_t ptsMs, bool keyFrame) override;

  // For the clipboard sync (local copies), the audio capture and the magnifier.
  void pushClipboard(const std::string& text);
  // codec: 0 AAC-LC, 1 Opus.
  void pushAudioConfig(uint8_t codec, uint32_t sampleRate, uint8_t channels, std::span<const uint8_t> config) override;
  void pushAudioFrame(std::span<const uint8_t> frame, uint64_t ptsMs) override;
  void pushLoupeTile(std::span<const uint8_t> jpeg) override { core_->pushLoupeTile(jpeg); }
  void pushPictureTrouble(const std::string& why) override;
  void pushTextNotTyped(const std::string& text) override;

  const std::shared_ptr<AgentCore>& core() const { return core_; }

 private:
  std::shared_ptr<AgentCore> core_;
};
